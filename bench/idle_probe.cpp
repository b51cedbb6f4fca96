// What bench/idle_usage.sh can't see from a shell: when files appear and change, to the
// nanosecond of their modification time, and when the editor window shows its page.
//
//   corvanel_bench_idle_probe pictures QUIET_MS LIMIT_MS FILE...
//       Looks at each FILE every millisecond until every one exists and none has changed
//       for QUIET_MS (or LIMIT_MS have passed), then prints one line per file:
//       "FILE FIRST LAST VERSIONS", the modification times (seconds since the epoch) of the
//       first and the last version seen and how many versions were seen; "FILE - - 0" for
//       a file that never appeared.
//   corvanel_bench_idle_probe window-shown TITLE LIMIT_MS
//       Waits until the window TITLE is shown and shows text; prints "MAPPED SHOWN", the
//       times (seconds since the epoch) when it was first seen and first showed text.
//       Ends with 1 when LIMIT_MS pass first.
//   corvanel_bench_idle_probe window-close TITLE
//       Clicks the window's close button, as the window manager does; 1 when it isn't shown.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "window_picture.h"

namespace {

using namespace std::chrono;

std::string seconds_text(std::int64_t ns) { return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000); }

std::int64_t now_ns() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }

int pictures(milliseconds quiet, milliseconds limit, const std::vector<std::string>& files) {
    struct Seen {
        std::int64_t first = -1;
        std::int64_t last = -1;
        ino_t inode = 0;
        int versions = 0;
        steady_clock::time_point changed;
    };
    std::vector<Seen> seen(files.size());
    const auto start = steady_clock::now();
    for (;;) {
        const auto now = steady_clock::now();
        bool settled = true;
        for (std::size_t i = 0; i < files.size(); ++i) {
            struct stat info {};
            if (::stat(files[i].c_str(), &info) == 0) {
                const std::int64_t modified = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
                // The files are replaced whole (written beside and renamed): a new inode or time is a new version.
                if (seen[i].versions == 0 || modified != seen[i].last || info.st_ino != seen[i].inode) {
                    if (seen[i].versions == 0) seen[i].first = modified;
                    seen[i].last = modified;
                    seen[i].inode = info.st_ino;
                    ++seen[i].versions;
                    seen[i].changed = now;
                }
            }
            if (seen[i].versions == 0 || now - seen[i].changed < quiet) settled = false;
        }
        if (settled || now - start >= limit) break;
        std::this_thread::sleep_for(milliseconds(1));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (seen[i].versions == 0)
            fmt::print("{} - - 0\n", files[i]);
        else
            fmt::print("{} {} {} {}\n", files[i], seconds_text(seen[i].first), seconds_text(seen[i].last), seen[i].versions);
    }
    return 0;
}

int window_shown(const std::string& title, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    std::int64_t mapped = -1;
    while (steady_clock::now() < deadline) {
        const std::int64_t looked = now_ns();
        if (const auto picture = corvanel::tools::window_picture(title)) {
            if (mapped < 0) mapped = looked;
            if (corvanel::tools::shows_text(*picture)) {
                fmt::print("{} {}\n", seconds_text(mapped), seconds_text(looked));
                return 0;
            }
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "pictures")
        return pictures(milliseconds(std::stol(args[1])), milliseconds(std::stol(args[2])), {args.begin() + 3, args.end()});
    if (args.size() == 3 && args[0] == "window-shown") return window_shown(args[1], milliseconds(std::stol(args[2])));
    if (args.size() == 2 && args[0] == "window-close") return corvanel::tools::close_window(args[1]) ? 0 : 1;
    std::fputs("usage: corvanel_bench_idle_probe pictures QUIET_MS LIMIT_MS FILE... | window-shown TITLE LIMIT_MS | "
               "window-close TITLE\n",
               stderr);
    return 2;
}
