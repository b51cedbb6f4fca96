// The running deck: a full page of changed keys drawn into a fake deck, a live refresh that
// finds nothing changed, and the time from an input report to its action being handed on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/shared.h"
#include "counting_hid.h"
#include "devices/deck_runtime.h"
#include "devices/device_models.h"
#include "platform/hid/hid_fake.h"
#include "platform/base/manual_clock.h"
#include "render/svg/svg.h"

namespace {

using namespace corvanel;
using namespace std::chrono_literals;

// Counts what reaches the fake deck: every report, and the shows among them.
struct Counts {
    // Atomic because the benchmark thread polls these totals in wait_for while reports are still
    // being written.
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> shows{0};
};

class QueueActions final : public devices::DeckActions {
public:
    // The action is dropped and only counted, so the measured latency ends at the hand-over and
    // includes no work done by the action itself.
    void run_action(profiles::Action) override { ++ran; }
    void stop_sound(std::string) override {}
    std::atomic<std::uint64_t> ran{0};
};

class SteadyFaces final : public devices::KeyFaces {
public:
    // The face depends only on whether an action is given, so repeated calls for the same key
    // return the same value. The build count is how BM_UnchangedLiveRefresh knows a refresh has
    // taken place.
    render::KeyFace live_key_face(const profiles::Action* action, std::size_t, std::size_t) override {
        ++builds;
        render::KeyFace face;
        if (action != nullptr) face.value = "42%";
        return face;
    }
    std::atomic<std::uint64_t> builds{0};
};

class Outlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override {}
    void refresh_tray() override {}
};

