// The helper link with a stand-in helper program (stand_in_helper.cpp): which failures are
// the request's own and which only mean "not now", a helper of another build, and starts
// made early or tried again after a failed one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/helper_process.h"
#include "platform/process/process_stat.h"
#include "temp_dir.h"

namespace corvanel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Link {
    explicit Link(std::vector<std::string> args, std::chrono::milliseconds deadline = 5s,
                  std::chrono::milliseconds start_deadline = 10s, std::chrono::milliseconds retry = 0s,
                  std::chrono::milliseconds retry_longest = 0s) {
        HelperLinkOptions options;
        options.program = CORVANEL_STAND_IN_HELPER;
        options.args = std::move(args);
        options.deadline = deadline;
        options.start_deadline = start_deadline;
        options.start_retry_after = retry;
        options.start_retry_longest = retry_longest;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        link = std::make_unique<ProcessHelperLink>(options);
    }

    HelperCall ask(const std::string& text = "hello") {
        answer.reset();
        const std::vector<std::uint8_t> request(text.begin(), text.end());
        return link->call(request, 1 << 20, [this](std::vector<std::uint8_t>& body) {
            answer = std::string(body.begin(), body.end());
            return true;
        });
    }

    // The helper's id once it runs; none if it doesn't within the patience.
    std::optional<pid_t> running(std::chrono::milliseconds patience = 20s) const {
        for (const auto end = Clock::now() + patience; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            if (const auto pid = link->helper_pid()) return pid;
        }
        return std::nullopt;
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::unique_ptr<ProcessHelperLink> link;
    std::optional<std::string> answer;
    std::mutex mutex;
    std::vector<std::string> lines;
};

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the helper noted a request it took (the stand-in's --took file) within 20 s.
bool took_a_request(const std::filesystem::path& took) {
    for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (std::filesystem::exists(took)) return true;
    return std::filesystem::exists(took);
}

// Asks on a thread of its own; gives how it went and the answer.
std::future<std::pair<HelperCall, std::string>> ask_later(HelperLink& link, std::string text) {
    return std::async(std::launch::async, [&link, text = std::move(text)] {
        std::string answer;
        const std::vector<std::uint8_t> request(text.begin(), text.end());
        const auto outcome = link.call(request, 1 << 20, [&](std::vector<std::uint8_t>& body) {
            answer.assign(body.begin(), body.end());
            return true;
        });
        return std::pair(outcome, answer);
    });
}

// Past the deadline, a helper that was drawing gave the request all the time it gets; one
// that was stopped or hardly ran said nothing about it. A helper that crashed on the request
// would again; one killed from outside may not.
TEST(HelperLink, OnlyTheRequestsOwnFailuresAreNoAnswer) {
    struct Case {
        const char* what;
        const char* mode;
        std::function<void(pid_t)> meanwhile;  // once the helper has the request
        HelperCall outcome;
        const char* logged;  // after the helper's name
    };
    const auto nothing = [](pid_t) {};
    const char* const no_answer = " gave no usable answer and was ended";
    const char* const from_outside = " was ended from outside";
    const Case cases[] = {
        {"busy past the deadline", "busy", nothing, HelperCall::no_answer, no_answer},
        {"stopped past the deadline", "busy", [](pid_t pid) { ::kill(pid, SIGSTOP); }, HelperCall::unavailable,
         no_answer},
        {"idle past the deadline", "idle", nothing, HelperCall::unavailable, no_answer},
        {"killed from outside", "idle", [](pid_t pid) { ::kill(pid, SIGKILL); }, HelperCall::unavailable,
         from_outside},
        {"terminated from outside", "idle", [](pid_t pid) { ::kill(pid, SIGTERM); }, HelperCall::unavailable,
         from_outside},
        {"crashed", "crash", nothing, HelperCall::no_answer, no_answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corvanel::testing::TempDir folder;
        const auto took = folder / "took";
        Link link({c.mode, "--took=" + took.string()}, 1500ms);
        auto outcome = std::async(std::launch::async, [&] { return link.ask(); });
        const auto pid = link.running();
        ASSERT_TRUE(pid);
        // Once the helper has read the whole request.
        ASSERT_TRUE(took_a_request(took)) << "the helper never took the request";
        c.meanwhile(*pid);
        EXPECT_EQ(outcome.get(), c.outcome);
        EXPECT_FALSE(link.link->helper_pid());
        EXPECT_TRUE(gone(*pid));
        const auto lines = link.logged();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::filesystem::path(CORVANEL_STAND_IN_HELPER).filename().string() + c.logged);
    }
}

// A helper that has grown past the link's bound is ended once it has answered, so that the
// next request starts a fresh one; one within the bound is kept.
TEST(HelperLink, AHelperGrownPastItsBoundIsEndedAfterItsAnswer) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    corvanel::testing::TempDir folder;
    const auto starts = folder / "starts";
    HelperLinkOptions options;
    options.program = CORVANEL_STAND_IN_HELPER;
    options.args = {"grow", "--starts=" + starts.string()};
    options.end_past_growth = 256 * kMiB;
    options.idle_after = 10min;  // only growth ends it
    ProcessHelperLink link(options);
    const auto ask = [&](const std::string& mib) {
        const std::vector<std::uint8_t> request(mib.begin(), mib.end());
        std::string answer;
        const auto outcome = link.call(request, 1 << 20, [&](std::vector<std::uint8_t>& body) {
            answer.assign(body.begin(), body.end());
            return true;
        });
        EXPECT_EQ(answer, mib);
        return outcome;
    };

    EXPECT_EQ(ask("0"), HelperCall::answered);
    const auto first = link.helper_pid();
    ASSERT_TRUE(first);
    EXPECT_EQ(ask("64"), HelperCall::answered);  // within the bound: kept
    EXPECT_EQ(link.helper_pid(), first);
    EXPECT_EQ(ask("256"), HelperCall::answered);  // past it: answered, then ended
    for (const auto end = Clock::now() + 20s; !gone(*first) && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(*first));
    // The next request starts one first.
    for (const auto end = Clock::now() + 20s; link.running() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(link.running());
    EXPECT_EQ(ask("0"), HelperCall::answered);
    EXPECT_NE(link.helper_pid(), first);
    EXPECT_EQ(corvanel::testing::read_file(starts), "started\nstarted\n");
}

// The "grow" stand-in, with these arguments, under a bound of 256 MiB of growth; it notes its
// starts and the requests it took.
struct GrowingHelper {
    explicit GrowingHelper(const std::vector<std::string>& args) {
        options.program = CORVANEL_STAND_IN_HELPER;
        options.args = {"grow", "--starts=" + starts.string(), "--took=" + took.string()};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.end_past_growth = 256 * 1024 * 1024;
        options.deadline = 30s;
    }
    corvanel::testing::TempDir folder;
    std::filesystem::path starts = folder / "starts";
    std::filesystem::path took = folder / "took";
    HelperLinkOptions options;
};

// A helper grown past the bound, that ends on the request put into its input meanwhile, is
// replaced by a fresh one, which is handed requests ahead again: the growth was the old one's.
TEST(HelperLink, AFreshHelperAfterOneThatGrewIsHandedRequestsAhead) {
    // Each answer of "300" and of "fresh" waits until the next request is in the helper's input.
    const GrowingHelper helper({"--mark-ahead", "--hold=300,fresh"});
    const auto& took = helper.took;
    ProcessHelperLink link(helper.options);
    const auto ask = [&](const std::string& text) { return ask_later(link, text); };
    const auto taken = [&](const std::string& lines) {
        for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (std::filesystem::exists(took) && corvanel::testing::read_file(took) == lines) return true;
        return false;
    };
    auto grown = ask("300");  // past the bound once answered
    ASSERT_TRUE(taken("300\n"));
    auto fresh = ask("fresh");  // in its input when it answers; it then ends on it
    EXPECT_EQ(grown.get().second, "300+");
    ASSERT_TRUE(taken("300\nfresh\nfresh\n"));  // done again by a fresh helper
    auto next = ask("0");
    EXPECT_EQ(fresh.get().second, "fresh+");  // "0" went into the fresh helper's input behind it
    EXPECT_EQ(next.get().second, "0");
    EXPECT_EQ(corvanel::testing::read_file(helper.starts), "started\nstarted\n");
}

// Growth measured while the next request is in the helper's input may be that drawing's: a
// helper that lets it go by that request's answer is kept.
TEST(HelperLink, WhatTheRequestAheadHoldsWhileDrawnDoesntEndTheHelper) {
    // "0" is answered once "lend 300" is in its input, which the helper has begun by then,
    // holding 300 MiB until its own answer.
    GrowingHelper helper({"--hold=0", "--take-next-first"});
    helper.options.idle_after = 10min;
    const auto& took = helper.took;
    ProcessHelperLink link(helper.options);
    const auto ask = [&](const std::string& text) { return ask_later(link, text); };
    auto held = ask("0");
    ASSERT_TRUE(took_a_request(took)) << "the helper never took the request";
    const auto pid = link.helper_pid();
    auto lending = ask("lend 300");
    EXPECT_EQ(held.get().second, "0");
    EXPECT_EQ(lending.get().second, "lend 300");
    EXPECT_EQ(ask("1").get().second, "1");
    EXPECT_EQ(link.helper_pid(), pid);
    EXPECT_EQ(corvanel::testing::read_file(helper.starts), "started\n");
}

// A helper that ends after its answer, with the next request still whole in its input, never
// took that request: a fresh helper does it, and it isn't blamed.
TEST(HelperLink, ARequestAheadThatTheHelperNeverTookIsDoneByAFreshOne) {
    corvanel::testing::TempDir folder;
    const auto starts = folder / "starts";
    const auto took = folder / "took";
    Link link({"answer", "--hold=one", "--crash-after-answer", "--starts=" + starts.string(),
               "--took=" + took.string()});
    const auto ask = [&](const std::string& text) { return ask_later(*link.link, text); };
    auto one = ask("one");
    ASSERT_TRUE(took_a_request(took)) << "the helper never took the request";
    auto two = ask("two");  // in its input when it answers "one" and crashes
    EXPECT_EQ(one.get(), std::pair(HelperCall::answered, std::string("one")));
    EXPECT_EQ(two.get(), std::pair(HelperCall::answered, std::string("two")));
    EXPECT_EQ(corvanel::testing::read_file(took), "one\ntwo\n");
    EXPECT_EQ(corvanel::testing::read_file(starts), "started\nstarted\n");
}

// A helper that ends asking for a fresh start has the request done again by a fresh helper,
// whose answer stands; a fresh one that asks the same gets no second try.
TEST(HelperLink, ARequestAHelperCouldntDoInWhatItHeldIsDoneByAFreshOne) {
    const std::string again = std::filesystem::path(CORVANEL_STAND_IN_HELPER).filename().string() +
                              " ended to do the request again from a fresh start";
    {
        corvanel::testing::TempDir folder;
        const auto starts = folder / "starts";
        Link link({"fresh-first", "--starts=" + starts.string()});
        EXPECT_EQ(link.ask("one"), HelperCall::answered);
        EXPECT_EQ(link.ask("two"), HelperCall::answered);
        EXPECT_EQ(link.answer, "two");
        EXPECT_EQ(corvanel::testing::read_file(starts), "started\nstarted\n");
        EXPECT_EQ(link.logged(), std::vector<std::string>{again});
    }
    {
        corvanel::testing::TempDir folder;
        const auto starts = folder / "starts";
        Link link({"fresh-always", "--starts=" + starts.string()});
        EXPECT_EQ(link.ask(), HelperCall::no_answer);
        EXPECT_EQ(corvanel::testing::read_file(starts), "started\nstarted\n");
        const auto lines = link.logged();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], again);
    }
}

