// Updates over real HTTPS from a loopback server with the libcurl client, signed with real
// minisign keys: a good update installed, the installer streamed to a private file, every
// bad answer's sentence, and no program started meanwhile holding the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "allocation_meter.h"
#include "platform/curl/https_curl.h"
#include "update_fixture.h"

namespace corvanel::updates {
namespace {

using testing::HttpsPeer;
using testing::mode_of;
using testing::UpdateWorld;
namespace fs = std::filesystem;

// Updates over real HTTPS from a loopback server, checked with real minisign signatures.
struct RealPeers : ::testing::Test, UpdateWorld {
    HttpsPeer peer{dir / "peer"};

    RealPeers() {
        services->ports.processes = std::make_shared<platform::LinuxProcesses>();
        services->config.endpoints = {peer.url("latest.json")};
        reset();
    }

    // The client trusting the peer's certificate, with time-outs short enough that a
    // stalled server costs about a second.
    void reset() {
        services->ports.https = std::make_shared<platform::CurlHttpsClient>(peer.ca_file());
        services->ports.limits = UpdateLimits{};
        services->ports.limits.connect_timeout = std::chrono::milliseconds(2000);
        services->ports.limits.stall_time = std::chrono::seconds(1);
        environment->set(kUpdateUrlVariable, peer.url("latest.json"));
    }

