// Whole keys against the golden pictures in tests/render/golden (made by make_goldens.sh and
// checked by eye). A small tolerance absorbs anti-aliasing differences between FreeType and
// librsvg releases; any layer moved, missing or recoloured fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "golden_keys.h"
#include "render/codec.h"
#include "temp_dir.h"

namespace corvanel::render {
namespace {

TEST(GoldenKeys, MatchTheCheckedPictures) {
    testing::TempDir data;
    const auto keys = golden::draw_golden_keys(data.path());
    ASSERT_EQ(keys.size(), 8U);
    for (const auto& key : keys) {
        SCOPED_TRACE(key.name);
        const std::string bytes = testing::read_file(std::filesystem::path(CORVANEL_GOLDEN_DIR) / key.name);
        const auto golden =
            decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(golden) << golden.error();
        ASSERT_EQ(golden->width(), key.picture.width());
        ASSERT_EQ(golden->height(), key.picture.height());
        ASSERT_EQ(golden->channels(), Image::rgb);
        // At most 2 % of the pixels may differ by more than 24 in a channel, and none by
        // more than 96.
        std::size_t off = 0;
        int worst = 0;
        const auto a = key.picture.bytes();
        const auto b = golden->bytes();
        for (std::size_t i = 0; i < a.size(); i += 3) {
            int pixel = 0;
            for (std::size_t c = 0; c < 3; ++c)
                pixel = std::max(pixel, std::abs(int{a[i + c]} - int{b[i + c]}));
            worst = std::max(worst, pixel);
            if (pixel > 24) ++off;
        }
        EXPECT_LE(off * 50, a.size() / 3) << off << " pixels differ";
        EXPECT_LE(worst, 96);
    }
}

}  // namespace
}  // namespace corvanel::render
