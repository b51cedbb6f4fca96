/*
 * Writes actions and the records around them as one line of text, in the style of Rust's derived
 * Debug output, and masks what a log shouldn't show. The printer walks the tables that describe
 * each type for JSON, recursing through records, variants, lists and optionals, and appends to the
 * caller's string. Masking is a separate step that changes an action in place, so the log text is
 * made from a copy: clone, redact, then print.
 */
#include "profiles/log_text.h"

#include <fmt/format.h>

#include <cmath>

#include "json/numbers.h"
#include "json/value.h"

namespace corvanel::profiles {
namespace {

std::string capitalized(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// twelveHour -> twelve_hour; the window operation's "do" is `act` in memory.
std::string member_name(std::string_view json_name) {
    if (json_name == "do") return "act";
    std::string out;
    for (char c : json_name) {
        if (c >= 'A' && c <= 'Z') {
            // Each capital gets an underscore of its own, so "someURL" would become "some_u_r_l".
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// "struct variant Action::Click" -> "Click", "struct SoundKey" -> "SoundKey".
std::string_view record_name(std::string_view expecting) {
    // The "::" is looked for first: cutting "struct variant Action::Click" at its last space would
    // leave "Action::Click". The result is a view into `expecting` and lives no longer than that
    // text.
    const auto colons = expecting.rfind("::");
    if (colons != std::string_view::npos) return expecting.substr(colons + 2);
    const auto space = expecting.rfind(' ');
    return space == std::string_view::npos ? expecting : expecting.substr(space + 1);
}

// One overload of `value` per kind of type, picked at compile time; containers and records call
// `value` again for what they hold. It keeps a reference to the output string, which must outlive
// it, and only appends.
class Debug {
public:
    explicit Debug(std::string& out) : out_(out) {}

    void value(const std::string& s) { out_ += json::quote_for_message(s); }
    void value(bool b) { out_ += b ? "true" : "false"; }
    void value(float f) {
        if (std::isnan(f)) {
            out_ += "NaN";
        } else if (std::isinf(f)) {
            out_ += f < 0 ? "-inf" : "inf";
        } else {
            out_ += json::format_f32(f, -4, 15);
        }
    }
    // The unary plus promotes small integers, so a std::uint8_t of 65 prints as 65 and not as the
    // letter A. A bool goes to its own overload, since a plain function wins over a template on an
    // equal match.
    template <class I>
    requires std::is_integral_v<I>
    void value(I n) { fmt::format_to(std::back_inserter(out_), "{}", +n); }
    template <class T>
    void value(const std::optional<T>& o) {
        if (!o) {
            out_ += "None";
            return;
        }
        out_ += "Some(";
        value(*o);
        out_ += ')';
    }
    template <class T>
    void value(const json::Boxed<T>& o) {
        value(static_cast<std::optional<T>>(o));
    }
    template <class T>
    void value(const std::vector<T>& list) {
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            value(list[i]);
        }
        out_ += ']';
    }
    template <class E>
    requires json::HasEnumNames<E>
    void value(E e) { out_ += capitalized(json_enum_names(Tag<E>{})[static_cast<std::size_t>(e)]); }
    template <class R>
    requires json::HasRecord<R>
    void value(const R& r) {
        const auto table = json_record(Tag<R>{});
        out_ += record_name(table.expecting);
        // A record without fields prints as its bare name, with no braces.
        if constexpr (decltype(table)::size > 0) {
            out_ += " { ";
            bool first = true;
            // The fold runs left to right, so fields come out in table order, each after its
            // separator: a true `twelveHour` prints as "twelve_hour: true".
            std::apply(
                [&](const auto&... field) {
                    ((out_ += first ? "" : ", ", first = false, out_ += member_name(field.name), out_ += ": ",
                      value(r.*field.member)),
                     ...);
                },
                table.fields);
            out_ += " }";
        }
    }
    // Spelled out by hand rather than read from a table, so a member added to ObsKey shows up only
    // once it is added here too.
    void value(const ObsKey& key) {
        out_ += "ObsKey { on: ";
        value(key.on);
        out_ += ", start_obs: ";
        value(key.start_obs);
        out_ += ", action: ";
        value(key.action);
        out_ += " }";
    }
    // A tagged record: the variant's name, then its members; a variant that carries a whole
    // record of another name wraps it: Sound(SoundKey { ... }).
    template <class V>
    requires json::HasTagRules<V>
    void value(const V& v) {
        constexpr json::TagRules rules = json_tagged(Tag<V>{});
        const json::VariantBase<V>& base = v;
        // Names are looked up by the alternative's position, so they must follow the order of the
        // variant's alternatives.
        const std::string name = capitalized(rules.names[base.index()]);
        std::visit([&](const auto& alt) { variant_value(name, alt); }, base);
    }

private:
    // Steps through the indirection, leaving no trace of it in the text; being more specialized,
    // it is chosen over the general overload below.
    template <class A>
    void variant_value(const std::string& name, const json::Indirect<A>& alt) {
        variant_value(name, *alt);
    }
    template <class A>
    void variant_value(const std::string& name, const A& alt) {
                if constexpr (std::is_same_v<A, ObsKey>) {
                    wrapped(name, alt);
                } else if constexpr (json::HasRecord<A>) {
                    // A record named like its variant already prints that name, so wrapping it
                    // would give Click(Click { ... }).
                    if (record_name(json_record(Tag<A>{}).expecting) == name) {
                        value(alt);
                    } else {
                        wrapped(name, alt);
                    }
                } else {
                    out_ += name;
                }
    }

    template <class A>
    void wrapped(const std::string& name, const A& alt) {
        out_ += name;
        out_ += '(';
        value(alt);
        out_ += ')';
    }

    std::string& out_;
};

constexpr std::string_view ellipsis = "\xE2\x80\xA6";

std::size_t count_characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count as one
        // character.
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

// Prints arguments and text as they stand; only `action_log_text` masks them first.
void fmt_action_debug(const Action& action, std::string& out) {
    Debug(out).value(action);
}
void fmt_sound_key_debug(const SoundKey& key, std::string& out) {
    Debug(out).value(key);
}
void fmt_audio_device_debug(const AudioDevice& device, std::string& out) {
    Debug(out).value(device);
}
void fmt_obs_key_debug(const ObsKey& key, std::string& out) {
    Debug(out).value(key);
}
void fmt_obs_action_debug(const ObsAction& action, std::string& out) {
    Debug(out).value(action);
}

// Masks in place, so it is meant for a copy. Kinds without a branch here stay as they are: a new
// kind carrying private text needs its own.
void redact_action_for_log(Action& action) {
    if (auto* app = profiles::get_kind<Action::App>(&action); app && !app->args.empty()) {
        app->args = ellipsis;
    } else if (auto* run = get_kind<Action::Run>(&action)) {
        // Each argument is masked by itself, so the log still shows how many there were.
        for (auto& arg : run->args) arg = ellipsis;
    } else if (auto* script = profiles::get_kind<Action::Script>(&action)) {
        for (auto& arg : script->args) arg = ellipsis;
    } else if (auto* text = std::get_if<Action::Text>(&action)) {
        // Run once per copy: "hello" becomes "5 characters", and a second pass would count that
        // text and give "12 characters".
        text->text = fmt::format("{} characters", count_characters(text->text));
    } else if (auto* multi = std::get_if<Action::Multi>(&action)) {
        // Steps may be Multi actions themselves; the recursion reaches those too.
        for (auto& step : multi->steps) redact_action_for_log(step);
    }
}

std::string action_log_text(const Action& action) {
    Action copy = clone_action(action);
    redact_action_for_log(copy);
    std::string out;
    fmt_action_debug(copy, out);
    return out;
}

}  // namespace corvanel::profiles
