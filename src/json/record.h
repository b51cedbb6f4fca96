#pragma once

// Field tables: each record is a plain struct plus one table that names its members, how
// each is read and written, whether it is required and whether it is left out when it holds
// its default. One generic reader and one generic writer serve every record, every tagged
// record (an object whose tag member names the variant) and every enumeration.
//
// A record can be read from three places, which differ only in a few error texts and in
// where errors point:
//  - Source::File: a value read from file text. Errors carry the offset in the text.
//  - Source::Buffered: the members of a tagged record, held before its variant was known.
//    Inside a file, every error points just after the tagged record's whole object.
//  - Source::Editor: a value the editor bridge parsed. No positions.

#include <algorithm>
#include <array>
#include <boost/container/flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/messages.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvanel::json {

enum class Source { File, Buffered, Editor };

// A record reader's error: the message, and where in the file text it belongs (none for
// values that did not come from a file).
struct Failure {
    std::string message;
    std::optional<std::size_t> offset;
};

template <class T>
using Result = tl::expected<T, Failure>;

class Context {
public:
    static Context file() { return Context(Source::File, true); }
    // File text that broke off: `partial` holds the syntax error and what was read before it.
    static Context file(const Partial& partial) {
        Context c(Source::File, true);
        c.partial_ = &partial;
        return c;
    }
    static Context editor() { return Context(Source::Editor, false); }
    // The members of a tagged record read from file text, for a reader that holds only the
    // member (no anchor, no whole record).
    static Context file_tagged() { return Context(Source::Buffered, true); }

    Source source() const { return source_; }
    // Whether the values were read from text (a file) rather than handed over parsed.
    bool from_text() const { return positions_; }

    // The context for the members of the tagged record `whole`, read in this context. The
    // variant's reader is handed `whole` itself: its tag member (object form) or first
    // element (array form) is passed over through members() and items(), so that no level
    // of nested tagged records copies what it holds.
    Context buffered(const Value& whole, std::string_view tag) const {
        Context c(Source::Buffered, positions_);
        c.anchor_ = anchor_ ? anchor_ : std::optional<std::size_t>(whole.end());
        c.partial_ = partial_;
        c.tagged_ = &whole;
        c.tag_ = tag;
        return c;
    }

    // Whether `member` of `object` is the tag of the tagged record being read.
    bool is_tag(const Value& object, const Value::Member& member) const {
        return &object == tagged_ && member.name == tag_;
    }
    // The elements of `array`, without the tag when it is the tagged record being read.
    std::span<const Value> items(const Value& array) const {
        const auto& all = array.as_array();
        if (&array == tagged_ && !all.empty()) return {all.data() + 1, all.size() - 1};
        return all;
    }

    tl::unexpected<Failure> at(std::string message, std::size_t offset) const {
        if (!positions_) return tl::unexpected(Failure{std::move(message), std::nullopt});
        return tl::unexpected(Failure{std::move(message), anchor_ ? *anchor_ : offset});
    }
    // Just after `v`.
    tl::unexpected<Failure> after(const Value& v, std::string message) const {
        return at(std::move(message), v.end());
    }
    // Where a value of the wrong kind is reported: at an array or object, after anything else.
    tl::unexpected<Failure> on(const Value& v, std::string message) const {
        return at(std::move(message), v.is_container() ? v.begin() : v.end());
    }
    tl::unexpected<Failure> wrong_type(const Value& v, std::string_view expected) const {
        return on(v, invalid_type(v, expected));
    }

    // The syntax error that cut the text short, at its own place. A reader that met an
    // incomplete container gives it once the container's complete items are read, where the
    // container would need more (its end, more elements, a value not read).
    tl::unexpected<Failure> broken_off() const;
    // The member name read just before the text broke off inside `object`, whose value never
    // began; a reader that looks at names before values still looks at this one.
    const Value::Member* pending_name(const Value& object) const {
        if (!partial_ || !partial_->pending_name || !object.incomplete()) return nullptr;
        return partial_->pending_object == object.begin() ? &*partial_->pending_name : nullptr;
    }
    // Whether the text broke off inside `object` just after a comma between its members.
    bool broke_after_comma(const Value& object) const {
        return partial_ && object.incomplete() && partial_->comma_object == object.begin();
    }
    // Where an element of `array` began just before the text broke off inside it.
    std::optional<std::size_t> pending_element(const Value& array) const {
        if (!partial_ || !partial_->pending_element || !array.incomplete()) return std::nullopt;
        if (partial_->pending_array != array.begin()) return std::nullopt;
        return partial_->pending_element;
    }

private:
    Context(Source source, bool positions) : source_(source), positions_(positions) {}

    Source source_;
    bool positions_;
    std::optional<std::size_t> anchor_;
    const Partial* partial_ = nullptr;
    const Value* tagged_ = nullptr;
    std::string_view tag_;
};

// The message, with " at line {} column {}" when it points into `text`.
std::string message_of(const Failure& failure, std::string_view text);

// ---------------------------------------------------------------------------------------
// Codecs: how one C++ type is read from a value and written. Codec<T> is found by type;
// records, enumerations and tagged records hook in through the functions below, declared
// beside the type and found by argument-dependent lookup:
//   constexpr auto json_record(Tag<R>)       -> the field table of R (see record())
//   constexpr auto json_enum_names(Tag<E>)   -> std::array<std::string_view, N>, declared order
//   constexpr TagRules json_tagged(Tag<V>)   -> tag member and variant names of V
// The alternatives of a tagged record are records (possibly with no fields); one that
// needs its own handling declares json_read_body(Tag<A>, const Value&, const Context&) and
// json_write_body(Writer&, const A&).

