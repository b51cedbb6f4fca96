// The Claude Code link's edits of Claude Code's settings file, on real files.
#include "live/claude_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../actions/world.h"
#include "live/claude_settings.h"

namespace corvanel::live {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// All paths lie under the world's own folder. HOME points nowhere, so code that passed over
// CLAUDE_CONFIG_DIR would fail instead of finding a real settings file. The space in the data
// folder's name makes any command that leaves its path unquoted wrong. The paths are built from
// world.dir, so world must stay first.
struct ClaudeLink : ::testing::Test {
    testing::World world;
    fs::path config = world.dir / "claude-config";
    fs::path settings = config / "settings.json";
    fs::path data = world.dir / "data folder";
    platform::FakeEnvironment environment{{{"CLAUDE_CONFIG_DIR", config.string()}, {"HOME", "/nonexistent"}}};

    // Simple wrapping is enough as long as the path has no single quote in it; the ShellWords test
    // covers that case.
    std::string status_word() const { return "'" + (data / "claude/status.json").string() + "'"; }
    std::string poke_word() const { return "'" + (data / "claude/poke").string() + "'"; }
    // Compared as text, so the spaces inside the raw string are part of the expected result: they
    // match the depth at which link_hooks() places the group. Indenting them anew would break the
    // tests.
    std::string hook_group() const {
        return R"({
        "hooks": [
          {
            "type": "command",
            "command": "touch )" +
               poke_word() + R"( 2>/dev/null || true",
            "async": true
          }
        ]
      })";
    }
    // The link's "hooks" member as connect writes it into an empty object, at `indent`.
    std::string link_hooks() const {
        std::string out = "{\n";
        // The order counts too, because the whole file is compared as text. Another event means
        // raising both the 7 in the loop and the 6 that leaves the comma off the last entry.
        const char* events[] = {"SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest",
                                "Notification", "Stop",       "StopFailure"};
        for (std::size_t i = 0; i < 7; ++i) {
            out += std::string("    \"") + events[i] + "\": [\n      " + hook_group() + "\n    ]" +
                   (i < 6 ? ",\n" : "\n");
        }
        return out + "  }";
    }
    static mode_t mode_of(const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        // The mask drops the file type bits, leaving a value that can be compared with 0600.
        return st.st_mode & 07777;
    }
    // The mode is set after writing, since the mode of a newly created file depends on the umask.
    void put_settings(std::string_view text, mode_t mode = 0644) const {
        write_file(settings, text);
        ::chmod(settings.c_str(), mode);
    }
};

// The sample has nested objects, an empty array and a fraction, and its text is compared whole, so
// a change in member order, number form or indentation would show.
TEST_F(ClaudeLink, ConnectAndDisconnectRoundTripKeepingEverythingElse) {
    const std::string original = R"json({
  "env": {
    "ANTHROPIC_API_KEY": "sk-private",
    "DISABLE_TELEMETRY": "1"
  },
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls:*)"
    ],
    "deny": []
  },
  "feedbackSurveyRate": 0.25,
  "cleanupPeriodDays": 30
}
)json";
    put_settings(original, 0600);

    ASSERT_TRUE(claude_connect(data, environment));
    const std::string connected = read_file(settings);
    const std::string expected_tail = R"(,
  "statusLine": {
    "type": "command",
    "command": "cat > )" + status_word() +
                                      R"("
  },
  "hooks": )" + link_hooks() + "\n}\n";
    // The last three characters of the original, a newline, the closing brace and a newline, are
    // cut so that the new members can follow the last old one after a comma.
    EXPECT_EQ(connected, original.substr(0, original.size() - 3) + expected_tail);
    EXPECT_TRUE(claude_link_installed(data, environment));
    // The private file stays private: the new file and the backup keep mode 0600.
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_EQ(read_file(config / "settings.json.corvanel-bak"), original);
    EXPECT_EQ(mode_of(config / "settings.json.corvanel-bak"), 0600u);
    EXPECT_FALSE(fs::exists(config / "settings.json.corvanel-tmp"));
    EXPECT_TRUE(fs::is_directory(data / "claude"));

    // A second connect changes nothing and writes nothing, and still says so.
    fs::remove(config / "settings.json.corvanel-bak");
    ASSERT_TRUE(claude_connect(data, environment));
    EXPECT_EQ(read_file(settings), connected);
    // The backup was deleted before the second connect, so its absence shows that the file wasn't
    // written again.
    EXPECT_FALSE(fs::exists(config / "settings.json.corvanel-bak"));

    write_file(data / "claude/status.json", "{}");
    write_file(data / "claude/poke", "");
    ASSERT_TRUE(claude_disconnect(data, environment));
    // Disconnecting gives back the exact bytes, not just equal JSON.
    EXPECT_EQ(read_file(settings), original);
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_FALSE(claude_link_installed(data, environment));
    EXPECT_FALSE(fs::exists(data / "claude/status.json"));
    // Only the status file is deleted; the poke file stays.
    EXPECT_TRUE(fs::exists(data / "claude/poke"));
    EXPECT_EQ(world.log(), (std::vector<std::string>{"Connected to Claude Code", "Connected to Claude Code",
                                                     "Disconnected from Claude Code"}));
}

