#pragma once

// A deck runtime on fakes: a fake HID backend with FakeDeck readers, a manual clock, a
// temporary data and log folder, and recording stand-ins for everything above the decks.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "core/shared.h"
#include "devices/deck_services.h"
#include "devices/sim/fake_deck.h"
#include "devices/sim/simulated_decks.h"
#include "platform/hid/hid_fake.h"
#include "platform/base/manual_clock.h"
#include "temp_dir.h"

namespace corvanel::testing {

using devices::sim::decode_jpeg;
using devices::sim::FakeDeck;
using devices::sim::pixel_at;
using devices::sim::Rgb;

class RecordingActions final : public devices::DeckActions {
public:
    void run_action(profiles::Action action) override;
    void stop_sound(std::string file) override;
    std::vector<profiles::Action> ran() const;
    std::vector<std::string> stopped() const;

private:
    mutable std::mutex mutex_;
    std::vector<profiles::Action> ran_;
    std::vector<std::string> stopped_;
};

// Gives every key the face `face_of` makes (an empty face until set).
class ScriptedFaces final : public devices::KeyFaces {
public:
    render::KeyFace live_key_face(const profiles::Action* action, std::size_t page,
                                  std::size_t page_count) override;
    void set(std::function<render::KeyFace(const profiles::Action*)> face_of);
    int builds() const { return builds_.load(); }

private:
    std::mutex mutex_;
    std::function<render::KeyFace(const profiles::Action*)> face_of_;
    std::atomic<int> builds_{0};
};

class FakeDeckObs final : public devices::DeckObs {
public:
    std::optional<devices::ObsSnapshot> snapshot(const std::string& name) override;
    bool output_active(const std::string& name, bool record) override;
    void set(const std::string& name, std::optional<devices::ObsSnapshot> snapshot);
    std::atomic<int> outputs_asked{0};
    std::atomic<int> snapshots_asked{0};

private:
    std::mutex mutex_;
    std::map<std::string, devices::ObsSnapshot> snapshots_;
};

class RecordingEditor final : public devices::DeckEditorEvents {
public:
    void emit_deck_press(std::uint8_t code, std::uint8_t state) override;
    std::vector<std::pair<int, int>> presses() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int>> presses_;
};

// A session whose idle time and lock state the test sets. With `tells_` set before the
// decks start, the test bumps the shared tick signal after changing the lock state, as the
// program's session does; so it does after counting a resume in `resumes_`. With `keeper`
// set, the idle time is that keeper's, and with `lock` set the lock state is that source's
// (not known counting as unlocked), as in the program.
class FakeSession final : public devices::SessionState {
public:
    std::optional<platform::IdleTime> idle_time() override {
        ++asked_;
        if (keeper) return keeper->idle_time();
        return platform::IdleTime{idle_ms_.load(), true};
    }
    void tell_when_fresh() override {
        if (keeper) keeper->tell_when_fresh();
    }
    bool locked() override { return lock ? lock->locked().value_or(false) : locked_.load(); }
    bool tells_lock_changes() override { return tells_; }
    std::uint64_t resumes() override { return resumes_.load(); }
    std::atomic<std::uint64_t> idle_ms_{0};
    std::atomic<bool> locked_{false};
    bool tells_ = false;
    std::atomic<std::uint64_t> resumes_{0};
    std::shared_ptr<platform::IdleTimeKeeper> keeper;
    std::shared_ptr<platform::LockStateSource> lock;
    std::atomic<int> asked_{0};  // sleep checks with a sleep time set: each asks for the idle time once
};

class CountingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override { ++changed; }
    void refresh_tray() override {}
    std::atomic<int> changed{0};
};

// One plugged fake deck of a built-in model.
struct PluggedDeck {
    std::string path;
    std::string model_id;
    std::size_t packet_size = 1024;
};

class DeckHarness {
public:
    // The built-in models and these profiles; `tweak` may change the main block first.
    explicit DeckHarness(std::vector<profiles::Profile> profiles,
                         std::function<void(core::MainBlock&)> tweak = nullptr);
    ~DeckHarness();

    // Starts the deck watch on the fake backend, or on `backend` when one is given.
    void start(std::shared_ptr<platform::HidBackend> backend = nullptr);
    // Quits as the tray's quit item does; true when every deck task ended.
    bool quit();

