/*
 * Checks how desktop settings are read: single keys out of INI text, the XDG search paths with the
 * icon theme, and the dark or light preference. The path and GTK tests write a settings file under
 * a temporary home and hand the reader an environment that names that home, so the expected paths
 * are built from the same directory. The INI and settable scheme tests touch no files.
 */
#include "platform/desktop/desktop_icons.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/desktop/color_scheme.h"
#include "temp_dir.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// The text read whole (IniText) answers as the text looked at key by key (ini_value).
TEST(IniValue, ReadsOneKeyOfOneGroup) {
    // Each oddity backs a case below: an Icon ahead of any header, a CRLF line end, blanks around
    // key and value, and a group opened twice. The second Icon=second must lose to the first, so
    // app is expected.
    constexpr std::string_view text =
        "# comment\nIcon=outside\n[Desktop Action new]\nIcon=action\n[Desktop Entry]\r\n"
        "  Icon =  app \r\nName=x=y\nEmpty=\n[Broken\nIcon=lost\n[Desktop Entry]\nIcon=second\nExtra=more\n";
    const IniText whole(text);
    // An empty value and a missing key are different answers: "Empty=" gives "", Exec gives
    // nullopt. Name=x=y splits at the first equals sign only, leaving x=y.
    const std::vector<std::tuple<std::string_view, std::string_view, std::optional<std::string>>> cases{
        {"Desktop Entry", "Icon", "app"},
        {"Desktop Entry", "Name", "x=y"},
        {"Desktop Entry", "Empty", ""},
        {"Desktop Entry", "Extra", "more"},  // from the group's second header
        {"Desktop Action new", "Icon", "action"},
        {"Desktop Entry", "Exec", std::nullopt},
        {"Other", "Icon", std::nullopt},
        {"Broken", "Icon", std::nullopt},  // a header without its bracket starts no group
    };
    for (const auto& [group, key, value] : cases) {
        EXPECT_EQ(ini_value(text, group, key), value) << group << " " << key;
        EXPECT_EQ(whole.value(group, key), value) << group << " " << key;
    }
}

TEST(XdgDesktopIconLocations, FollowsTheXdgVariables) {
    TempDir dir;
    write_file(dir / "home/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name = Papirus\n");
    const auto home = (dir / "home").string();

    const FakeEnvironment home_only({{"HOME", home}});
    const auto defaults = XdgDesktopIconLocations(home_only).paths();
    EXPECT_EQ(defaults.data_dirs,
              (std::vector<fs::path>{dir / "home/.local/share", "/usr/local/share", "/usr/share"}));
    // Order matters here: the home's .icons first, then icons under each data directory in turn,
    // and pixmaps last.
    EXPECT_EQ(defaults.icon_dirs,
              (std::vector<fs::path>{dir / "home/.icons", dir / "home/.local/share/icons",
                                     "/usr/local/share/icons", "/usr/share/icons", "/usr/share/pixmaps"}));
    EXPECT_EQ(defaults.icon_theme, "Papirus");

    // Relative entries are ignored, as the XDG rules ask.
    const FakeEnvironment env({{"HOME", home},
                               {"XDG_DATA_HOME", "relative/share"},
                               {"XDG_DATA_DIRS", "/a:relative::/b"},
                               {"XDG_CONFIG_HOME", (dir / "nowhere").string()}});
    // The relative XDG_DATA_HOME falls back to the default under HOME, and "/a:relative::/b" keeps
    // /a and /b, dropping the empty entry too. XDG_CONFIG_HOME names a directory that was never
    // created, so the Papirus setting under HOME must not be found.
    const auto set = XdgDesktopIconLocations(env).paths();
    EXPECT_EQ(set.data_dirs, (std::vector<fs::path>{dir / "home/.local/share", "/a", "/b"}));
    EXPECT_NE(set.icon_theme, "Papirus");
    EXPECT_FALSE(set.icon_theme.empty());
}

TEST(SettableColorScheme, AnswersWhatItWasGiven) {
    SettableColorScheme scheme;
    EXPECT_EQ(scheme.color_scheme(), ColorScheme::no_preference);
    scheme.set(ColorScheme::light);
    EXPECT_EQ(scheme.color_scheme(), ColorScheme::light);
}

TEST(DesktopColorScheme, WithoutAPortalReadsGtkSettings) {
    TempDir dir;
    const auto home = (dir / "home").string();
    // No session bus is named, so no portal is asked.
    const FakeEnvironment env({{"HOME", home}});
    // Builds a new reader on each call, so the second check sees the rewritten file whether or not
    // a reader keeps its first answer.
    const auto scheme = [&] { return DesktopColorScheme(env).color_scheme(); };
    write_file(dir / "home/.config/gtk-3.0/settings.ini",
               "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    EXPECT_EQ(scheme(), ColorScheme::dark);
    write_file(dir / "home/.config/gtk-3.0/settings.ini",
               "[Settings]\ngtk-application-prefer-dark-theme=0\n");
    // A 0 means dark wasn't asked for, which is reported as no preference rather than as light.
    EXPECT_EQ(scheme(), ColorScheme::no_preference);
}

}  // namespace
}  // namespace corvanel::platform
