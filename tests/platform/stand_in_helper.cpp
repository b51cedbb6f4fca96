// A stand-in for a helper program, for the tests of the helper link. It starts as a helper
// does (`--parent`, the ready frame) and then does what its first argument says with each
// request:
//   answer       answers with the request's own body
//   busy         takes the request and computes without end
//   idle         takes the request and waits without end, using no processor
//   crash        takes the request and crashes (SIGSEGV)
//   other-build  says it is ready with another build's id, then answers as `answer`
//   grow         maps as many MiB more as the request's body says (without using them), then
//                answers as `answer`; a body of "fresh" ends asking for a fresh helper unless it
//                is the helper's first request, which it answers; one of "lend N" maps N MiB
//                while it is drawn and lets them go before its answer
//   fresh-first  answers its first request as `answer`, and ends asking for a fresh helper at
//                each later one; `fresh-always` does so at every request
//   abort-on     aborts (SIGABRT) at a request whose body is "abort", crashes (SIGSEGV) at one
//                that is "crash", and answers others as `answer`
// --starts=FILE adds a line to FILE at each start; --ready-after-ms=N waits N ms first;
// --took=FILE adds a line to FILE for each request it has read whole (its body);
// --hold=BODY,... answers a request with one of these bodies only once the next request is in
// its input (10 s at most); --mark-ahead ends each answer with "+" when the next request is in
// its input by then; --take-next-first then reads that next request and begins it (maps what a
// "lend" lends) before it answers the held one; --crash-after-answer crashes (SIGSEGV) after each
// answer, before it reads anything more.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/process/helper_process.h"

int main(int argc, char** argv) {
    using namespace corvanel::platform;
    const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
    const auto parent = parent_argument(args);
    if (argc < 2 || !parent || !end_with_parent(*parent)) return 1;
    const std::string_view mode = argv[1];
    std::string took;
    bool mark_ahead = false;
    bool take_next_first = false;
    bool crash_after_answer = false;
    std::string hold;
    for (const std::string_view arg : args.subspan(2)) {
        if (arg.starts_with("--took=")) took = arg.substr(7);
        if (arg == "--mark-ahead") mark_ahead = true;
        if (arg == "--take-next-first") take_next_first = true;
        if (arg == "--crash-after-answer") crash_after_answer = true;
        if (arg.starts_with("--hold=")) hold = "," + std::string(arg.substr(7)) + ",";
        if (arg.starts_with("--starts=")) std::ofstream(std::string(arg.substr(9)), std::ios::app) << "started\n";
        if (arg.starts_with("--ready-after-ms="))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(arg.substr(17)))));
    }
    if (mode == "other-build") {
        const std::string_view other = "corvanel-0000000000000000";
        if (!write_frame(1, std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()))) return 1;
    } else if (!announce_ready(1)) {
        return 1;
    }
    // A request read before the answer to the one before, and what a "lend" among them maps.
    std::optional<FrameRead> taken_early;
    void* lent = nullptr;
    std::size_t lent_bytes = 0;
    const auto take = [&] {
        auto request = read_frame(0, 1 << 20);
        const std::string body(request.body.begin(), request.body.end());
        if (request.outcome == FrameRead::Outcome::frame && !took.empty())
            std::ofstream(took, std::ios::app) << body << "\n";
        if (mode == "grow" && body.starts_with("lend ") && lent == nullptr) {
            lent_bytes = std::stoul(body.substr(5)) << 20;
            lent = ::mmap(nullptr, lent_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (lent == MAP_FAILED) std::exit(1);
        }
        return request;
    };
    for (bool first = true;; first = false) {
        const auto request = taken_early ? std::move(*taken_early) : take();
        taken_early.reset();
        if (request.outcome != FrameRead::Outcome::frame) return 0;
        const std::string body(request.body.begin(), request.body.end());
        if (mode == "busy") {
            volatile std::uint64_t sum = 0;
            for (;;) sum = sum + 1;
        }
        if (mode == "idle") {
            for (;;) ::pause();
        }
        if (mode == "crash") ::raise(SIGSEGV);
        if (mode == "abort-on") {
            const std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
            if (body == "abort") std::abort();
            if (body == "crash") ::raise(SIGSEGV);
        }
        if (mode == "fresh-always" || (mode == "fresh-first" && !first)) return helper_exit_for_a_fresh_start;
        if (mode == "grow" && body == "fresh" && !first) return helper_exit_for_a_fresh_start;
        if (lent != nullptr && body.starts_with("lend ")) {
            ::munmap(lent, lent_bytes);
            lent = nullptr;
        }
        if (mode == "grow" && body != "fresh" && !body.starts_with("lend ")) {
            const std::string mib(request.body.begin(), request.body.end());
            const std::size_t bytes = std::stoul(mib) << 20;
            if (bytes > 0 && ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
                                 MAP_FAILED) {
                return 1;
            }
        }
        pollfd input{0, POLLIN, 0};
        const bool held = hold.find("," + body + ",") != std::string::npos;
        if (held) (void)::poll(&input, 1, 10'000);
        auto answer = request.body;
        if (mark_ahead && ::poll(&input, 1, 0) == 1 && (input.revents & POLLIN) != 0) answer.push_back('+');
        if (held && take_next_first) taken_early = take();
        if (!write_frame(1, answer)) return 1;
        if (crash_after_answer) {
            // Straight down, without a sanitizer's report on the way.
            (void)::signal(SIGSEGV, SIG_DFL);
            (void)::raise(SIGSEGV);
        }
    }
}
