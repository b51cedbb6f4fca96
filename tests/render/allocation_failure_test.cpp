// An allocation that fails while a key picture is drawn leaves that layer out: the key is
// drawn without its picture and the program goes on; so does one that fails while the SVG
// helper's answer is taken in. This test program replaces operator new with one that can be
// told to fail large requests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "picture_fixtures.h"
#include "platform/process/helper_process.h"
#include "render/compose.h"
#include "render/picture_cache.h"
#include "render/svg_helper_client.h"
#include "temp_dir.h"

namespace {
std::atomic<std::size_t> fail_from{0};  // requests of this many bytes or more fail; 0: none
}  // namespace

void* operator new(std::size_t size) {
    const std::size_t limit = fail_from.load();
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace corvanel::render {
namespace {

TEST(AllocationFailure, TheKeyIsDrawnWithoutThePicture) {
    corvanel::testing::TempDir data;
    Image photo(700, 700, Image::rgb);
    photo.fill(250, 0, 0);
    const auto png = fixtures::png_of(photo);
    corvanel::testing::write_file(data / "photo.png",
                                  std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    profiles::Key key;
    key.icon = "photo.png";
    key.color = "#102030";
    KeyFace face;
    face.stripe = Rgb{0, 250, 0};

    fail_from = 1u << 20;  // decoding the picture needs 1.4 MB at once
    const Image picture = compose_key_image(nullptr, data.path(), key, 95, 95, false, face, {});
    const auto tile = cached_picture(data.path(), "photo.png", 1, 1, 0, 95);
    fail_from = 0;

    ASSERT_EQ(picture.width(), 95U);
    const std::uint8_t* centre = picture.pixel(47, 47);
    EXPECT_EQ((Rgb{centre[0], centre[1], centre[2]}), (Rgb{0x10, 0x20, 0x30}));  // no picture
    const std::uint8_t* stripe = picture.pixel(47, 93);
    EXPECT_EQ(stripe[1], 250);  // the later layers are drawn
    EXPECT_FALSE(tile);         // a page picture that can't be had is none

    // With memory to spare the same key and page show their picture: the failure was not kept.
    const Image drawn = compose_key_image(nullptr, data.path(), key, 95, 95, false, face, {});
    EXPECT_EQ(drawn.pixel(47, 47)[0], 250);
    const auto later = cached_picture(data.path(), "photo.png", 1, 1, 0, 95);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->pixel(47, 47)[0], 250);
}

TEST(AllocationFailure, AnSvgAnswerWithoutMemoryIsAFailureForNow) {
    platform::HelperLinkOptions options;
    options.program = CORVANEL_SVG_HELPER;
    SvgHelperClient client(std::make_shared<platform::ProcessHelperLink>(options));
    const std::string red =
        "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
        "<rect width='10' height='10' fill='#ff0000'/></svg>";
    const std::span<const std::uint8_t> document(reinterpret_cast<const std::uint8_t*>(red.data()),
                                                 red.size());

    fail_from = 1u << 20;  // the answer for 1000 × 1000 is 4 MB, taken in on the link's own thread
    EXPECT_EQ(client.rasterize(document, 1000, 1000, SvgPlacement::fit).outcome, SvgOutcome::unavailable);
    fail_from = 0;
    const auto drawn = client.rasterize(document, 1000, 1000, SvgPlacement::fit);
    ASSERT_TRUE(drawn.picture);
    EXPECT_EQ(drawn.picture->pixel(500, 500)[0], 255);
}

}  // namespace
}  // namespace corvanel::render
