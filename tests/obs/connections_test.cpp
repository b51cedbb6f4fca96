// When a connection is wanted, the editor's OBS commands (add, remove, start OBS, the info
// snapshot and its catalog versions), OBS's own WebSocket settings and the Pictures folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "allocation_meter.h"
#include "commands/context.h"
#include "commands/obs_commands.h"
#include "core/settings_file.h"
#include "obs/link.h"
#include "files_written.h"
#include "log/log.h"
#include "obs_fixture.h"
#include "platform/base/job_threads.h"
#include "platform/base/manual_clock.h"
#include "stand_in_disk.h"
#include "platform/base/user_dirs.h"

// The tables below leave the trailing members of their rows at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvanel::obs {
namespace {

using testing::ObsWorld;

profiles::Profile profile_with(std::string_view key_json, std::string_view triggers = "[]") {
    auto value = json::parse_merged(fmt::format(
        R"({{"name":"P","device":"d","triggers":{},"pages":[{{"name":"1","keys":{{"0":{}}}}}]}})", triggers, key_json));
    EXPECT_TRUE(value);
    auto profile = profiles::profile_from_value(*value);
    EXPECT_TRUE(profile) << (profile ? "" : profile.error());
    return profile ? *profile : profiles::Profile{};
}

TEST(ObsWanted, KeysTriggersTheEditorAndParkedActions) {
    struct Case {
        std::string key;
        std::string triggers;
        bool local;
        bool studio;
    };
    const std::vector<Case> cases{
        {R"({"action":{"type":"clock"}})", "[]", false, false},
        {R"({"action":{"type":"obs","do":"record"}})", "[]", true, false},  // an omitted `on`
        {R"({"action":{"type":"obs","on":"studio","do":"record"}})", "[]", false, true},
        {R"({"action":{"type":"obs","on":"Studio","do":"record"}})", "[]", false, false},
        {R"({"holdAction":{"type":"obs","on":"studio","do":"record"}})", "[]", false, false},
        {R"({"action":{"type":"clock"},"toggle":{"action":{"type":"obs","on":"studio","do":"record"}}})", "[]",
         false, false},
        {R"({"action":{"type":"clock"}})", R"([{"when":{"on":"obs","obs":"studio","event":"streamStarted"},"action":{"type":"clock"}}])",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + c.triggers);
        ObsWorld world;
        world.shared->lock()->profile_list = {profile_with(c.key, c.triggers)};
        EXPECT_EQ(obs_connection_wanted(*world.local(), *world.shared), c.local);
        EXPECT_EQ(obs_connection_wanted(*world.studio(), *world.shared), c.studio);
    }

    ObsWorld world;
    *world.studio()->editor_interest_until.lock() = world.clock->monotonic_now() + std::chrono::seconds(60);
    EXPECT_TRUE(obs_connection_wanted(*world.studio(), *world.shared));
    world.clock->advance(std::chrono::seconds(60));
    EXPECT_FALSE(obs_connection_wanted(*world.studio(), *world.shared));  // strictly ahead
    *world.local()->queued_action.lock() = QueuedObsAction{{}, Instant{}};  // a past deadline still counts
    EXPECT_TRUE(obs_connection_wanted(*world.local(), *world.shared));
}

struct CommandWorld : ObsWorld {
    commands::EditorContext context{shared, nullptr};
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    explicit CommandWorld(std::shared_ptr<platform::FileWriter> files = {}) : ObsWorld(std::move(files)) {
        shared->action().secrets = secrets;
    }
    ~CommandWorld() { testing::stop_obs_clients(*this); }

