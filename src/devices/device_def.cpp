/*
 * Turns the fields of a deck model into values ready for use: hexadecimal text into numbers, a key
 * position into a picture format or a device key index, and a model id into a file path. The
 * functions keep no state and only read the model. Input that can't be used comes back as an error
 * text or an empty optional, while an unknown turn or mirroring counts as none.
 */
#include "devices/device_def.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/ascii_text.h"

namespace corvanel::devices {

namespace {

template <typename T>
tl::expected<T, std::string> read_hex(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return tl::unexpected(std::string("invalid digit found in string"));
    }
    // Summed in 32 bits and checked after each digit, so the sum can't wrap however long the text
    // is. With the 8-bit limit "100" goes 1, 16, 256 and fails at the third digit, while "0025"
    // gives 37.
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = base::ascii_hex_digit(c);
        if (digit < 0) return tl::unexpected(std::string("invalid digit found in string"));
        value = value * 16 + static_cast<unsigned>(digit);
        if (value > std::numeric_limits<T>::max())
            return tl::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<T>(value);
}

// Clamps instead of dropping the high bits: 5000000000 becomes 4294967295, where a plain cast
// would give 705032704.
std::uint32_t saturate(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

tl::expected<std::uint16_t, std::string> read_hex_u16(std::string_view text) {
    return read_hex<std::uint16_t>(text);
}
tl::expected<std::uint8_t, std::string> read_hex_u8(std::string_view text) {
    return read_hex<std::uint8_t>(text);
}

quorbeck::KeyPictureFormat key_image_format(const DeviceDef& model, std::uint64_t position) {
    auto size = model.image.size;
    if (auto it = model.image_overrides.find(position); it != model.image_overrides.end())
        size = it->second.size;
    quorbeck::KeyPictureFormat format;
    // Sizes beyond 32 bits stay beyond the picture limits instead of wrapping into range.
    format.width = saturate(size[0]);
    format.height = saturate(size[1]);
    switch (model.image.rotate) {
        case 90:
            format.rotation = 1;
            break;
        case 180:
            format.rotation = 2;
            break;
        case 270:
            format.rotation = 3;
            break;
        default:
            format.rotation = 0;
    }
    if (model.image.mirror == "x")
        format.mirroring = quorbeck::Mirroring::X;
    else if (model.image.mirror == "y")
        format.mirroring = quorbeck::Mirroring::Y;
    else if (model.image.mirror == "both")
        format.mirroring = quorbeck::Mirroring::Both;
    else
        format.mirroring = quorbeck::Mirroring::None;
    return format;
}

std::optional<std::uint8_t> screen_key_index(const DeviceDef& model, std::uint64_t position) {
    // The order list may be shorter than the grid, so the bound is checked before the entry is
    // read.
    if (position >= model.key_order.size()) return std::nullopt;
    const std::uint8_t index = model.key_order[position];
    if (index == 0xFF) return std::nullopt;
    return index;
}

tl::expected<std::filesystem::path, std::string> device_file_path(const std::filesystem::path& folder,
                                                                  std::string_view id) {
    const bool plain =
        !id.empty() && id != "." && id != ".." && std::none_of(id.begin(), id.end(), [](char c) {
            // Without the cast, bytes of non-ASCII letters would be negative where char is signed,
            // fall below 0x20 and be refused.
            return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
    if (!plain) return tl::unexpected(fmt::format("The model id \"{}\" can't be used as a file name", id));
    // Appended as text, so a dot in the id stays: "a.b" gives "a.b.json".
    return folder / (std::string(id) + ".json");
}

}  // namespace corvanel::devices
