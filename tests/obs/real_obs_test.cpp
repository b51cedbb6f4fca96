// Our client against a real OBS: Debian's obs-studio, started headless under Xvfb with
// software GL and its WebSocket server on (with a password) in a temporary home. OBS binds
// every interface; the test connects only to 127.0.0.1. The Debian OBS (29) answers
// without the scene and input uuids the catalog needs, so the session shows that it can't
// use the answer and tries again.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "obs/session.h"
#include "obs_fixture.h"
#include "platform/process/spawn_setup.h"
#include "xvfb.h"

extern char** environ;

namespace corvanel::obs {
namespace {

const auto* const kXvfb = corvanel::testing::use_xvfb();
constexpr std::string_view kPassword = "peer-test-pw";

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// OBS in a home of its own, stopped when the test ends.
class RealObs {
public:
    RealObs(const std::filesystem::path& home, std::uint16_t port) {
        const auto config = home / ".config" / "obs-studio";
        std::filesystem::create_directories(config);
        std::ofstream(config / "global.ini") << fmt::format(
            "[General]\nFirstRun=false\nEnableAutoUpdates=false\nConfirmOnExit=false\n\n"
            "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort={}\nAlertsEnabled=false\n"
            "AuthRequired=true\nServerPassword={}\n",
            port, kPassword);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) continue;
            env.emplace_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
        env.push_back("QT_QPA_PLATFORM=xcb");
        // OBS looks for service updates on the internet; a proxy that refuses keeps it local.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"}) {
            env.push_back(fmt::format("{}=http://127.0.0.1:9", proxy));
        }
        std::vector<char*> envp = platform::argv_pointers(env);
        const std::string log = (home / "obs.log").string();
        std::vector<std::string> args{"obs", "--disable-updater", "--disable-shutdown-check",
                                      "--disable-missing-files-check"};
        std::vector<char*> argv = platform::argv_pointers(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&pid_, "obs", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            why_ = fmt::format("obs couldn't be started: {}", std::strerror(spawned));
            return;
        }
        for (int i = 0; i < 600; ++i) {
            if (port_open(port)) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = fmt::format("OBS ended while starting (see {})", log);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        why_ = fmt::format("OBS's WebSocket server didn't open within 60 s (see {})", log);
    }
    ~RealObs() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Empty when OBS runs and listens.
    const std::string& why_not() const { return why_; }

private:
    pid_t pid_ = -1;
    std::string why_;
};

TEST(RealObs, OurClientAuthenticatesAndTheSessionSaysWhatItCantUse) {
    ASSERT_NE(kXvfb, nullptr);
    testing::ObsWorld world;
    const auto port = free_port();
    RealObs obs(world.dir / "obs-home", port);
    if (!obs.why_not().empty()) GTEST_SKIP() << obs.why_not();

    // The client itself: a wrong password is turned away, the right one reads the version.
    ConnectOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.password = "not it";
    const auto refused = testing::run_sync(ObsClient::connect(options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectFailureKind::TurnedAway) << refused.error().text;
    options.password = std::string(kPassword);
    auto connected = testing::run_sync(ObsClient::connect(options));
    ASSERT_TRUE(connected) << connected.error().text;
    auto client = *connected;
    const auto version = testing::run_sync(client->request("GetVersion", Json::object()));
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(version->value("obsVersion", "").starts_with("29.")) << version->dump();
    client->close();

    // The session: OBS 29 names no scene uuids, which the session says, and tries again.
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    world.shared->action().secrets = secrets;
    secrets->store(obs_credential_target("studio"), std::string(kPassword));
    auto connection = new_obs_connection("studio", "127.0.0.1", port, world.shared->action().obs_signal);
    (*world.shared->action().obs_connections.lock())[1] = connection;
    *connection->editor_interest_until.lock() = world.clock->monotonic_now() + std::chrono::hours(1);
    spawn_obs_client(world.shared, connection);
    const std::string cant_use = "OBS didn't answer: OBS's answer to GetSceneList has no usable sceneUuid";
    auto status_is = [&](const std::string& text, int tenths = 300) {
        for (int i = 0; i < tenths * 10; ++i) {
            if (connection->live.lock()->status_text == text) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // The next attempt comes 3 s after the last one ended. The task reads the clock for its
    // wait a moment after it writes the status, so a move made in between is missed: the
    // clock is moved again then (three moves stay below a request's 10 s time-out).
    auto next_attempt_says = [&](const std::string& text) {
        for (int move = 0; move < 3; ++move) {
            world.clock->advance(std::chrono::seconds(3));
            if (status_is(text, 200)) return true;
        }
        return false;
    };
    ASSERT_TRUE(status_is(cant_use)) << connection->live.lock()->status_text;
    EXPECT_FALSE(connection->live.lock()->connected);
    // The next attempt comes to the same answer.
    connection->live.lock()->status_text = "waiting";
    ASSERT_TRUE(next_attempt_says(cant_use)) << connection->live.lock()->status_text;

    // A wrong password kept for the connection: turned away.
    secrets->store(obs_credential_target("studio"), "not it");
    ASSERT_TRUE(next_attempt_says(fmt::format(
        "OBS at 127.0.0.1:{} turned Corvanel away. Check the password, and that OBS is 30.2 or newer", port)))
        << connection->live.lock()->status_text;
    testing::stop_obs_clients(world, {connection});
}

}  // namespace
}  // namespace corvanel::obs