// The fixture makes neither the settings file nor its folder, so connect has to create both. With
// no earlier text to keep, there is no backup.
TEST_F(ClaudeLink, ConnectWithoutASettingsFileMakesOne) {
    ASSERT_TRUE(claude_connect(data, environment));
    EXPECT_EQ(read_file(settings), R"({
  "statusLine": {
    "type": "command",
    "command": "cat > )" + status_word() +
                                       R"("
  },
  "hooks": )" + link_hooks() + "\n}\n");
    EXPECT_FALSE(fs::exists(config / "settings.json.corvanel-bak"));
    // Disconnecting leaves an empty object: "hooks" held only the link.
    ASSERT_TRUE(claude_disconnect(data, environment));
    EXPECT_EQ(read_file(settings), "{}\n");
}

// A user's command still gets the status on its standard input: tee saves a copy and passes it on.
// The braces stand on lines of their own, so a command of several parts stays together and a
// trailing shell comment can't swallow the closing brace. A command of white space alone counts as
// none and gets the plain cat form.
TEST_F(ClaudeLink, TheUsersStatusLineIsChainedAndGivenBack) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // the user's command, the command after connecting
        {"ccstatus --short", "tee " + status_word() + " | {\nccstatus --short\n}"},
        {"  \t", "cat > " + status_word()},
    };
    for (const auto& [users, linked] : cases) {
        // Written with the two-space layout and final newline that the link itself uses; otherwise
        // the exact comparison after disconnecting would fail on layout alone.
        const auto before =
            SettingsObject{{"statusLine", {{"type", "command"}, {"command", users}, {"padding", 2}}}}.dump(
                2) +
            "\n";
        put_settings(before);
        ASSERT_TRUE(claude_connect(data, environment)) << users;
        const auto after = read_claude_settings(settings);
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["statusLine"]["command"], linked);
        // Members of the status line other than the command survive the connect.
        EXPECT_EQ((*after)["statusLine"]["padding"], 2);
        ASSERT_TRUE(claude_disconnect(data, environment));
        const auto back = read_claude_settings(settings);
        ASSERT_TRUE(back);
        if (users == "ccstatus --short") {
            EXPECT_EQ(read_file(settings), before);
        } else {
            EXPECT_FALSE(back->contains("statusLine"));  // the plain form goes whole
        }
    }
}

// Each file is refused with a message that fits its trouble: wrong shapes under "hooks" or
// "statusLine", then text that isn't JSON. A top-level array parses but is reported like broken
// JSON, because the settings must be an object. A bad UTF-8 byte counts as a failed read.
TEST_F(ClaudeLink, FilesTheLinkCantReadAreLeftAlone) {
    const std::string bad_hooks =
        "Claude Code's settings.json has hooks Corvanel can't read, so it left the file alone.";
    const std::string bad_line =
        "Claude Code's settings.json has a status line Corvanel can't read, so it left the file alone.";
    const std::string bad_json =
        "Claude Code's settings.json isn't valid JSON, so Corvanel left it alone. Fix it, then try again.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"hooks": null})", bad_hooks},
        {R"({"hooks": {"Stop": {}}})", bad_hooks},
        {R"({"statusLine": "cat"})", bad_line},
        {R"({"statusLine": {"type": "command"}})", bad_line},
        {R"({"a": 1,})", bad_json},
        {R"([1, 2])", bad_json},
        // Nested too deep to copy and write back safely.
        {"{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", bad_json},
        {"{\"a\": \"\xFF\"}", "Couldn't read Claude Code's settings: stream did not contain valid UTF-8"},
    };
    for (const auto& [text, message] : cases) {
        put_settings(text);
        const auto result = claude_connect(data, environment);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), message) << text;
        // A refusal has to come before anything is written: the text is unchanged and no backup
        // appears.
        EXPECT_EQ(read_file(settings), text);
        EXPECT_FALSE(fs::exists(config / "settings.json.corvanel-bak")) << text;
    }
    fs::remove(settings);
    // A folder in the file's place can't be read as settings, which counts as not installed. The
    // empty environment then has neither variable from which to find the settings folder.
    fs::create_directories(settings);
    EXPECT_FALSE(claude_link_installed(data, environment));
    EXPECT_EQ(claude_connect(data, platform::FakeEnvironment{}).error(),
              "Couldn't find Claude Code's settings folder.");
}

