#pragma once

// Deck models: what differs from one kind of deck to another, their file form, the four
// models built into the program and the loading of the user's model files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "devices/quorbeck/picture_format.h"

namespace corvanel::devices {

// One USB identity of a deck model.
struct UsbId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> name;  // shown for decks found through it; else the model's name
    bool operator==(const UsbId&) const = default;
};

struct Layout {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    bool operator==(const Layout&) const = default;
};

struct ImageSpec {
    std::array<std::uint64_t, 2> size{};  // width, height
    std::uint16_t rotate = 0;             // 90, 180 and 270 turn; anything else doesn't
    std::string mirror;                   // "x", "y" and "both" mirror; anything else doesn't
    bool operator==(const ImageSpec&) const = default;
};

struct SizeOverride {
    std::array<std::uint64_t, 2> size{};
    bool operator==(const SizeOverride&) const = default;
};

// The input codes of one rotary knob, as written (codes above 0xFF never match).
struct Knob {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    std::uint16_t press = 0;
    bool operator==(const Knob&) const = default;
};

// One deck model. Key position = row × cols + column; knob k stands for the positions
// 100 + 3k (turned left), 101 + 3k (pressed) and 102 + 3k (turned right).
struct DeviceDef {
    std::string id;
    std::string name;
    std::vector<UsbId> match;
    std::uint64_t protocol = 0;
    std::vector<std::string> stream_dock_models;
    Layout layout;
    ImageSpec image;
    std::map<std::uint64_t, SizeOverride> image_overrides;
    std::vector<std::uint8_t> key_order;  // entry p: the device key index at position p
    std::vector<std::uint64_t> display_only;
    std::map<std::string, std::uint64_t> buttons;  // input code as hexadecimal text -> position
    std::vector<Knob> knobs;
    bool keep_alive = false;

    bool operator==(const DeviceDef&) const = default;
};

using SharedDeviceDef = std::shared_ptr<const DeviceDef>;

// Reads a hexadecimal text: every leading "0x" is removed, then at most one "+" and hex
// digits, at most 0xFFFF. Errors are the number reader's: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type".
tl::expected<std::uint16_t, std::string> read_hex_u16(std::string_view text);
// The same with an 8-bit limit (the keys of `buttons` when an input code is looked up).
tl::expected<std::uint8_t, std::string> read_hex_u8(std::string_view text);

// The picture format of one key position: its override's size or the model's size, the
// model's turn and mirroring.
quorbeck::KeyPictureFormat key_image_format(const DeviceDef& model, std::uint64_t position);

// The device key index of the screen key at a position, or nothing when the position has
// no screen. An index of 255 can't be sent (it would wrap to 0 on the wire), so a key
// order entry of 255 counts as no screen.
std::optional<std::uint8_t> screen_key_index(const DeviceDef& model, std::uint64_t position);

// The path of a model's own file in the devices folder: the id followed by ".json". The id
// comes from files and the editor, so only a plain file name is accepted: not empty, not
// "." or "..", and without path separators or control characters.
tl::expected<std::filesystem::path, std::string> device_file_path(const std::filesystem::path& folder,
                                                                  std::string_view id);

}  // namespace corvanel::devices
