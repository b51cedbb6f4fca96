// corvanel-svg as it ships holds itself, from its start, to an address space of what it maps
// then and a fixed allowance sized from the embedded pictures' budget: a small document holding
// one PNG at the budget, which the drawing would decode and then copy (twice the budget), ends
// in an allocation failure and gives no picture, instead of taking a gigabyte; and a helper
// that a large document left large still stays under that ceiling. ctest runs this program
// over the release build's helper (which scripts/test builds first; a missing one fails) and
// over this build's, which, when it runs under AddressSanitizer, draws without the limit: then
// the tests are skipped. CORVANEL_SVG_HELPER_UNDER_TEST names the helper.
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/helper_process.h"
#include "render/svg/svg.h"
#include "render/svg_wire.h"

namespace corvanel::render {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16 |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

// A transparent RGBA PNG of side × side, written a row at a time: it takes a few hundred
// kilobytes, however large the picture.
std::vector<std::uint8_t> blank_png(std::uint32_t side) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(std::size_t{side} * 4, 0);
    for (std::uint32_t y = 0; y < side; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A field of /proc/<pid>/status in kB, or of /proc/<pid>/limits: the first number on the
// line that begins with `name`; none when the process or the line is gone.
std::optional<std::uint64_t> proc_number(pid_t pid, const char* file, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(name)) continue;
        const auto digit = line.find_first_of("0123456789", name.size());
        if (digit == std::string::npos) return std::nullopt;
        return std::stoull(line.substr(digit));
    }
    return std::nullopt;
}

// The largest value of the field `name` of /proc/<pid>/status, in kB, while `run` runs: read
// every few milliseconds, and once more after.
std::uint64_t peak_kib_while(pid_t pid, const std::string& name, const std::function<void()>& run) {
    std::atomic<bool> running{true};
    std::uint64_t peak = 0;
    const auto look = [&] {
        if (const auto kib = proc_number(pid, "status", name)) peak = std::max(peak, *kib);
    };
    std::thread watch([&] {
        while (running) {
            look();
            std::this_thread::sleep_for(5ms);
        }
    });
    run();
    running = false;
    watch.join();
    look();
    return peak;
}

// One picture whose decoded pixels take the whole budget, in a document of under a megabyte.
std::string decode_budget_document() {
    std::uint32_t side = 1;
    while (std::uint64_t{side + 1} * (side + 1) * 4 <= svg_image_budget_bytes) ++side;
    return "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
           "<image width='10' height='10' href='data:image/png;base64," +
           base64(blank_png(side)) + "'/><rect width='5' height='5' fill='red'/></svg>";
}

const std::string blurred = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><filter id='f'>"
                            "<feGaussianBlur stdDeviation='1'/></filter>"
                            "<rect width='10' height='10' fill='red' filter='url(#f)'/></svg>";

// The helper behind a link of its own, kept while the test runs.
struct LimitedHelper {
    explicit LimitedHelper(const std::string& program) {
        platform::HelperLinkOptions options;
        options.program = program;
        options.deadline = 120s;  // the costly drawings take seconds; the limit is what's tested
        options.idle_after = 600s;
        link = std::make_unique<platform::ProcessHelperLink>(options);
    }
    platform::HelperCall draw(const std::string& svg, std::optional<Image>& picture) {
        picture.reset();
        const auto request = encode_svg_request(
            {SvgPlacement::fit, 72, 72, std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size())});
        return link->call(request, max_svg_answer_bytes(72, 72), [&](std::vector<std::uint8_t>& body) {
            auto answer = decode_svg_answer(std::move(body), 72, 72);
            if (answer) picture = std::move(*answer);
            return answer.has_value();
        });
    }
    std::unique_ptr<platform::ProcessHelperLink> link;
};

// The helper under test; skipped for this build's when that draws without the limit.
class SvgHelperLimit : public ::testing::Test {
protected:
    void SetUp() override {
        const char* program = std::getenv("CORVANEL_SVG_HELPER_UNDER_TEST");
        if (!platform::address_space_limit_possible && program != nullptr &&
            std::string(program) == CORVANEL_THIS_BUILDS_SVG_HELPER) {
            GTEST_SKIP() << "this build's helper runs under AddressSanitizer, which can't run under an address-space "
                            "limit, so it draws without one; the release build's helper is tested instead";
        }
        ASSERT_TRUE(program != nullptr && std::filesystem::is_regular_file(program))
            << (program ? program : "CORVANEL_SVG_HELPER_UNDER_TEST")
            << " is missing: build it first (scripts/test builds the release program before the tests)";
        helper = program;
    }
    std::string helper;
};