    // Starts the command as the dispatcher does; its answer comes through the future.
    std::future<commands::Outcome> start(std::string_view name, std::string args) {
        auto promise = std::make_shared<std::promise<commands::Outcome>>();
        auto answer = promise->get_future();
        for (auto& command : commands::obs_commands()) {
            if (command.name != name) continue;
            const auto call_args = commands::CommandArgs::from_call(std::string(name), args);
            if (command.runs == commands::Runs::Later) {
                command.later(context, call_args, [promise](commands::Outcome outcome) { promise->set_value(std::move(outcome)); });
            } else {
                promise->set_value(command.body(context, call_args));
            }
            return answer;
        }
        ADD_FAILURE() << name;
        promise->set_value(tl::unexpected(std::string("no command")));
        return answer;
    }
    // The command's answer, once what it asked the file writer is on the disk.
    commands::Outcome call(std::string_view name, std::string args) {
        auto outcome = start(name, std::move(args)).get();
        EXPECT_TRUE(corvanel::testing::files_written(*shared));
        return outcome;
    }
    std::string settings_text() { return corvanel::testing::read_file(shared->paths().settings_file); }
};

TEST(ObsCommands, AddTrimsChecksAndKeepsThePasswordOutOfFiles) {
    CommandWorld world;
    auto added = world.call("obs_add", R"({"name":"  attic ","host":" 10.0.0.9  ","port":4460,"password":" s3cret "})");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->body, "null");
    const auto attic = find_obs_connection(*world.shared, "attic");
    ASSERT_TRUE(attic);
    EXPECT_EQ(attic->host, "10.0.0.9");
    EXPECT_EQ(attic->port, 4460);
    EXPECT_EQ(world.shared->action().obs_connections.lock()->back(), attic);
    EXPECT_EQ(world.secrets->contents(), (std::map<std::string, std::string>{{"Corvanel/OBS/attic", " s3cret "}}));
    EXPECT_NE(world.settings_text().find("\"attic\""), std::string::npos);
    EXPECT_EQ(world.settings_text().find("s3cret"), std::string::npos);
    for (const auto& line : world.log()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    struct Failing {
        std::string args;
        std::string error;
    };
    for (const auto& f : std::vector<Failing>{
             {R"({"name":"attic","host":"h","port":1,"password":""})", "There's already an OBS called attic"},
             {R"({"name":" ","host":"h","port":1,"password":""})", "Give it a name and an address"},
             {R"({"name":"n","host":"\t","port":1,"password":""})", "Give it a name and an address"},
             {R"({"name":"n","host":"h","port":70000,"password":""})",
              "invalid args `port` for command `obs_add`: invalid value: integer `70000`, expected u16"},
         }) {
        SCOPED_TRACE(f.args);
        const auto result = world.call("obs_add", f.args);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), f.error);
    }
    // Names are case-sensitive.
    EXPECT_TRUE(world.call("obs_add", R"({"name":"Attic","host":"h","port":1,"password":""})"));

    // A keyring that refuses: nothing added, nothing saved.
    const auto before = world.settings_text();
    world.secrets->fail_next_store("the keyring is locked");
    const auto refused = world.call("obs_add", R"({"name":"cellar","host":"h","port":1,"password":"pw"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't keep the password: the keyring is locked");
    EXPECT_FALSE(find_obs_connection(*world.shared, "cellar"));
    EXPECT_EQ(world.settings_text(), before);

    // An empty password deletes the one kept before.
    world.secrets->store("Corvanel/OBS/porch", "old");
    ASSERT_TRUE(world.call("obs_add", R"({"name":"porch","host":"h","port":1,"password":""})"));
    EXPECT_FALSE(world.secrets->lookup("Corvanel/OBS/porch"));
}

TEST(ObsCommands, RemoveStopsForgetsAndSavesEvenForUnknownNames) {
    CommandWorld world;
    const auto studio = world.studio();
    world.secrets->store("Corvanel/OBS/studio", "pw");
    world.secrets->store("Corvanel/OBS/ghost", "pw");
    base::Subscription seen(world.shared->action().obs_signal);

    ASSERT_TRUE(world.call("obs_remove", R"({"name":""})"));  // this computer's OBS stays
    EXPECT_EQ(world.shared->action().obs_connections.lock()->size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(world.shared->paths().settings_file));

    ASSERT_TRUE(world.call("obs_remove", R"({"name":"studio"})"));
    EXPECT_TRUE(studio->stop);
    EXPECT_FALSE(find_obs_connection(*world.shared, "studio"));
    EXPECT_TRUE(world.shared->lock()->obs_hosts.empty());
    EXPECT_FALSE(world.secrets->lookup("Corvanel/OBS/studio"));
    EXPECT_TRUE(seen.take_change());

    std::filesystem::remove(world.shared->paths().settings_file);
    ASSERT_TRUE(world.call("obs_remove", R"({"name":"ghost"})"));
    EXPECT_TRUE(std::filesystem::exists(world.shared->paths().settings_file));
    EXPECT_FALSE(world.secrets->lookup("Corvanel/OBS/ghost"));
}

