/*
 * Pins down how the values of a device definition are turned into what the rest of the code works
 * with: hex text into numbers, picture settings into a key picture format, positions into key
 * indexes and model ids into file paths. The tests call free functions on values built in place,
 * and no file is read or written.
 */
#include "devices/device_def.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace corvanel::devices {
namespace {

TEST(ReadHex, PrefixesSignsAndLimits) {
    struct Case {
        std::string text;
        std::variant<std::uint16_t, std::string> expected;
    };
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    // The prefix is stripped as often as it occurs, but only in lower case, so the X of "0X0300"
    // is left over as a bad digit. Digits are read from the left and the first problem wins:
    // "10000g" passes 0xFFFF at its fifth digit and is too large before the g is reached.
    const std::vector<Case> cases = {
        {"0x0300", std::uint16_t{0x300}},
        {"0300", std::uint16_t{0x300}},
        {"0x0x0300", std::uint16_t{0x300}},
        {"+25", std::uint16_t{0x25}},
        {"0xFFff", std::uint16_t{0xFFFF}},
        {"00000000000025", std::uint16_t{0x25}},
        {"0X0300", digit},
        {"-25", digit},
        {"+", digit},
        {"++1", digit},
        {"0x+", digit},
        {"", empty},
        {"0x", empty},
        {"0x0x", empty},
        {"0x10000", large},
        {"10000g", large},
        {"25 ", digit},
    };
    for (const auto& c : cases) {
        auto got = read_hex_u16(c.text);
        if (std::holds_alternative<std::uint16_t>(c.expected)) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, std::get<std::uint16_t>(c.expected)) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.text;
        }
    }
    EXPECT_EQ(read_hex_u8("0x25").value(), 0x25);
    EXPECT_EQ(read_hex_u8("0x1FF").error(), large);
}

TEST(KeyImageFormat, OverridesTurnsAndMirrors) {
    DeviceDef model;
    model.image = {{95, 95}, 90, "both"};
    // The override gives only a size, so position 5 becomes 82 by 82 but keeps the quarter turn
    // and the mirroring of the general image.
    model.image_overrides[5] = {{82, 82}};
    using quorbeck::Mirroring;
    EXPECT_EQ(key_image_format(model, 0), (quorbeck::KeyPictureFormat{95, 95, 1, Mirroring::Both}));
    EXPECT_EQ(key_image_format(model, 5), (quorbeck::KeyPictureFormat{82, 82, 1, Mirroring::Both}));

    const std::vector<std::pair<std::uint16_t, std::uint8_t>> turns = {{0, 0},   {90, 1}, {180, 2},
                                                                       {270, 3}, {45, 0}, {360, 0}};
    // Only exact quarter turns count: 270 gives 3, while 45 and 360 both fall back to 0 instead of
    // being rounded or reduced.
    for (auto [degrees, quarter] : turns) {
        model.image.rotate = degrees;
        EXPECT_EQ(key_image_format(model, 0).rotation, quarter) << degrees;
    }
    const std::vector<std::pair<std::string, Mirroring>> mirrors = {
        {"x", Mirroring::X},       {"y", Mirroring::Y},    {"both", Mirroring::Both},
        {"none", Mirroring::None}, {"X", Mirroring::None}, {"Both", Mirroring::None}};
    for (const auto& [text, mirroring] : mirrors) {
        model.image.mirror = text;
        EXPECT_EQ(key_image_format(model, 0).mirroring, mirroring) << text;
    }
    // A size beyond 32 bits stays beyond every limit rather than wrapping into range.
    model.image.size = {(std::uint64_t{1} << 32) + 95, 95};
    // Cut to 32 bits, 2^32 + 95 would read as a harmless 95. The width is held at the 32-bit
    // maximum instead.
    EXPECT_EQ(key_image_format(model, 0).width, 0xFFFFFFFFu);
}

TEST(ScreenKeyIndex, PositionsWithoutAScreen) {
    DeviceDef model;
    model.key_order = {12, 9, 255};
    EXPECT_EQ(screen_key_index(model, 0), 12);
    EXPECT_EQ(screen_key_index(model, 1), 9);
    EXPECT_EQ(screen_key_index(model, 2), std::nullopt);  // 255 would go out as 0
    EXPECT_EQ(screen_key_index(model, 3), std::nullopt);
}

}  // namespace
}  // namespace corvanel::devices

namespace corvanel::devices {
namespace {

TEST(DeviceFilePath, OnlyPlainNames) {
    const std::filesystem::path folder = "/data/devices";
    EXPECT_EQ(device_file_path(folder, "custom-0300-3010").value(), folder / "custom-0300-3010.json");
    // The ending is appended, not swapped in: replacing the extension would turn "a.b" into
    // "a.json".
    EXPECT_EQ(device_file_path(folder, "a.b").value(), folder / "a.b.json");
    // The entry with a zero byte needs its length spelled out, because a string_view made from the
    // bare literal would end at "a" and be a valid name.
    const std::vector<std::string_view> bads = {
        "", ".", "..", "../settings", "x/y", "x\\y", std::string_view("a\0b", 3), "a\nb"};
    for (std::string_view bad : bads) {
        auto path = device_file_path(folder, bad);
        ASSERT_FALSE(path) << bad;
        EXPECT_EQ(path.error(), fmt::format("The model id \"{}\" can't be used as a file name", bad));
    }
}

}  // namespace
}  // namespace corvanel::devices
