// A page of picture keys from a folder that answers slowly but answers, through the key loads
// with the program's settings (KeyLoads::program_settings()) and a file system stand-in whose
// every stat and read takes a set while (real time). One deck composes its keys as a deck's
// drawing lane does: one key at a time, each under its own request scope and a key-load wait,
// and again each key told that what it lacked has come, until every key has its picture.
//
//   corvanel_bench_slow_loads [KEYS] [CALL_MS] [WAIT_MS]   (defaults 24, 120, 15)
//
// Prints when every key had its picture (target: within 10 s), how many times each file was
// stat'ed and read (target: each read at most twice), how many compositions it took, and then
// a press on a key whose picture is cached, a second after the page came: the time its look
// took and whether it had its picture (target: within 50 ms, with its picture).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "platform/base/read_file.h"
#include "profiles/records.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/image.h"
#include "render/key_loads.h"
#include "render/svg_rasterizer.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using Steady = steady_clock;

// The file system stand-in: real files, each stat and read `call` long, counted per file.
struct SlowFiles {
    milliseconds call;
    std::mutex mutex;
    std::map<std::string, int> stats;
    std::map<std::string, int> reads;

    void count(std::map<std::string, int>& counts, const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        ++counts[path.filename().string()];
    }
};

double ms(Steady::duration d) {
    return duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int keys = argc > 1 ? std::stoi(argv[1]) : 24;
    const auto call = milliseconds(argc > 2 ? std::stoi(argv[2]) : 120);
    const auto wait = milliseconds(argc > 3 ? std::stoi(argv[3]) : 15);

    const auto folder = std::filesystem::temp_directory_path() / fmt::format("corvanel-slow-loads-{}", ::getpid());
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> files;
    for (int k = 0; k < keys; ++k) {
        render::Image picture(64, 64, render::Image::rgb);
        auto bytes = picture.bytes();
        for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>(at * 7 + k * 37);
        const auto png = render::encode_png(picture);
        if (!png) return 1;
        files.push_back(folder / fmt::format("k{}.png", k));
        std::ofstream(files.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }

    auto slow = std::make_shared<SlowFiles>();
    slow->call = call;
    auto settings = render::KeyLoads::program_settings();
    settings.stamp = [slow](const std::filesystem::path& path) {
        std::this_thread::sleep_for(slow->call);
        slow->count(slow->stats, path);
        return platform::file_stamp(path);
    };
    settings.read = [slow](const std::filesystem::path& path, std::uint64_t max_bytes) {
        std::this_thread::sleep_for(slow->call);
        slow->count(slow->reads, path);
        return platform::read_regular_file(path, max_bytes);
    };
    const std::size_t threads = settings.threads;
    render::install_key_loads(std::make_shared<render::KeyLoads>(std::move(settings)));

    const auto requester = render::SvgRequester::create();
    base::Subscription told(requester->arrivals().shared_from_this());
    // Composes key `k`; true when it had its picture.
    int compositions = 0;
    const auto compose = [&](int k, bool pressed) {
        render::SvgRequestScope asking(requester, static_cast<std::uint64_t>(k));
        const render::KeyLoadWait loads(wait);
        profiles::Key look;
        look.icon = files[static_cast<std::size_t>(k)].string();
        bool for_now = false;
        (void)render::compose_key_image(nullptr, folder, look, 72, 72, pressed, render::KeyFace{}, render::KeyIcon{},
                                        {}, &for_now);
        ++compositions;
        return !for_now;
    };

    std::set<int> lacking;
    for (int k = 0; k < keys; ++k) lacking.insert(k);
    const auto start = Steady::now();
    // The page: every key once, in order.
    for (int k = 0; k < keys; ++k)
        if (compose(k, false)) lacking.erase(k);
    // Then each key told, again, until none lacks its picture or 40 s have passed.
    while (!lacking.empty() && Steady::now() - start < seconds(40)) {
        if (!told.take_change()) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        for (const auto tag : requester->take_arrived()) {
            const int k = static_cast<int>(tag);
            if (compose(k, false)) lacking.erase(k);
        }
    }
    const auto whole = Steady::now() - start;

    std::printf("%d keys, each stat and read %lld ms, key-load wait %lld ms, %zu key loads threads:\n", keys,
                static_cast<long long>(call.count()), static_cast<long long>(wait.count()), threads);
    if (lacking.empty()) {
        std::printf("  every key had its picture after %.0f ms (target: within 10 s)\n", ms(whole));
    } else {
        std::printf("  %zu keys still without their picture after %.0f ms (target: all within 10 s)\n", lacking.size(),
                    ms(whole));
    }
    {
        std::lock_guard lock(slow->mutex);
        int stats = 0, reads = 0, most_reads = 0, most_stats = 0;
        for (const auto& [file, n] : slow->stats) {
            stats += n;
            most_stats = std::max(most_stats, n);
        }
        for (const auto& [file, n] : slow->reads) {
            reads += n;
            most_reads = std::max(most_reads, n);
        }
        std::printf("  %d stats (at most %d of one file), %d reads (at most %d of one file; target: at most 2), %d "
                    "compositions\n",
                    stats, most_stats, reads, most_reads, compositions);
    }

    // A press on a key whose picture is cached, once its stamp is no longer fresh.
    std::this_thread::sleep_for(seconds(1));
    const auto pressed_at = Steady::now();
    const bool had = compose(1, true);
    std::printf("  a press on a cached key a second later: its look after %.1f ms, %s (target: within 50 ms, with "
                "its picture)\n",
                ms(Steady::now() - pressed_at), had ? "with its picture" : "without its picture");
    std::this_thread::sleep_for(seconds(1));
    render::key_loads()->stop_and_join();
    std::filesystem::remove_all(folder);
    return 0;
}