template <class T>
struct Tag {};

template <class T, class = void>
struct Codec;

template <class T>
concept HasRecord = requires {
    json_record(Tag<T>{});
};
template <class T>
concept HasEnumNames = requires {
    json_enum_names(Tag<T>{});
};
template <class T>
concept HasTagRules = requires {
    json_tagged(Tag<T>{});
};

struct TextCodec {
    static constexpr std::string_view expecting = "a string";
    static Result<std::string> read(const Value& v, const Context& ctx);
    static void write(Writer& w, const std::string& s) { w.string(s); }
};

struct BoolCodec {
    static Result<bool> read(const Value& v, const Context& ctx);
    static void write(Writer& w, bool b) { w.boolean(b); }
};

// Any number, integers included, rounded to 32 bits.
struct F32Codec {
    static Result<float> read(const Value& v, const Context& ctx);
    static void write(Writer& w, float f) { w.f32(f); }
};

// An integer in the range of I: a negative or too large integer is an invalid value, a
// number with a fraction or exponent (or anything else) an invalid type.
Result<std::int64_t> read_signed(const Value& v, const Context& ctx, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<std::uint64_t> read_unsigned(const Value& v, const Context& ctx, std::uint64_t max,
                                    std::string_view expected);

// A type name as a template argument: IntegerCodec<std::uint8_t, "u8">.
template <std::size_t N>
struct Name {
    constexpr Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
    char text[N];
};

template <class I, Name name>
struct IntegerCodec {
    static Result<I> read(const Value& v, const Context& ctx) {
        if constexpr (std::is_signed_v<I>) {
            return read_signed(v, ctx, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               name.view())
                .map([](std::int64_t n) { return static_cast<I>(n); });
        } else {
            return read_unsigned(v, ctx, std::numeric_limits<I>::max(), name.view()).map([](std::uint64_t n) {
                return static_cast<I>(n);
            });
        }
    }
    static void write(Writer& w, I n) {
        if constexpr (std::is_signed_v<I>) {
            w.i64(n);
        } else {
            w.u64(n);
        }
    }
};

// An unsigned 64-bit number named "usize" in error texts.
using UsizeCodec = IntegerCodec<std::uint64_t, "usize">;

// null reads as absent; absent is written as null.
template <class T, class C = Codec<T>>
struct OptionalOf {
    static Result<std::optional<T>> read(const Value& v, const Context& ctx) {
        if (v.is_null()) return std::optional<T>{};
        return C::read(v, ctx).map([](T&& x) { return std::optional<T>(std::move(x)); });
    }
    static void write(Writer& w, const std::optional<T>& o) {
        if (o) {
            C::write(w, *o);
        } else {
            w.null();
        }
    }
};

template <class T, class C = Codec<T>>
struct ListOf {
    static Result<std::vector<T>> read(const Value& v, const Context& ctx) {
        if (!v.is_array()) return ctx.wrong_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.as_array().size());
        for (const auto& item : v.as_array()) {
            auto r = C::read(item, ctx);
            if (!r) return tl::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& item : list) C::write(w, item);
        w.end_array();
    }
};

template <>
struct Codec<std::string> : TextCodec {};
template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<float> : F32Codec {};
template <>
struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t, "u8"> {};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, "u16"> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, "u32"> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, "u64"> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, "i32"> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, "i64"> {};
template <class T>
struct Codec<std::optional<T>> : OptionalOf<T> {};
template <class T>
struct Codec<std::vector<T>> : ListOf<T> {};

// An optional value held through an owning pointer: a record that holds a record of its own
// kind, or a member that is mostly absent, costs one pointer while empty. It reads and writes
// like std::optional<T> (copies are deep); empty reads from null and is written as null.
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}
    template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> && std::is_constructible_v<T, U &&>)
    Boxed(U&& value) : ptr_(std::make_unique<T>(std::forward<U>(value))) {}
    Boxed(const std::optional<T>& value) : ptr_(value ? std::make_unique<T>(*value) : nullptr) {}
    Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    explicit operator bool() const { return ptr_ != nullptr; }
    bool has_value() const { return ptr_ != nullptr; }
    const T& operator*() const { return *ptr_; }
    T& operator*() { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    T* operator->() { return ptr_.get(); }
    const T& value() const {
        if (!ptr_) throw std::bad_optional_access();
        return *ptr_;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return ptr_ ? *ptr_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class... A>
    T& emplace(A&&... args) {
        ptr_ = std::make_unique<T>(std::forward<A>(args)...);
        return *ptr_;
    }
    void reset() { ptr_.reset(); }
    operator std::optional<T>() const { return ptr_ ? std::optional<T>(*ptr_) : std::nullopt; }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
        return *a.ptr_ == *b.ptr_;
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.ptr_; }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        if (!a.ptr_ || !b) return !a.ptr_ && !b;
        return *a.ptr_ == *b;
    }
    template <class U>
    requires(!std::is_same_v<U, Boxed> && !std::is_same_v<U, std::nullopt_t> && !std::is_same_v<U, std::optional<T>>)
    friend bool operator==(const Boxed& a, const U& b) {
        return a.ptr_ && *a.ptr_ == b;
    }

