// The autostart entry: its Exec line quoted and escaped so that a desktop's own parser gives
// back the program path exactly, and the entry written and removed with the setting.
#include "platform/desktop/autostart.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace corvanel::platform {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;

// The program path as GLib reads it back from an entry's Exec line: the key file's string
// escapes, then the shell-like quoting, then "%%" as one "%".
std::optional<std::vector<std::string>> exec_arguments(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    std::optional<std::vector<std::string>> out;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            out.emplace();
            for (gint i = 0; i < argc; ++i) {
                std::string arg = argv[i];
                for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
                out->push_back(arg);
            }
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return out;
}

TEST(Autostart, QuotesAndEscapesTheProgramPathByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        std::string exec;  // as written in the entry
    };
    const Case cases[] = {
        {"/usr/bin/corvanel", R"("/usr/bin/corvanel")"},
        {"/opt/My Apps/corvanel", R"("/opt/My Apps/corvanel")"},
        {"/opt/a\"b", R"("/opt/a\\"b")"},
        {"/opt/$HOME/c", R"("/opt/\\$HOME/c")"},
        {"/opt/`id`/c", R"("/opt/\\`id\\`/c")"},
        {"/opt/a\\b", R"("/opt/a\\\\b")"},
        {"/opt/100%/c", R"("/opt/100%%/c")"},
        {"/opt/it's;|&<>*?#()~/c", R"("/opt/it's;|&<>*?#()~/c")"},
        {"/opt/a\tb\nc", R"("/opt/a\tb\nc")"},
        {"/opt/Désormais/c", "\"/opt/Désormais/c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(desktop_exec_argument(c.path), c.exec);
        const auto entry = autostart_entry_text(c.path);
        ASSERT_TRUE(entry);
        EXPECT_NE(entry->find("\nExec=" + c.exec + " --tray\n"), std::string::npos);
        EXPECT_EQ(exec_arguments(*entry), (std::vector<std::string>{c.path, "--tray"}));
    }
    // Text an entry can't carry gives no entry at all.
    EXPECT_EQ(desktop_exec_argument("/opt/\xff/c"), std::nullopt);
    EXPECT_EQ(desktop_exec_argument(std::string("/opt/a\0b", 8)), std::nullopt);
    EXPECT_EQ(desktop_exec_argument("/opt/a\x1b" "b"), std::nullopt);
}

TEST(Autostart, WritesTheEntryWhenOnAndRemovesItWhenOff) {
    TempDir dir;
    XdgAutostart autostart(dir / "config" / "autostart", fs::path("/opt/My Apps/corvanel"));
    const auto entry = dir / "config" / "autostart" / "corvanel.desktop";
    autostart.set(false);  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(entry));
    autostart.set(true);
    autostart.set(true);
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Corvanel\n"
              "Comment=Open-source control for Mirabox and Ajazz stream decks\n"
              "Exec=\"/opt/My Apps/corvanel\" --tray\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    autostart.set(false);
    EXPECT_FALSE(fs::exists(entry));

    // Without the program's path, or with one no entry can carry, nothing is written.
    XdgAutostart{dir / "config" / "autostart", std::nullopt}.set(true);
    XdgAutostart{dir / "config" / "autostart", fs::path("/opt/\xff")}.set(true);
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace corvanel::platform