    // Plugs a deck of a built-in model (by its first USB identity) at `path`.
    PluggedDeck plug(const std::string& model_id, const std::string& path, std::optional<std::string> serial);
    platform::HidDeviceRecord record_of(const std::string& model_id, const std::string& path,
                                        std::optional<std::string> serial) const;
    // The model of that id: the program's (the built-in ones and any a test added), else a
    // built-in one.
    devices::SharedDeviceDef model(const std::string& model_id) const;

    // Reads what reached the deck since the last call; one reader per path.
    FakeDeck& deck(const PluggedDeck& plugged);
    // The deck's command log since the mark, and a mark at its end now.
    std::vector<std::string> commands_since(const PluggedDeck& plugged, std::size_t mark);
    std::size_t mark(const PluggedDeck& plugged);

    // Sends one "ACK" input report with the code and state.
    void input(const PluggedDeck& plugged, std::uint8_t code, std::uint8_t state);

    // Waits (in real time, at most a few seconds) for `done`; false when it never held.
    bool eventually(const std::function<bool()>& done);
    // Waits until the deck has taken no report for a short while.
    void settle(const PluggedDeck& plugged);
    // Moves the manual clock in steps of at most `step`, letting the decks run between.
    void advance(std::chrono::nanoseconds by, const PluggedDeck* settle_deck = nullptr,
                 std::chrono::nanoseconds step = std::chrono::seconds(1));

    // The log lines written so far, without their time stamps.
    std::vector<std::string> log_lines() const;
    bool logged(const std::string& line) const;

    // What the user sees at a position of the deck, decoded and turned back.
    std::optional<render::Image> sees(const PluggedDeck& plugged, std::size_t position);
    // The colour near the top-left corner of what the user sees there (`corner_colour`); a
    // failure of the caller's line, and black, when the position shows nothing.
    Rgb corner_seen(const PluggedDeck& plugged, std::size_t position,
                    std::source_location where = std::source_location::current());

    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock;
    // The drawing pool, stopped and joined once the decks are gone.
    std::shared_ptr<devices::detail::DrawingPool> drawing;
    // How long a composition waits for its loads (its files, fonts and program icons): in
    // tests, which read local files, long enough for them whatever the machine's load, so that
    // what a test counts doesn't hang on a thread's turn; tests of loads that don't answer
    // reset it to the program's short wait.
    std::optional<std::chrono::nanoseconds> key_load_wait = std::chrono::seconds(10);
    std::shared_ptr<platform::FakeHidBackend> hid = std::make_shared<platform::FakeHidBackend>();
    std::shared_ptr<CountingOutlet> outlet = std::make_shared<CountingOutlet>();
    std::shared_ptr<core::Shared> shared;
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    std::shared_ptr<ScriptedFaces> faces = std::make_shared<ScriptedFaces>();
    std::shared_ptr<FakeDeckObs> obs = std::make_shared<FakeDeckObs>();
    std::shared_ptr<RecordingEditor> editor = std::make_shared<RecordingEditor>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    // Fonts for key titles, when a test gives some: without, keys draw without text.
    std::shared_ptr<render::FontCache> fonts;
    // Program icons, when a test gives some: without, the process's own.
    std::shared_ptr<render::AppIconCache> app_icons;

private:
    std::map<std::string, std::unique_ptr<FakeDeck>> decks_;
    bool quit_ = false;
};

// Profile building blocks.
profiles::Key coloured_key(const std::string& colour, std::optional<profiles::Action> action = std::nullopt);
profiles::Page page_of(const std::string& name, profiles::KeyMap keys);
profiles::Profile profile_of(const std::string& name, const std::string& device,
                             std::vector<profiles::Page> pages);

// The report of an "ACK" input, report number first, 513 bytes long.
using devices::sim::ack_report;

// The colour near the top-left corner of a key picture, clear of any icon or text.
Rgb corner_colour(const render::Image& picture);

// Whether `c` is within `tolerance` of (r, g, b) in each channel: JPEG keeps colours only
// roughly.
bool near(Rgb c, int r, int g, int b, int tolerance);

}  // namespace corvanel::testing
