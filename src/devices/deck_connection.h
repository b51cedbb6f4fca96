#pragma once

// One connection of a deck task: the opened deck, its per-deck state and the loop that
// drives it. Private to the deck runtime; the task body and loop live in deck_task.cpp, drawing in
// deck_draw.cpp, presses and input in deck_press.cpp.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devices/deck_rules.h"
#include "devices/deck_task.h"
#include "devices/quorbeck/device.h"
#include "render/key_face.h"
#include "render/live_keys.h"
#include "render/svg_rasterizer.h"

namespace corvanel::devices::detail {

using Result = tl::expected<void, std::string>;
using TimePoint = platform::Clock::MonotonicPoint;
using profiles::Action;
using DeviceResult = tl::expected<void, quorbeck::QuorbeckError>;

constexpr std::chrono::seconds kSecondTick{1};
constexpr std::chrono::milliseconds kHoldTick{50};
constexpr std::chrono::seconds kKeepAliveTick{15};
constexpr std::chrono::milliseconds kHoldActionAfter{500};
constexpr std::chrono::milliseconds kHoldHintFor{1500};
// How long a page's drawings are waited for before the page goes out without them.
constexpr std::chrono::milliseconds kPageDrawingWait{40};
constexpr int kMaxBackOffSeconds = 30;
// The select loop's branches: input, hold timer, steps, redraw, keep-alive, OBS, sound,
// microphone, Claude, the 1 s timer, drawings come back.
constexpr int kBranches = 11;
// A wait step longer than a year is taken as a year, so its deadline can't overflow.
constexpr std::uint64_t kLongestWaitMs = 365ull * 24 * 3600 * 1000;

inline std::string device_call_timeout_text() {
    return fmt::format("The deck didn't take a report within {} seconds", kDeviceCallLimit.count());
}

enum class DrawMode { Normal, Progress, Hold };

// The per-deck state of one connection: page, history, toggles and what each key shows.
struct DeckSession {
    std::optional<std::pair<std::uint64_t, std::size_t>> held_layer;  // position, page to go back to
    std::vector<std::size_t> back_stack;
    std::string profile_name;
    std::string clock_text;
    ToggleSet toggled;
    std::map<std::uint64_t, render::KeyFace> drawn_faces;
    // Keys drawn without a layer whose drawing was unavailable then: drawn again when their
    // SVG drawing comes.
    std::set<std::uint64_t> drawn_for_now;
    // The picture each key was last sent (what the deck shows): a key is never sent the
    // same picture again.
    std::map<std::uint64_t, std::shared_ptr<const render::Image>> shown;
    // Keys last sent a clear (the deck shows them blank): a blank key is never cleared again.
    std::set<std::uint64_t> cleared;
    std::shared_ptr<StepsChannel> steps = std::make_shared<StepsChannel>();
    std::map<std::string, ObsSnapshot> obs_states;
    std::size_t current_page = 0;
};

struct HoldPress {
    std::uint64_t position;
    TimePoint since;
};
struct ObsPress {
    std::uint64_t position;
    TimePoint since;
    std::chrono::nanoseconds hold;
};
struct HoldHint {
    std::uint64_t position;
    TimePoint until;
};

enum class Pass { Idle, Handled, Finished };

// Feeds a key's sequence to its deck task: `wait` steps sleep here, every other step goes
// through the channel. Ends early when the channel closes.
asio::awaitable<void> run_deck_steps(std::vector<profiles::Action> steps,
                                     std::shared_ptr<StepsChannel> channel,
                                     std::shared_ptr<platform::Clock> clock);

class DeckConnection {
public:
    DeckConnection(std::shared_ptr<const RuntimeContext> ctx, SharedDeviceDef model, std::string display_name)
        : ctx_(std::move(ctx)),
          shared_(*ctx_->shared),
          clock_(*ctx_->services.clock),
          model_(std::move(model)),
          display_name_(std::move(display_name)) {}

