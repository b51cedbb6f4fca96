// The keyring store against gnome-keyring on a private session bus: a secret is kept there,
// found by a new store and deleted again. (The fall-back to this run's memory is the store's
// own map; a session bus would start a keyring of its own on first use, so it isn't staged
// here.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dbus.h"
#include "platform/base/secrets.h"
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

}  // namespace
}  // namespace corvanel::platform