// A keyring that keeps passwords only until the program quits, told as `kept`.
struct KeptForThisRun final : platform::SecretStore {
    explicit KeptForThisRun(platform::SecretKept kept) : kept(kept) {}
    tl::expected<platform::SecretKept, std::string> store(const std::string&, const std::string&) override {
        return kept;
    }
    std::optional<std::string> lookup(const std::string&) override { return std::nullopt; }
    void remove(const std::string&) override {}
    platform::SecretKept kept;
};

// Adding and removing a connection are answered once the settings file holds the change, or
// the disk has refused it or taken long with it: the change is made all the same, kept for the
// session, and an added connection's answer tells the user it is kept only until Corvanel quits.
TEST(ObsCommands, AddAndRemoveAreAnsweredOnceTheSettingsAreOnTheDisk) {
    using namespace std::chrono_literals;
    auto disk = std::make_shared<corvanel::testing::StandInDisk>();
    auto clock = std::make_shared<platform::ManualClock>();
    // Its failures logged, as the program's writer logs them.
    CommandWorld world(std::make_shared<platform::FileWriter>(
        disk, clock, [](std::string_view sentence) { log::write_log_line(sentence); }));
    disk->hold();
    auto added = world.start("obs_add", R"({"name":"attic","host":"h","port":1,"password":""})");
    disk->wait_for(1);
    EXPECT_TRUE(find_obs_connection(*world.shared, "attic"));
    EXPECT_EQ(added.wait_for(0s), std::future_status::timeout) << "answered before the settings were on the disk";
    disk->let_through();
    auto outcome = added.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->body, "null");
    EXPECT_NE(disk->seen().at(0).find("\"attic\""), std::string::npos);

    // Slow: answered when the writer tells it so.
    struct Slow {
        std::string command;
        std::string args;
        std::string body;
    };
    int writes = 1;
    for (const auto& slow : std::vector<Slow>{
             {"obs_remove", R"({"name":"attic"})", "null"},
             {"obs_add", R"({"name":"porch","host":"h","port":1,"password":""})",
              R"({"note":"Saving the settings is taking long, so OBS porch isn't saved yet and may be kept only until )"
              R"(Corvanel quits."})"},
         }) {
        SCOPED_TRACE(slow.command);
        disk->hold();
        auto held = world.start(slow.command, slow.args);
        disk->wait_for(++writes);
        EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "answered before the settings were on the disk";
        clock->advance(platform::kSlowWrite);
        outcome = held.get();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->body, slow.body);
        disk->let_through();
        ASSERT_TRUE(corvanel::testing::files_written(*world.shared));
    }
    EXPECT_FALSE(find_obs_connection(*world.shared, "attic"));
    EXPECT_TRUE(find_obs_connection(*world.shared, "porch"));

    // Refused: the change is kept for the session and logged, the answer a success.
    disk->fail("settings.json");
    const std::string refused =
        "Couldn't save " + world.shared->paths().settings_file.string() + ": No space left on device";
    outcome = world.start("obs_add", R"({"name":"cellar","host":"h","port":1,"password":""})").get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->body, R"({"note":"OBS cellar couldn't be saved, so it is kept only until Corvanel quits."})");
    EXPECT_TRUE(find_obs_connection(*world.shared, "cellar"));
    EXPECT_EQ(world.shared->lock()->obs_hosts.back().name, "cellar");
    // With no keyring for its password, both notes, the password's first.
    world.shared->action().secrets = std::make_shared<KeptForThisRun>(platform::SecretKept::ThisRunOnly);
    outcome = world.start("obs_add", R"({"name":"shed","host":"h","port":1,"password":"pw"})").get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->body,
              R"({"note":"No keyring is running, so the password of OBS shed is kept only until Corvanel quits. )"
              R"(OBS shed couldn't be saved, so it is kept only until Corvanel quits."})");
    outcome = world.start("obs_remove", R"({"name":"studio"})").get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->body, "null");
    EXPECT_FALSE(find_obs_connection(*world.shared, "studio"));
    const auto lines = world.log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 3);
}

