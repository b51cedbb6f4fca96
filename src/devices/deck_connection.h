#pragma once

// One connection of a deck task: the opened deck, its per-deck state and the loop that
// drives it. Private to the deck runtime; the task body and loop live in deck_task.cpp, drawing in
// deck_draw.cpp, presses and input in deck_press.cpp.

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/deck_rules.h"
#include "devices/deck_task.h"
#include "devices/quorbeck/device.h"
#include "render/key_face.h"
#include "render/live_keys.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {
class AppIconCache;
class FontCache;
}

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
// How long after it was asked for a new page may wait for drawings that can come by then,
// before it goes out without them.
constexpr std::chrono::milliseconds kPageDrawingWait{40};
// How long after the deck connects its first page may wait for the drawings, files and program
// icons that can come by then, so that it goes out once, with its icons.
constexpr std::chrono::seconds kFirstPageWait{2};
// A new page whose keys lack files, fonts or icons still on their way from places that answer
// (key loads, render/key_loads.h) waits for them while they keep coming: until none came, and
// no key drawn again with one came back, for `kPageLoadsGap`, and at most `kPageLoadsWait` from
// what asked for it. So a page of large pictures goes out once, with them, while a folder that
// stops answering holds its page no longer than the gap.
constexpr std::chrono::milliseconds kPageLoadsGap{500};
constexpr std::chrono::seconds kPageLoadsWait{2};
// How long a press may wait for its look to be composed and sent before it acts.
constexpr std::chrono::milliseconds kPressedLookWait{40};
// How long a key's composition waits for the files, fonts and program icons it needs, all
// together, before it is drawn without those still on their way (and again once they come):
// well within `kPressedLookWait`, so a key pressed is shown at once whatever its picture does.
constexpr std::chrono::milliseconds kKeyLoadWait{15};
// How long after a key couldn't be composed at all (memory short, no thread to be had) it is
// composed again.
constexpr std::chrono::seconds kComposeAgainAfter{1};
constexpr int kMaxBackOffSeconds = 30;
// The select loop's branches: input, hold timer, steps, redraw, keep-alive, OBS, sound,
// microphone, Claude, the 1 s timer, SVG drawings come back, composed drawings come back,
// the live looks.
constexpr int kBranches = 13;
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

// What the gather step found for one screen key: everything its composition needs, so that
// the drawing lane reads nothing of the deck's own state.
struct KeyWork {
    profiles::Key look;  // merged with its theme
    std::optional<std::string> theme;
    render::KeyFace face;  // with the draw mode applied
    std::optional<std::string> page_picture;
    bool pressed = false;
};

// One key of a drawing: cleared (no work), or composed on the deck's drawing lane.
struct DrawnKey {
    std::uint64_t position = 0;
    std::uint8_t key_index = 0;
    quorbeck::KeyPictureFormat format{};
    // The number of this request for the key: only the latest request of a key is sent.
    std::uint64_t serial = 0;
    std::optional<KeyWork> work;
    // What the lane made of it: the picture (null when it couldn't be made), whether a layer
    // was left out for now, whether what was left out can come within its page's wait, and
    // whether it is a key load still coming (`ComposedKey`).
    std::shared_ptr<const render::Image> picture;
    bool for_now = false;
    bool comes_soon = false;
    bool load_coming = false;
};

// Keys drawn together and sent with one write: a whole page, or some keys of the page shown.
struct Drawing {
    std::uint64_t order = 0;  // the how-manieth drawing the deck asked for
    bool page = false;
    // The look of a key being pressed or let go: sent even when the deck has turned the
    // page meanwhile, unless a later look of that key was asked for.
    bool pressed_look = false;
    // Keys of a page held for its drawings, drawn again as those came.
    bool for_held_page = false;
    // The look of a key let go.
    bool released = false;
    // The page generation it was asked in: a drawing of a page the deck has left is neither
    // composed nor sent.
    std::uint64_t generation = 0;
    // The deck's round of SVG requests it was asked in: what it asks for goes with the page.
    std::uint64_t round = 0;
    TimePoint asked{};
    // Until when the SVG drawings its keys lack are of use (a page's short wait for them): its
    // keys ask whether they can come by then.
    std::optional<TimePoint> wanted_until;
    // A new page's: until when at most it may wait for key loads still coming.
    std::optional<TimePoint> loads_until;
    // The deck's input reports until then: input since ends a page's wait for its drawings.
    std::uint64_t inputs = 0;
    std::vector<DrawnKey> keys;  // in position order
    std::atomic<std::size_t> left{0};
};