// Yields instead of sleeping, so that no sleep interval is added to the measured times. There is
// no time limit: the caller must wait for something that is sure to happen.
void wait_for(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

// One AKP153-type deck showing 15 keys: titled and coloured ones, and live statistics keys.
struct RunningDeck {
    // Builds the page and shared state first, then starts the watch, then plugs in the deck.
    // Returning only after the first show keeps the start-up drawing out of the benchmarks' loops.
    RunningDeck() {
        render::install_svg_rasterizer(render::in_process_svg_rasterizer());
        folder = std::filesystem::temp_directory_path() / "corvanel-bench-decks";
        std::filesystem::create_directories(folder);
        profiles::Page page;
        page.name = "Home";
        for (std::uint64_t p = 0; p < 18; ++p) {
            // Leaves out the last position in each run of six, so 18 positions give 15 keys.
            if (p == 5 || p == 11 || p == 17) continue;
            profiles::Key key;
            key.title = "Key " + std::to_string(p);
            key.color = p % 2 ? "#203040" : "#402030";
            // Positions 0 to 4 become the five live keys that BM_UnchangedLiveRefresh waits for.
            // The other ten get a hotkey, among them position 6, which
            // BM_InputReportToActionQueued presses.
            if (p < 5) {
                key.action = profiles::Action::Stat{};
            } else {
                key.action = profiles::Action::Hotkey{{{"A"}}};
            }
            page.keys[p] = key;
        }
        profiles::Profile profile;
        profile.name = "Main";
        profile.device = "ajazz-akp153e-rev2";
        profile.pages = {page};
        core::MainBlock main;
        main.device_models = devices::builtin_device_models();
        main.profile_list = {profile};
        main.sleep_when_locked = false;
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(folder), core::SharedSignals{},
                                                std::move(main), std::make_shared<Outlet>());
        fake->keep_written(false);
        devices::DeckServices services;
        services.hid = hid;
        services.clock = clock;
        services.actions = actions;
        services.faces = faces;
        devices::start_deck_watch(shared, services);
        platform::HidDeviceRecord record;
        record.path = "/dev/hidraw0";
        record.product = "deck";
        record.serial = "B1";
        record.vendor_id = 0x0300;
        record.product_id = 0x3010;
        record.usage_page = 0xFFA0;
        record.usage = 1;
        fake->plug(record, 513, 1025);
        wait_for([&] { return backend->shows.load() >= 1; });
    }
    ~RunningDeck() {
        // The decks are stopped before their folder is deleted. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        devices::stop_decks(*shared, 5s);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    // Members are initialised in declaration order: fake and backend must stay above hid, whose
    // initialiser uses both.
    std::shared_ptr<platform::FakeHidBackend> fake = std::make_shared<platform::FakeHidBackend>();
    std::shared_ptr<Counts> backend = std::make_shared<Counts>();
    std::shared_ptr<bench::CountingHidBackend> hid = std::make_shared<bench::CountingHidBackend>(
        fake, [counts = backend](const std::string&, std::span<const std::uint8_t> r) {
            // A show counts as a report too, and the report total goes up first.
            ++counts->reports;
            if (bench::report_is(r, "STP")) ++counts->shows;
        });
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<QueueActions> actions = std::make_shared<QueueActions>();
    std::shared_ptr<SteadyFaces> faces = std::make_shared<SteadyFaces>();
    std::shared_ptr<core::Shared> shared;
};

void BM_FullPageToTheDeck(benchmark::State& state) {
    RunningDeck deck;
    // The keys start in the colours of the false state, so even the first round, which flips this
    // to true, changes all of them to #304050. The second round brings back #203040 for odd
    // positions and #402030 for even ones.
    bool other = false;
    for (auto _ : state) {
        // Read before the change is announced, so that a quick show can't be missed.
        const auto shows = deck.backend->shows.load();
        // Every key changes colour: a key is sent only a picture it doesn't show already.
        other = !other;
        for (auto& [position, key] : deck.shared->lock()->profile_list.front().pages.front().keys)
            key.color = other ? "#304050" : (position % 2 ? "#203040" : "#402030");
        core::notify_changed(*deck.shared);
        wait_for([&] { return deck.backend->shows.load() > shows; });
    }
}
// Wall time is used because the benchmark thread mostly waits, and its own CPU time would not
// describe the deck's work.
BENCHMARK(BM_FullPageToTheDeck)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UnchangedLiveRefresh(benchmark::State& state) {
    RunningDeck deck;
    // Taken after set-up, so the reports of the first page are left out.
    const auto reports = deck.backend->reports.load();
    for (auto _ : state) {
        const auto builds = deck.faces->builds.load();
        deck.shared->action().sound_signal->bump();
        wait_for([&] { return deck.faces->builds.load() >= builds + 5; });  // five live keys looked at
    }
    // This is the total over the whole run, not per iteration; it stays at 0 when no refresh sends
    // anything.
    state.counters["reports"] = static_cast<double>(deck.backend->reports.load() - reports);
}
BENCHMARK(BM_UnchangedLiveRefresh)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InputReportToActionQueued(benchmark::State& state) {
    RunningDeck deck;
    std::vector<double> latencies;
    // Both reports are 513 bytes, the first size given to plug. Byte 0 stays zero and the text
    // starts at byte 1.
    std::vector<std::uint8_t> press(513, 0), release(513, 0);
    for (auto* r : {&press, &release}) {
        (*r)[1] = 'A';
        (*r)[2] = 'C';
        (*r)[3] = 'K';
    }
    press[10] = release[10] = 14;  // position 6 is device key 13, code 14
    // The only byte that differs between the two reports: 1 for press, 0 for release.
    press[11] = 1;
    for (auto _ : state) {
        const auto ran = deck.actions->ran.load();
        const auto start = std::chrono::steady_clock::now();
        deck.fake->inject_input("/dev/hidraw0", press);
        wait_for([&] { return deck.actions->ran.load() > ran; });
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // The release is handled off the clock, so the benchmark's own time covers only presses.
        state.PauseTiming();
        const auto shows = deck.backend->shows.load();
        deck.fake->inject_input("/dev/hidraw0", release);
        wait_for([&] { return deck.backend->shows.load() > shows; });
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With 200 samples the median is index 100 and the 99th percentile index 198; a single
        // sample serves as both.
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
}
BENCHMARK(BM_InputReportToActionQueued)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