// A connection that would take the settings past what their file holds is refused whole with
// the settings' sentence; every connection answered ok is in the file a later start reads, and
// a later change of the session is written.
TEST(ObsCommands, AConnectionPastTheSettingsBoundIsRefusedAndLaterChangesAreSaved) {
    CommandWorld world;
    // Two of these fit beside studio; a third doesn't.
    const std::string host(core::kMaxSettingsFileBytes / 3, 'h');
    const auto add = [&](std::string_view name, std::string_view address, std::string_view password) {
        return world.call("obs_add", fmt::format(R"({{"name":"{}","host":"{}","port":4455,"password":"{}"}})",
                                                 name, address, password));
    };
    ASSERT_TRUE(add("one", host, ""));
    ASSERT_TRUE(add("two", host, "pw"));
    const auto& file = world.shared->paths().settings_file;
    const auto written = std::filesystem::last_write_time(file);

    world.secrets->fail_next_store("the keyring was asked");  // a refused add never asks it
    const auto refused = add("three", host, "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The settings are too large to save, because the OBS connection three takes up the room: forget it, or "
              "add it with a shorter address");
    EXPECT_FALSE(find_obs_connection(*world.shared, "three"));
    EXPECT_FALSE(world.secrets->lookup("Corvanel/OBS/three"));
    EXPECT_EQ(std::filesystem::last_write_time(file), written);

    ASSERT_TRUE(add("four", "10.0.0.4", ""));
    const auto kept = core::load_settings(file);
    std::vector<std::string> names;
    for (const auto& connection : kept.obs) names.push_back(connection.name);
    EXPECT_EQ(names, (std::vector<std::string>{"studio", "one", "two", "four"}));
    EXPECT_EQ(kept, world.shared->lock()->settings());
}

// A keyring that keeps a password waiting (its unlock prompt left open) holds up no caller:
// adding and removing connections answer later, in the order they were asked.
TEST(ObsCommands, AKeyringThatKeepsTheStoreWaitingHoldsUpNoCaller) {
    CommandWorld world;
    auto secrets = std::make_shared<testing::WaitingSecrets>();
    world.shared->action().secrets = secrets;

    auto starting = std::async(std::launch::async, [&] {
        auto added = world.start("obs_add", R"({"name":"attic","host":"h","port":1,"password":"pw"})");
        auto removed = world.start("obs_remove", R"({"name":"attic"})");
        return std::make_pair(std::move(added), std::move(removed));
    });
    const bool returned = starting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    secrets->open();
    ASSERT_TRUE(returned) << "the call waited on the keyring";
    auto [added, removed] = starting.get();
    EXPECT_TRUE(added.get());
    EXPECT_TRUE(removed.get());
    EXPECT_FALSE(find_obs_connection(*world.shared, "attic"));  // removed after it was added
}

// A keyring that breaks down while keeping a password ends that one command, unanswered or
// with an error, and the commands after it still run.
TEST(ObsCommands, AKeyringThatBreaksDownEndsOnlyItsOwnCommand) {
    struct BrokenSecrets final : platform::SecretStore {
        tl::expected<platform::SecretKept, std::string> store(const std::string&, const std::string&) override {
            throw std::runtime_error("the keyring broke down");
        }
        std::optional<std::string> lookup(const std::string&) override { return std::nullopt; }
        void remove(const std::string&) override {}
    };
    CommandWorld world;
    world.shared->action().secrets = std::make_shared<BrokenSecrets>();
    auto broken = world.start("obs_add", R"({"name":"attic","host":"h","port":1,"password":"pw"})");
    bool added = false;
    try {
        added = broken.get().has_value();
    } catch (const std::future_error&) {
        // dropped unanswered
    }
    EXPECT_FALSE(added);
    EXPECT_FALSE(find_obs_connection(*world.shared, "attic"));

    world.shared->action().secrets = world.secrets;
    EXPECT_TRUE(world.call("obs_add", R"({"name":"cellar","host":"h","port":1,"password":"pw"})"));
    EXPECT_TRUE(find_obs_connection(*world.shared, "cellar"));
}

