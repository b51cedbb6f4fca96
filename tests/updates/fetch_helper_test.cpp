// The program's HTTPS client, which runs each transfer in corvanel-fetch, against the
// loopback HTTPS server, next to the in-process libcurl client the helper runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/base/files.h"
#include "platform/process/helper_process.h"
#include "platform/curl/https_curl.h"
#include "platform/https/https.h"
#include "temp_dir.h"
#include "update_peer.h"

namespace corvanel::updates {
namespace {

namespace fs = std::filesystem;
using platform::HttpsError;
using Kind = HttpsError::Kind;
using namespace std::chrono_literals;

// The build passes the helper's path in as a macro, so these tests start the real program as a
// separate process.
const fs::path kHelper = CORVANEL_FETCH_PROGRAM;

// Members are built in the order they are declared: the peer needs the folder, and both clients
// need the peer's certificate file. The two clients differ only in where the transfer runs, so a
// test can give both the same address and limits and compare what comes back.
struct FetchHelper : ::testing::Test {
    corvanel::testing::TempDir dir{"corvanel-fetch"};
    testing::HttpsPeer peer{dir / "peer"};
    platform::CurlHttpsClient in_process{peer.ca_file()};
    platform::HelperHttpsClient helper{kHelper, peer.ca_file()};

    FetchHelper() { fs::create_directories(peer.root()); }

    // One second of silence counts as a stall here, which keeps the stall case short. Tests in
    // which a stall must not be what ends the transfer raise stall_time themselves.
    static platform::HttpsLimits quick_limits() {
        platform::HttpsLimits limits;
        limits.connect_timeout = 2000ms;
        limits.stall_time = 1s;
        return limits;
    }

