// The file form of deck models: one field table per record. Any record may be an object
// (members in any order, unknown members skipped) or an array of its members in table
// order, trailing defaulted members left off.

#include <fmt/format.h>

#include <map>
#include <string>

#include "devices/device_def.h"
#include "devices/device_models.h"
#include "json/record.h"

namespace corvanel::devices {

namespace {

using json::Context;
using json::Emit;
using json::Result;
using json::Value;

// A 16-bit code written as hexadecimal text ("0x25"); a JSON number is refused.
struct HexU16Codec {
    static Result<std::uint16_t> read(const Value& v, const Context& ctx) {
        if (!v.is_string()) return ctx.wrong_type(v, "a string");
        auto n = read_hex_u16(v.as_string());
        // The number reader takes "25", "0x25" and "0x0025" alike as 37; its own error text is
        // passed on.
        if (!n) return ctx.after(v, n.error());
        return *n;
    }
    // Padded to four lowercase digits, so a code read from "0x25" is written as "0x0025": the
    // spelling may change, the number doesn't.
    static void write(json::Writer& w, std::uint16_t n) { w.string(fmt::format("0x{:04x}", n)); }
};

// A picture size: an array of exactly two unsigned numbers, width then height.
struct SizeCodec {
    static Result<std::array<std::uint64_t, 2>> read(const Value& v, const Context& ctx) {
        if (!v.is_array()) return ctx.wrong_type(v, "an array of length 2");
        const auto& items = v.as_array();
        // Read in the order of the text: each number, then the end of the array.
        std::array<std::uint64_t, 2> size{};
        for (std::size_t i = 0; i < 2; ++i) {
            // Fewer than two elements. An incomplete array gets the broken-off error; a finished
            // one such as [72] gets the length error with a count of 1.
            if (i == items.size()) {
                if (v.incomplete()) return ctx.broken_off();
                return ctx.after(v, json::invalid_length(items.size(), "an array of length 2"));
            }
            auto n = json::Codec<std::uint64_t>::read(items[i], ctx);
            if (!n) return tl::unexpected(std::move(n.error()));
            size[i] = *n;
        }
        // A parsed third element takes the place of the pending position. This test stands before
        // the last incomplete check, so an array with a surplus element is reported for that
        // element even when it is also broken off.
        auto extra = ctx.pending_element(v);
        if (items.size() > 2) extra = items[2].begin();
        if (extra) return ctx.at("trailing characters", *extra + 1);
        if (v.incomplete()) return ctx.broken_off();
        return size;
    }
    static void write(json::Writer& w, const std::array<std::uint64_t, 2>& size) {
        w.begin_array();
        w.u64(size[0]);
        w.u64(size[1]);
        w.end_array();
    }
};

// Plain buttons: input code text -> position; a later duplicate name replaces an earlier.
struct ButtonsCodec {
    static Result<std::map<std::string, std::uint64_t>> read(const Value& v, const Context& ctx) {
        if (!v.is_object()) return ctx.wrong_type(v, "a map");
        std::map<std::string, std::uint64_t> out;
        for (const auto& member : v.as_object()) {
            // The position is read before the entry is stored, so a bad value fails the load even
            // if a later duplicate would have replaced it. The code stays text and isn't parsed
            // here: "25" and "0x25" remain two entries.
            auto n = json::Codec<std::uint64_t>::read(member.value, ctx);
            if (!n) return tl::unexpected(std::move(n.error()));
            out.insert_or_assign(member.name, *n);
        }
        return out;
    }
    static void write(json::Writer& w, const std::map<std::string, std::uint64_t>& buttons) {
        w.begin_object();
        for (const auto& [code, position] : buttons) {
            w.name(code);
            w.u64(position);
        }
        w.end_object();
    }
};

}  // namespace

// The tables stand outside the unnamed namespace, beside their record types, where
// argument-dependent lookup on the tag can find them. Field order is part of the file form: as an
// array, ["0x0001", "0x0002"] is vid 1 and pid 2.
constexpr auto json_record(json::Tag<UsbId>) {
    return json::record<UsbId>("struct UsbId", json::required<HexU16Codec>("vid", &UsbId::vid),
                               json::required<HexU16Codec>("pid", &UsbId::pid),
                               json::defaulted("name", &UsbId::name, Emit::UnlessDefault));
}

// As an array, [3, 5] means three rows of five. Swapping the fields would move the keys: row 1,
// column 2 is position 7 with five columns but 5 with three.
constexpr auto json_record(json::Tag<Layout>) {
    return json::record<Layout>("struct Layout", json::required("rows", &Layout::rows),
                                json::required("cols", &Layout::cols));
}

constexpr auto json_record(json::Tag<ImageSpec>) {
    return json::record<ImageSpec>("struct ImageSpec", json::required<SizeCodec>("size", &ImageSpec::size),
                                   json::required("rotate", &ImageSpec::rotate),
                                   json::required("mirror", &ImageSpec::mirror));
}

// The size stays wrapped in its record, so the array form is [[72, 72]]; a bare [72, 72] fails
// because 72 is taken as the size.
constexpr auto json_record(json::Tag<SizeOverride>) {
    return json::record<SizeOverride>("struct SizeOverride",
                                      json::required<SizeCodec>("size", &SizeOverride::size));
}

// The file order is left, right, press, but the positions run left, press, right: knob 1 has 103,
// 104 and 105.
constexpr auto json_record(json::Tag<Knob>) {
    return json::record<Knob>("struct Knob", json::required<HexU16Codec>("left", &Knob::left),
                              json::required<HexU16Codec>("right", &Knob::right),
                              json::required<HexU16Codec>("press", &Knob::press));
}

// Since keyOrder is required and ninth, an array form needs at least nine elements, including the
// two defaulted members before it.
constexpr auto json_record(json::Tag<DeviceDef>) {
    return json::record<DeviceDef>(
        "struct DeviceDef", json::required("id", &DeviceDef::id), json::required("name", &DeviceDef::name),
        json::required("match", &DeviceDef::match), json::required("protocol", &DeviceDef::protocol),
        json::defaulted("streamDockModels", &DeviceDef::stream_dock_models),
        json::required("layout", &DeviceDef::layout), json::required("image", &DeviceDef::image),
        json::defaulted("imageOverrides", &DeviceDef::image_overrides, Emit::UnlessDefault),
        json::required("keyOrder", &DeviceDef::key_order),
        json::defaulted("displayOnly", &DeviceDef::display_only, Emit::UnlessDefault),
        json::defaulted<ButtonsCodec>("buttons", &DeviceDef::buttons, Emit::UnlessDefault),
        json::defaulted("knobs", &DeviceDef::knobs, Emit::UnlessDefault),
        json::defaulted("keepAlive", &DeviceDef::keep_alive, Emit::UnlessDefault));
}

// Fields aren't compared with each other here: a keyOrder shorter than rows × cols is accepted,
// and screen_key_index gives nothing for the positions past its end.
tl::expected<DeviceDef, std::string> read_device_def(std::string_view text) {
    return json::read_text<DeviceDef>(text);
}

}  // namespace corvanel::devices