// Where a deck's drawing lane leaves its finished drawings. The lane's jobs hold it too, so
// that a job still running when the connection ends finishes into it unread.
class DrawingBoard {
public:
    // The page generation the deck shows now; the lane's jobs of older ones drop themselves.
    std::atomic<std::uint64_t> generation{0};

    void finish(std::shared_ptr<Drawing> drawing);
    // The drawings finished since last asked, in the order they finished.
    std::vector<std::shared_ptr<Drawing>> take();
    const std::shared_ptr<base::GenerationSignal>& done() const { return done_; }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Drawing>> finished_;
    std::shared_ptr<base::GenerationSignal> done_ = base::GenerationSignal::create();
};

// What every key composition of one deck connection uses.
struct ComposeContext {
    std::filesystem::path data_folder;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::uint64_t picture_key_size = 0;  // a key's side in the page picture
    std::shared_ptr<render::FontCache> fonts;
    // Program icons; none: the process's own.
    std::shared_ptr<render::AppIconCache> app_icons;
    std::shared_ptr<render::SvgRequester> requester;
    std::shared_ptr<platform::Clock> clock;
    // How long a composition waits for its loads, all together.
    std::chrono::nanoseconds load_wait = kKeyLoadWait;
    // The deck's name, for the log.
    std::string deck_name;
    // What the connection's compositions failed on and logged, each once.
    struct Failures {
        std::mutex mutex;
        std::set<std::pair<std::uint64_t, std::string>> logged;
    };
    std::shared_ptr<Failures> failures = std::make_shared<Failures>();
};

// What came of one key's composition: the picture (null when it couldn't be made: the key keeps
// what it shows), whether a layer was left out for now, whether what was left out can come
// within its page's wait, and whether it is only key loads still on their way from places that
// answer (`SvgRequestScope::load_coming`), which a new page waits for a while longer.
struct ComposedKey {
    std::shared_ptr<const render::Image> picture;
    bool for_now = false;
    bool comes_soon = false;
    bool load_coming = false;
};

// Composes one key at `position`, in `format`, on the calling thread (a drawing lane's). The
// files, fonts and icons it needs are key loads (render/key_loads.h), waited for at most
// `context.load_wait` in all, or as long as `soon` up to a page's short wait; those not at hand by
// then, and SVG drawings not at hand, are left out for now and told to the deck when they come
// (its requester, in round `round`), of use within `soon` (zero: only when they are at hand). A
// layer that fails is left out (logged once per key and failure); a key that can't be composed
// at all (memory short) gives no picture.
ComposedKey compose_key(std::uint64_t position, const quorbeck::KeyPictureFormat& format, const KeyWork& work,
                        const ComposeContext& context, std::uint64_t round, std::chrono::nanoseconds soon);

// What the decks' live looks (`LiveTicks`) read of one deck: its live keys and the faces
// they were drawn with, as the deck last left them.
struct LiveView {
    std::mutex mutex;
    bool awake = false;
    std::size_t page = 0;
    std::size_t pages = 1;
    std::vector<std::pair<render::LiveKey, std::optional<render::KeyFace>>> keys;
    // The key a hold shows, and the one showing "Hold" until its time: left as they are.
    std::optional<std::uint64_t> held;
    std::optional<std::pair<std::uint64_t, TimePoint>> hint;
};

// Whether a deck's live keys would show something else than they were drawn with: a look of
// the live looks, on their thread.
bool live_faces_changed(LiveView& view, KeyFaces* faces, platform::Clock& clock);

enum class Pass { Idle, Handled, Finished };

// Feeds a key's sequence to its deck task: `wait` steps sleep here, every other step goes
// through the channel. Ends early when the channel closes.
asio::awaitable<void> run_deck_steps(std::vector<profiles::Action> steps,
                                     std::shared_ptr<StepsChannel> channel,
                                     std::shared_ptr<platform::Clock> clock);

