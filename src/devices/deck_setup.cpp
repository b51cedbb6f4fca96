/*
 * Turns the answers of a deck set-up into model files and keeps the running program in step with
 * them. A saved set-up starts from a built-in model text or a file of the devices folder, is
 * edited as raw JSON so that members the set-up doesn't cover survive, and is written under the id
 * it ends up with. Saving and forgetting both end in the same reload, which swaps the model list
 * in `shared`, tells the listeners and asks for a rescan. Locks on `shared` last just long enough
 * to copy or swap values, so files, HID listings and notifications are handled outside them.
 */
#include "devices/deck_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "devices/deck_runtime.h"
#include "devices/device_models.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/base/files.h"
#include "platform/base/read_file.h"

namespace corvanel::devices {

namespace {

constexpr std::uint16_t kDeckUsagePage = 0xFFA0;
constexpr std::uint16_t kDeckUsage = 1;

using DeckPair = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

// [vid, pid] or null.
struct DeckPairCodec {
    // The length is checked before the two items are touched, and each number goes through the
    // 16-bit codec: [4660, 171] gives (0x1234, 0x00ab), while [65536, 1] is an error.
    static json::Result<DeckPair> read(const json::Value& v, const json::Context& ctx) {
        if (v.is_null()) return DeckPair{};
        constexpr std::string_view expected = "a tuple of size 2";
        if (!v.is_array()) return ctx.wrong_type(v, expected);
        const auto& items = v.as_array();
        if (items.size() != 2) return ctx.on(v, json::invalid_length(items.size(), expected));
        auto vid = json::Codec<std::uint16_t>::read(items[0], ctx);
        if (!vid) return tl::unexpected(std::move(vid.error()));
        auto pid = json::Codec<std::uint16_t>::read(items[1], ctx);
        if (!pid) return tl::unexpected(std::move(pid.error()));
        return DeckPair(std::pair{*vid, *pid});
    }
    // The mirror of read: no deck becomes null and a deck becomes [vid, pid], so what is written
    // here can be read back.
    static void write(json::Writer& w, const DeckPair& deck) {
        if (!deck) return w.null();
        w.begin_array();
        w.u64(deck->first);
        w.u64(deck->second);
        w.end_array();
    }
};

// Pads with zeros to four lower-case digits, so 171 gives "00ab" and each identity has a single
// spelling in ids and match entries.
std::string hex4(std::uint16_t n) { return fmt::format("{:04x}", n); }

// Replaces the value of the member `name` where it stands, or appends the member.
json::Value& set_member(json::Value::Object& object, std::string_view name, json::Value value) {
    // With duplicate names the first member is the one replaced. The returned reference is good
    // until the next append to the same object, which may move its members.
    for (auto& member : object) {
        if (member.name == name) {
            member.value = std::move(value);
            return member.value;
        }
    }
    object.push_back(json::Value::Member{std::string(name), std::move(value)});
    return object.back().value;
}

json::Value* find_member(json::Value::Object& object, std::string_view name) {
    for (auto& member : object)
        if (member.name == name) return &member.value;
    return nullptr;
}

json::Value number(std::uint64_t n) { return json::Value(n); }

// The template's JSON: the built-in text, or the user's file of that id.
tl::expected<json::Value, std::string> template_value(const std::filesystem::path& path, const Setup& setup) {
    auto builtins = builtin_device_values();
    const auto builtin = std::find_if(builtins.begin(), builtins.end(),
                                      [&](const BuiltinValue& b) { return b.id == setup.template_id; });
    std::error_code ec;
    // Looks at the directory entry itself, not at what a link points to. A link whose target is
    // gone still counts as a file, so reading it reports an error instead of quietly falling back
    // to the built-in text.
    const bool file_there = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    // A new deck starts from the pristine built-in text even if the user has adjusted that model.
    // Adjusting a built-in model a second time starts from the user's file, so earlier edits to
    // other members are kept. An id that is no built-in one can come from a file alone.
    if (builtin != builtins.end() && !(!setup.deck && !ec && file_there)) return std::move(builtin->value);
    auto text = platform::read_text_file(path, kMaxModelFileBytes);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto parsed = json::parse(*text);
    if (!parsed) return tl::unexpected(json::with_position(*text, parsed.error()));
    return std::move(*parsed);
}

// The set-up's answers written into the template.
tl::expected<void, std::string> apply_setup(json::Value& value, const Setup& setup) {
    if (!value.is_object()) return tl::unexpected(std::string("That deck model's file isn't a JSON object"));
    auto& object = value.as_object();
    // A new deck gets an identity of its own, while an adjusted model keeps its id, name and match
    // list. For vid 0x1234 and pid 0x00ab the id is "custom-1234-00ab" and the match entry holds
    // "0x1234" and "0x00ab". Setting the same deck up again gives the same id and so replaces its
    // file.
    if (setup.deck) {
        const auto [vid, pid] = *setup.deck;
        set_member(object, "id", fmt::format("custom-{}-{}", hex4(vid), hex4(pid)));
        set_member(object, "name", setup.name);
        json::Value::Object identity;
        identity.push_back({"vid", json::Value("0x" + hex4(vid))});
        identity.push_back({"pid", json::Value("0x" + hex4(pid))});
        identity.push_back({"name", json::Value(setup.name)});
        set_member(object, "match", json::Value::Array{json::Value(std::move(identity))});
        // Emptied so that the new model doesn't carry over the entries of its template.
        set_member(object, "streamDockModels", json::Value::Array{});
    }
    // A missing or null member becomes an empty object, and any other type is refused rather than
    // overwritten. The pointer is used up before "keyOrder" is set below, because appending to
    // `object` may move its members.
    json::Value* image = find_member(object, "image");
    if (image == nullptr) image = &set_member(object, "image", json::Value::Object{});
    if (image->is_null()) *image = json::Value::Object{};
    if (!image->is_object()) return tl::unexpected(std::string("That deck model's picture settings aren't an object"));
    set_member(image->as_object(), "rotate", number(setup.rotate));
    set_member(image->as_object(), "mirror", json::Value(setup.mirror));
    json::Value::Array order;
    order.reserve(setup.key_order.size());
    for (const auto k : setup.key_order) order.push_back(number(k));
    set_member(object, "keyOrder", std::move(order));
    return {};
}

// Parses the built-in texts on the first call and answers from the same set afterwards.
// Initialising a local static is thread-safe, so two threads may make that first call together.
const std::set<std::string>& builtin_ids() {
    // Never destroyed: threads that are never joined may still read it while the process ends.
    static const auto& ids = *new const std::set<std::string>([] {
        std::set<std::string> out;
        for (const auto& b : builtin_device_values()) out.insert(b.id);
        return out;
    }());
    return ids;
}

}  // namespace

constexpr auto json_record(json::Tag<Setup>) {
    using json::defaulted;
    using json::required;
    // The order of the members here is also their order in the array form of a set-up, so
    // reordering them changes what such an array means. A left-out `deck` reads as none, which
    // means the template model itself is adjusted.
    return json::record<Setup>("struct Setup", defaulted<DeckPairCodec>("deck", &Setup::deck),
                               required("name", &Setup::name), required("template", &Setup::template_id),
                               required("rotate", &Setup::rotate), required("mirror", &Setup::mirror),
                               required("keyOrder", &Setup::key_order));
}

tl::expected<DeckPair, std::string> read_deck_pair(const json::Value& value) {
    auto r = DeckPairCodec::read(value, json::Context::editor());
    if (!r) return tl::unexpected(std::move(r.error().message));
    return std::move(*r);
}

tl::expected<Setup, std::string> setup_from_value(const json::Value& value) {
    return json::read_editor<Setup>(value);
}

std::vector<BuiltinValue> builtin_device_values() {
    std::vector<BuiltinValue> out;
    for (const std::string_view text : builtin_device_files()) {
        auto parsed = json::parse(text);
        // A text that doesn't parse is passed over, so positions in the result may differ from
        // those in builtin_device_files.
        if (!parsed) continue;
        BuiltinValue entry;
        if (parsed->is_object())
            for (const auto& member : parsed->as_object())
                if (member.name == "id" && member.value.is_string()) {
                    entry.id = member.value.as_string();
                    break;
                }
        entry.value = std::move(*parsed);
        out.push_back(std::move(entry));
    }
    return out;
}

std::string unknown_decks_json(core::Shared& shared, platform::HidBackend& hid) {
    // Copies the list and lets go of the lock at the end of the statement, so the HID listing
    // below doesn't hold up other users of `shared`.
    const auto models = shared.lock()->device_models;
    std::set<std::pair<std::uint16_t, std::uint16_t>> known;
    for (const auto& model : models)
        for (const auto& id : model->match) known.insert({id.vid, id.pid});
    std::vector<platform::HidDeviceRecord> found;
    if (auto listed = hid.enumerate()) {
        for (auto& record : *listed) {
            // Both numbers have to match; other HID interfaces, even those of the same device, are
            // left out.
            if (record.usage_page != kDeckUsagePage || record.usage != kDeckUsage) continue;
            if (known.contains({record.vendor_id, record.product_id})) continue;
            found.push_back(std::move(record));
        }
    }
    // Sorting brings equal identities together, which std::unique needs. Because the sort is
    // stable, the record that stays for two decks of one kind is the one listed first, and its
    // product name is the one shown.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair{a.vendor_id, a.product_id} < std::pair{b.vendor_id, b.product_id};
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) {
                                return a.vendor_id == b.vendor_id && a.product_id == b.product_id;
                            }),
                found.end());
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& record : found) {
        w.begin_object();
        w.name("vid");
        w.u64(record.vendor_id);
        w.name("pid");
        w.u64(record.product_id);
        w.name("name");
        w.string(record.product);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string deck_templates_json(core::Shared& shared) {
    const auto& builtin = builtin_ids();
    const auto models = shared.lock()->device_models;
    // Whether a file of the devices folder holds the model: every user model, and a built-in
    // one once it has been adjusted. The guide's undo leaves the folder as it found it by it.
    const auto has_file = [&](const std::string& id) {
        // A model that isn't built in can only have come from a file, so the disk is asked just
        // for built-in ids. If asking fails, the answer is no file.
        if (!builtin.contains(id)) return true;
        const auto path = device_file_path(shared.paths().devices_folder, id);
        std::error_code ec;
        return path && std::filesystem::exists(*path, ec);
    };
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& model : models) {
        w.begin_object();
        w.name("id");
        w.string(model->id);
        w.name("name");
        w.string(model->name);
        w.name("cols");
        w.u64(model->layout.cols);
        w.name("buttons");
        w.u64(model->buttons.size());
        w.name("knobs");
        w.u64(model->knobs.size());
        w.name("size");
        w.u64(model->image.size[0]);
        w.name("rotate");
        w.u64(model->image.rotate);
        w.name("mirror");
        w.string(model->image.mirror);
        w.name("keyOrder");
        w.begin_array();
        for (const auto k : model->key_order) w.u64(k);
        w.end_array();
        w.name("builtIn");
        w.boolean(builtin.contains(model->id));
        w.name("userFile");
        w.boolean(has_file(model->id));
        w.end_object();
    }
    w.end_array();
    return w.take();
}