// A keyring that takes the call and never answers holds its thread; the changes asked after
// it wait behind it up to a bound, and those past it are refused at once with the page's
// sentence, keeping nothing of what they carried.
TEST(ObsCommands, ChangesPastTheBoundOfAKeyringThatNeverAnswersAreRefusedAtOnceAndKeepNothing) {
    CommandWorld world;
    auto secrets = std::make_shared<testing::WaitingSecrets>();
    world.shared->action().secrets = secrets;
    std::vector<std::future<commands::Outcome>> taken;
    taken.push_back(world.start("obs_add", R"({"name":"first","host":"h","port":1,"password":"pw"})"));
    // Taken by the thread (the keyring holds it), or waiting: either way not answered yet.
    while (world.context.keyring->census().waiting > 0) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) {
        taken.push_back(world.start("obs_add", fmt::format(R"({{"name":"waits {}","host":"h","port":1,"password":"pw"}})", i)));
    }
    for (auto& change : taken) EXPECT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const std::string large(1 << 20, 'p');
    const corvanel::testing::AllocationMeter meter;
    for (int i = 0; i < 100; ++i) {
        auto refused = (i % 2 == 0) ? world.start("obs_add", fmt::format(R"({{"name":"more {}","host":"h","port":1,"password":"{}"}})", i, large))
                                    : world.start("obs_remove", R"({"name":"first"})");
        ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "a change past the bound waited";
        const auto outcome = refused.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), commands::kKeyringBusy);
    }
    if (corvanel::testing::AllocationMeter::available()) {
        // Each refused change held its password only while it was read: 50 of them held
        // at once would be 50 MiB.
        EXPECT_LT(meter.peak(), std::size_t{16} << 20);
    }

    // Once the keyring answers, the changes taken are made in the order asked.
    secrets->open();
    for (auto& change : taken) EXPECT_TRUE(change.get());
    EXPECT_TRUE(find_obs_connection(*world.shared, "waits 3"));
    EXPECT_FALSE(find_obs_connection(*world.shared, "more 0"));
}

// A keyring that didn't answer is told apart from none running, in the log and in the
// answer the page shows, which says the password is kept only until the program quits; the
// connection goes on saying so whenever the page asks about it.
TEST(ObsCommands, AKeyringThatDidntAnswerIsToldFromNoneRunning) {
    struct Case {
        platform::SecretKept kept;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {platform::SecretKept::ThisRunOnly,
              "No keyring is running, so the password of OBS attic is kept only until Corvanel quits"},
             {platform::SecretKept::ThisRunUnanswered,
              "The keyring didn't answer, so the password of OBS attic is kept only until Corvanel quits"},
         }) {
        SCOPED_TRACE(c.line);
        CommandWorld world;
        world.shared->action().secrets = std::make_shared<KeptForThisRun>(c.kept);
        const auto added = world.call("obs_add", R"({"name":"attic","host":"h","port":1,"password":"pw"})");
        ASSERT_TRUE(added);
        EXPECT_EQ(added->body, R"({"note":")" + c.line + R"(."})");
        const auto lines = world.log();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << ::testing::PrintToString(lines);
        EXPECT_TRUE(find_obs_connection(*world.shared, "attic"));
        for (const char* asked : {R"({"on":"attic"})", R"({"on":"attic","catalog":0})"}) {
            const auto info = world.call("obs_info", asked);
            ASSERT_TRUE(info);
            EXPECT_NE(info->body.find(R"("passwordNote":")" + c.line + R"(.")"), std::string::npos) << info->body;
        }
    }
    // One whose password the keyring keeps says nothing of it.
    CommandWorld world;
    ASSERT_TRUE(world.call("obs_add", R"({"name":"attic","host":"h","port":1,"password":"pw"})"));
    const auto info = world.call("obs_info", R"({"on":"attic"})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body.find("passwordNote"), std::string::npos) << info->body;
}