TEST_F(ClaudeLink, OddButReadableFiles) {
    // A byte order mark, or nothing but white space, reads as an object; a null status
    // line is replaced in its place.
    for (const std::string& text : std::vector<std::string>{"\xEF\xBB\xBF{\"a\": 1}", " \n\t "}) {
        put_settings(text);
        EXPECT_TRUE(read_claude_settings(settings)) << text;
    }
    put_settings(R"({"statusLine": null, "z": 1})");
    ASSERT_TRUE(claude_connect(data, environment));
    const auto after = read_claude_settings(settings);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->begin().key(), "statusLine");
    // A null status line counts as none, so there is nothing to chain and the plain cat form is
    // used.
    EXPECT_EQ((*after)["statusLine"]["command"], "cat > " + status_word());
}

TEST_F(ClaudeLink, TheUsersHooksStayPut) {
    const std::string user_hook = R"({"type": "command", "command": "notify-send done"})";
    // One group holds both the user's hook and a link hook in a shorter form, without the
    // redirection that connect writes. It must still be recognised as the link's own.
    const std::string mixed_group = R"({"hooks": [)" + user_hook +
                                    R"(, {"type": "command", "command": "touch )" + poke_word() + R"("}]})";
    put_settings(R"({"hooks": {"Stop": [)" + mixed_group + R"(], "PreToolUse": [{"hooks": [)" + user_hook +
                 R"(]}], "Notification": [{"matcher": "", "hooks": []}]}})");
    ASSERT_TRUE(claude_connect(data, environment));
    auto after = read_claude_settings(settings);
    ASSERT_TRUE(after);
    const auto& stop = (*after)["hooks"]["Stop"];
    // The mixed group stays, less its link hook, and a fresh group for the link joins it: two in
    // all.
    ASSERT_EQ(stop.size(), 2u);
    EXPECT_EQ(stop[0]["hooks"].size(), 1u);  // the user's hook, the old link hook gone
    EXPECT_EQ(stop[0]["hooks"][0]["command"], "notify-send done");
    EXPECT_EQ((*after)["hooks"]["Notification"].size(), 2u);  // an empty group is left alone

    ASSERT_TRUE(claude_disconnect(data, environment));
    after = read_claude_settings(settings);
    ASSERT_TRUE(after);
    // Only the link's group goes, so each event is back to the user's one group. SessionStart held
    // nothing else, and its key goes with it.
    EXPECT_EQ((*after)["hooks"]["Stop"].size(), 1u);
    EXPECT_EQ((*after)["hooks"]["PreToolUse"].size(), 1u);
    EXPECT_EQ((*after)["hooks"]["Notification"].size(), 1u);
    EXPECT_FALSE((*after)["hooks"].contains("SessionStart"));

    // A "hooks" object that was empty before stays.
    put_settings(R"({"hooks": {}})");
    // There is no link to remove, so the file isn't rewritten: the text keeps its one-line layout
    // and missing final newline.
    ASSERT_TRUE(claude_disconnect(data, environment));
    EXPECT_EQ(read_file(settings), R"({"hooks": {}})");
}

// Putting a new file in place of the link would cut it off from the dotfiles, so the test checks
// that the link is still there after connecting. The backup lands beside the real file, not beside
// the link.
TEST_F(ClaudeLink, ASettingsFileKeptAsALinkIsWrittenWhereItPoints) {
    const fs::path dotfiles = world.dir / "dotfiles/claude.json";
    write_file(dotfiles, "{}");
    // The folder must exist first, because creating a link doesn't create its parent.
    fs::create_directories(config);
    fs::create_symlink(dotfiles, settings);
    ASSERT_TRUE(claude_connect(data, environment));
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_TRUE(claude_link_installed(data, environment));
    EXPECT_EQ(read_file(world.dir / "dotfiles/claude.json.corvanel-bak"), "{}");
}

// Inside single quotes the shell leaves backslash, dollar and backtick alone, so only the single
// quote needs work: the word is closed, an escaped quote added and the word opened again, giving
// o'\''brien. A byte that isn't valid UTF-8 becomes U+FFFD.
TEST(ShellWords, PathsBecomeOneSingleQuotedWord) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/me/.config/Corvanel/claude/poke", "'/home/me/.config/Corvanel/claude/poke'"},
        {"/home/o'brien/poke", "'/home/o'\\''brien/poke'"},
        {"/tmp/back\\slash $HOME `x`", "'/tmp/back\\slash $HOME `x`'"},  // kept as they are
        {"/tmp/\xFF", "'/tmp/\xEF\xBF\xBD'"},
    };
    for (const auto& [path, word] : cases) EXPECT_EQ(bash_quote_path(path), word) << path;
    EXPECT_EQ(claude_link_paths("/d").first, "'/d/claude/status.json'");
    // An empty CLAUDE_CONFIG_DIR counts as unset, so the path falls back to .claude under HOME.
    platform::FakeEnvironment home_only{{{"HOME", "/home/me"}, {"CLAUDE_CONFIG_DIR", ""}}};
    EXPECT_EQ(claude_settings_path(home_only), fs::path("/home/me/.claude/settings.json"));
}

}  // namespace
}  // namespace corvanel::live