tl::expected<std::string, std::string> save_deck_setup(core::Shared& shared, const Setup& setup) {
    const auto& folder = shared.paths().devices_folder;
    // Template names come from the page: only a file directly in the devices folder is read.
    const auto template_path = device_file_path(folder, setup.template_id);
    if (!template_path) return tl::unexpected(std::string(kNotADeckModel));
    auto value = template_value(*template_path, setup);
    if (!value) return tl::unexpected(std::move(value.error()));
    // Applied before any folder or file is made, so a template that can't take the answers leaves
    // the disk as it was.
    if (auto applied = apply_setup(*value, setup); !applied) return tl::unexpected(std::move(applied.error()));

    std::string id;
    // Takes the first member named "id", the same one set_member writes, and stops there even if
    // it isn't text.
    for (const auto& member : value->as_object())
        if (member.name == "id") {
            if (member.value.is_string()) id = member.value.as_string();
            break;
        }
    // The id decides the file written; one that isn't a plain name (a template file whose id
    // holds a path) never writes outside the devices folder.
    const auto target = device_file_path(folder, id);
    if (!target) return tl::unexpected(std::string(kNotADeckModel));

    if (auto made = platform::make_store_folder(folder); !made)
        return tl::unexpected(std::move(made.error()));
    // The file is read again as a deck model, and as the template of a later set-up.
    if (auto written = platform::save_file_to_read_back(
            *target, json::to_pretty(*value), {kMaxModelFileBytes, fmt::format("The deck model {}", id)});
        !written)
        return tl::unexpected(std::move(written.error()));
    // Comes after the write has succeeded, so a failed save leaves the loaded models alone.
    reload_device_models(shared);
    return id;
}

