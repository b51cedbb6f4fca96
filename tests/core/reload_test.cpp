/*
 * Exercises core::reload_profiles against a real temporary folder and checks what a reload leaves
 * behind: the profile list, the messages, the log and the notifications. The fixture owns the
 * folder, a counting outlet and the Shared state the reloads work on; the tests write profile
 * files, reload, then read that state back. The log clock is pinned, so whole log lines can be
 * compared.
 */
#include "core/profiles_reload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hooked_mapping.h"
#include "log/log.h"
#include "platform/base/manual_clock.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::profiles {
namespace {

namespace fs = std::filesystem;
using corvanel::testing::HookedMapping;
using corvanel::testing::read_file;
using corvanel::testing::read_log;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

// The fixture keeps its own shared_ptr to the outlet it hands to Shared, so a test can read the
// count afterwards.
class RecordingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override { ++changed; }
    void refresh_tray() override {}
    int changed = 0;
};

// Doubled braces are how fmt writes a literal brace. The name goes in unescaped, so it must hold
// no quotes or backslashes.
std::string profile_text(std::string_view name) {
    return fmt::format(R"({{"name": "{}", "device": "d", "pages": [{{"name": "Main"}}]}})", name);
}

struct ReloadFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<RecordingOutlet> outlet = std::make_shared<RecordingOutlet>();
    // Members are initialised in declaration order: dir and outlet must come before shared, and
    // shared before profiles, which asks it for the path.
    core::Shared shared{core::SharedPaths::in(dir.path()), core::SharedSignals{}, core::MainBlock{}, outlet};
    fs::path profiles = shared.paths().profiles_folder;

    ReloadFixture() {
        log::set_log_clock(
            std::make_shared<platform::ManualClock>(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}));
        log::set_log_folder(dir / "logs");
        fs::create_directories(dir / "logs");
    }
    // The clock is set outside the fixture's own members, so without this it would stay pinned for
    // later tests.
    ~ReloadFixture() override { log::set_log_clock(nullptr); }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : shared.lock()->profile_list) out.push_back(p.name);
        return out;
    }
    std::string log() { return read_log(dir / "logs" / "corvanel.log"); }
};

TEST_F(ReloadFixture, ReplacesTheListKeepsLastGoodCopiesLogsAndNotifies) {
    write_file(profiles / "a.json", profile_text("Alpha"));
    write_file(profiles / "b.json", profile_text("Beta"));
    base::Subscription decks = shared.redraw_signal().subscribe();

    core::reload_profiles(shared);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_TRUE(decks.take_change());
    EXPECT_EQ(outlet->changed, 1);
    EXPECT_EQ(log(), "2025-06-01 00:00:00Z \tReloaded 2 profiles\n");

    // b.json breaks: its copy stays, the message is logged and stored.
    write_file(profiles / "b.json", R"({"name": "Beta", "device": "d", "pages": []})");
    core::reload_profiles(shared);
    // The kept copy counts as loaded, which is why the second count line below still says 2.
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
    const std::string message = "b.json: has no pages (using the last version that worked)";
    EXPECT_EQ(shared.lock()->profile_messages, std::vector<std::string>{message});
    EXPECT_EQ(log(),
              "2025-06-01 00:00:00Z \tReloaded 2 profiles\n"
              "2025-06-01 00:00:00Z \tReloaded 2 profiles\n"
              "2025-06-01 00:00:00Z " +
                  message + "\n");

    // Mended: the new version, and the messages are replaced.
    write_file(profiles / "b.json", profile_text("Beta 2"));
    core::reload_profiles(shared);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta 2"}));
    EXPECT_TRUE(shared.lock()->profile_messages.empty());

    // Nothing changed: still a reload, a count line and a notification.
    core::reload_profiles(shared);
    // Four reloads, four notifications: the one with the broken file counts too.
    EXPECT_EQ(outlet->changed, 4);
    EXPECT_TRUE(decks.take_change());
}

TEST_F(ReloadFixture, AReloadOvertakenByAnotherReadsTheFolderAgain) {
    write_file(profiles / "a.json", R"({"name": "Alpha", "device": "d", "pages": [{"name": "Main", "keys":
        {"0": {"action": {"type": "unsupported", "from": "com.other.x"}}}}]})");
    // While the first reload reads a.json, a new file comes and a second reload takes it in.
    const HookedMapping mapping([&] {
        write_file(profiles / "b.json", profile_text("Beta"));
        // The nested reload is given a different mapping, so it doesn't come back into this hook.
        core::reload_profiles(shared, no_plugin_actions());
    });
    core::reload_profiles(shared, mapping);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
    // One notification comes from the nested reload and one from the outer.
    EXPECT_EQ(outlet->changed, 2);
}

}  // namespace
}  // namespace corvanel::profiles