class DeckConnection {
public:
    // `deck_key` names the deck through all its connections.
    DeckConnection(std::shared_ptr<const RuntimeContext> ctx, SharedDeviceDef model, std::string display_name,
                   std::string_view deck_key)
        : ctx_(std::move(ctx)),
          shared_(*ctx_->shared),
          clock_(*ctx_->services.clock),
          model_(std::move(model)),
          display_name_(std::move(display_name)),
          drawings_(render::SvgRequester::create(deck_key)) {}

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
    // deck sleeps (input on the computer wakes it), or the lock state must be asked for
    // because the session doesn't tell of its changes. The live keys are looked at once a
    // second by the live looks (`LiveTicks`), which wake the deck only when a face changed.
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
    //
    // Drawing never holds the loop: the gather step (what each key shows, under the main
    // lock) runs here; the keys are composed on the deck's drawing lane; the finished
    // drawing comes back to the loop, which sends what changed with one write.

    // A picture waiting for its conversion and queueing.
    struct PendingPicture {
        std::uint8_t key_index;
        quorbeck::KeyPictureFormat format;
        std::shared_ptr<const render::Image> picture;
        std::uint64_t position;
    };
    using Batch = std::vector<PendingPicture>;

    // Converts and queues the batch's pictures in order on the lane (one hand-over for a
    // whole page), stopping at the first failure; with `write`, then writes what was queued
    // since the last write, if anything. While the drawings that came back are sent
    // (`gathering_`), the batch waits for the next device call, which takes it first.
    asio::awaitable<Result> queue_batch(Batch& batch, bool write);
    // The device work of the batches gathered, in order (taken from them).
    DeviceCall gathered_call();

    // A whole page; some keys of it; a key being pressed or held (sent as soon as it is
    // composed, also after the page changed); a key let go (composed ahead too, but sent with
    // the page being composed or held for its drawings, within the short wait); keys of a page
    // held for its drawings, drawn again with those that came.
    enum class Look { Page, Keys, Pressed, Released, HeldPage };

    // Gathers the positions' keys and has them drawn: composed on the drawing lane (a
    // pressed key's look before the rest) and sent when done; a drawing without a key to
    // compose is sent at once.
    asio::awaitable<Result> draw(std::vector<std::uint64_t> positions, Look look, DrawMode mode = DrawMode::Normal,
                                 float progress = 0, bool pressed = false);

    // Sends a finished drawing: clears and pictures in position order, each key only when it
    // is the latest asked for and shows something else, then one write.
    asio::awaitable<Result> send(Drawing& drawing);

    // The finished drawings: sent, or, for a page whose keys lack drawings, held until they
    // come or the wait is over. What goes out of one pass goes to the device lane in one trip.
    asio::awaitable<Result> drawings_finished();
    asio::awaitable<Result> send_finished();

    // One drawing come back: dropped (a page left), merged into the held page, held for its
    // drawings, or sent.
    asio::awaitable<Result> came_back(const std::shared_ptr<Drawing>& drawing);

    // Sends the page held for its drawings, if any.
    asio::awaitable<Result> send_held_page();

    // Whether the drawing asked for as the `order`-th is still to be sent: being composed,
    // back and waiting for an earlier one, or a page held for its drawings.
    bool drawing_pending(std::uint64_t order) const;

    // Takes back and sends the deck's drawings, and has the keys whose SVG drawings came drawn
    // again, until `done` holds or `until` passes: the loop's drawing branches alone, for a
    // handler that must see a drawing out before it goes on.
    asio::awaitable<Result> drawings_until(const std::function<bool()>& done, std::optional<TimePoint> until);

    // Draws the whole page the deck shows (a new page generation: what was asked for any
    // page before is dropped), which may wait `wait` from the event being handled for what its
    // keys lack and can come by then.
    asio::awaitable<Result> redraw_all_keys(std::chrono::nanoseconds wait = kPageDrawingWait);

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

    // Draws one key's look, ahead of the page's other keys: the look of a key being pressed
    // or held, or, with `Look::Released`, of a key let go.
    asio::awaitable<Result> show_key(DrawMode mode, float progress, bool pressed, std::uint64_t position,
                                     Look look = Look::Pressed);

    // Tells the live looks what the deck shows now.
    void publish_live_view();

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

    // The 1 s timer's work: the sleep check, the live refresh and the minute check.
    asio::awaitable<Result> second_tick();