    // A stand-in helper: a shell script.
    fs::path script(const std::string& name, const std::string& body) {
        // The name matters as well as the body, because the client's error sentences begin with
        // the helper's file name, as in "fake-fetch gave no answer that can be read".
        const auto path = dir / name;
        corvanel::testing::write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

// Flattens an outcome into one string, so that a single comparison covers kind, status and detail
// and a failed check prints them all. A body is reduced to its size, so equal descriptions don't
// prove equal bodies; those need their own comparison.
std::string describe(const tl::expected<std::string, HttpsError>& outcome) {
    if (outcome) return "body of " + std::to_string(outcome->size()) + " bytes";
    return "kind " + std::to_string(static_cast<int>(outcome.error().kind)) + ", status " +
           std::to_string(outcome.error().status) + ", " + outcome.error().detail;
}

TEST_F(FetchHelper, EveryOutcomeIsTheOneTheInProcessClientGives) {
    // The fixed seed gives the same bytes on every run. Each takes any of the 256 values, so a
    // body handled as text or cut at a zero byte would show up as a difference.
    std::string body(3000, '\0');
    std::mt19937 random(7);
    for (auto& c : body) c = static_cast<char>(random());
    corvanel::testing::write_file(peer.root() / "latest.json", body);
    corvanel::testing::write_file(peer.root() / "large.run", std::string(5000, 'x'));
    // Without a certificate file these two clients have no reason to accept the peer's own
    // certificate; the last case uses them.
    platform::CurlHttpsClient in_process_untrusting;
    platform::HelperHttpsClient helper_untrusting{kHelper};

    struct Case {
        const char* what;
        std::optional<Kind> kind;  // none: the body
        std::string url;
        std::function<void(platform::HttpsLimits&)> limit = [](platform::HttpsLimits&) {};
        bool untrusting = false;
    };
    const Case cases[] = {
        {"a body, through an https redirect", std::nullopt, peer.url("redirect/latest.json")},
        {"a body just at the cap", std::nullopt, peer.url("latest.json"), [](auto& l) { l.max_bytes = 3000; }},
        {"a length over the cap", Kind::too_large, peer.url("large.run"), [](auto& l) { l.max_bytes = 4096; }},
        {"a body without length over the cap", Kind::too_large, peer.url("trickle"),
         [](auto& l) { l.max_bytes = 4096; }},
        {"an http address", Kind::not_https, "http://127.0.0.1:9/latest.json"},
        {"a redirect to http", Kind::redirect_not_https, peer.url("redirect-http/latest.json")},
        {"a missing file", Kind::status, peer.url("nothing.json")},
        {"a stall", Kind::stalled, peer.url("stall")},
        // With the program's own stall rule, which a pause of a loaded machine can't trip.
        {"a deadline", Kind::too_slow, peer.url("trickle"),
         [](auto& l) {
             l.deadline = 1200ms;
             l.stall_time = platform::HttpsLimits{}.stall_time;
         }},
        {"a certificate nobody vouches for", Kind::failed, peer.url("latest.json"), {}, true},
    };
    // Each case runs twice under equal limits. The helper's kind is checked against the table,
    // then its whole description against the in-process client's, so both clients being wrong in
    // the same way still fails the first check.
    for (const auto& c : cases) {
        auto limits = quick_limits();
        // The certificate case passes {} for `limit`, which makes an empty std::function in place
        // of the default that does nothing. Calling an empty one would throw
        // std::bad_function_call.
        if (c.limit) c.limit(limits);
        const auto expected = (c.untrusting ? in_process_untrusting : in_process).get(c.url, limits);
        const auto got = (c.untrusting ? helper_untrusting : helper).get(c.url, limits);
        // Success is turned into an empty optional, the table's own mark for a case that should
        // deliver the body.
        EXPECT_EQ(got ? std::nullopt : std::optional(got.error().kind), c.kind) << c.what << ": " << describe(got);
        EXPECT_EQ(describe(got), describe(expected)) << c.what;
        if (expected && got) {
            EXPECT_EQ(*got, *expected) << c.what;
        }
    }
    // The client that has just reported a row of failures must still fetch normally: a failed
    // transfer leaves nothing behind in it.
    EXPECT_EQ(describe(helper.get(peer.url("latest.json"), quick_limits())), "body of 3000 bytes");
}

TEST_F(FetchHelper, ADownloadLandsInTheGivenFileExactly) {
    std::string installer(300 * 1024, '\0');
    std::mt19937 random(11);
    for (auto& c : installer) c = static_cast<char>(random());
    corvanel::testing::write_file(peer.root() / "installer.run", installer);
    const auto file = dir / "installer";
    // O_CLOEXEC closes this descriptor in any program started, so the helper can have it only
    // because the client hands it over on purpose.
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    auto limits = quick_limits();
    // The cap equals the installer's 307200 bytes exactly: a body that just reaches the cap is
    // accepted.
    limits.max_bytes = installer.size();
    const auto done = helper.download(peer.url("installer.run"), limits, fd.get());
    ASSERT_TRUE(done) << done.error().detail;
    // The helper wrote through our own descriptor: its offset moved with the bytes.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(installer.size()));
    EXPECT_EQ(corvanel::testing::read_file(file), installer);

    // Too large for the cap: the same refusal as in process.
    limits.max_bytes = 1000;
    const auto refused = helper.download(peer.url("installer.run"), limits, fd.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::too_large);
}

// The process id of this process's child running `name`; 0 when there is none.
pid_t child_named(const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc that aren't processes have no such file, and a process may end during
        // the scan; both fail to read and are skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto open = text.find(" (");
        // A stat line looks like "1234 (corvanel-fetch) S 567 ...". The name may itself contain ")
        // ", so its end is searched from the right. From that bracket, 4 characters on, past ") S
        // ", stands the parent's id, 567.
        const auto close = text.rfind(") ");
        if (open == std::string::npos || close == std::string::npos) continue;
        const auto comm = text.substr(open + 2, close - open - 2);
        const auto parent = std::atoi(text.c_str() + close + 4);
        // The kernel keeps only 15 characters of a program's name, so a longer one is cut before
        // comparing. A forked child still bears this process's name until it execs, so a match
        // means the helper program has taken over.
        if (comm == name.substr(0, 15) && parent == ::getpid()) return std::atoi(text.c_str());
    }
    return 0;
}

TEST_F(FetchHelper, AHelperKilledMidTransferFailsItAndHoldsNoDescriptorOfOurs) {
    // A descriptor this process leaves open across exec, as a library might.
    int marker[2];
    ASSERT_EQ(::pipe(marker), 0);
    // Both ends of a pipe show the same link text, so looking for this one covers marker[0] and
    // marker[1], whatever numbers they might have in the helper.
    const auto marker_link = fs::read_symlink("/proc/self/fd/" + std::to_string(marker[0]));

    auto limits = quick_limits();
    // Far longer than the test needs, so that the kill ends the transfer and not the one-second
    // stall rule.
    limits.stall_time = 20s;
    std::atomic<bool> done{false};
    tl::expected<std::string, HttpsError> outcome;
    // `outcome` has no lock: the thread writes it and the test reads it only after join(). While
    // the transfer runs, only the atomic `done` is shared.
    std::thread fetching([&] {
        outcome = helper.get(peer.url("stall"), limits);
        done = true;
    });
    pid_t pid = 0;
    // Polls for about five seconds at most, and gives up at once if the transfer ends before a
    // helper was seen.
    for (int i = 0; i < 1000 && pid == 0 && !done; ++i) {
        pid = child_named("corvanel-fetch");
        if (pid == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(pid, 0);
    std::set<std::string> links;
    std::set<int> numbers;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        numbers.insert(std::atoi(entry.path().filename().c_str()));
        // A descriptor can be closed between listing and reading; with an error code that gives an
        // empty link instead of an exception.
        std::error_code error;
        links.insert(fs::read_symlink(entry.path(), error).string());
    }
    EXPECT_FALSE(links.contains(marker_link.string()));
    // Descriptor 3 is the channel for the helper's answer, the one the shell scripts in the next
    // test write to.
    EXPECT_TRUE(numbers.contains(3));
    EXPECT_TRUE(links.contains("/dev/null"));
    ::kill(pid, SIGKILL);
    fetching.join();
    ::close(marker[0]);
    ::close(marker[1]);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, Kind::failed);
    EXPECT_EQ(outcome.error().detail, "corvanel-fetch ended by signal SIGKILL");
}

TEST_F(FetchHelper, AHelperThatCantStartHangsOrAnswersNonsenseFails) {
    const std::string url = peer.url("latest.json");
    auto limits = quick_limits();
    {
        // The error names the program by its file name alone, without the temporary folder's path.
        platform::HelperHttpsClient missing{dir / "no-such-helper"};
        const auto outcome = missing.get(url, limits);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, Kind::failed);
        EXPECT_EQ(outcome.error().detail, "no-such-helper couldn't be started: No such file or directory");
    }
    struct Case {
        const char* what;
        std::string script;
        std::string detail;
    };
    // An "ok" line isn't enough by itself: followed by exit status 1 it is refused with the same
    // sentence as no answer at all. An end by a signal is told apart and named.
    const Case cases[] = {
        {"an unreadable answer", "printf 'fine\\n' >&3\n", "fake-fetch gave no answer that can be read"},
        {"no answer", "exit 0\n", "fake-fetch gave no answer that can be read"},
        {"a good answer and a failed exit", "printf 'ok\\n' >&3\nexit 1\n",
         "fake-fetch gave no answer that can be read"},
        {"a body over the cap", "head -c 70000 /dev/zero\nprintf 'ok\\n' >&3\n",
         "fake-fetch gave no answer that can be read"},
        {"an end by a signal", "kill -TERM $$\n", "fake-fetch ended by signal SIGTERM"},
    };
    // What a helper of this build writes first on descriptor 3.
    const std::string build = "printf 'build " + std::string(platform::helper_build_id()) + "\\n' >&3\n";
    // The scripts ignore the address and never contact the peer; each pass writes the same file
    // anew, so every client runs its own case's script.
    for (const auto& c : cases) {
        platform::HelperHttpsClient fake{script("fake-fetch", build + c.script)};
        const auto outcome = fake.get(url, limits);
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error().kind, Kind::failed) << c.what;
        EXPECT_EQ(outcome.error().detail, c.detail) << c.what;
    }
    // What a stand-in says is taken as the helper's outcome, body and all.
    platform::HelperHttpsClient fake{script("fake-fetch", build + "printf 'body'\nprintf 'ok\\n' >&3\n")};
    // The body travels on standard output and the outcome on descriptor 3, so neither can be
    // mistaken for the other.
    EXPECT_EQ(fake.get(url, limits).value_or("none"), "body");
    // One of another build, or from before builds were named, may mean something else by its
    // outcome: it is never read.
    for (const auto& [answer, detail] : {
             // The doubled backslash leaves \n for the shell's printf to turn into a line break.
             // Both answers say "ok" and come with a body, yet both must fail.
             std::pair{"build corvanel-0\\nok\\n", "other-fetch is from another build of Corvanel (restart Corvanel to use it)"},
             std::pair{"ok\\n", "other-fetch gave no answer that can be read"},
         }) {
        platform::HelperHttpsClient other{script("other-fetch", "printf 'body'\nprintf '" + std::string(answer) + "' >&3\n")};
        const auto refused = other.get(url, limits);
        ASSERT_FALSE(refused) << answer;
        EXPECT_EQ(refused.error().kind, Kind::failed);
        EXPECT_EQ(refused.error().detail, detail);
    }

    // Past the deadline and the grace after it, a helper that doesn't end is killed.
    platform::HelperHttpsClient stuck{script("stuck-fetch", "exec sleep 30\n")};
    // `exec` lets sleep take over the shell's process, so the kill reaches the sleeper itself. The
    // 10 s bound lies well between the 300 ms deadline and the 30 s sleep, so passing it shows
    // that the client didn't wait for the script to end.
    limits.deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = stuck.get(url, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, Kind::too_slow);
}

}  // namespace
}  // namespace corvanel::updates
