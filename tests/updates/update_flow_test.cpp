// The update flow on a fake HTTPS client: what a check records, which manifests and signatures
// are refused, installing from the private folder, a failed install, and the update thread's
// schedule.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/settings_file.h"
#include "counting_clock.h"
#include "update_fixture.h"

namespace corvanel::updates {
namespace {

using testing::mode_of;
using testing::UpdateWorld;

struct UpdateFlow : ::testing::Test, UpdateWorld {
    std::shared_ptr<platform::FakeHttpsClient> https = std::make_shared<platform::FakeHttpsClient>();
    std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
    const std::string kManifestUrl = "https://updates.test/latest.json";

    UpdateFlow() {
        services->ports.https = https;
        services->ports.processes = processes;
    }

    // The server offers `version` with a correctly signed `installer`.
    void offer(const std::string& version, const std::string& installer) {
        const std::string url = "https://updates.test/corvanel-" + version + ".run";
        https->answer(kManifestUrl,
                      manifest(version, url, key.sign_release(installer, version, "corvanel-" + version + ".run")));
        https->answer(url, installer);
    }
    std::size_t requests_for(const std::string& url) const {
        const auto all = https->requests();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), url));
    }
    std::size_t log_lines() const {
        const auto text = log();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Ends a copy of this process as the program ends, through std::quick_exit, which runs
    // no destructors.
    static void end_a_copy_as_the_program_ends() {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) std::quick_exit(0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

TEST_F(UpdateFlow, ChecksRecordTheirOutcomeInThePendingUpdateTheNoteAndTheLog) {
    offer("1.5.0", "same version");
    check_for_update(*shared, *services);
    EXPECT_EQ(note(), "Up to date");
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(outlet->changed, 1);

    offer("1.6.0", "installer 1.6.0");
    check_for_update(*shared, *services);
    EXPECT_EQ(pending(), "1.6.0");
    EXPECT_EQ(note(), std::nullopt);
    // Kept in a file only this user can read, in a folder of its own.
    const auto installer = shared->update().pending.lock()->value().installer.path;
    EXPECT_EQ(corvanel::testing::read_file(installer), "installer 1.6.0");
    EXPECT_EQ(mode_of(installer), 0600u);
    EXPECT_EQ(mode_of(installer.parent_path()), 0700u);
    EXPECT_NE(log().find("Z Corvanel 1.6.0 downloaded; it installs from the tray\n"), std::string::npos);

    // The release already pending: nothing downloaded, no line, the note as it was.
    const auto lines = log_lines();
    check_for_update(*shared, *services);
    EXPECT_EQ(requests_for("https://updates.test/corvanel-1.6.0.run"), 1u);
    EXPECT_EQ(log_lines(), lines);
    EXPECT_EQ(note(), std::nullopt);

    // A failed check keeps the pending update.
    https->answer(kManifestUrl,
                  tl::unexpected(platform::HttpsError{platform::HttpsError::Kind::status, 500, {}}));
    check_for_update(*shared, *services);
    EXPECT_EQ(note(), "Couldn't check");
    EXPECT_EQ(pending(), "1.6.0");
    EXPECT_NE(
        log().find("Couldn't check for updates: The update server answered 500 for the update manifest\n"),
        std::string::npos);

    // Another version, even a lower one, replaces the pending one while it is newer than
    // the running program.
    offer("1.5.1", "installer 1.5.1");
    check_for_update(*shared, *services);
    EXPECT_EQ(pending(), "1.5.1");
    EXPECT_EQ(outlet->changed, 5);
}

// The pending update lives only as long as the program: its installer doesn't stay behind
// in the temporary folder when the program ends without installing it.
TEST_F(UpdateFlow, AnInstallerNotInstalledIsRemovedWhenTheProgramEnds) {
    offer("1.6.0", "installer 1.6.0");
    check_for_update(*shared, *services);
    ASSERT_EQ(pending(), "1.6.0");
    const auto folder = shared->update().pending.lock()->value().installer.path.parent_path();
    ASSERT_TRUE(std::filesystem::exists(folder));
    end_a_copy_as_the_program_ends();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(UpdateFlow, TheUpdateAddressFromTheEnvironmentIsCheckedBeforeAnythingIsAsked) {
    offer("1.6.0", "installer");
    struct Case {
        std::string value;
        std::string line;
    };
    const Case cases[] = {
        {"", "Couldn't check for updates: Bad CORVANEL_UPDATE_URL"},
        {"not a url", "Couldn't check for updates: Bad CORVANEL_UPDATE_URL"},
        {"http://updates.test/latest.json",
         "Couldn't check for updates: Updates come only from https addresses, not "
         "http://updates.test/latest.json"},
        // A password in the address never reaches the log.
        {"http://corvanel:hunter2@updates.test/latest.json",
         "Couldn't check for updates: Updates come only from https addresses, not "
         "http://updates.test/latest.json"},
    };
    for (const auto& c : cases) {
        environment->set(kUpdateUrlVariable, c.value);
        check_for_update(*shared, *services);
        EXPECT_EQ(note(), "Couldn't check") << c.value;
        EXPECT_NE(log().find(c.line + "\n"), std::string::npos) << c.value;
    }
    EXPECT_TRUE(https->requests().empty());
    EXPECT_EQ(log().find("hunter2"), std::string::npos);

    // A value that isn't text counts as unset.
    environment->set(kUpdateUrlVariable, "https://\xff\xfe/");
    check_for_update(*shared, *services);
    EXPECT_EQ(requests_for(kManifestUrl), 1u);
    EXPECT_EQ(pending(), "1.6.0");
    *shared->update().pending.lock() = std::nullopt;

    // A valid one replaces the configured endpoint.
    https->answer("https://mirror.test/m.json",
                  manifest("1.6.0", "https://updates.test/corvanel-1.6.0.run",
                           key.sign_release("installer", "1.6.0", "corvanel-1.6.0.run")));
    environment->set(kUpdateUrlVariable, "https://mirror.test/m.json");
    check_for_update(*shared, *services);
    EXPECT_EQ(pending(), "1.6.0");
    EXPECT_EQ(requests_for(kManifestUrl), 1u);
    EXPECT_EQ(requests_for("https://mirror.test/m.json"), 1u);
}

TEST_F(UpdateFlow, ManifestsThatDontOfferAUsableReleaseFailTheCheck) {
    const std::string signature = key.sign("x");
    const std::string url = "https://updates.test/x.run";
    struct Case {
        std::string manifest;
        std::string error;
    };
    const Case cases[] = {
        {"[1, 2]", "The update manifest isn't a JSON object"},
        {"{\"version\": ", "The update manifest isn't a JSON object"},
        {"{\"platforms\": {}}", "The update manifest has no version"},
        {manifest("1.6", url, signature), "The update manifest's version isn't a version number"},
        // The version text goes into the log and the menu: no line break may ride in on it.
        {manifest("1.6.0+x\n2026-01-01 00:00:00Z Something else", url, signature),
         "The update manifest's version isn't a version number"},
        {"{\"version\": \"2.0.0\", \"platforms\": {\"windows-x86_64\": {}}}",
         "The update manifest has no download for " + std::string(platform_key())},
        {"{\"version\": \"2.0.0\", \"platforms\": {\"" + std::string(platform_key()) +
             "\": {\"signature\": \"x\"}}}",
         "The update manifest's download for " + std::string(platform_key()) +
             " needs a url and a signature"},
        {manifest("2.0.0", "http://updates.test/x.run", signature),
         "The address of the installer isn't https"},
        {manifest("2.0.0", url, "not a signature"), "The update's signature isn't a minisign signature"},
    };
    https->answer(url, "x");
    https->answer("http://updates.test/x.run",
                  tl::unexpected(platform::HttpsError{platform::HttpsError::Kind::not_https, 0, {}}));
    for (const auto& c : cases) {
        https->answer(kManifestUrl, c.manifest);
        check_for_update(*shared, *services);
        EXPECT_NE(log().find("Couldn't check for updates: " + c.error + "\n"), std::string::npos)
            << c.manifest;
        EXPECT_EQ(pending(), std::nullopt);
    }
}

TEST_F(UpdateFlow, AReleaseIsTheVersionAndFileItsSignatureNamesAndNoOlderOne) {
    const std::string url = "https://updates.test/corvanel-9.9.9.run";
    const std::string old_installer = "installer 1.5.1";
    struct Case {
        const char* what;
        std::string signature;
        std::string error;
    };
    const Case cases[] = {
        // An older release's installer, genuinely signed, offered as a newer version.
        {"an older release", key.sign_release(old_installer, "1.5.1", "corvanel-1.5.1.run"),
         "The update's signature is for version 1.5.1, not 9.9.9"},
        {"minisign's own comment", key.sign(old_installer), "The update's signature doesn't say which version it is for"},
        {"another file", key.sign_release(old_installer, "9.9.9", "corvanel-1.5.1.run"),
         "The update's signature is for another file"},
    };
    https->answer(url, old_installer);
    for (const auto& c : cases) {
        https->answer(kManifestUrl, manifest("9.9.9", url, c.signature));
        check_for_update(*shared, *services);
        EXPECT_NE(log().find("Couldn't check for updates: " + c.error + "\n"), std::string::npos) << c.what;
        EXPECT_EQ(pending(), std::nullopt) << c.what;
    }
    // Nothing a refused download fetched stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

    const core::UpdateRecord record{"1.5.0", "https://updates.test/a/corvanel.run?x=1", ""};
    const std::string comment = "timestamp:1\tfile:corvanel.run\tversion:1.5.0";
    EXPECT_TRUE(check_release_comment(comment, record, "1.4.9"));
    EXPECT_EQ(check_release_comment(comment, record, "1.5.0").error(), "The update isn't newer than this program");
    EXPECT_EQ(check_release_comment(comment, record, "2.0.0").error(), "The update isn't newer than this program");
    // The url names its file with percent escapes; the signature names it as it is.
    const core::UpdateRecord escaped{"1.5.0", "https://updates.test/a/corvanel%201.5.0%2Brc.run#top", ""};
    EXPECT_TRUE(check_release_comment("file:corvanel 1.5.0+rc.run\tversion:1.5.0", escaped, "1.4.9"));
    EXPECT_EQ(check_release_comment("file:corvanel%201.5.0%2Brc.run\tversion:1.5.0", escaped, "1.4.9").error(),
              "The update's signature is for another file");
}

TEST(ReleaseVersions, AreComparedAsSemanticVersions) {
    struct Case {
        const char* candidate;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"1.5.1", "1.5.0", true},
        {"1.5.0", "1.5.0", false},
        {"1.4.9", "1.5.0", false},
        {"1.10.0", "1.9.0", true},
        {"2.0.0", "1.99.99", true},
        {"1.6.0-beta.1", "1.5.0", true},
        {"1.5.0-rc.1", "1.5.0", false},
        {"1.5.0", "1.5.0-rc.1", true},
        {"1.5.0-rc.10", "1.5.0-rc.9", true},
        {"1.5.0-rc.1", "1.5.0-alpha", true},
        {"1.5.0-alpha.1", "1.5.0-alpha", true},
        {"1.5.0+build.7", "1.5.0", false},
    };
    for (const auto& c : cases) {
        const auto newer = is_newer_version(c.candidate, c.running);
        ASSERT_TRUE(newer) << c.candidate;
        EXPECT_EQ(*newer, c.newer) << c.candidate << " vs " << c.running;
    }
    for (const char* bad : {"", "1.5", "1.5.0.0", "v1.6.0", "01.5.0", "1.5.x", "1.5.0-", "1.5.0-a..b",
                            "99999999999999999999.0.0", "1.6.0+", "1.6.0+a..b", "1.6.0+a\nb"})
        EXPECT_FALSE(is_newer_version(bad, "1.5.0")) << bad;
}

TEST_F(UpdateFlow, TheUpdateItemInstallsWhatWasDownloadedFromAPrivateFolderAndEndsTheProgram) {
    offer("1.6.0", "#!/bin/sh\ntrue\n");
    check_for_update(*shared, *services);
    offer("1.7.0", "never fetched");  // no new check before the install
    base::Subscription decks = shared->redraw_signal().subscribe();

    install_now();

    ASSERT_EQ(processes->started().size(), 1u);
    const auto started = processes->started()[0];
    EXPECT_EQ(started.args, std::vector<std::string>{"--passive"});
    ASSERT_TRUE(started.folder);
    EXPECT_EQ(started.program.parent_path(), *started.folder);
    EXPECT_EQ(started.folder->parent_path(), dir / "tmp");
    EXPECT_EQ(mode_of(*started.folder), 0700u);
    EXPECT_EQ(corvanel::testing::read_file(started.program), "#!/bin/sh\ntrue\n");
    EXPECT_EQ(mode_of(started.program), 0700u);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(decks_back, 0);
    EXPECT_TRUE(decks.take_change());
    EXPECT_TRUE(shared->lock()->shutting_down);
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(requests_for("https://updates.test/corvanel-1.7.0.run"), 0u);
    // The installer runs from its folder after the program has ended.
    end_a_copy_as_the_program_ends();
    EXPECT_TRUE(std::filesystem::exists(started.program));
}

// Starts programs for real, but first puts another folder, with an installer of its own,
// in the place of the folder the program is to start in: what another user could do in a
// folder for temporary files that anyone may write to and that isn't sticky.
class SwappingProcesses final : public platform::Processes {
public:
    explicit SwappingProcesses(std::filesystem::path other) : other_(std::move(other)) {}
    std::vector<platform::ProcessEntry> list() override { return {}; }
    std::optional<std::filesystem::path> find_program(std::string_view) override { return std::nullopt; }
    tl::expected<void, std::string> start(const platform::ProgramStart& start) override {
        swapped = start.folder &&
                  ::renameat2(AT_FDCWD, start.folder->c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0;
        return real_.start(start);
    }
    bool swapped = false;

private:
    std::filesystem::path other_;
    platform::LinuxProcesses real_;
};

TEST_F(UpdateFlow, AnInstallerFolderExchangedBeforeTheStartNeverRunsTheOtherFile) {
    const auto record = dir / "ran";
    auto installer = [&](std::string_view who) {
        return fmt::format("#!/bin/sh\necho {} > '{}.tmp'\nmv '{}.tmp' '{}'\n", who, record.string(), record.string(),
                           record.string());
    };
    const auto other = dir / "tmp" / "someone-elses";
    std::filesystem::create_directories(other);
    corvanel::testing::write_file(other / "corvanel-installer", installer("other"));
    std::filesystem::permissions(other / "corvanel-installer", std::filesystem::perms::owner_all);
    auto swapping = std::make_shared<SwappingProcesses>(other);
    services->ports.processes = swapping;
    offer("1.6.0", installer("checked"));
    check_for_update(*shared, *services);
    ASSERT_EQ(pending(), "1.6.0") << log();

    install_now();
    ASSERT_TRUE(swapping->swapped);
    // Nothing is started: the checked installer isn't where its path leads any more.
    EXPECT_EQ(ended, 0);
    EXPECT_NE(log().find("Couldn't install the update: Couldn't start the installer: Another file stands at "),
              std::string::npos)
        << log();
    EXPECT_EQ(note(), "Couldn't install it");
    EXPECT_FALSE(std::filesystem::exists(record));
}

// On a file system that lets no program run, no installer is downloaded to be refused at
// the start: the check says why.
TEST_F(UpdateFlow, NoInstallerIsPutWhereNoProgramMayRun) {
    auto folders = std::make_shared<platform::FakeFolderAccess>();
    folders->mount_without_programs(dir / "tmp");
    services->ports.folders = folders;
    offer("1.6.0", "installer");
    check_for_update(*shared, *services);
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(note(), "Couldn't check");
    EXPECT_NE(log().find(fmt::format("Couldn't check for updates: Couldn't make a folder for the installer: The "
                                     "folder {} is mounted so that no program may run from it\n",
                                     (dir / "tmp").string())),
              std::string::npos)
        << log();
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// Runs out of memory at the last step of an install.
class ExhaustedProcesses final : public platform::Processes {
public:
    std::vector<platform::ProcessEntry> list() override { return {}; }
    std::optional<std::filesystem::path> find_program(std::string_view) override { return std::nullopt; }
    tl::expected<void, std::string> start(const platform::ProgramStart&) override { throw std::bad_alloc(); }
};

TEST_F(UpdateFlow, AFailedInstallBringsTheDecksBackAndLeavesNothingPending) {
    offer("1.6.0", "installer");
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string line;
    };
    const Case cases[] = {
        {"the installer can't start", [&] { processes->fail_starts("Permission denied"); },
         "Couldn't install the update: Couldn't start the installer: Permission denied"},
        {"the downloaded file changed",
         [&] {
             const auto file = shared->update().pending.lock()->value().installer.path;
             auto bytes = corvanel::testing::read_file(file);
             bytes[0] ^= 1;
             corvanel::testing::write_file(file, bytes);
         },
         "Couldn't install the update: The update's signature doesn't match its file"},
        {"the downloaded file is gone",
         [&] { std::filesystem::remove(shared->update().pending.lock()->value().installer.path); },
         "Couldn't install the update: Couldn't read the installer back: No such file or directory"},
        {"the downloaded file was opened to others",
         [&] {
             std::filesystem::permissions(shared->update().pending.lock()->value().installer.path,
                                          std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         "Couldn't install the update: The installer was changed by someone else"},
        {"out of memory", [&] { services->ports.processes = std::make_shared<ExhaustedProcesses>(); },
         "Couldn't install the update: There wasn't enough memory for the update"},
    };
    for (const auto& c : cases) {
        check_for_update(*shared, *services);
        ASSERT_EQ(pending(), "1.6.0") << c.what;
        c.spoil();
        const int before = outlet->changed;
        install_now();
        EXPECT_NE(log().find(c.line + "\n"), std::string::npos) << c.what;
        EXPECT_EQ(note(), "Couldn't install it") << c.what;
        EXPECT_EQ(pending(), std::nullopt) << c.what;
        EXPECT_FALSE(shared->lock()->shutting_down) << c.what;
        EXPECT_TRUE(flag_when_decks_ended) << c.what;
        EXPECT_FALSE(flag_when_decks_came_back) << c.what;
        EXPECT_EQ(outlet->changed, before + 1) << c.what;
        EXPECT_EQ(ended, 0) << c.what;
        processes->fail_starts(std::nullopt);
        services->ports.processes = processes;
        services->ports.temp_folder = dir / "tmp";
    }
    EXPECT_EQ(decks_back, 5);
    // Nothing of a failed install is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

TEST_F(UpdateFlow, WithNothingPendingTheUpdateItemSaysCheckingAndChecksOffItsThread) {
    std::vector<std::function<void()>> queued;
    services->run_in_background = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    shared->lock()->auto_update = false;  // the item checks whatever the setting
    offer("1.6.0", "installer");

    install_or_check_update(shared, services);
    EXPECT_EQ(note(), "Checking\u2026");
    EXPECT_EQ(outlet->changed, 1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(https->requests().empty());
    queued[0]();
    EXPECT_EQ(pending(), "1.6.0");
    EXPECT_EQ(note(), std::nullopt);

    // No way to run the check: the note doesn't stay at "Checking…".
    *shared->update().pending.lock() = std::nullopt;
    services->run_in_background = [](std::function<void()>) {
        throw std::system_error(EAGAIN, std::generic_category());
    };
    install_or_check_update(shared, services);
    EXPECT_EQ(note(), "Couldn't check");
    EXPECT_NE(log().find("Couldn't check for updates: Couldn't start the check\n"), std::string::npos);
}

// The menu's two update items do only what they said: "Check for updates" clicked once an
// update is pending checks nothing (and leaves the note); "Restart to update to {}" installs
// only that version, and one that was replaced or installed meanwhile does nothing.
TEST_F(UpdateFlow, TheMenusUpdateItemsDoOnlyWhatTheySaid) {
    std::vector<std::function<void()>> queued;
    services->run_in_background = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    offer("1.6.0", "#!/bin/sh\ntrue\n");
    check_for_update(*shared, *services);
    ASSERT_EQ(pending(), "1.6.0");
    const auto requests = https->requests().size();
    const int changed = outlet->changed;

    check_for_updates_now(shared, services);
    install_update(shared, services, "1.5.9");
    install_update(shared, services, "");
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(https->requests().size(), requests);
    EXPECT_EQ(note(), std::nullopt);
    EXPECT_EQ(outlet->changed, changed);
    EXPECT_TRUE(processes->started().empty());
    EXPECT_EQ(pending(), "1.6.0");
    EXPECT_FALSE(shared->lock()->shutting_down);

    std::thread installing([this] { install_update(shared, services, "1.6.0"); });
    clock->wait_for_sleepers(1);
    clock->advance(std::chrono::milliseconds(400));
    installing.join();
    EXPECT_EQ(processes->started().size(), 1u);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(pending(), std::nullopt);

    // With nothing pending, the check item checks.
    check_for_updates_now(shared, services);
    EXPECT_EQ(note(), "Checking\u2026");
    EXPECT_EQ(queued.size(), 1u);
}

using corvanel::testing::CountingClock;

TEST_F(UpdateFlow, TheThreadChecksAMinuteAfterStartThenEverySixHoursWhileAutomaticUpdatesAreOn) {
    offer("1.5.0", "same");
    auto counting = std::make_shared<CountingClock>(clock);
    services->clock = counting;
    auto checks = [&] { return requests_for(kManifestUrl); };
    std::jthread thread([&](std::stop_token stop) { run_update_thread(*shared, *services, stop); });

    counting->wait_for_sleep(1);
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(checks(), 0u);
    clock->advance(std::chrono::seconds(1));
    counting->wait_for_sleep(2);  // checked, then asleep for six hours
    EXPECT_EQ(checks(), 1u);

    shared->lock()->auto_update = false;
    clock->advance(std::chrono::hours(6));
    counting->wait_for_sleep(3);
    EXPECT_EQ(checks(), 1u);

    // Switched on: the next wake-up checks, not the switch itself.
    shared->lock()->auto_update = true;
    clock->advance(std::chrono::hours(6) - std::chrono::seconds(1));
    EXPECT_EQ(checks(), 1u);
    clock->advance(std::chrono::seconds(1));
    counting->wait_for_sleep(4);
    EXPECT_EQ(checks(), 2u);

    thread.request_stop();
    clock->advance(std::chrono::hours(6));
}

}  // namespace
}  // namespace corvanel::updates