    ~DeckConnection() {
        session_.steps->close();
        over_->store(true);
    }

    // Opens the deck and drives it until the connection ends: success means the task is
    // to end (model gone, or quitting), an error text that the connection broke.
    asio::awaitable<Result> run(const platform::HidDeviceRecord& record);

private:
    // ---- the select loop -----------------------------------------------------------

    asio::awaitable<Result> loop();

    bool timer_due(TimePoint& next, std::chrono::nanoseconds period);

    // Whether the 1 s timer's work can change anything from one second to the next: the
    // deck sleeps (input on the computer wakes it), the page shows live keys, or the lock
    // state must be asked for because the session doesn't tell of its changes.
    bool ticks_every_second();

    // Whether the lock state must be asked for every second: the deck sleeps while the
    // session is locked and the session doesn't tell of its changes.
    bool polls_lock();

    // When the 1 s timer's work is due next: every second while `ticks_every_second`, else
    // when the local minute turns or the idle time could reach the sleep time, whichever
    // comes first. A bump of the shared tick signal makes it due at once.
    TimePoint tick_due();

    // The monotonic time at which the local time's minute turns over next.
    TimePoint next_minute();

    bool holding() const { return hold_press_.has_value() || obs_press_.has_value(); }

    bool input_ready() const;

    asio::awaitable<tl::expected<Pass, std::string>> branch(int which);

    asio::awaitable<void> wait_for_any();

    // ---- device calls --------------------------------------------------------------

    // Device calls are named before they are awaited: see run_blocking.
    using DeviceCall = std::function<DeviceResult()>;
    asio::awaitable<Result> device_call(DeviceCall& call);

    asio::awaitable<Result> set_brightness(std::uint8_t level);

    // ---- shared state look-ups -----------------------------------------------------

    // What the redraw check reads of the shared state, under one lock.
    struct SharedView {
        bool model_listed = false;
        bool quitting = false;
        std::uint8_t brightness = 0;
        std::size_t pages = 1;
    };
    SharedView shared_view();

    std::string current_profile_name();

    std::string local_time_now();

    bool under_test();

    std::vector<Action> shown_actions();

    std::optional<Action> action_at(std::uint64_t position);

    std::optional<Action> hold_action_of(std::uint64_t position);

    std::optional<std::chrono::nanoseconds> obs_hold_time_of(std::uint64_t position);

    std::size_t page_count();

    // ---- drawing -------------------------------------------------------------------

    // A composed picture waiting for its conversion and queueing.
    struct PendingPicture {
        std::uint8_t key_index;
        quorbeck::KeyPictureFormat format;
        std::shared_ptr<const render::Image> picture;
        std::uint64_t position;
    };
    using Batch = std::vector<PendingPicture>;

    // Converts and queues the batch's pictures in order on the lane (one hand-over for a
    // whole page), stopping at the first failure; with `write`, then writes what was queued
    // since the last write, if anything.
    asio::awaitable<Result> queue_batch(Batch& batch, bool write);

    // Draws one position and queues its picture, unless the key shows that picture already;
    // with a batch, the conversion and queueing are left to the batch (a picture of the same
    // key already in it is replaced).
    asio::awaitable<Result> push_key_image(DrawMode mode, float progress, bool pressed,
                                           std::uint64_t position, Batch* batch = nullptr);

    asio::awaitable<Result> redraw_all_keys();

    // Waits up to `kPageDrawingWait` for the drawings the page's keys lack, drawing each key
    // again into the batch as its drawing comes.
    asio::awaitable<Result> await_page_drawings(Batch& batch);

    // Draws again into the batch the keys drawn for now whose drawings came; false when
    // there were none.
    asio::awaitable<tl::expected<bool, std::string>> redraw_arrived(Batch& batch);

    // The walk over the live keys of the page the deck shows (an empty walk when it shows
    // none), and the shown profile's page count in `pages` when it has one. The caller
    // holds the main lock.
    render::LiveKeyWalk live_key_walk(const core::MainBlock& main, std::size_t* pages = nullptr) const;

