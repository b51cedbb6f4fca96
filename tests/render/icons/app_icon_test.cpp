#include "render/icons/app_icon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "render/codec.h"
#include "temp_dir.h"

namespace corvanel::icons {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

constexpr std::string_view kHicolorIndex =
    "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,128x128/apps,scalable/apps,256x256@2/apps\n\n"
    "[48x48/apps]\nSize=48\nType=Fixed\n\n"
    "[128x128/apps]\nSize=128\nType=Fixed\n\n"
    "[scalable/apps]\nSize=16\nMinSize=1\nMaxSize=512\nType=Scalable\n\n"
    "[256x256@2/apps]\nSize=256\nScale=2\nType=Fixed\n";

// A small desktop: two data folders, hicolor, a theme that inherits another, and pixmaps.
class AppIconTest : public ::testing::Test {
protected:
    AppIconTest() {
        const auto home_share = dir_ / "home/share";
        const auto sys_share = dir_ / "usr/share";
        write_file(
            home_share / "applications/myapp.desktop",
            "[Desktop Entry]\nName=My App\nExec=/opt/myapp/bin/myapp %U\nIcon=myapp\nType=Application\n");
        write_file(sys_share / "applications/myapp.desktop",
                   "[Desktop Entry]\nName=My App (system)\nExec=/opt/myapp/bin/myapp\nIcon=other\n");
        const auto tool = (dir_ / "opt/Tool Box/tool").string();
        write_file(sys_share / "applications/kde/tool.desktop",
                   "[Desktop Entry]\nExec=\"" + tool + "\" --run\nIcon=" + tool + ".svg\n");
        write_file(sys_share / "applications/wrapped.desktop",
                   "[Desktop Entry]\nExec=env LANG=C GDK_BACKEND=x11 wrapped-app %f\nIcon=wrapped\n");
        write_file(
            sys_share / "applications/com.example.First.desktop",
            "[Desktop Entry]\nExec=/usr/bin/flatpak run --branch=stable com.example.First\nIcon=other\n");
        write_file(sys_share / "applications/com.example.Second.desktop",
                   "[Desktop Entry]\nExec=/usr/bin/flatpak run com.example.Second %U\nIcon=wrapped\n");
        write_file(sys_share / "applications/gone.desktop",
                   "[Desktop Entry]\nExec=gone\nIcon=myapp\nHidden=true\n");
        write_file(sys_share / "applications/org.example.Viewer.desktop",
                   "[Desktop Entry]\n# comment\n[Desktop Action new]\nIcon=wrong\n"
                   "[Desktop Entry]\nExec=viewer\nTryExec=/usr/bin/view-it\nIcon=viewer.png\n");
        write_file(dir_ / "opt/Tool Box/tool.svg", "<svg/>");
        write_file(dir_ / "opt/Tool Box/tool", "#!/bin/sh\n");

        const auto icons = sys_share / "icons";
        write_file(icons / "hicolor/index.theme", kHicolorIndex);
        for (const auto* f : {"48x48/apps/myapp.png", "128x128/apps/myapp.png", "256x256@2/apps/myapp.png",
                              "48x48/apps/other.png", "scalable/apps/wrapped.svg", "48x48/apps/wrapped.png",
                              "48x48/apps/viewer.png", "48x48/apps/editor.png", "48x48/apps/folder.png"}) {
            write_file(icons / "hicolor" / f, "x");
        }
        write_file(icons / "Fancy/index.theme",
                   "[Icon Theme]\nInherits=Base,hicolor\nDirectories=64/places\n[64/places]\nSize=64\n");
        write_file(icons / "Fancy/64/places/folder.svg", "x");
        write_file(icons / "Base/index.theme",
                   "[Icon Theme]\nInherits=Fancy\nDirectories=32/apps\n[32/apps]\nSize=32\nType=Fixed\n");
        write_file(icons / "Base/32/apps/editor.png", "x");
        write_file(dir_ / "pixmaps/legacy.png", "x");

        paths_.data_dirs = {home_share, sys_share};
        paths_.icon_dirs = {dir_ / "home/.icons", home_share / "icons", icons, dir_ / "pixmaps"};
    }

    std::string found(std::string_view target) {
        const auto file = find_app_icon_file(paths_, target);
        return file ? file->lexically_relative(dir_.path()).generic_string() : "none";
    }