// While a change waits on the keyring, the page is told what for: the keyring's unlock
// prompt only when the keyring said it is locked, else its answer.
TEST(ObsCommands, TheKeyringsWaitIsToldAsTheKeyringSaysIt) {
    struct Waits final : platform::SecretStore {
        tl::expected<platform::SecretKept, std::string> store(const std::string&, const std::string&) override {
            return platform::SecretKept::InKeyring;
        }
        std::optional<std::string> lookup(const std::string&) override { return std::nullopt; }
        void remove(const std::string&) override {}
        platform::SecretWait waiting() override { return wait; }
        platform::SecretWait wait = platform::SecretWait::nothing;
    };
    CommandWorld world;
    auto secrets = std::make_shared<Waits>();
    world.shared->action().secrets = secrets;
    for (const auto& [wait, told] : std::vector<std::pair<platform::SecretWait, std::string>>{
             {platform::SecretWait::nothing, "null"},
             {platform::SecretWait::answer, R"("unanswered")"},
             {platform::SecretWait::unlock, R"("locked")"},
         }) {
        secrets->wait = wait;
        const auto answer = world.call("keyring_wait", "{}");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, told);
    }
}

TEST(ObsCommands, StartObsAndTheInfoSnapshot) {
    CommandWorld world;
    world.processes->set_running({{10, "OBS"}});
    ASSERT_TRUE(world.call("start_obs", "{}"));
    EXPECT_TRUE(world.processes->started().empty());  // already running, whatever its letter case
    world.processes->set_running({});
    const auto missing = world.call("start_obs", "{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Couldn't start OBS from PATH: No such file or directory");

    const auto info = world.call("obs_info", R"({"on":"studio"})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->body.starts_with(R"({"status":"Looking for OBS…","connected":false)")) << info->body;
    EXPECT_FALSE(world.call("obs_info", "{}"));
}

TEST(ObsCommands, TheInfoLeavesOutTheCatalogThePageAlreadyHolds) {
    CommandWorld world;
    std::uint64_t version = 0;
    {
        auto live = world.local()->live.lock();
        live->connected = true;
        live->status_text = "Connected to OBS 30.2.3";
        for (int i = 0; i < 20'000; ++i) {
            live->scenes.push_back({fmt::format("Scene {}", i), testing::uuid_of(testing::uuids::kOne)});
            live->inputs.push_back({fmt::format("Input {}", i), testing::uuid_of(testing::uuids::kTwo), 0});
        }
        renew_obs_catalog_text(*live);
        version = live->catalog_text.version;
    }
    auto info = [&](std::string args) {
        const auto answer = world.call("obs_info", std::move(args));
        EXPECT_TRUE(answer);
        return answer ? answer->body : std::string();
    };
    // Without a version the answer is the whole snapshot; a version that isn't the current
    // one, or none held yet, gets it whole too, with the version it describes.
    const auto whole = info(R"({"on":""})");
    ASSERT_GT(whole.size(), 2'000'000u);
    EXPECT_EQ(whole.find(R"("catalog":)"), std::string::npos);
    EXPECT_EQ(info(R"({"on":"","catalog":"x"})"), whole);
    EXPECT_EQ(info(R"({"on":"","catalog":-1})"), whole);
    const auto with_version = whole.substr(0, whole.size() - 1) + fmt::format(R"(,"catalog":{}}})", version);
    EXPECT_EQ(info(R"({"on":"","catalog":0})"), with_version);
    // The page holds this catalog: the answer carries the rest alone.
    const auto unchanged = fmt::format(
        R"({{"status":"Connected to OBS 30.2.3","connected":true,)"
        R"("hosts":[{{"name":"studio","host":"10.0.0.2","port":4455}}],"catalog":{}}})",
        version);
    EXPECT_EQ(info(fmt::format(R"({{"on":"","catalog":{}}})", version)), unchanged);
    // A new catalog comes whole; the empty catalog of a connection gone is version 0.
    std::uint64_t next = 0;
    {
        auto live = world.local()->live.lock();
        live->scenes.resize(1);
        live->inputs.clear();
        renew_obs_catalog_text(*live);
        next = live->catalog_text.version;
    }
    const auto renewed = info(fmt::format(R"({{"on":"","catalog":{}}})", version));
    EXPECT_NE(renewed.find(R"("scenes":[{"name":"Scene 0",)"), std::string::npos) << renewed;
    EXPECT_TRUE(renewed.ends_with(fmt::format(R"(,"catalog":{}}})", next))) << renewed;
    EXPECT_EQ(info(R"({"on":"nobody","catalog":0})"),
              R"({"status":"There's no OBS called nobody","connected":false,)"
              R"("hosts":[{"name":"studio","host":"10.0.0.2","port":4455}],"catalog":0})");
}

TEST(ObsWebSocketSettings, OBSsOwnFile) {
    corvanel::testing::World world;
    const auto path = obs_websocket_settings_path(*world.shared);
    EXPECT_EQ(path, world.dir.path() / "obs-studio/plugin_config/obs-websocket/config.json");
    EXPECT_EQ(read_obs_websocket_settings(path).error(), "Couldn't find OBS's WebSocket settings");
    std::filesystem::create_directories(path.parent_path());
    struct Case {
        std::string text;
        tl::expected<ObsWebSocketSettings, std::string> expected;
    };
    const std::string off = "OBS's WebSocket server is off. Turn it on in OBS: Tools > WebSocket Server Settings";
    const std::vector<Case> cases{
        {R"({"server_enabled":true,"server_port":4460,"auth_required":true,"server_password":"pw"})", ObsWebSocketSettings{4460, "pw"}},
        {R"({"server_enabled":true,"server_port":70000})", ObsWebSocketSettings{4455, std::nullopt}},
        {R"({"server_enabled":true,"server_port":-1})", ObsWebSocketSettings{4455, std::nullopt}},
        {R"({"server_enabled":true,"server_port":"4460"})", ObsWebSocketSettings{4455, std::nullopt}},
        {R"({"server_enabled":true,"auth_required":true})", ObsWebSocketSettings{4455, ""}},
        {R"({"server_enabled":true,"auth_required":false,"server_password":"pw"})", ObsWebSocketSettings{4455, std::nullopt}},
        {R"({"server_enabled":false})", tl::unexpected(off)},
        {R"({"server_enabled":"true"})", tl::unexpected(off)},
        {R"([true])", tl::unexpected(off)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << c.text;
        EXPECT_EQ(read_obs_websocket_settings(path), c.expected);
    }
    // A broken file gives the reader's complaint, never a piece of the password it quotes.
    for (const std::string text : {"{", R"({"server_enabled":true,"server_password":"hunter2)",
                                   R"({"server_enabled":true,"server_password":hunter2})"}) {
        SCOPED_TRACE(text);
        std::ofstream(path) << text;
        const auto read = read_obs_websocket_settings(path);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("Couldn't read OBS's WebSocket settings: ")) << read.error();
        EXPECT_EQ(read.error().find("hunter"), std::string::npos) << read.error();
    }
}

TEST(PicturesFolder, FromTheUserDirsFile) {
    corvanel::testing::World world;
    platform::FakeEnvironment env;
    env.set("HOME", "/home/u");
    EXPECT_EQ(platform::pictures_folder(world.dir.path(), env), std::nullopt);
    std::ofstream(world.dir / "user-dirs.dirs") << "# made by xdg-user-dirs\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(platform::pictures_folder(world.dir.path(), env), std::filesystem::path("/home/u/Bilder"));
    std::ofstream(world.dir / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"relative\"\n";
    EXPECT_EQ(platform::pictures_folder(world.dir.path(), env), std::nullopt);
}

}  // namespace
}  // namespace corvanel::obs