    asio::awaitable<Result> refresh_live_keys(std::optional<std::uint64_t> skip);

    asio::awaitable<Result> live_refresh();

    // The key the hold or OBS press shows, which the refreshes leave alone.
    std::optional<std::uint64_t> busy_position();

    // Draws again the keys drawn without a layer for now whose SVG drawings came.
    asio::awaitable<Result> redraw_keys_drawn_for_now();

    // Pushes one key and shows it at once.
    asio::awaitable<Result> show_key(DrawMode mode, float progress, bool pressed, std::uint64_t position);

    // ---- presses -------------------------------------------------------------------

    asio::awaitable<Result> press_position(std::uint64_t position);

    // Carries out one action on the deck side; `action` may be moved from.
    asio::awaitable<Result> press_key(Action& action);

    asio::awaitable<Result> page_rule(const std::string& target);

    // ---- input ---------------------------------------------------------------------

    asio::awaitable<Result> input_report();

    asio::awaitable<Result> wake_by_input(const quorbeck::DeckInput& input);

    asio::awaitable<Result> press(std::uint64_t position);

    asio::awaitable<Result> ordinary_press(std::uint64_t position);

    asio::awaitable<Result> release(std::uint64_t position);

    asio::awaitable<Result> hold_tick();

    // ---- checks --------------------------------------------------------------------

    asio::awaitable<tl::expected<Pass, std::string>> redraw_check();

    // Quitting: clears every key and switches the screen off.
    asio::awaitable<Result> switch_off();

    asio::awaitable<Result> run_triggers(std::vector<Action>& actions);

    // The 1 s timer's work. The sleep check runs when `sleep_check` is set; a tick that
    // only serves live keys leaves it out, as nothing it reads can have changed the
    // outcome before `next_check_`.
    asio::awaitable<Result> second_tick(bool sleep_check);

    // Wakes the deck: "{} wakes", its brightness back, and its page sent whole.
    asio::awaitable<Result> wake();

    // Sends every key of the page, whatever the deck was sent before: after a wake or a
    // resume of the system its firmware may have blanked the screen or shown its own logo.
    asio::awaitable<Result> send_page_whole();

    asio::awaitable<Result> minute_check();

    asio::awaitable<Result> obs_check();

    std::shared_ptr<const RuntimeContext> ctx_;
    core::Shared& shared_;
    platform::Clock& clock_;
    SharedDeviceDef model_;
    std::string display_name_;

    std::unique_ptr<Lane> lane_;
    // Set when the connection is over: from then on its device takes no more writes, so a
    // device call that outlived its time limit sends nothing further once the deck answers.
    std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<quorbeck::DeckDevice> device_;
    std::optional<quorbeck::DeckReader> reader_;
    std::optional<asio::posix::stream_descriptor> input_;
    DeckSession session_;
    // This deck as the party that asks for SVG drawings, each under the key's position.
    std::shared_ptr<render::SvgRequester> drawings_ = render::SvgRequester::create();
    // Pictures queued on the deck since its last write.
    bool unwritten_ = false;

    std::optional<base::Subscription> redraw_sub_, obs_sub_, sound_sub_, mic_sub_, claude_sub_, steps_sub_, tick_sub_,
        drawings_sub_;
    TimePoint next_second_{}, next_hold_{}, next_keep_alive_{};
    // When the 1 s timer's work is next due while nothing needs it every second.
    TimePoint next_check_{};
    bool asleep_ = false;
    // The session's count of resumes from sleep when the deck last looked.
    std::uint64_t resumes_seen_ = 0;
    std::uint8_t applied_brightness_ = 0;
    bool presses_only_ = false;
    TimePoint last_deck_input_{};
    std::optional<HoldPress> hold_press_;
    std::optional<ObsPress> obs_press_;
    std::optional<HoldHint> hold_hint_;
    std::optional<std::uint64_t> ignored_release_;
};

}  // namespace corvanel::devices::detail
