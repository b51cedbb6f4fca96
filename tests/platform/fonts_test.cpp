#include "platform/base/fonts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "temp_dir.h"

namespace {

// A `stat` of one path that doesn't return until the test lets it (a folder on a mount that
// stopped answering), once it is armed; every other goes through.
struct StuckStat {
    std::mutex mutex;
    std::string path;
    std::promise<void> entered;
    std::shared_future<void> released;
};
StuckStat& stuck_stat() {
    static auto& kept = *new StuckStat;
    return kept;
}

}  // namespace

// In front of the C library's for the whole test program.
extern "C" int stat(const char* path, struct stat* buffer) noexcept {
    using Real = int (*)(const char*, struct stat*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
    std::shared_future<void> released;
    {
        auto& stuck = stuck_stat();
        std::lock_guard lock(stuck.mutex);
        if (!stuck.path.empty() && path == stuck.path) {
            stuck.path.clear();
            stuck.entered.set_value();
            released = stuck.released;
        }
    }
    if (released.valid()) released.wait();
    return real(path, buffer);
}

namespace corvanel::platform {
namespace {

TEST(Fonts, FontFileNames) {
    for (const char* name : {"a.ttf", "B.OTF", "c.Ttc", "d.otc"}) EXPECT_TRUE(is_font_file_name(name));
    for (const char* name : {"a.fon", "b.pcf.gz", "c", ".ttf.bak"}) EXPECT_FALSE(is_font_file_name(name));
}

// Real fontconfig over the fonts the setup script installs.
TEST(Fonts, FontconfigListsDejaVuAndFindsASystemFont) {
    const auto catalog = make_fontconfig_catalog();
    const auto fonts = catalog->installed_fonts();
    ASSERT_TRUE(fonts.contains("DejaVu Sans")) << fonts.size() << " fonts";
    EXPECT_EQ(fonts.at("DejaVu Sans").filename(), "DejaVuSans.ttf");
    EXPECT_TRUE(fonts.contains("DejaVu Sans Bold"));
    for (const auto& [name, file] : fonts) {
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(is_font_file_name(file)) << file;
    }
    const auto system = catalog->system_font();
    ASSERT_TRUE(system);
    EXPECT_TRUE(std::filesystem::is_regular_file(*system)) << *system;
}

// The list is read once, and again only when a font folder changed: a font copied into the
// folder is listed from then on.
TEST(Fonts, TheListIsReadAgainOnlyWhenAFontFolderChanged) {
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu";
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "fonts");
    std::filesystem::copy_file(dejavu / "DejaVuSans.ttf", dir / "fonts" / "a.ttf");
    testing::write_file(dir / "fonts.conf", "<?xml version='1.0'?><fontconfig><dir>" + (dir / "fonts").string() +
                                                "</dir><cachedir>" + (dir / "cache").string() +
                                                "</cachedir></fontconfig>");
    const FontconfigCatalog catalog(dir / "fonts.conf");

    const auto first = catalog.installed_fonts();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first.begin()->first, "DejaVu Sans");
    EXPECT_EQ(catalog.font_file("DejaVu Sans"), dir / "fonts" / "a.ttf");
    EXPECT_FALSE(catalog.font_file("DejaVu Sans Bold"));
    EXPECT_TRUE(catalog.system_font());
    EXPECT_EQ(catalog.installed_fonts(), first);
    EXPECT_EQ(catalog.reads(), 1U);

    // A font installed: the folder changes (its time set apart from when it was listed, so
    // that the change shows however fast this runs).
    std::filesystem::copy_file(dejavu / "DejaVuSans-Bold.ttf", dir / "fonts" / "b.ttf");
    const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "fonts").c_str(), long_ago, 0), 0);
    EXPECT_EQ(catalog.font_file("DejaVu Sans Bold"), dir / "fonts" / "b.ttf");
    EXPECT_EQ(catalog.installed_fonts().size(), 2U);
    EXPECT_EQ(catalog.reads(), 2U);

    // A folder stamped ahead of the clock (copied from a computer whose clock runs ahead) is
    // read again once, not on every call.
    const struct timespec ahead[2] = {{4'000'000'000, 0}, {4'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "fonts").c_str(), ahead, 0), 0);
    EXPECT_EQ(catalog.installed_fonts().size(), 2U);
    EXPECT_EQ(catalog.installed_fonts().size(), 2U);
    EXPECT_TRUE(catalog.font_file("DejaVu Sans"));
    EXPECT_EQ(catalog.reads(), 3U);
}

// While one caller looks at the font folders (here, one whose `stat` doesn't return), the
// others are given the list as it was read last, without waiting for that look.
TEST(Fonts, OthersDontWaitForOneCallerLookingAtAFolder) {
    using namespace std::chrono_literals;
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "fonts");
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir / "fonts" / "a.ttf");
    testing::write_file(dir / "fonts.conf", "<?xml version='1.0'?><fontconfig><dir>" +
                                                (dir / "fonts").string() + "</dir><cachedir>" +
                                                (dir / "cache").string() + "</cachedir></fontconfig>");
    const FontconfigCatalog catalog(dir / "fonts.conf");
    ASSERT_EQ(catalog.installed_fonts().size(), 1U);

    std::promise<void> release;
    std::future<void> entered;
    {
        auto& stuck = stuck_stat();
        std::lock_guard lock(stuck.mutex);
        stuck.path = (dir / "fonts").string();
        stuck.entered = std::promise<void>();
        entered = stuck.entered.get_future();
        stuck.released = release.get_future().share();
    }
    auto looking = std::async(std::launch::async, [&catalog] { return catalog.installed_fonts().size(); });
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready) << "the folder was never looked at";
    auto other = std::async(std::launch::async, [&catalog] { return catalog.font_file("DejaVu Sans"); });
    const bool answered = other.wait_for(10s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "a caller waited for another's look at the font folders";
    EXPECT_EQ(other.get(), dir / "fonts" / "a.ttf");
    EXPECT_EQ(looking.get(), 1U);
    EXPECT_EQ(catalog.reads(), 1U);
}

}  // namespace
}  // namespace corvanel::platform