// An abort says nothing about the request when the helper had answered earlier ones (a
// library that aborts when an allocation fails, under the helper's limit, with what they
// left it holding): a fresh helper does the request once more and its outcome stands. A
// fresh helper's abort, and any crash, is the request's own fault.
TEST(HelperLink, AnAbortAfterEarlierRequestsIsTriedOnceOnAFreshHelper) {
    const std::string name = std::filesystem::path(CORVANEL_STAND_IN_HELPER).filename().string();
    const std::string again = name + " ended by an abort after earlier requests; a fresh one does the request again";
    const std::string gave_up = name + " gave no usable answer and was ended";
    struct Case {
        const char* what;
        std::vector<std::string> requests;  // the last one is looked at
        HelperCall outcome;
        std::optional<std::string> answer;
        int starts;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        // The fresh helper aborts on it too: the document's own.
        {"an abort after an answer", {"one", "abort"}, HelperCall::no_answer, std::nullopt, 2, {again, gave_up}},
        {"an abort at the first request", {"abort"}, HelperCall::no_answer, std::nullopt, 1, {gave_up}},
        {"a crash after an answer", {"one", "crash"}, HelperCall::no_answer, std::nullopt, 1, {gave_up}},
        // A fresh helper's abort counts though the link had a helper answer before.
        {"an abort after a fresh start", {"one", "crash", "abort"}, HelperCall::no_answer, std::nullopt, 2,
         {gave_up, gave_up}},
        {"an answer after an abort", {"one", "abort", "two"}, HelperCall::answered, "two", 3, {again, gave_up}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corvanel::testing::TempDir folder;
        const auto starts = folder / "starts";
        Link link({"abort-on", "--starts=" + starts.string()});
        HelperCall outcome = HelperCall::unavailable;
        for (const auto& request : c.requests) outcome = link.ask(request);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(link.answer, c.answer);
        std::string want;
        for (int i = 0; i < c.starts; ++i) want += "started\n";
        EXPECT_EQ(corvanel::testing::read_file(starts), want);
        EXPECT_EQ(link.logged(), c.logged);
    }
}

TEST(HelperLink, AHelperOfAnotherBuildIsRefusedWithOneLogLine) {
    corvanel::testing::TempDir folder;
    const auto starts = folder / "starts";
    // Even with no wait after a failed start, it is not started again at the next request.
    Link other({"other-build", "--starts=" + starts.string()});
    EXPECT_EQ(other.ask(), HelperCall::unavailable);
    EXPECT_EQ(other.ask(), HelperCall::unavailable);
    EXPECT_FALSE(other.answer);  // never asked
    EXPECT_EQ(corvanel::testing::read_file(starts), "started\n");
    EXPECT_FALSE(other.link->helper_pid());
    const auto lines = other.logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is from another build of Corvanel"), std::string::npos) << lines[0];

    Link ours({"answer"});
    EXPECT_EQ(ours.ask("hello"), HelperCall::answered);
    EXPECT_EQ(ours.answer, "hello");
    EXPECT_TRUE(ours.logged().empty());
}

// A request that comes while the helper works on another goes into its input behind it, so
// that the helper goes on to it at once; a helper that ends on the request it was handed so
// ended on that request.
TEST(HelperLink, ARequestThatComesWhileTheHelperWorksWaitsInItsInput) {
    corvanel::testing::TempDir folder;
    const auto starts = folder / "starts";
    const auto took = folder / "took";
    Link link({"abort-on", "--mark-ahead", "--hold=one", "--starts=" + starts.string(), "--took=" + took.string()});
    const auto ask = [&](const std::string& text, std::string& answer) {
        const std::vector<std::uint8_t> request(text.begin(), text.end());
        return link.link->call(request, 1 << 20, [&](std::vector<std::uint8_t>& body) {
            answer = std::string(body.begin(), body.end());
            return true;
        });
    };
    std::string first_answer, second_answer;
    auto first = std::async(std::launch::async, [&] { return ask("one", first_answer); });
    // Once the helper works on "one".
    ASSERT_TRUE(took_a_request(took)) << "the helper never took the request";
    auto second = std::async(std::launch::async, [&] { return ask("crash", second_answer); });
    EXPECT_EQ(first.get(), HelperCall::answered);
    EXPECT_EQ(first_answer, "one+");  // "crash" was in its input when it answered "one"
    EXPECT_EQ(second.get(), HelperCall::no_answer);  // its own doing
    EXPECT_EQ(corvanel::testing::read_file(starts), "started\n");
    EXPECT_EQ(link.ask("two"), HelperCall::answered);
    EXPECT_EQ(link.answer, "two");
}

// Requests put into the helper's input ahead go in once each, and each caller gets its own
// answer.
TEST(HelperLink, RequestsWaitingBehindASlowOneAreEachAnsweredOnceInOrder) {
    corvanel::testing::TempDir folder;
    const auto starts = folder / "starts";
    const auto took = folder / "took";
    // The helper answers "one" only once another request is in its input.
    Link link({"answer", "--hold=one", "--starts=" + starts.string(), "--took=" + took.string()}, 20s);
    const auto ask = [&](const std::string& text) { return ask_later(*link.link, text); };
    auto one = ask("one");
    ASSERT_TRUE(took_a_request(took)) << "the helper never took the request";
    auto two = ask("two");
    auto three = ask("three");
    EXPECT_EQ(one.get(), std::pair(HelperCall::answered, std::string("one")));
    EXPECT_EQ(two.get(), std::pair(HelperCall::answered, std::string("two")));
    EXPECT_EQ(three.get(), std::pair(HelperCall::answered, std::string("three")));
    // Which of "two" and "three" came first is up to the threads that asked.
    const auto taken = corvanel::testing::read_file(took);
    EXPECT_TRUE(taken == "one\ntwo\nthree\n" || taken == "one\nthree\ntwo\n") << taken;
    EXPECT_EQ(corvanel::testing::read_file(starts), "started\n");
}

TEST(HelperLink, StartsEarlyWithoutARequest) {
    corvanel::testing::TempDir folder;
    const auto starts = folder / "starts";
    Link link({"answer", "--starts=" + starts.string()});
    EXPECT_FALSE(link.link->helper_pid());
    EXPECT_FALSE(link.link->running());
    link.link->start_early();
    const auto pid = link.running();
    ASSERT_TRUE(pid);
    link.link->start_early();  // one runs: nothing more
    EXPECT_EQ(link.ask("first"), HelperCall::answered);
    EXPECT_EQ(link.answer, "first");
    EXPECT_EQ(link.link->helper_pid(), pid);
    EXPECT_TRUE(link.link->running());
    EXPECT_EQ(corvanel::testing::read_file(starts), "started\n");
}

// A start that fails refuses requests for a while, doubling with each failure in a row up
// to the longest wait, so that a helper that hangs at start-up doesn't cost every request
// the start deadline, and is soon tried again. A request that tries a start takes the whole
// start deadline; one refused is answered at once.
TEST(HelperLink, AFailedStartIsTriedAgainAfterAGrowingWait) {
    constexpr auto start_deadline = 1s;
    // Never ready within the start deadline; waits of 1 s, then 2 s.
    const std::vector<std::string> hangs{"answer", "--ready-after-ms=60000"};
    Link link(hangs, 5s, start_deadline, 1s, 2s);
    const auto tried_a_start = [&] {
        const auto asked = Clock::now();
        EXPECT_EQ(link.ask(), HelperCall::unavailable);
        return Clock::now() - asked >= start_deadline;
    };
    EXPECT_FALSE(link.link->held_back());
    EXPECT_TRUE(tried_a_start());
    EXPECT_TRUE(link.link->held_back());
    EXPECT_FALSE(tried_a_start());
    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(link.link->held_back());
    EXPECT_TRUE(tried_a_start());
    std::this_thread::sleep_for(1300ms);
    EXPECT_FALSE(tried_a_start());  // the wait has doubled
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(tried_a_start());
    EXPECT_FALSE(tried_a_start());
    std::this_thread::sleep_for(2300ms);
    EXPECT_TRUE(tried_a_start());  // and grows no further
    // One line for a start that keeps failing the same way.
    EXPECT_EQ(link.logged().size(), 1u);

    // An early start that fails holds requests back the same way.
    Link early(hangs, 5s, start_deadline, 60s, 60s);
    early.link->start_early();
    for (const auto end = Clock::now() + 20s; Clock::now() < end && early.logged().empty();)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(early.logged().size(), 1u);
    EXPECT_TRUE(early.link->held_back());
    const auto asked = Clock::now();
    EXPECT_EQ(early.ask(), HelperCall::unavailable);
    EXPECT_LT(Clock::now() - asked, start_deadline);
}

}  // namespace
}  // namespace corvanel::platform