TEST_F(SvgHelperLimit, ADocumentAtTheDecodeBudgetEndsInAnAllocationFailure) {
    const std::string document = decode_budget_document();
    ASSERT_LT(document.size(), 1 * kMiB);
    ASSERT_TRUE(parse_svg(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size())))
        << "the document is within the budget";

    LimitedHelper link(helper);
    // An ordinary document, with a filter, draws under the limit.
    std::optional<Image> picture;
    ASSERT_EQ(link.draw(blurred, picture), platform::HelperCall::answered);
    ASSERT_TRUE(picture);
    const auto pid = link.link->helper_pid();
    ASSERT_TRUE(pid);
    const auto limit = proc_number(*pid, "limits", "Max address space");
    ASSERT_TRUE(limit) << "the helper runs without an address-space limit";
    EXPECT_LT(*limit, svg_image_budget_bytes + 1024 * kMiB);

    // Its largest address space while it draws the costly one.
    platform::HelperCall outcome{};
    const auto peak_kib = peak_kib_while(*pid, "VmPeak:", [&] { outcome = link.draw(document, picture); });
    // No picture: an answer of none, or a helper that ended on the failed allocation.
    EXPECT_NE(outcome, platform::HelperCall::unavailable);
    EXPECT_FALSE(picture);
    EXPECT_LT(peak_kib * 1024, 2 * svg_image_budget_bytes) << "the helper took " << peak_kib / 1024 << " MiB";
    std::printf("[limit] the helper's address space peaked at %llu MiB under a limit of %llu MiB\n",
                static_cast<unsigned long long>(peak_kib / 1024), static_cast<unsigned long long>(*limit / kMiB));

    // And the next document draws.
    EXPECT_EQ(link.draw(blurred, picture), platform::HelperCall::answered);
    EXPECT_TRUE(picture);
}

// A document of many shapes leaves the helper holding hundreds of MiB once drawn; the
// document at the decode budget drawn next must not take its allowance on top of that.
TEST_F(SvgHelperLimit, TheHelperStaysUnderItsCeilingOverTwoLargeDocumentsInARow) {
    // Some 12 MiB of small translucent triangles.
    std::string shapes = "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100'>";
    for (std::uint32_t i = 0; shapes.size() < 12 * kMiB; ++i) {
        shapes += "<path d='M" + std::to_string(i % 100) + " " + std::to_string(i * 7 % 100) + " L" +
                  std::to_string(i * 3 % 100) + " " + std::to_string(i * 11 % 100) + " L" +
                  std::to_string(i * 5 % 100) + " " + std::to_string(i * 13 % 100) + " Z' fill='#" +
                  std::to_string(100000 + i % 800000) + "' opacity='0.5'/>";
    }
    shapes += "</svg>";

    LimitedHelper link(helper);
    std::optional<Image> picture;
    ASSERT_EQ(link.draw(shapes, picture), platform::HelperCall::answered);
    EXPECT_TRUE(picture) << "a large document within the ceiling draws";
    const auto pid = link.link->helper_pid();
    ASSERT_TRUE(pid);
    const auto held_kib = proc_number(*pid, "status", "VmRSS:");
    ASSERT_TRUE(held_kib);

    // Its most memory in use while it draws the second, read until it answers (or ends on
    // the failed allocation) and once more after.
    const std::string budget = decode_budget_document();
    platform::HelperCall outcome{};
    const auto peak_kib = peak_kib_while(*pid, "VmHWM:", [&] { outcome = link.draw(budget, picture); });
    EXPECT_NE(outcome, platform::HelperCall::unavailable);
    EXPECT_FALSE(picture);
    std::printf("[limit] the helper held %llu MiB after the shapes and peaked at %llu MiB\n",
                static_cast<unsigned long long>(*held_kib / 1024), static_cast<unsigned long long>(peak_kib / 1024));
    EXPECT_LT(peak_kib * 1024, 700 * kMiB) << "the helper's memory peaked at " << peak_kib / 1024 << " MiB";

    // And the next document draws.
    EXPECT_EQ(link.draw(blurred, picture), platform::HelperCall::answered);
    EXPECT_TRUE(picture);
}

}  // namespace
}  // namespace corvanel::render