    // Wakes the deck: its brightness back and its page sent whole.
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
    // This deck as the party that asks for SVG drawings, each under the key's position; the same
    // party to the key loads through every connection of the deck, so that its loads that hang
    // from before it connected again still count against its bound.
    std::shared_ptr<render::SvgRequester> drawings_;
    // Pictures queued on the deck since its last write.
    bool unwritten_ = false;
    // Batches gathered while the drawings that came back together are sent: they go to the
    // device lane in one trip, each drawing still with its own write, so that none waits for a
    // round trip behind another.
    struct GatheredBatch {
        Batch pictures;
        bool write = false;
    };
    std::vector<GatheredBatch> gathered_;
    bool gathering_ = false;

    // The deck's lane on the drawing pool, and where its finished drawings come back.
    std::shared_ptr<DrawingLane> drawing_lane_;
    std::shared_ptr<DrawingBoard> board_ = std::make_shared<DrawingBoard>();
    std::shared_ptr<const ComposeContext> compose_;
    // The page generation: raised by every full redraw.
    std::uint64_t generation_ = 0;
    std::uint64_t next_serial_ = 0;
    // Per key, the latest request, and the request whose picture the deck was sent last.
    std::map<std::uint64_t, std::uint64_t> asked_;
    std::map<std::uint64_t, std::uint64_t> sent_;
    // Keys whose SVG drawings came while they were being composed.
    std::set<std::uint64_t> came_early_;
    std::uint64_t next_order_ = 0;
    // Pressed keys' looks being composed, and drawings come back that wait for them.
    std::set<std::uint64_t> pressed_in_flight_;
    std::vector<std::shared_ptr<Drawing>> came_back_;
    // The page being composed, and until when a key let go meanwhile waits to go out with it.
    std::optional<std::uint64_t> page_in_flight_;
    // The drawings on the lane of the deck's other jobs being composed, by order: several run at
    // once, and one that finishes first waits for those asked before it.
    std::set<std::uint64_t> others_in_flight_;
    std::optional<TimePoint> came_back_due_;
    // A new page whose keys wait a little for their drawings before it is sent.
    std::shared_ptr<Drawing> held_page_;
    TimePoint held_until_{};
    // While the held page waits for key loads still coming: the most it may wait (`held_until_`
    // moves on as they come, `kPageLoadsGap` at a time).
    std::optional<TimePoint> held_loads_until_;
    void held_page_progressed(TimePoint now);
    // Keys that couldn't be composed at all, composed again at `again_due_`.
    std::set<std::uint64_t> again_;
    std::optional<TimePoint> again_due_;
    // The page came back after its wait and is held only until its keys whose drawings came
    // meanwhile are composed again.
    bool held_for_redraw_ = false;
    bool held_page_due(TimePoint now) const { return held_page_ && !held_for_redraw_ && now >= held_until_; }
    // Input reports read so far that end a page's wait for its drawings (all but releases).
    std::uint64_t inputs_ = 0;
    // When the event being handled began: a page it asks for waits for its drawings at most
    // `page_wait_` from then (`kPageDrawingWait`, the first page `kFirstPageWait`).
    TimePoint handling_since_{};
    std::chrono::nanoseconds page_wait_ = kPageDrawingWait;

    // The live looks this deck is in, and what they read of it.
    std::shared_ptr<void> live_ticks_;
    std::shared_ptr<LiveView> live_view_ = std::make_shared<LiveView>();
    std::shared_ptr<base::GenerationSignal> live_nudge_ = base::GenerationSignal::create();

    std::optional<base::Subscription> redraw_sub_, obs_sub_, sound_sub_, mic_sub_, claude_sub_, steps_sub_, tick_sub_,
        drawings_sub_, finished_sub_, live_sub_;
    TimePoint next_second_{}, next_hold_{}, next_keep_alive_{};
    // When the 1 s timer's work is next due while nothing needs it every second.
    TimePoint next_check_{};
    bool asleep_ = false;
    // The session's count of resumes from sleep when the deck last looked, whether one since
    // waits for the page to be sent whole, and when that may be next: at most once a second.
    std::uint64_t resumes_seen_ = 0;
    bool resume_pending_ = false;
    TimePoint next_whole_page_{};
    std::uint8_t applied_brightness_ = 0;
    bool presses_only_ = false;
    TimePoint last_deck_input_{};
    std::optional<HoldPress> hold_press_;
    std::optional<ObsPress> obs_press_;
    std::optional<HoldHint> hold_hint_;
    std::optional<std::uint64_t> ignored_release_;
};

}  // namespace corvanel::devices::detail