    TempDir dir_;
    platform::DesktopIconPaths paths_;
};

TEST_F(AppIconTest, FindsTheIconOfWhatAKeyStarts) {
    const std::map<std::string, std::string> cases{
        // The entry in the more important data folder wins; the 128 pixel icon is the closest
        // fixed size with scale 1.
        {"/opt/myapp/bin/myapp", "usr/share/icons/hicolor/128x128/apps/myapp.png"},
        {"myapp --new-window", "usr/share/icons/hicolor/128x128/apps/myapp.png"},
        {"  myapp  ", "usr/share/icons/hicolor/128x128/apps/myapp.png"},
        // A quoted program path with a space; the entry names an absolute icon file.
        {"\"" + (dir_ / "opt/Tool Box/tool").string() + "\" --help", "opt/Tool Box/tool.svg"},
        {(dir_ / "opt/Tool Box/tool").string(), "opt/Tool Box/tool.svg"},  // an existing path, whole
        {"/elsewhere/tool", "opt/Tool Box/tool.svg"},  // the same program name in another folder
        // An env wrapper is looked through; a scalable icon fits 256 exactly.
        {"wrapped-app", "usr/share/icons/hicolor/scalable/apps/wrapped.svg"},
        // TryExec names the program; an Icon with an extension is taken by its name.
        {"/usr/bin/view-it", "usr/share/icons/hicolor/48x48/apps/viewer.png"},
        // A launcher that starts many entries' programs: the entry named in the arguments wins.
        {"flatpak run com.example.Second", "usr/share/icons/hicolor/scalable/apps/wrapped.svg"},
        {"/usr/bin/flatpak run com.example.First", "usr/share/icons/hicolor/48x48/apps/other.png"},
        // No entry: an icon named after the program, here an unthemed one.
        {"legacy", "pixmaps/legacy.png"},
        // A hidden entry hides nothing and gives nothing.
        {"gone", "none"},
        {"", "none"},
        {"   ", "none"},
        {"no-such-program", "none"},
        {"/", "usr/share/icons/hicolor/48x48/apps/folder.png"},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(found(target), expected) << "target: " << target;
}

TEST_F(AppIconTest, DesktopEntriesAreReadOnceAndAgainWhenTheirFolderChanges) {
    EXPECT_EQ(found("myapp"), "usr/share/icons/hicolor/128x128/apps/myapp.png");
    // An entry rewritten in place leaves its folder as it was: the entries already read stand.
    const auto apps = dir_ / "home/share/applications";
    const auto kde = dir_ / "usr/share/applications/kde";
    const auto apps_time = fs::last_write_time(apps);
    const auto kde_time = fs::last_write_time(kde);
    write_file(apps / "myapp.desktop", "[Desktop Entry]\nExec=/opt/myapp/bin/myapp\nIcon=other\n");
    write_file(kde / "tool.desktop", "[Desktop Entry]\nExec=tool\nIcon=wrapped\n");
    fs::last_write_time(apps, apps_time);
    fs::last_write_time(kde, kde_time);
    EXPECT_EQ(found("myapp"), "usr/share/icons/hicolor/128x128/apps/myapp.png");
    EXPECT_EQ(found("/elsewhere/tool"), "opt/Tool Box/tool.svg");
    // A change of a folder, one below "applications" too, has them read again.
    fs::last_write_time(kde, kde_time + std::chrono::seconds(1));
    EXPECT_EQ(found("myapp"), "usr/share/icons/hicolor/48x48/apps/other.png");
    EXPECT_EQ(found("/elsewhere/tool"), "usr/share/icons/hicolor/scalable/apps/wrapped.svg");
    // An applications folder that appears is seen as well.
    paths_.data_dirs.push_back(dir_ / "extra");
    EXPECT_EQ(found("fresh"), "none");
    write_file(dir_ / "extra/applications/fresh.desktop", "[Desktop Entry]\nExec=fresh\nIcon=viewer\n");
    EXPECT_EQ(found("fresh"), "usr/share/icons/hicolor/48x48/apps/viewer.png");
}

TEST_F(AppIconTest, DesktopEntryFilesAndFolders) {
    EXPECT_EQ(found((dir_ / "usr/share/applications/wrapped.desktop").string()),
              "usr/share/icons/hicolor/scalable/apps/wrapped.svg");
    EXPECT_EQ(found(dir_.path().string()), "usr/share/icons/hicolor/48x48/apps/folder.png");
}

TEST_F(AppIconTest, TheDesktopThemeAndWhatItInheritsComeBeforeHicolor) {
    paths_.icon_theme = "Fancy";
    EXPECT_EQ(found(dir_.path().string()), "usr/share/icons/Fancy/64/places/folder.svg");
    // Base inherits Fancy back: the loop ends, and Base's own icon wins over hicolor's.
    const auto editor = find_icon_by_name(paths_, "editor");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->lexically_relative(dir_.path()).generic_string(),
              "usr/share/icons/Base/32/apps/editor.png");
    // A theme that isn't installed falls back to hicolor.
    paths_.icon_theme = "Missing";
    EXPECT_EQ(found(dir_.path().string()), "usr/share/icons/hicolor/48x48/apps/folder.png");
}

TEST_F(AppIconTest, IconThemesAreReadOnceAndAgainWhenTheirIndexChanges) {
    paths_.icon_theme = "Fancy";
    EXPECT_EQ(found(dir_.path().string()), "usr/share/icons/Fancy/64/places/folder.svg");
    // Rewritten with its old time, the theme already read stands; a new time has it read again.
    const auto index = dir_ / "usr/share/icons/Fancy/index.theme";
    const auto time = fs::last_write_time(index);
    write_file(index, "[Icon Theme]\nInherits=hicolor\nDirectories=\n");
    fs::last_write_time(index, time);
    EXPECT_EQ(found(dir_.path().string()), "usr/share/icons/Fancy/64/places/folder.svg");
    fs::last_write_time(index, time + std::chrono::seconds(1));
    EXPECT_EQ(found(dir_.path().string()), "usr/share/icons/hicolor/48x48/apps/folder.png");
    // A theme of the same name in a folder looked at first takes its place.
    write_file(dir_ / "home/share/icons/Fancy/index.theme", "[Icon Theme]\nDirectories=64/places\n[64/places]\nSize=64\n");
    write_file(dir_ / "home/share/icons/Fancy/64/places/folder.png", "x");
    EXPECT_EQ(found(dir_.path().string()), "home/share/icons/Fancy/64/places/folder.png");
}

TEST_F(AppIconTest, IconNamesNeverLeaveTheIconFolders) {
    write_file(dir_ / "usr/share/icons/secret.png", "x");
    for (const auto* name : {"../secret", "hicolor/../../secret", "..", ".", "48x48/apps/myapp"}) {
        EXPECT_FALSE(find_icon_by_name(paths_, name)) << name;
    }
    EXPECT_FALSE(find_icon_by_name(paths_, (dir_ / "opt/Tool Box/tool").string())) << "not a picture file";
}

TEST_F(AppIconTest, DecodesTheIconIntoAnRgbaPicture) {
    // A real 2 x 1 RGB PNG for myapp, and a real SVG for wrapped.
    render::Image png(2, 1, render::Image::rgb);
    png.fill(10, 20, 30);
    const auto png_bytes = render::encode_png(png);
    ASSERT_TRUE(png_bytes);
    write_file(dir_ / "usr/share/icons/hicolor/128x128/apps/myapp.png",
               std::string_view(reinterpret_cast<const char*>(png_bytes->data()), png_bytes->size()));
    write_file(dir_ / "usr/share/icons/hicolor/scalable/apps/wrapped.svg",
               R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
               R"(<rect width="24" height="24" fill="#ff0000"/></svg>)");
    const platform::FixedDesktopIconLocations locations(paths_);

    const auto app = app_icon_image(locations, "myapp");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->width(), 2u);
    EXPECT_EQ(app->height(), 1u);
    ASSERT_EQ(app->channels(), render::Image::rgba);
    EXPECT_EQ(std::vector<std::uint8_t>(app->pixel(1, 0), app->pixel(1, 0) + 4),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));

    const auto svg = app_icon_image(locations, "wrapped-app");
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->width(), 256u);
    EXPECT_EQ(svg->height(), 256u);
    EXPECT_EQ(std::vector<std::uint8_t>(svg->pixel(128, 128), svg->pixel(128, 128) + 4),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));

    // The fixture's other icons are not pictures at all; a file that won't decode gives none.
    EXPECT_FALSE(app_icon_image(locations, "legacy"));
    EXPECT_FALSE(app_icon_image(locations, "no-such-program"));
}

}  // namespace
}  // namespace corvanel::icons
