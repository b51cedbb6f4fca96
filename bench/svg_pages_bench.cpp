// Page switches of SVG-picture pages on one or two fake 18-key decks, with the SVG drawings
// made by a stand-in for the helper (each drawing takes a few milliseconds; a cold helper
// takes longer for its first): pictures sent per switch and the time from the press to the
// deck's final picture. Cold: the helper starts on the switch's first drawing; warm: it runs,
// but the page's drawings were never made; cached: the page was shown before.
//
//   corvanel_bench_svg_pages [rounds]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/shared.h"
#include "counting_hid.h"
#include "devices/deck_runtime.h"
#include "devices/device_models.h"
#include "platform/base/clock.h"
#include "platform/hid/hid_fake.h"
#include "render/svg_queue.h"

namespace {

using namespace corvanel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Each switch of the cold and warm runs turns to a page never shown; the cached runs turn
// through three pages, few enough for the key picture cache to hold every picture.
constexpr int kSwitches = 4;
constexpr int kFreshPages = kSwitches + 1;
constexpr int kCachedPages = 3;
constexpr auto kDrawing = 4ms;
constexpr auto kColdStart = 150ms;

// The helper as the resident sees it: each drawing takes `kDrawing`, the first after `cold()`
// takes `kColdStart` more; the picture is one colour of the document's own.
class StandInHelper final : public render::SvgRasterizer {
public:
    render::SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                 render::SvgPlacement placement) override {
        if (cold_.exchange(false)) std::this_thread::sleep_for(kColdStart);
        std::this_thread::sleep_for(kDrawing);
        ++drawings;
        (void)placement;
        // A solid picture of a colour of the document's own.
        const auto hash = std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
        render::Image picture(w, h, render::Image::rgba);
        picture.fill(static_cast<std::uint8_t>(hash), static_cast<std::uint8_t>(hash >> 8),
                     static_cast<std::uint8_t>(hash >> 16));
        return render::SvgDrawing::drawn(std::move(picture));
    }
    void cold() { cold_ = true; }
    std::atomic<int> drawings{0};

private:
    std::atomic<bool> cold_{false};
};

// The pictures that reached one fake deck, and when the last one and the last report came.
struct Seen {
    std::atomic<std::uint64_t> pictures{0};
    std::atomic<std::int64_t> last_picture_ns{0};
    std::atomic<std::int64_t> last_report_ns{0};
};

class Outlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override {}
    void refresh_tray() override {}
};