    // Publishes `installer` as `version`, signed by `signer`.
    void publish(const std::string& version, const std::string& installer,
                 const testing::MinisignKeyPair& signer) {
        corvanel::testing::write_file(peer.root() / "installer.run", installer);
        corvanel::testing::write_file(
            peer.root() / "latest.json",
            manifest(version, peer.url("installer.run"), signer.sign_release(installer, version, "installer.run")));
    }
    std::string last_log_line() const {
        auto text = log();
        if (!text.empty()) text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }
};

// The installer sees its own file's path as $0, can open it again (as a script run again
// through sudo or pkexec does), and holds no descriptor but its standard three, so nothing
// it starts keeps the installer open.
TEST_F(RealPeers, AGoodUpdateIsDownloadedVerifiedAndItsInstallerRuns) {
    const fs::path record = dir / "installer-ran";
    publish("1.6.0",
            "#!/bin/sh\n{ echo \"$@\"; pwd; echo \"$0\"; head -c 9 \"$0\"; echo; ls -l /proc/self/fd; } > '" +
                record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n",
            key);
    // Followed through an https redirect.
    environment->set(kUpdateUrlVariable, peer.url("redirect/latest.json"));

    check_for_update(*shared, *services);
    ASSERT_EQ(pending(), "1.6.0") << log();
    install_now();
    EXPECT_EQ(ended, 1) << log();

    for (int i = 0; i < 2000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(record));
    std::istringstream ran(corvanel::testing::read_file(record));
    std::string arguments, folder, name, start;
    std::getline(ran, arguments);
    std::getline(ran, folder);
    std::getline(ran, name);
    std::getline(ran, start);
    EXPECT_EQ(arguments, "--passive");
    EXPECT_TRUE(folder.starts_with((dir / "tmp" / "corvanel-update-").string())) << folder;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(fs::path(folder) / "corvanel-installer"), 0700u);
    EXPECT_EQ(name, (fs::path(folder) / "corvanel-installer").string());
    EXPECT_EQ(start, "#!/bin/sh");
    // What `ls` itself holds open: its view of /proc/self/fd, one descriptor above 2.
    std::vector<std::string> above_standard;
    for (std::string line; std::getline(ran, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto number = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        if (std::stoi(number) > 2) above_standard.push_back(line.substr(arrow + 4));
    }
    ASSERT_EQ(above_standard.size(), 1u) << corvanel::testing::read_file(record);
    EXPECT_TRUE(above_standard[0].starts_with("/proc/") && above_standard[0].ends_with("/fd")) << above_standard[0];
}

TEST_F(RealPeers, AnInstallerGoesStraightToAPrivateFileNotIntoMemory) {
    const std::string installer(24u << 20, 'x');
    publish("1.6.0", installer, key);
    // The fixture's one-second stall limit is for the mute servers; a loaded machine can
    // pause this large transfer for longer, so it gets the program's own limit.
    services->ports.limits.stall_time = UpdateLimits{}.stall_time;
    corvanel::testing::AllocationMeter meter;
    check_for_update(*shared, *services);
    ASSERT_EQ(pending(), "1.6.0") << log();
    if (corvanel::testing::AllocationMeter::available()) {
        EXPECT_LT(meter.peak(), 4u << 20);
    }
    const auto file = shared->update().pending.lock()->value().installer.path;
    EXPECT_EQ(fs::file_size(file), installer.size());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

// A loopback port that takes connections (the system completes them) but never speaks:
// a TLS handshake with it never ends.
class MuteListener {
public:
    MuteListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(address.sin_port);
    }
    ~MuteListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(RealPeers, EveryBadAnswerFailsTheCheckWithItsSentence) {
    MuteListener mute;
    testing::MinisignKeyPair stranger{dir.path(), "stranger"};
    const std::string installer = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string sentence;
    };
    const Case cases[] = {
        {"a flipped byte",
         [&] {
             publish("1.6.0", installer, key);
             std::string flipped = installer;
             flipped[5] ^= 0x20;
             corvanel::testing::write_file(peer.root() / "installer.run", flipped);
         },
         "The update's signature doesn't match its file"},
        {"a wrong key", [&] { publish("1.6.0", installer, stranger); },
         "The update was signed with another key"},
        {"a tampered trusted comment",
         [&] {
             publish("1.6.0", installer, key);
             auto text = corvanel::testing::read_file(peer.root() / "latest.json");
             // In the manifest's JSON text the line break before it is written "\n".
             const std::string line = "\\ntrusted comment: ";
             const auto at = text.find(line) + line.size();
             text.insert(at, "x");
             corvanel::testing::write_file(peer.root() / "latest.json", text);
         },
         "The update's trusted comment doesn't match its signature"},
        {"an http address", [&] { environment->set(kUpdateUrlVariable, "http://127.0.0.1:9/latest.json"); },
         "Updates come only from https addresses, not http://127.0.0.1:9/latest.json"},
        {"an installer address that isn't https",
         [&] {
             publish("1.6.0", installer, key);
             auto url = peer.url("installer.run");
             url.replace(0, 5, "http");
             corvanel::testing::write_file(peer.root() / "latest.json",
                                           manifest("1.6.0", url, key.sign_release(installer, "1.6.0", "installer.run")));
         },
         "The address of the installer isn't https"},
        {"a redirect to http",
         [&] {
             publish("1.6.0", installer, key);
             environment->set(kUpdateUrlVariable, peer.url("redirect-http/latest.json"));
         },
         "The update server sent the update manifest on to an address that isn't https"},
        {"an oversized manifest",
         [&] {
             publish("1.6.0", installer, key);
             services->ports.limits.manifest_bytes = 64;
         },
         "The update server sent more than 64 bytes for the update manifest"},
        {"an oversized installer",
         [&] {
             publish("1.6.0", std::string(5000, 'x'), key);
             services->ports.limits.installer_bytes = 4096;
         },
         "The update server sent more than 4096 bytes for the installer"},
        {"a server that stalls mid-answer", [&] { environment->set(kUpdateUrlVariable, peer.url("stall")); },
         "The update server stopped answering while sending the update manifest"},
        {"a server that never answers", [&] { environment->set(kUpdateUrlVariable, peer.url("silent")); },
         "The update server stopped answering while sending the update manifest"},
        {"a server that never finishes the handshake",
         [&] { environment->set(kUpdateUrlVariable, mute.url()); },
         "The update server stopped answering while sending the update manifest"},
        {"a manifest that trickles in for ever",
         [&] {
             environment->set(kUpdateUrlVariable, peer.url("trickle"));
             services->ports.limits.manifest_deadline = std::chrono::milliseconds(1500);
             // A loaded machine can pause the trickle past the fixture's one-second stall
             // limit; with the program's own, only the deadline can end it.
             services->ports.limits.stall_time = UpdateLimits{}.stall_time;
         },
         "The update server took too long to send the update manifest"},
        {"an installer that trickles in for ever",
         [&] {
             corvanel::testing::write_file(
                 peer.root() / "latest.json",
                 manifest("1.6.0", peer.url("trickle"), key.sign_release(installer, "1.6.0", "trickle")));
             services->ports.limits.installer_deadline = std::chrono::milliseconds(1500);
             services->ports.limits.stall_time = UpdateLimits{}.stall_time;
         },
         "The update server took too long to send the installer"},
        {"a missing manifest", [&] { environment->set(kUpdateUrlVariable, peer.url("nothing.json")); },
         "The update server answered 404 for the update manifest"},
        {"a certificate nobody vouches for",
         [&] {
             publish("1.6.0", installer, key);
             // The system's certificate store: the peer's own certificate isn't in it.
             services->ports.https = std::make_shared<platform::CurlHttpsClient>();
         },
         "Couldn't reach the update server: "},
    };
    std::vector<std::function<void()>> queued;
    services->run_in_background = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    for (const auto& c : cases) {
        fs::remove_all(peer.root());
        fs::create_directories(peer.root());
        c.arrange();
        // Started from the update item: the note leaves "Checking…" when the check ends.
        queued.clear();
        install_or_check_update(shared, services);
        EXPECT_EQ(note(), "Checking\u2026");
        ASSERT_EQ(queued.size(), 1u);
        const auto started = std::chrono::steady_clock::now();
        queued[0]();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(note(), "Couldn't check") << c.what;
        EXPECT_EQ(pending(), std::nullopt) << c.what;
        // The transfer library's own words follow "Couldn't reach the update server: ".
        const auto logged = last_log_line().substr(last_log_line().find("Z ") + 2);
        const auto expected = "Couldn't check for updates: " + c.sentence;
        EXPECT_TRUE(c.sentence.ends_with(": ") ? logged.starts_with(expected) : logged == expected)
            << c.what << ": " << logged;
        reset();
    }
}

// libcurl ends a transfer with the same code for its deadline as for a stall or a connection
// that doesn't come up in time; its deadline can come up to a millisecond before the
// program's clock has reached it (seen: 1499.47 ms into a 1500 ms deadline).
TEST(CurlTimeOuts, TheDeadlineIsToldFromTheOtherTimeOuts) {
    using platform::HttpsError;
    using namespace std::chrono_literals;
    using Kind = HttpsError::Kind;
    struct Case {
        const char* what;
        std::chrono::steady_clock::duration elapsed;
        std::chrono::milliseconds deadline;
        Kind kind;
    };
    const Case cases[] = {
        {"no deadline", 90s, 0ms, Kind::stalled},
        {"a stall before the deadline", 1400ms, 1500ms, Kind::stalled},
        {"the deadline, by libcurl's clock", 1499470us, 1500ms, Kind::too_slow},
        {"the deadline", 1500ms, 1500ms, Kind::too_slow},
        {"the deadline, noticed late", 1560ms, 1500ms, Kind::too_slow},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::timed_out_kind(c.elapsed, c.deadline), c.kind) << c.what;
}

// The network sockets that are open in this process and would pass to a started program.
std::vector<int> inheritable_network_sockets() {
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        const int fd = std::atoi(it->path().filename().c_str());
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if ((domain == AF_INET || domain == AF_INET6) && flags >= 0 && !(flags & FD_CLOEXEC))
            found.push_back(fd);
    }
    return found;
}

TEST_F(RealPeers, AProgramStartedDuringADownloadDoesntInheritTheConnection) {
    platform::HttpsLimits limits;
    limits.stall_time = std::chrono::seconds(1);
    std::atomic<bool> done{false};
    std::thread fetching([&] {
        (void)services->ports.https->get(peer.url("stall"), limits);
        done = true;
    });
    std::vector<int> inheritable;
    while (!done && inheritable.empty()) {
        inheritable = inheritable_network_sockets();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fetching.join();
    EXPECT_TRUE(inheritable.empty()) << "descriptor " << inheritable.front();
}

}  // namespace
}  // namespace corvanel::updates