tl::expected<void, std::string> forget_deck_setup(core::Shared& shared, std::string_view id) {
    const auto target = device_file_path(shared.paths().devices_folder, id);
    if (!target) return tl::unexpected(std::string(kNotADeckModel));
    std::error_code ec;
    // For a built-in id this removes the user's adjusted copy, and the reload then brings the
    // built-in model back.
    std::filesystem::remove(*target, ec);  // a missing file, or one that can't go, is passed over
    reload_device_models(shared);
    return {};
}

void reload_device_models(core::Shared& shared) {
    std::vector<std::string> errors;
    auto models = load_and_log_device_models(shared.paths().devices_folder, errors);
    {
        // Models and errors are swapped under one lock, so a reader never sees the new list with
        // the old problems. The lock ends before the notification, since listeners may want to
        // take it themselves.
        auto main = shared.lock();
        main->device_models = models;
        main->model_errors = std::move(errors);
    }
    core::notify_changed(shared);
    rescan_decks_after_reload(shared, std::move(models));
}

void set_deck_under_test(core::Shared& shared, std::optional<std::string> model) {
    // The lock lives in a temporary that ends with this statement, so it is free again before the
    // change is told.
    shared.lock()->deck_test_target = std::move(model);
    core::notify_changed(shared);
}

void release_deck_under_test(core::Shared& shared) {
    bool was_testing = false;
    {
        // Looks and clears under one lock, so a test started by another thread in between can't be
        // dropped without the change being told.
        auto main = shared.lock();
        was_testing = main->deck_test_target.has_value();
        main->deck_test_target.reset();
    }
    if (was_testing) core::notify_changed(shared);
}

}  // namespace corvanel::devices