// Two 18-key decks of two models, each with a profile of its own whose pages hold 17 SVG
// pictures and a "next page" key at 6.
struct Bench {
    Bench(const std::string& run, int pages) {
        folder = std::filesystem::temp_directory_path() / ("corvanel-bench-svg-pages-" + run);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        render::install_svg_rasterizer(std::make_shared<render::SvgDrawingQueue>(helper, clock));
        core::MainBlock main;
        main.device_models = devices::builtin_device_models();
        main.sleep_when_locked = false;
        for (int deck = 0; deck < 2; ++deck) {
            profiles::Profile profile;
            profile.name = fmt::format("Deck {}", deck);
            profile.device = deck == 0 ? "ajazz-akp153e-rev2" : "mirabox-153-v1";
            for (int page = 0; page < pages; ++page) {
                profiles::Page p;
                p.name = fmt::format("Page {}", page);
                for (std::uint64_t k = 0; k < 18; ++k) {
                    profiles::Key key;
                    key.color = "#203040";
                    if (k == 6) {
                        key.action = profiles::Action::Page{"next"};
                        key.title = "Next";
                    } else {
                        const auto file = folder / fmt::format("d{}-p{}-k{}.svg", deck, page, k);
                        std::ofstream(file) << fmt::format(
                            "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10'>"
                            "<circle cx='5' cy='5' r='{}' fill='#{:02x}{:02x}80'/></svg>",
                            2 + k % 3, 10 * page, 12 * k);
                        key.icon = file.string();
                    }
                    p.keys[k] = key;
                }
                profile.pages.push_back(p);
            }
            main.profile_list.push_back(profile);
        }
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(folder), core::SharedSignals{},
                                                std::move(main), std::make_shared<Outlet>());
        fake->keep_written(false);
        devices::DeckServices services;
        services.hid = backend;
        services.clock = clock;
        devices::start_deck_watch(shared, services);
    }
    ~Bench() {
        devices::stop_decks(*shared, 5s);
        render::install_svg_rasterizer(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void plug(int deck) {
        platform::HidDeviceRecord record;
        record.path = fmt::format("/dev/hidraw{}", deck);
        record.product = "deck";
        record.serial = fmt::format("S{}", deck);
        record.vendor_id = deck == 0 ? 0x0300 : 0x5548;
        record.product_id = deck == 0 ? 0x3010 : 0x6674;
        record.usage_page = 0xFFA0;
        record.usage = 1;
        fake->plug(record, 513, deck == 0 ? 1025 : 513);
    }

    // Waits until no deck took a report for 300 ms and the queue is empty.
    void quiet() {
        for (;;) {
            std::this_thread::sleep_for(20ms);
            const auto now = Steady::now().time_since_epoch().count();
            const auto last = std::max(seen[0].last_report_ns.load(), seen[1].last_report_ns.load());
            if (now - last > std::chrono::nanoseconds(300ms).count()) return;
        }
    }

    void press(int deck, bool down) {
        std::vector<std::uint8_t> report(513, 0);
        report[1] = 'A';
        report[2] = 'C';
        report[3] = 'K';
        report[10] = 14;  // position 6 is device key 13, code 14
        report[11] = down ? 1 : 0;
        fake->inject_input(fmt::format("/dev/hidraw{}", deck), report);
    }

    std::filesystem::path folder;
    std::shared_ptr<StandInHelper> helper = std::make_shared<StandInHelper>();
    std::shared_ptr<platform::Clock> clock{std::shared_ptr<platform::Clock>{}, &platform::system_clock()};
    std::shared_ptr<platform::FakeHidBackend> fake = std::make_shared<platform::FakeHidBackend>();
    std::shared_ptr<Seen[]> seen{new Seen[2]};
    std::shared_ptr<bench::CountingHidBackend> backend = std::make_shared<bench::CountingHidBackend>(
        fake, [seen = seen](const std::string& path, std::span<const std::uint8_t> r) {
            Seen& deck = seen[path.back() == '1' ? 1 : 0];
            const auto now = Steady::now().time_since_epoch().count();
            deck.last_report_ns = now;
            if (bench::report_is(r, "BAT")) {
                ++deck.pictures;
                deck.last_picture_ns = now;
            }
        });
    std::shared_ptr<core::Shared> shared;
};

struct Switch {
    std::uint64_t pictures = 0;
    double final_ms = 0;
};

// One page switch on `decks` decks at once.
std::vector<Switch> switch_pages(Bench& b, int decks) {
    std::vector<std::uint64_t> before;
    for (int d = 0; d < decks; ++d) before.push_back(b.seen[d].pictures.load());
    const auto start = Steady::now().time_since_epoch().count();
    for (int d = 0; d < decks; ++d) b.press(d, true);
    for (int d = 0; d < decks; ++d) b.press(d, false);  // the older model takes presses only
    b.quiet();
    std::vector<Switch> out;
    for (int d = 0; d < decks; ++d) {
        const auto& seen = b.seen[d];
        out.push_back({seen.pictures.load() - before[static_cast<std::size_t>(d)],
                       static_cast<double>(seen.last_picture_ns.load() - start) / 1e6});
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(int decks, int rounds) {
    for (const char* kind : {"cold", "warm", "cached"}) {
        std::vector<double> pictures, final_ms;
        for (int round = 0; round < rounds; ++round) {
            const std::string k = kind;
            Bench b(fmt::format("{}-{}-{}", decks, kind, round), k == "cached" ? kCachedPages : kFreshPages);
            for (int d = 0; d < decks; ++d) b.plug(d);
            b.quiet();
            // Cached: every page is shown once first, so its pictures are kept.
            if (k == "cached")
                for (int p = 0; p < kCachedPages; ++p) (void)switch_pages(b, decks);
            for (int s = 0; s < kSwitches; ++s) {
                if (k == "cold") b.helper->cold();
                for (const auto& one : switch_pages(b, decks)) {
                    pictures.push_back(static_cast<double>(one.pictures));
                    final_ms.push_back(one.final_ms);
                }
            }
        }
        fmt::print("{} deck(s), {:6}: pictures per switch and deck: median {:5.1f}, max {:5.0f}; "
                   "final picture after: median {:7.1f} ms, max {:7.1f} ms\n",
                   decks, kind, median(pictures), *std::max_element(pictures.begin(), pictures.end()),
                   median(final_ms), *std::max_element(final_ms.begin(), final_ms.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    run(1, rounds);
    run(2, rounds);
    return 0;
}
