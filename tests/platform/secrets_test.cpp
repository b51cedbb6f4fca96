// The keyring store against gnome-keyring on a private session bus: a secret is kept there,
// found by a new store and deleted again; and against a keyring that takes the call and
// gives no answer, where it is kept for this run and the caller told the keyring didn't
// answer. (The fall-back when no keyring runs is the store's own map too; a session bus would
// start a keyring of its own on first use, so that case isn't staged here.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "dbus.h"
#include "platform/base/secrets.h"
#include "secret_service_stand_in.h"
#include "platform/process/spawn_setup.h"
#include "temp_dir.h"

extern char** environ;

namespace corvanel::platform {
namespace {

// gnome-keyring's secrets part on the bus of this process, with an unlocked login keyring.
class Keyring {
public:
    Keyring() {
        std::array<int, 2> input{};
        if (::pipe2(input.data(), O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> words{"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"};
        std::vector<char*> argv = argv_pointers(words);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        // The password that creates and unlocks the login keyring.
        constexpr std::string_view kPassword = "corvanel-test";
        const bool written = ::write(input[1], kPassword.data(), kPassword.size()) == static_cast<ssize_t>(kPassword.size());
        ::close(input[1]);
        if (!written) ::kill(pid_, SIGTERM);
    }
    ~Keyring() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(KeyringSecretStore, KeepsFindsAndDeletesInTheKeyring) {
    testing::TempDir home;
    std::string error;
    const auto bus = testing::PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);

    Keyring keyring;
    ASSERT_TRUE(keyring.started());
    // Ready once it has made the login keyring.
    for (int i = 0; i < 100 && !std::filesystem::exists(home / "data" / "keyrings" / "login.keyring"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    KeyringSecretStore store;
    ASSERT_EQ(KeyringSecretStore().store("Corvanel/OBS/studio", "s3cret"), SecretKept::InKeyring);
    EXPECT_EQ(store.lookup("Corvanel/OBS/studio"), "s3cret");  // a new store finds it there
    EXPECT_EQ(store.lookup("Corvanel/OBS/other"), std::nullopt);
    store.remove("Corvanel/OBS/studio");
    EXPECT_EQ(KeyringSecretStore().lookup("Corvanel/OBS/studio"), std::nullopt);
}

// What `check` gives against a keyring stand-in answering as `answers` on a private session
// bus: 0 when the store did as expected there.
int with_stand_in(testing::SecretServiceStandIn::Answers answers,
                  const std::function<int(const testing::SecretServiceStandIn&)>& check) {
    testing::TempDir home;
    std::string error;
    const auto bus = testing::PrivateBus::start(error);
    if (!bus) return 3;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    testing::SecretServiceStandIn keyring(bus->address(), answers);
    if (!keyring.owned()) return 4;
    return check(keyring);
}

// A store against a keyring that takes the call and gives no answer is kept for this run and
// told as unanswered; a keyring that leaves its first question (whether it is locked)
// unanswered is asked nothing more, by the store nor by a remove: each question waits the
// answer deadline (against one that answers at once that no answer came, not at all).
int store_with_a_keyring_that_gives_no_answer(const testing::SecretServiceStandIn& keyring, bool and_remove) {
    KeyringSecretStore store;
    const auto kept = store.store("Corvanel/OBS/studio", "s3cret");
    if (!kept) return 5;
    if (*kept != SecretKept::ThisRunUnanswered) return 6;
    if (keyring.calls() != 1) return 7;
    if (store.lookup("Corvanel/OBS/studio") != "s3cret") return 8;  // from this run's memory
    if (keyring.stores() != 0) return 9;
    if (!and_remove) return 0;
    store.remove("Corvanel/OBS/studio");
    if (keyring.calls() != 2) return 10;
    return 0;
}

TEST(KeyringSecretStore, AKeyringThatGivesNoAnswerIsToldFromNone) {
    // In a process of its own, as libsecret keeps the first bus it reached for the process;
    // the bus is gone before the process ends.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Answers = testing::SecretServiceStandIn::Answers;
    const auto then_remove = [](bool and_remove) {
        return [and_remove](const auto& keyring) { return store_with_a_keyring_that_gives_no_answer(keyring, and_remove); };
    };
    EXPECT_EXIT(_exit(with_stand_in(Answers::no_reply, then_remove(true))), ::testing::ExitedWithCode(0), "")
        << "a keyring that answers at once that no answer came";
    // The system's own answer deadline (25 s) passes once.
    EXPECT_EXIT(_exit(with_stand_in(Answers::never, then_remove(false))), ::testing::ExitedWithCode(0), "")
        << "a keyring that never answers";
}

// A store is told, while it waits, as waiting on what it waits on (and nothing waits before it
// starts): against a keyring that takes the call and never answers, its answer; against one
// that says its default collection is locked and holds the store on its unlock prompt, the
// unlock.
int store_told_while_it_waits(SecretWait told) {
    auto store = std::make_shared<KeyringSecretStore>();
    if (store->waiting() != SecretWait::nothing) return 5;
    // Never joined: the process ends with the store still waiting.
    std::thread([store] { (void)store->store("Corvanel/OBS/studio", "s3cret"); }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store->waiting() != told) {
        if (std::chrono::steady_clock::now() > deadline) return 6;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still so a moment later: the prompt stays open, the silent keyring stays silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (store->waiting() != told) return 7;
    return 0;
}

TEST(KeyringSecretStore, AStoreIsToldAsWaitingOnTheUnlockOnlyWhenTheKeyringSaysItIsLocked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Answers = testing::SecretServiceStandIn::Answers;
    const auto told = [](SecretWait wait) { return [wait](const auto&) { return store_told_while_it_waits(wait); }; };
    EXPECT_EXIT(_exit(with_stand_in(Answers::never, told(SecretWait::answer))), ::testing::ExitedWithCode(0), "")
        << "a keyring that never answers";
    EXPECT_EXIT(_exit(with_stand_in(Answers::locked, told(SecretWait::unlock))), ::testing::ExitedWithCode(0), "")
        << "a locked keyring";
}

}  // namespace
}  // namespace corvanel::platform