private:
    std::unique_ptr<T> ptr_;
};

// A value held through an owning pointer, always present: a large, rarely used alternative of
// a variant costs the variant one pointer. Copies are deep; a moved-from holder may only be
// assigned to or destroyed.
template <class T>
class Indirect {
public:
    Indirect() : ptr_(std::make_unique<T>()) {}
    Indirect(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    // In place, from the members of T (Indirect<SoundKey>{file}).
    template <class A0, class... A>
    requires(!std::is_same_v<std::remove_cvref_t<A0>, Indirect> && !std::is_same_v<std::remove_cvref_t<A0>, T>)
    explicit Indirect(A0&& first, A&&... rest)
        : ptr_(std::make_unique<T>(T{std::forward<A0>(first), std::forward<A>(rest)...})) {}
    Indirect(const Indirect& other) : ptr_(std::make_unique<T>(*other)) {}
    Indirect(Indirect&&) noexcept = default;
    Indirect& operator=(const Indirect& other) {
        if (this != &other) ptr_ = std::make_unique<T>(*other);
        return *this;
    }
    Indirect& operator=(Indirect&&) noexcept = default;
    ~Indirect() = default;

    const T& operator*() const { return *ptr_; }
    T& operator*() { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    T* operator->() { return ptr_.get(); }

    friend bool operator==(const Indirect& a, const Indirect& b) { return *a == *b; }

private:
    std::unique_ptr<T> ptr_;
};

template <class T>
constexpr bool is_indirect = false;
template <class T>
constexpr bool is_indirect<Indirect<T>> = true;
template <class T>
struct held_type {
    using type = T;
};
template <class T>
struct held_type<Indirect<T>> {
    using type = T;
};

template <class T, class C = Codec<T>>
struct BoxedOf {
    static Result<Boxed<T>> read(const Value& v, const Context& ctx) {
        if (v.is_null()) return Boxed<T>{};
        return C::read(v, ctx).map([](T&& x) { return Boxed<T>(std::move(x)); });
    }
    static void write(Writer& w, const Boxed<T>& b) {
        if (b) {
            C::write(w, *b);
        } else {
            w.null();
        }
    }
};
template <class T>
struct Codec<Boxed<T>> : BoxedOf<T> {};

// ---------------------------------------------------------------------------------------
// Enumerations: a string naming a value, or an object whose one member is named after a
// value and holds null (or, outside file text, an empty object).

Result<std::size_t> read_enum_index(const Value& v, const Context& ctx,
                                    std::span<const std::string_view> names);

template <class E>
requires HasEnumNames<E>
struct Codec<E> {
    static Result<E> read(const Value& v, const Context& ctx) {
        static constexpr auto names = json_enum_names(Tag<E>{});
        return read_enum_index(v, ctx, names).map([](std::size_t i) { return static_cast<E>(i); });
    }
    static void write(Writer& w, E e) {
        static constexpr auto names = json_enum_names(Tag<E>{});
        w.string(names[static_cast<std::size_t>(e)]);
    }
};

// ---------------------------------------------------------------------------------------
// Records.

enum class Presence { Required, Defaulted };
// Always: the member is always written. UnlessDefault: left out while it equals the value a
// default-constructed record holds (false flags, empty texts and lists, absent optionals,
// an enumeration at its default).
enum class Emit { Always, UnlessDefault };

template <class R, class M, class C>
struct Field {
    using Record = R;
    using Codec = C;
    std::string_view name;
    M R::*member;
    Presence presence;
    Emit emit;
};

template <class C, class M>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

// A member that must be present. C overrides the codec of the member's type.
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> required(std::string_view name, M R::*member, Emit emit = Emit::Always) {
    return {name, member, Presence::Required, emit};
}
// A member that takes the record's default when absent.
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> defaulted(std::string_view name, M R::*member,
                                               Emit emit = Emit::Always) {
    return {name, member, Presence::Defaulted, emit};
}

template <class R, class... F>
struct Record {
    // The expected text for a value that is neither object nor array, and the start of the
    // array form's length text: "struct Page", "struct variant Action::Click".
    std::string_view expecting;
    std::tuple<F...> fields;
    // Whether surplus array elements of a variant buffered in a tagged record of a file are
    // "trailing characters", as for records read straight from the text, rather than an
    // invalid length.
    bool surplus_is_trailing = false;
    static constexpr std::size_t size = sizeof...(F);
};

template <class R, class... F>
constexpr Record<R, F...> record(std::string_view expecting, F... fields) {
    return {expecting, {fields...}};
}

// The same table, whose surplus array elements are "trailing characters" wherever the
// record is read from a file, buffered in a tagged record or not. The editor's values keep
// the invalid-length text.
template <class R, class... F>
constexpr Record<R, F...> surplus_is_trailing(Record<R, F...> table) {
    table.surplus_is_trailing = true;
    return table;
}

namespace detail {

// Calls f(field, index) for each field until it returns false; true when all ran.
template <class Tuple, class Fn>
bool each_field(const Tuple& fields, Fn&& fn) {
    return std::apply(
        [&](const auto&... field) {
            std::size_t i = 0;
            return (fn(field, i++) && ...);
        },
        fields);
}

template <class Field, class R>
std::optional<Failure> read_into(const Field& field, const Value& v, const Context& ctx, R& out) {
    auto r = Field::Codec::read(v, ctx);
    if (!r) return std::move(r.error());
    out.*field.member = std::move(*r);
    return std::nullopt;
}

}  // namespace detail

// Reads the members of an object into `out` (which holds the defaults): known members by
// exact name, a member given twice refused, a required member missing refused. Members of
// other names are skipped, or, with `rest`, kept there in their order.
template <class R, class... F>
Result<void> read_members(const Record<R, F...>& table, const Value& object, const Context& ctx, R& out,
                          Value::Object* rest = nullptr) {
    std::array<bool, sizeof...(F)> seen{};
    std::optional<Failure> failure;
    for (const auto& member : object.as_object()) {
        if (ctx.is_tag(object, member)) continue;
        bool known = false;
        detail::each_field(table.fields, [&](const auto& field, std::size_t i) {
            if (field.name != member.name) return true;
            known = true;
            if (seen[i]) {
                failure = ctx.at(repeated_member(field.name), member.name_end).value();
            } else {
                seen[i] = true;
                failure = detail::read_into(field, member.value, ctx, out);
            }
            return false;
        });
        if (failure) return tl::unexpected(std::move(*failure));
        if (!known && rest) rest->push_back(member);
    }
    if (object.incomplete()) {
        // The text broke off inside the object: a name read just before the break can still
        // be a repeat, and what the object lacks is the syntax error, not a missing member.
        if (const auto* name = ctx.pending_name(object)) {
            detail::each_field(table.fields, [&](const auto& field, std::size_t i) {
                if (field.name != name->name) return true;
                if (seen[i]) failure = ctx.at(repeated_member(field.name), name->name_end).value();
                return false;
            });
            if (failure) return tl::unexpected(std::move(*failure));
        }
        return ctx.broken_off();
    }
    detail::each_field(table.fields, [&](const auto& field, std::size_t i) {
        if (seen[i] || field.presence == Presence::Defaulted) return true;
        failure = ctx.after(object, missing_member(field.name)).value();
        return false;
    });
    if (failure) return tl::unexpected(std::move(*failure));
    return {};
}

// The array form: the members' values in declared order; trailing members with a default
// may be left off.
template <class R, class... F>
Result<void> read_elements(const Record<R, F...>& table, const Value& array, const Context& ctx, R& out) {
    const auto items = ctx.items(array);
    std::optional<Failure> failure;
    detail::each_field(table.fields, [&](const auto& field, std::size_t i) {
        if (i < items.size()) {
            failure = detail::read_into(field, items[i], ctx, out);
        } else if (array.incomplete()) {
            failure = ctx.broken_off().value();
        } else if (field.presence == Presence::Required) {
            // The missing member is named by its place, which is past the elements given when
            // members with defaults stand before it.
            failure =
                ctx.after(array, invalid_length(i, with_elements(table.expecting, sizeof...(F)))).value();
        }
        return !failure;
    });
    if (failure) return tl::unexpected(std::move(*failure));
    // An element beyond the last member is refused where it begins, before it is read.
    auto extra = ctx.pending_element(array);
    if (items.size() > sizeof...(F)) extra = items[sizeof...(F)].begin();
    if (extra) {
        switch (ctx.source()) {
            case Source::File:
                return ctx.at("trailing characters", *extra + 1);
            case Source::Buffered:
                if (table.surplus_is_trailing && ctx.from_text())
                    return ctx.after(array, "trailing characters");
                return ctx.after(array, invalid_length(items.size(), elements_in_sequence(sizeof...(F))));
            case Source::Editor:
                return ctx.after(array, invalid_length(items.size(), "fewer elements in array"));
        }
    }
    if (array.incomplete()) return ctx.broken_off();
    return {};
}

template <class R, class... F>
Result<R> read_record(const Record<R, F...>& table, const Value& v, const Context& ctx) {
    R out{};
    Result<void> status;
    if (v.is_object()) {
        status = read_members(table, v, ctx, out);
    } else if (v.is_array()) {
        status = read_elements(table, v, ctx, out);
    } else {
        return ctx.wrong_type(v, table.expecting);
    }
    if (!status) return tl::unexpected(std::move(status.error()));
    return out;
}

// Writes the members of `r` in declared order, each under its Emit rule, into the object
// the writer has open.
template <class R, class... F>
void write_members(Writer& w, const Record<R, F...>& table, const R& r) {
    [[maybe_unused]] static const R defaults{};
    detail::each_field(table.fields, [&](const auto& field, std::size_t) {
        if (field.emit == Emit::UnlessDefault && r.*field.member == defaults.*field.member) return true;
        w.name(field.name);
        std::remove_cvref_t<decltype(field)>::Codec::write(w, r.*field.member);
        return true;
    });
}

template <class R>
requires HasRecord<R>
struct Codec<R> {
    static Result<R> read(const Value& v, const Context& ctx) {
        return read_record(json_record(Tag<R>{}), v, ctx);
    }
    static void write(Writer& w, const R& r) {
        w.begin_object();
        write_members(w, json_record(Tag<R>{}), r);
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Tagged records: an object whose tag member (anywhere among its members) names the
// variant, or an array whose first element is the tag. The tag is a string; in buffered
// values also the variant's number.

struct TagRules {
    std::string_view tag;                     // "type"
    std::string_view expecting;               // "internally tagged enum Action"
    std::span<const std::string_view> names;  // the variants' tag values, declared order
};

// Checks the tag of `v` and gives the variant's number; the variant's reader then reads the
// other members (object form) or the elements after the tag (array form) of `v` itself.
Result<std::size_t> split_tag(const Value& v, const TagRules& rules, const Context& ctx);

// The variant number of a tag text, or the unlisted-name text.
tl::expected<std::size_t, std::string> tag_from_str(std::string_view text, const TagRules& rules);

// A variant without members: the object form ignores every member, the array form allows
// no element.
Result<void> read_memberless_variant(const Value& rest, const Context& ctx);

template <class T>
concept HasReadBody = requires(const Value& v, const Context& c) {
    json_read_body(Tag<T>{}, v, c);
};
template <class T>
concept HasWriteBody = requires(Writer& w, const T& t) {
    json_write_body(w, t);
};

template <class A>
Result<A> read_variant_body(const Value& rest, const Context& ctx) {
    if constexpr (is_indirect<A>) {
        using Held = typename held_type<A>::type;
        return read_variant_body<Held>(rest, ctx).map([](Held&& held) { return A(std::move(held)); });
    } else if constexpr (HasReadBody<A>) {
        return json_read_body(Tag<A>{}, rest, ctx);
    } else if constexpr (HasRecord<A>) {
        return read_record(json_record(Tag<A>{}), rest, ctx);
    } else {
        static_assert(std::is_empty_v<A>, "a variant with members needs a field table");
        return read_memberless_variant(rest, ctx).map([] { return A{}; });
    }
}

template <class A>
void write_variant_body(Writer& w, const A& a) {
    if constexpr (is_indirect<A>) {
        write_variant_body(w, *a);
    } else if constexpr (HasWriteBody<A>) {
        json_write_body(w, a);
    } else if constexpr (HasRecord<A>) {
        write_members(w, json_record(Tag<A>{}), a);
    }
}

namespace detail {
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
}  // namespace detail

template <class V>
using VariantBase = decltype(detail::variant_base(std::declval<const V&>()));

// Reads the variant's body from what split_tag left.
template <class V>
Result<V> read_variant(std::size_t index, const Value& rest, const Context& ctx) {
    using Base = VariantBase<V>;
    return [&]<std::size_t... I>(std::index_sequence<I...>)->Result<V> {
        using Reader = Result<V> (*)(const Value&, const Context&);
        static constexpr Reader readers[] = {+[](const Value& r, const Context& c) -> Result<V> {
            using A = std::variant_alternative_t<I, Base>;
            return read_variant_body<A>(r, c).map(
                [](A&& a) { return V(std::in_place_index<I>, std::move(a)); });
        }...};
        return readers[index](rest, ctx);
    }
    (std::make_index_sequence<std::variant_size_v<Base>>{});
}

template <class V>
Result<V> read_tagged(const Value& v, const Context& ctx) {
    static constexpr TagRules rules = json_tagged(Tag<V>{});
    auto variant = split_tag(v, rules, ctx);
    if (!variant) return tl::unexpected(std::move(variant.error()));
    return read_variant<V>(*variant, v, ctx.buffered(v, rules.tag));
}

// The tag member and the variant's members, into the object the writer has open.
template <class V>
void write_tagged_members(Writer& w, const V& v) {
    static constexpr TagRules rules = json_tagged(Tag<V>{});
    const VariantBase<V>& base = v;
    w.name(rules.tag);
    w.string(rules.names[base.index()]);
    std::visit([&](const auto& alt) { write_variant_body(w, alt); }, base);
}

template <class V>
requires HasTagRules<V>
struct Codec<V> {
    static Result<V> read(const Value& v, const Context& ctx) { return read_tagged<V>(v, ctx); }
    static void write(Writer& w, const V& v) {
        w.begin_object();
        write_tagged_members(w, v);
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Maps keyed by an unsigned number written in decimal as the member name ("0", "101").
// A name given twice keeps the later value.

//
// Such a map is a std::map, or an IndexMap where a record holds many of them or many entries
// (a page's keys): its entries lie in one array in ascending order, so an entry costs what it
// holds and no node of its own. Lookups are the same; inserting or erasing an entry moves the
// ones after it, and references to entries don't survive that.

Result<std::uint64_t> read_index_name(const Value::Member& member, const Context& ctx);

template <class T>
using IndexMap = boost::container::flat_map<std::uint64_t, T>;

template <class M>
constexpr bool is_index_map = false;
template <class T>
constexpr bool is_index_map<std::map<std::uint64_t, T>> = true;
template <class T>
constexpr bool is_index_map<IndexMap<T>> = true;

// Fills an index map entry by entry in the order of the text, a later entry of an index
// replacing the earlier one.
template <class M>
class IndexMapFill {
public:
    explicit IndexMapFill(M& out) : out_(out) { out_.clear(); }
    void reserve(std::size_t) {}
    void add(std::uint64_t index, typename M::mapped_type item) { out_.insert_or_assign(index, std::move(item)); }
    void finish() {}

private:
    M& out_;
};

template <class T>
class IndexMapFill<IndexMap<T>> {
public:
    explicit IndexMapFill(IndexMap<T>& out) : out_(out) { out_.clear(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    void add(std::uint64_t index, T item) {
        if (!entries_.empty() && index <= entries_.back().first) {
            if (index == entries_.back().first) {
                entries_.back().second = std::move(item);
                return;
            }
            ascending_ = false;
        }
        entries_.emplace_back(index, std::move(item));
    }
    // Sorts the entries in place when the text didn't give them in ascending order, keeping
    // the last one of each index.
    void finish() {
        if (!ascending_) sort_keeping_last();
        out_.adopt_sequence(boost::container::ordered_unique_range, std::move(entries_));
    }

private:
    void sort_keeping_last() {
        const std::size_t n = entries_.size();
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return entries_[a].first != entries_[b].first ? entries_[a].first < entries_[b].first : a < b;
        });
        // Where each entry goes: the last of each index to its place in the sorted order,
        // the earlier ones behind all of those, to be dropped.
        std::vector<std::size_t> target(n);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 == n || entries_[order[i]].first != entries_[order[i + 1]].first) target[order[i]] = kept++;
        }
        std::size_t dropped = kept;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (entries_[order[i]].first == entries_[order[i + 1]].first) target[order[i]] = dropped++;
        }
        // Each entry moves along its cycle of the permutation.
        for (std::size_t i = 0; i < n; ++i) {
            while (target[i] != i) {
                const std::size_t j = target[i];
                std::swap(entries_[i], entries_[j]);
                std::swap(target[i], target[j]);
            }
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    }

    IndexMap<T>& out_;
    typename IndexMap<T>::sequence_type entries_;
    bool ascending_ = true;
};

template <class M>
requires is_index_map<M>
struct Codec<M> {
    using T = typename M::mapped_type;
    static Result<M> read(const Value& v, const Context& ctx) {
        if (!v.is_object()) return ctx.wrong_type(v, "a map");
        M out;
        IndexMapFill<M> fill(out);
        fill.reserve(v.as_object().size());
        for (const auto& member : v.as_object()) {
            auto index = read_index_name(member, ctx);
            if (!index) return tl::unexpected(std::move(index.error()));
            auto item = Codec<T>::read(member.value, ctx);
            if (!item) return tl::unexpected(std::move(item.error()));
            fill.add(*index, std::move(*item));
        }
        fill.finish();
        if (v.incomplete()) {
            // A name read just before the text broke off is read as a number all the same.
            if (const auto* name = ctx.pending_name(v)) {
                if (auto index = read_index_name(*name, ctx); !index)
                    return tl::unexpected(std::move(index.error()));
            }
            return ctx.broken_off();
        }
        return out;
    }
    static void write(Writer& w, const M& map) {
        w.begin_object();
        for (const auto& [index, item] : map) {
            w.name(std::to_string(index));
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Whole texts and values.

// Reads `text` as one T held whole as a value first; errors carry " at line {} column {}".
//
// The text is met in order, as a stream reader would meet it: when it is broken, the part
// read before the syntax error is read as T first, and an error found there (a wrong type,
// a bad value, a repeated member, an unknown tag) wins over the syntax error that follows.
// Trailing characters come after the whole value, so every error inside the value wins.
template <class T>
tl::expected<T, std::string> read_text_held(std::string_view text) {
    auto value = parse_partial(text);
    if (value) {
        auto r = Codec<T>::read(*value, Context::file());
        if (!r) return tl::unexpected(message_of(r.error(), text));
        return std::move(*r);
    }
    const Partial& partial = value.error();
    if (partial.value) {
        auto r = Codec<T>::read(*partial.value, Context::file(partial));
        if (!r) return tl::unexpected(message_of(r.error(), text));
    }
    return tl::unexpected(with_position(text, partial.error));
}

// ---------------------------------------------------------------------------------------
// Reading file text in one pass, straight into the record.
//
// This pass holds no value for what it has read, except a member whose form needs the whole
// member (a scalar, an enumeration, a variant with a reader of its own, a tag it can't find
// by a plain look ahead). It reads the common forms only and gives up (false) at the first
// error and at anything unusual; read_text then reads the text the held way, which words
// every error. What this pass accepts, the held way accepts the same.

namespace streamed {

using Event = Reader::Event;

// The reader of the one pass, with what it has found out about tags ahead of where it reads.
class Pass : public Reader {
public:
    using Reader::Reader;

    // The text of the tag member `tag` of the object whose "{" stands at `open`: its first
    // member of that name, when no name with an escape comes before it and its value is a
    // string without escapes (the reader checks the text when it meets it). Where the tag is
    // not the first member, one look through the outermost such object notes the tags of
    // every object inside it, so that nesting never makes the pass look through a text twice.
    std::optional<std::string_view> tag_of(std::size_t open, std::string_view tag);

private:
    struct Noted {
        std::uint32_t object;
        std::uint32_t value;
    };
public:
    // How many elements of an array follow the element that ends at `from`, when the rest of
    // the array is plainly well formed. Large arrays and objects it passes over are noted, so
    // that counting nested lists never looks through a text more than about twice.
    std::optional<std::size_t> count_rest(std::size_t from);
    // The same for the members of an object after the member whose value ends at `from`.
    std::optional<std::size_t> count_rest_members(std::size_t from);

private:
    std::size_t skip_value_text(std::size_t at);
    std::optional<std::size_t> count_rest(std::size_t from, bool members);

    std::string_view noted_tag_;
    std::size_t noted_begin_ = 0;
    std::size_t noted_end_ = 0;
    std::vector<Noted> noted_;  // by object
    std::unordered_map<std::size_t, std::size_t> skipped_;  // where a large value ends, by its start
};

template <class C, class T>
bool read(Pass& r, Event first, bool in_tagged, T& out);

// The member as a value, read by its codec.
template <class C, class T>
bool read_held(Pass& r, Event first, bool in_tagged, T& out) {
    auto value = read_value(r, first);
    if (!value) return false;
    auto read = C::read(*value, in_tagged ? Context::file_tagged() : Context::file());
    if (!read) return false;
    out = std::move(*read);
    return true;
}

// The members of an object whose "{" has been read; in a variant, `tag` names the tag member,
// which is passed over once.
template <class R, class... F>
bool read_members(const Record<R, F...>& table, Pass& r, bool in_tagged, R& out, std::string_view tag = {}) {
    std::array<bool, sizeof...(F)> seen{};
    bool tag_seen = false;
    std::string name;
    while (true) {
        auto event = r.next();
        if (!event) return false;
        if (*event == Event::EndObject) break;
        name = r.name();
        auto value = r.next();
        if (!value) return false;
        if (!tag.empty() && name == tag) {
            if (tag_seen || !skip_value(r, *value)) return false;
            tag_seen = true;
            continue;
        }
        int outcome = 0;  // 0: not a member of the record, 1: read, -1: refused
        detail::each_field(table.fields, [&](const auto& field, std::size_t i) {
            if (field.name != name) return true;
            using FieldCodec = typename std::remove_cvref_t<decltype(field)>::Codec;
            outcome = !seen[i] && read<FieldCodec>(r, *value, in_tagged, out.*field.member) ? 1 : -1;
            seen[i] = true;
            return false;
        });
        if (outcome < 0 || (outcome == 0 && !skip_value(r, *value))) return false;
    }
    return detail::each_field(table.fields, [&](const auto& field, std::size_t i) {
        return seen[i] || field.presence == Presence::Defaulted;
    });
}

// The array form, after its "[" (and, in a variant, the tag) has been read.
template <class R, class... F>
bool read_elements(const Record<R, F...>& table, Pass& r, bool in_tagged, R& out) {
    bool ended = false;
    const bool read_all = detail::each_field(table.fields, [&](const auto& field, std::size_t) {
        if (!ended) {
            auto event = r.next();
            if (!event) return false;
            ended = *event == Event::EndArray;
            if (!ended) {
                using FieldCodec = typename std::remove_cvref_t<decltype(field)>::Codec;
                return read<FieldCodec>(r, *event, in_tagged, out.*field.member);
            }
        }
        return field.presence == Presence::Defaulted;
    });
    if (!read_all) return false;
    if (ended) return true;
    auto event = r.next();
    return event && *event == Event::EndArray;
}

// Each of these readers replaces what `out` held: a member given takes nothing of the value
// its record starts it with, as in the held reading.
template <class R>
bool read_record(Pass& r, Event first, bool in_tagged, R& out) {
    static constexpr auto table = json_record(Tag<R>{});
    out = R{};
    if (first == Event::BeginObject) return read_members(table, r, in_tagged, out);
    if (first == Event::BeginArray) return read_elements(table, r, in_tagged, out);
    return false;
}

template <class V, std::size_t I>
bool read_alternative(Pass& r, Event first, bool in_tagged, V& out) {
    // An alternative held through a pointer is read as what it holds.
    using A = typename held_type<std::variant_alternative_t<I, VariantBase<V>>>::type;
    static constexpr TagRules rules = json_tagged(Tag<V>{});
    if constexpr (HasReadBody<A>) {
        // Its reader takes the whole object; nothing of it has been read yet.
        if (first != Event::BeginObject) return false;
        return read_held<Codec<V>>(r, first, in_tagged, out);
    } else {
        A alternative{};
        bool read_body = false;
        if constexpr (HasRecord<A>) {
            static constexpr auto table = json_record(Tag<A>{});
            read_body = first == Event::BeginObject ? read_members(table, r, true, alternative, rules.tag)
                                                    : read_elements(table, r, true, alternative);
        } else {
            static constexpr auto no_members = record<A>("");
            read_body = first == Event::BeginObject ? read_members(no_members, r, true, alternative, rules.tag)
                                                    : read_elements(no_members, r, true, alternative);
        }
        if (!read_body) return false;
        out = V(std::in_place_index<I>, std::move(alternative));
        return true;
    }
}

template <class V>
bool read_tagged(Pass& r, Event first, bool in_tagged, V& out) {
    static constexpr TagRules rules = json_tagged(Tag<V>{});
    std::optional<std::size_t> index;
    const auto find = [&](std::string_view name) {
        const auto at = std::find(rules.names.begin(), rules.names.end(), name);
        if (at != rules.names.end()) index = static_cast<std::size_t>(at - rules.names.begin());
    };
    if (first == Event::BeginObject) {
        const auto tag = r.tag_of(r.token_begin(), rules.tag);
        if (!tag) return read_held<Codec<V>>(r, first, in_tagged, out);
        find(*tag);
    } else if (first == Event::BeginArray) {
        auto event = r.next();
        if (!event || *event != Event::Scalar || !r.scalar().is_string()) return false;
        find(r.scalar().as_string());
    }
    if (!index) return false;
    using Base = VariantBase<V>;
    using Fn = bool (*)(Pass&, Event, bool, V&);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        static constexpr Fn readers[] = {&read_alternative<V, I>...};
        return readers[*index](r, first, in_tagged, out);
    }(std::make_index_sequence<std::variant_size_v<Base>>{});
}

template <class T, class C>
bool read_list(const ListOf<T, C>*, Pass& r, Event first, bool in_tagged, std::vector<T>& out) {
    if (first != Event::BeginArray) return false;
    out.clear();
    while (true) {
        auto event = r.next();
        if (!event) return false;
        if (*event == Event::EndArray) return true;
        T item{};
        if (!read<C>(r, *event, in_tagged, item)) return false;
        // Sized once the first element has read, so that a list of plainly wrong elements
        // costs nothing up front, by counting the elements after it.
        if (out.empty()) {
            if (auto rest = r.count_rest(r.token_end())) out.reserve(1 + *rest);
        }
        out.push_back(std::move(item));
    }
}

// A member that may be empty (std::optional or Boxed): null empties it, anything else is
// read as what it holds.
template <template <class, class> class Shape, class T, class C, class Holder>
bool read_maybe(const Shape<T, C>*, Pass& r, Event first, bool in_tagged, Holder& out) {
    if (first == Event::Scalar && r.scalar().is_null()) {
        out.reset();
        return true;
    }
    T item{};
    if (!read<C>(r, first, in_tagged, item)) return false;
    out = std::move(item);
    return true;
}

template <class M>
bool read_index_map(Pass& r, Event first, bool in_tagged, M& out) {
    using T = typename M::mapped_type;
    if (first != Event::BeginObject) return false;
    IndexMapFill<M> fill(out);
    bool sized = false;
    const Context ctx = in_tagged ? Context::file_tagged() : Context::file();
    while (true) {
        auto event = r.next();
        if (!event) return false;
        if (*event == Event::EndObject) {
            fill.finish();
            return true;
        }
        Value::Member name{r.name(), {}, r.token_begin(), r.token_end()};
        name.name_plain = r.text().substr(name.name_begin + 1, name.name_end - name.name_begin - 2).find('\\');
        auto index = read_index_name(name, ctx);
        auto value = r.next();
        if (!index || !value) return false;
        T item{};
        if (!read<Codec<T>>(r, *value, in_tagged, item)) return false;
        // Sized once the first entry has read, like a list.
        if (!sized) {
            sized = true;
            if (auto rest = r.count_rest_members(r.token_end())) fill.reserve(1 + *rest);
        }
        fill.add(*index, std::move(item));
    }
}

template <class T, class C>
std::type_identity<ListOf<T, C>> list_shape(const ListOf<T, C>*);
std::type_identity<void> list_shape(const void*);
// The codecs of members that may be empty.
template <class T, class C>
std::type_identity<OptionalOf<T, C>> maybe_shape(const OptionalOf<T, C>*);
template <class T, class C>
std::type_identity<BoxedOf<T, C>> maybe_shape(const BoxedOf<T, C>*);
std::type_identity<void> maybe_shape(const void*);

template <class C, class Shape>
constexpr bool has_shape = !std::is_void_v<typename Shape::type>;

template <class C, class T>
bool read(Pass& r, Event first, bool in_tagged, T& out) {
    constexpr const C* codec = nullptr;
    constexpr bool own_codec = std::is_same_v<C, Codec<T>>;
    if constexpr (has_shape<C, decltype(list_shape(codec))>) {
        return read_list(codec, r, first, in_tagged, out);
    } else if constexpr (has_shape<C, decltype(maybe_shape(codec))>) {
        using Shape = typename decltype(maybe_shape(codec))::type;
        return read_maybe(static_cast<const Shape*>(codec), r, first, in_tagged, out);
    } else if constexpr (own_codec && is_index_map<T>) {
        return read_index_map(r, first, in_tagged, out);
    } else if constexpr (own_codec && HasTagRules<T>) {
        return read_tagged(r, first, in_tagged, out);
    } else if constexpr (own_codec && HasRecord<T>) {
        return read_record(r, first, in_tagged, out);
    } else {
        return read_held<C>(r, first, in_tagged, out);
    }
}

}  // namespace streamed

// Reads `text` as one T in one pass; absent where that pass gives up.
template <class T>
std::optional<T> read_text_streamed(std::string_view text) {
    streamed::Pass r(text);
    auto first = r.next();
    if (!first) return std::nullopt;
    T out{};
    if (!streamed::read<Codec<T>>(r, *first, false, out)) return std::nullopt;
    auto end = r.next();
    if (!end || *end != Reader::Event::End) return std::nullopt;
    return out;
}

// Reads `text` as one T; errors carry " at line {} column {}". A well-formed text is read in
// one pass; any other is read held whole, which words its first fault.
template <class T>
tl::expected<T, std::string> read_text(std::string_view text) {
    if (auto streamed = read_text_streamed<T>(text)) return std::move(*streamed);
    return read_text_held<T>(text);
}

// Reads a value the editor sent as one T; errors carry no position.
template <class T>
tl::expected<T, std::string> read_editor(const Value& value) {
    auto r = Codec<T>::read(value, Context::editor());
    if (!r) return tl::unexpected(std::move(r.error().message));
    return std::move(*r);
}

template <class T>
std::string write_text(const T& t, Writer::Style style) {
    Writer w(style);
    Codec<T>::write(w, t);
    return w.take();
}
template <class T>
std::string to_pretty_text(const T& t) {
    return write_text(t, Writer::Style::Pretty);
}
template <class T>
std::string to_compact_text(const T& t) {
    return write_text(t, Writer::Style::Compact);
}

}  // namespace corvanel::json
