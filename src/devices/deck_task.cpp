// The deck task: its life from "connected" to "disconnected", and one connection's set-up,
// select loop and checks (redraw, sleep, minute, OBS triggers).

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <variant>

#include "devices/deck_connection.h"
#include "devices/deck_discovery.h"
#include "devices/deck_rules.h"
#include "devices/quorbeck/images.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "profiles/log_text.h"
#include "render/svg_rasterizer.h"

namespace corvanel::devices::detail {

using namespace asio::experimental::awaitable_operators;

namespace {

// A deck's HID connection for the length of one deck connection: once `over` is set, its
// writes fail at once.
class ConnectionLink final : public platform::HidConnection {
public:
    ConnectionLink(std::shared_ptr<platform::HidConnection> inner, std::shared_ptr<std::atomic<bool>> over)
        : inner_(std::move(inner)), over_(std::move(over)) {}
    std::size_t input_report_length() const override { return inner_->input_report_length(); }
    std::size_t output_report_length() const override { return inner_->output_report_length(); }
    tl::expected<std::size_t, platform::HidError> read_report(std::span<std::uint8_t> buffer) override {
        return inner_->read_report(buffer);
    }
    void cancel_read() override { inner_->cancel_read(); }
    int input_ready_fd() const override { return inner_->input_ready_fd(); }
    // The flag is looked at for every report, so a call of many reports that is still running when
    // the connection ends stops at its next one. Reads aren't checked here and go straight to the
    // inner connection.
    tl::expected<void, platform::HidError> write_report(std::span<const std::uint8_t> report) override {
        if (over_->load()) return tl::unexpected(platform::HidError::not_connected());
        return inner_->write_report(report);
    }

private:
    std::shared_ptr<platform::HidConnection> inner_;
    std::shared_ptr<std::atomic<bool>> over_;
};

// The HID backend a deck is opened through: what it opens ends with the deck connection.
class LinkingBackend final : public platform::HidBackend {
public:
    LinkingBackend(platform::HidBackend& inner, std::shared_ptr<std::atomic<bool>> over)
        : inner_(inner), over_(std::move(over)) {}
    tl::expected<std::vector<platform::HidDeviceRecord>, platform::HidError> enumerate() override {
        return inner_.enumerate();
    }
    std::optional<platform::HidDeviceRecord> read_record(const std::string& path) override {
        return inner_.read_record(path);
    }
    // The link takes the inner connection and its own share of the flag, but no reference to this
    // backend. That lets the backend be a local of the opening call while the connection lives on.
    tl::expected<std::shared_ptr<platform::HidConnection>, platform::HidError> open(
        const std::string& path) override {
        auto opened = inner_.open(path);
        if (!opened) return opened;
        return std::make_shared<ConnectionLink>(std::move(*opened), over_);
    }
    tl::expected<std::unique_ptr<platform::HidWatch>, platform::HidError> watch(
        std::function<void(const platform::HidNotification&)> on_change) override {
        return inner_.watch(std::move(on_change));
    }

private:
    platform::HidBackend& inner_;
    std::shared_ptr<std::atomic<bool>> over_;
};

}  // namespace

// Opens the deck, listens to the signals, sends the first page and then stays in the loop. The
// result steers run_deck_session: a success means the deck is finished with, while an error makes
// it wait, look for the deck again and reconnect.
asio::awaitable<Result> DeckConnection::run(const platform::HidDeviceRecord& record) {
    lane_ = std::make_unique<Lane>(ctx_->services.clock, kDeviceCallLimit);
    drawing_lane_ = std::make_shared<DrawingLane>(*ctx_->drawing);
    auto compose = std::make_shared<ComposeContext>();
    compose->data_folder = shared_.paths().data_folder;
    compose->columns = model_->layout.cols;
    compose->rows = model_->layout.rows;
    compose->picture_key_size = model_->image.size[0];
    compose->fonts = ctx_->services.fonts;
    compose->app_icons = ctx_->services.app_icons;
    compose->requester = drawings_;
    compose->clock = ctx_->services.clock;
    if (ctx_->services.key_load_wait) compose->load_wait = *ctx_->services.key_load_wait;
    compose->deck_name = display_name_;
    compose_ = std::move(compose);
    auto hid = ctx_->services.hid;
    const auto protocol = model_->protocol;
    // Each side is capped at 256 before multiplying, so an absurd layout in a model file can't ask
    // for more than 65,536 keys. A layout of 3 rows and 5 columns gives 15.
    const std::size_t keys =
        std::min<std::uint64_t>(model_->layout.rows, 256) * std::min<std::uint64_t>(model_->layout.cols, 256);
    const std::size_t knobs = model_->knobs.size();
    using Opened = tl::expected<std::shared_ptr<quorbeck::DeckDevice>, std::string>;
    // Everything is captured by value, so the call touches nothing of this connection while it
    // runs on the lane.
    std::function<Opened()> open = [hid, over = over_, record, protocol, keys, knobs]() -> Opened {
        LinkingBackend linking(*hid, over);
        auto device = quorbeck::open_deck(linking, record, protocol, keys, knobs);
        if (!device) return tl::unexpected(device.error().text());
        return std::shared_ptr<quorbeck::DeckDevice>(std::move(*device));
    };
    const std::string timeout = device_call_timeout_text();
    auto opened = co_await lane_->run<Opened>(open, timeout);
    // Two failures are told apart: the outer one is the lane's, such as a call that took too long,
    // and the inner one is the reason the deck itself couldn't be opened.
    if (!opened) co_return tl::unexpected(opened.error());
    if (!*opened) co_return tl::unexpected(opened->error());
    device_ = std::move(**opened);

    redraw_sub_.emplace(shared_.redraw_signal().subscribe());
    // Before the first key is drawn, so that no drawing that comes back is missed.
    drawings_sub_.emplace(drawings_->arrivals().subscribe());
    finished_sub_.emplace(board_->done()->subscribe());
    live_sub_.emplace(live_nudge_->subscribe());
    // A quit or a model reload while the deck was being opened bumped the redraw signal
    // before this connection listened to it, so both are looked at once here.
    const SharedView view = shared_view();
    // A success, not an error, so that no reconnect is tried with a model that is no longer in the
    // list.
    if (!view.model_listed) co_return Result{};
    if (view.quitting) co_return co_await switch_off();
    applied_brightness_ = view.brightness;
    if (auto r = co_await set_brightness(applied_brightness_); !r) co_return r;
    // Remembering the profile and the minute now keeps the first checks from taking them for
    // changes. A deck connected at 09:30:20 doesn't run the 09:30 time triggers; the first ones it
    // can run are those of 09:31.
    session_.profile_name = current_profile_name();
    session_.clock_text = local_time_now();
    // The first page goes out whole, however long its pictures take, before the triggers and
    // before any timer writes to the deck, and waits a while for what its keys lack that can
    // come by then (program icons being looked up, a helper still starting), so that it goes out
    // once, with its icons.
    handling_since_ = clock_.monotonic_now();
    if (auto r = co_await redraw_all_keys(kFirstPageWait); !r) co_return r;
    const std::uint64_t first_page = next_order_;
    if (auto r = co_await drawings_until([&] { return !drawing_pending(first_page); }, std::nullopt); !r) co_return r;
    auto shown = shown_actions();
    if (auto r = co_await run_triggers(shown); !r) co_return r;

    if (ctx_->ticks) {
        // Captures shared pieces instead of `this`, so the question can be asked without touching
        // the connection. Its nudge arrives through live_sub_, which branch 12 looks at.
        live_ticks_ = ctx_->ticks->join(
            [view = live_view_, faces = ctx_->services.faces, clock = ctx_->services.clock] {
                return live_faces_changed(*view, faces.get(), *clock);
            },
            live_nudge_);
    }
    const auto now = clock_.monotonic_now();
    // All four times start as already due, so the first passes of the loop run each tick that
    // applies without waiting a period.
    next_second_ = next_hold_ = next_keep_alive_ = next_check_ = now;
    tick_sub_.emplace(shared_.tick_signal().subscribe());
    auto& action = shared_.action();
    obs_sub_.emplace(action.obs_signal->subscribe());
    sound_sub_.emplace(action.sound_signal->subscribe());
    mic_sub_.emplace(action.mic_signal->subscribe());
    claude_sub_.emplace(action.claude_signal->subscribe());
    steps_sub_.emplace(session_.steps->signal()->subscribe());
    // Connecting counts as a touch, so the deck's own idle time starts from here.
    last_deck_input_ = now;
    // The first page has just gone out whole, so resumes counted up to now owe the deck nothing.
    if (ctx_->services.session) resumes_seen_ = ctx_->services.session->resumes();
    presses_only_ = model_->protocol < 3;
    reader_.emplace(quorbeck::new_device_io(*device_));
    // The event loop closes the descriptor it waits on, so it is given a copy of its own.
    platform::UniqueFd ready = platform::duplicate_fd(reader_->input_ready_fd());
    if (!ready) co_return tl::unexpected(std::string("Couldn't wait for the deck's input"));
    // Ownership of the copy passes to input_ with release(). Left in `ready` too, the descriptor
    // would be closed twice.
    input_.emplace(co_await asio::this_coro::executor, ready.release());
    co_return co_await loop();
}

asio::awaitable<Result> DeckConnection::loop() {
    std::minstd_rand pick(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    publish_live_view();
    for (;;) {
        bool handled = false;
        handling_since_ = clock_.monotonic_now();
        // Each pass starts at a random branch and goes round: starting at 5 it looks at 5, 6 and
        // so on, then wraps to 0 and ends at 4. A pass stops at the first branch that had work.
        // With a fixed start, a busy early branch such as input could keep the later ones from
        // getting a turn.
        const int first = static_cast<int>(pick() % kBranches);
        for (int i = 0; i < kBranches && !handled; ++i) {
            auto pass = co_await branch((first + i) % kBranches);
            if (!pass) co_return tl::unexpected(pass.error());
            if (*pass == Pass::Finished) co_return Result{};
            handled = *pass == Pass::Handled;
        }
        if (handled) {
            // Republished after each piece of work, since that may have changed what the keys
            // show. The loop waits only after a full pass found nothing, so work that is already
            // there is not slept on.
            publish_live_view();
        } else {
            co_await wait_for_any();
        }
    }
}

// The first turn of the clock's second after `at`. Every tick of every deck falls on one, the
// same instants for all of them, so that one wake-up of the runtime serves every deck.
static TimePoint whole_second_after(TimePoint at) {
    // A time exactly on a second moves to the next one: 12.0 s and 12.3 s both give 13 s. A caller
    // that wants to keep an exact second has to step back a little first, as second_tick does.
    return TimePoint(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()) + kSecondTick);
}

// Counts on from the planned time, not from now, so small delays don't add up. With a period of
// 100 ms and a tick planned at 1000, asking at 1030 plans 1100. Asking at 1250 finds 1100 already
// past and plans 1350, so missed ticks are dropped rather than made up in a burst.
bool DeckConnection::timer_due(TimePoint& next, std::chrono::nanoseconds period) {
    const auto now = clock_.monotonic_now();
    if (now < next) return false;
    next += period;
    if (next <= now) next = now + period;
    return true;
}

// Asleep, the deck has to notice soon that the user is back; awake, a look each second is needed
// only where lock changes have to be asked for.
bool DeckConnection::ticks_every_second() {
    return asleep_ || polls_lock();
}

// True when the deck should sleep with the lock but the session can't report lock changes by
// itself, so asking is the one way to learn of them.
bool DeckConnection::polls_lock() {
    const bool when_locked = shared_.lock()->sleep_when_locked;
    const auto& session = ctx_->services.session;
    return when_locked && session && !session->tells_lock_changes();
}

// Used both by the tick branch and by wait_for_any. The two must agree: a wait that ended before
// the branch thinks the tick is due would spin.
TimePoint DeckConnection::tick_due() {
    auto due = ticks_every_second() ? std::min(next_second_, next_check_) : next_check_;
    if (resume_pending_) due = std::min(due, next_whole_page_);
    return due;
}

TimePoint DeckConnection::next_minute() {
    const auto local = clock_.local_now();
    // A leap second counts as the minute's last.
    const auto into = std::chrono::seconds(std::min(local.second, 59)) + std::chrono::milliseconds(local.millisecond);
    return clock_.monotonic_now() + (std::chrono::minutes(1) - into);
}

bool DeckConnection::input_ready() const {
    return platform::readable_now(reader_->input_ready_fd());
}

asio::awaitable<tl::expected<Pass, std::string>> DeckConnection::branch(int which) {
    auto done = [](const Result& r) -> tl::expected<Pass, std::string> {
        if (!r) return tl::unexpected(r.error());
        return Pass::Handled;
    };
    if (which == 0) {
        if (!input_ready()) co_return Pass::Idle;
        const Result r = co_await input_report();
        co_return done(r);
    }
    if (which == 1) {
        // holding() comes first, so the timer doesn't move on while no key is held.
        if (!holding() || !timer_due(next_hold_, kHoldTick)) co_return Pass::Idle;
        const Result r = co_await hold_tick();
        co_return done(r);
    }
    if (which == 2) {
        // The signal is taken before the queue is read. A step that arrives in between raises it
        // again, whereas the other order could clear the signal of a step not yet seen. The queue
        // decides, not the signal, because one change may stand for several steps.
        steps_sub_->take_change();
        auto step = session_.steps->try_receive();
        if (!step) co_return Pass::Idle;
        const Result r = co_await press_key(*step);
        co_return done(r);
    }
    if (which == 3) {
        if (!redraw_sub_->take_change()) co_return Pass::Idle;
        co_return co_await redraw_check();
    }
    if (which == 4) {
        if (!model_->keep_alive || !timer_due(next_keep_alive_, kKeepAliveTick)) co_return Pass::Idle;
        // The call holds its own share of the device, which stays alive as long as the call does.
        // The display is initialised first in case nothing has been sent that did so.
        DeviceCall keep_alive = [d = device_] {
            if (auto r = d->init_display_once(); !r) return r;
            return d->write_report(quorbeck::reports::keep_alive(d->packet_size()));
        };
        const Result r = co_await device_call(keep_alive);
        co_return done(r);
    }
    if (which == 5) {
        if (!obs_sub_->take_change()) co_return Pass::Idle;
        const Result r = co_await obs_check();
        co_return done(r);
    }
    if (which >= 6 && which <= 8) {
        auto& sub = which == 6 ? *sound_sub_ : which == 7 ? *mic_sub_ : *claude_sub_;
        // A change that comes while the deck sleeps is taken and dropped: waking sends the whole
        // page anyway.
        if (!sub.take_change() || asleep_) co_return Pass::Idle;
        const Result r = co_await live_refresh();
        co_return done(r);
    }
    if (which == 10) {
        if (!drawings_sub_->take_change()) co_return Pass::Idle;
        const Result r = co_await redraw_keys_drawn_for_now();
        co_return done(r);
    }
    if (which == 11) {
        // Taken before the deadlines are looked at, so the signal is cleared whichever of them is
        // the reason to go on.
        const bool finished = finished_sub_->take_change();
        const auto now = clock_.monotonic_now();
        if (!finished && !held_page_due(now) && !(came_back_due_ && now >= *came_back_due_) &&
            !(again_due_ && now >= *again_due_))
            co_return Pass::Idle;
        const Result r = co_await drawings_finished();
        co_return done(r);
    }
    if (which == 12) {
        if (!live_sub_->take_change() || asleep_) co_return Pass::Idle;
        const Result r = co_await live_refresh();
        co_return done(r);
    }
    // The clock tick, reached by any index without a test above, such as 9. It runs when it is due
    // or when the tick signal asks for it early.
    const bool nudged = tick_sub_->take_change();
    const auto now = clock_.monotonic_now();
    if (!nudged && now < tick_due()) co_return Pass::Idle;
    // A resume while the page still owed for an earlier one can't be sent yet changes nothing:
    // the tick comes when it can be (within the second), and with it whatever else the bump
    // told, so a flood of resumes costs a look each, not a tick each.
    if (resume_pending_ && now < tick_due() && ctx_->services.session) {
        const auto resumes = ctx_->services.session->resumes();
        // The page is already owed, so noting the new count is enough; without that, the same
        // resume would be found again at the next look.
        if (resumes != resumes_seen_) {
            resumes_seen_ = resumes;
            co_return Pass::Idle;
        }
    }
    // Planned before the tick runs, counted from when it began. The tick itself plans next_check_.
    next_second_ = whole_second_after(now);
    const Result r = co_await second_tick();
    co_return done(r);
}

asio::awaitable<void> DeckConnection::wait_for_any() {
    // Every time a branch compares with the clock belongs in this minimum. One left out would go
    // unnoticed until something else woke the loop.
    auto due = tick_due();
    if (holding()) due = std::min(due, next_hold_);
    if (model_->keep_alive) due = std::min(due, next_keep_alive_);
    if (held_page_ && !held_for_redraw_) due = std::min(due, held_until_);
    if (came_back_due_) due = std::min(due, *came_back_due_);
    if (again_due_) due = std::min(due, *again_due_);
    // Copies, so that waking takes nothing as seen: the branches look for themselves.
    base::Subscription redraw = *redraw_sub_, obs = *obs_sub_, steps = *steps_sub_, sound = *sound_sub_,
                       mic = *mic_sub_, claude = *claude_sub_, tick = *tick_sub_, drawings = *drawings_sub_,
                       finished = *finished_sub_, live = *live_sub_;
    // The signals are one wait, so that waking cancels two others, not eleven.
    std::vector<base::Subscription*> signals{&redraw, &obs,   &steps,    &sound,    &mic,
                                             &claude, &tick, &drawings, &finished, &live};
    try {
        // The first of the three to finish cancels the other two, and which one it was doesn't
        // matter. The pointers in `signals` lead to the local copies above, which live in this
        // coroutine until the wait is over.
        co_await (input_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                  clock_wait_until(clock_, due) || base::async_wait_any(std::move(signals), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        // A failed wait on the descriptor: the next pass reads and reports the failure.
    }
}

// Wraps the caller's call in place when batches are waiting, so keys gathered earlier reach the
// deck before whatever comes next. If a batch fails, the call itself isn't made. The caller's
// DeviceCall must live until this has finished.
asio::awaitable<Result> DeckConnection::device_call(DeviceCall& call) {
    // Batches gathered go first, in the same trip.
    if (!gathered_.empty())
        call = [batches = gathered_call(), then = std::move(call)]() -> DeviceResult {
            if (auto r = batches(); !r) return r;
            return then();
        };
    const std::string timeout = device_call_timeout_text();
    auto r = co_await lane_->run<DeviceResult>(call, timeout);
    // As in run, the lane's own failure and the device's answer are separate; both end up as an
    // error text that ends the connection when passed on.
    if (!r) co_return tl::unexpected(r.error());
    if (!*r) co_return tl::unexpected(r->error().text());
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::set_brightness(std::uint8_t level) {
    DeviceCall set = [d = device_, level] { return d->set_deck_brightness(level); };
    co_return co_await device_call(set);
}

DeckConnection::SharedView DeckConnection::shared_view() {
    SharedView view;
    // One lock for all the values, so they belong to the same moment. Without a profile to show,
    // `pages` keeps its default.
    auto main = shared_.lock();
    // Compares the model object, not its id. After a reload that put new objects in the list, a
    // connection still holding the old one ends, even if the id is the same.
    view.model_listed = std::any_of(main->device_models.begin(), main->device_models.end(),
                                    [&](const auto& m) { return m == model_; });
    view.quitting = main->shutting_down;
    // Settings and the editor may hold anything; the wire takes 0 to 100.
    view.brightness = std::min<std::uint8_t>(main->brightness, 100);
    if (const auto* profile = main->shown_profile(model_->id)) view.pages = profile->pages.size();
    return view;
}

std::string DeckConnection::current_profile_name() {
    auto main = shared_.lock();
    const auto* profile = main->shown_profile(model_->id);
    return profile != nullptr ? profile->name : std::string();
}

std::string DeckConnection::local_time_now() {
    const auto local = clock_.local_now();
    return time_of_day_text(local.hour, local.minute);
}

bool DeckConnection::under_test() {
    auto main = shared_.lock();
    return main->deck_test_target && *main->deck_test_target == model_->id;
}

std::vector<Action> DeckConnection::shown_actions() {
    auto main = shared_.lock();
    return shown_trigger_actions(main->shown_profile(model_->id));
}

std::optional<Action> DeckConnection::action_at(std::uint64_t position) {
    // The key found belongs to the shared profile and may change once the lock is gone, so the
    // action is cloned while the lock is held.
    auto main = shared_.lock();
    const auto* key =
        effective_key(main->shown_profile(model_->id), session_.current_page, session_.toggled, position);
    if (key == nullptr || !key->action) return std::nullopt;
    return profiles::clone_action(*key->action);
}

std::optional<Action> DeckConnection::hold_action_of(std::uint64_t position) {
    auto main = shared_.lock();
    const auto* key =
        effective_key(main->shown_profile(model_->id), session_.current_page, session_.toggled, position);
    if (key == nullptr || !key->hold_action) return std::nullopt;
    return profiles::clone_action(*key->hold_action);
}

std::optional<std::chrono::nanoseconds> DeckConnection::obs_hold_time_of(std::uint64_t position) {
    std::optional<profiles::Key> key;
    {
        // The key is copied and the lock dropped before OBS is asked, so that question doesn't
        // keep others from `shared`.
        auto main = shared_.lock();
        if (const auto* k = effective_key(main->shown_profile(model_->id), session_.current_page,
                                          session_.toggled, position))
            key = *k;
    }
    if (!key || !ctx_->services.obs) return std::nullopt;
    return obs_hold_time(&*key, *ctx_->services.obs);
}

std::size_t DeckConnection::page_count() {
    auto main = shared_.lock();
    const auto* profile = main->shown_profile(model_->id);
    return profile != nullptr ? profile->pages.size() : 1;
}

// The checks run from the most final to the least: a model gone or a quit ends the connection
// before anything is drawn. Finished makes the loop return a success, so the deck isn't
// reconnected.
asio::awaitable<tl::expected<Pass, std::string>> DeckConnection::redraw_check() {
    const auto [model_listed, quitting, brightness, pages] = shared_view();
    if (!model_listed) co_return Pass::Finished;
    if (quitting) {
        auto r = co_await switch_off();
        if (!r) co_return tl::unexpected(r.error());
        co_return Pass::Finished;
    }
    if (brightness != applied_brightness_) {
        applied_brightness_ = brightness;
        // While asleep the new level is just remembered; sending it would light the deck. wake()
        // sends the remembered level.
        if (!asleep_)
            if (auto r = co_await set_brightness(brightness); !r) co_return tl::unexpected(r.error());
    }
    bool other_profile = false;
    // A profile is told apart by its name. Page history, toggles and the held layer belong to the
    // old profile and would point at the wrong keys of the new one.
    if (auto name = current_profile_name(); name != session_.profile_name) {
        session_.profile_name = std::move(name);
        session_.back_stack.clear();
        session_.toggled.clear();
        session_.held_layer.reset();
        session_.current_page = 0;
        other_profile = true;
    }
    // Pages may have been removed: on page index 4 of a profile that now has 3 pages, the deck
    // goes to index 2. No pages at all gives index 0.
    session_.current_page = std::min(session_.current_page, pages == 0 ? 0 : pages - 1);
    if (auto r = co_await redraw_all_keys(); !r) co_return tl::unexpected(r.error());
    if (other_profile) {
        // Run after the redraw, so what the actions change builds on the new profile's page.
        auto shown = shown_actions();
        if (auto r = co_await run_triggers(shown); !r) co_return tl::unexpected(r.error());
    }
    co_return Pass::Handled;
}

asio::awaitable<Result> DeckConnection::switch_off() {
    // All steps go in one call and the first failure skips the rest. When quitting, such an error
    // makes run_deck_session wait once, see shutting_down and give the deck up.
    DeviceCall clear_and_off = [d = device_] {
        if (auto s = d->init_display_once(); !s) return s;
        if (auto s = d->write_report(quorbeck::reports::clear_all_at_shutdown(d->packet_size())); !s)
            return s;
        return d->write_report(quorbeck::reports::screen_off(d->packet_size()));
    };
    co_return co_await device_call(clear_and_off);
}

// Runs the actions one after another through the same path as a key press. The first error stops
// the rest and ends the connection.
asio::awaitable<Result> DeckConnection::run_triggers(std::vector<Action>& actions) {
    for (auto& action : actions) {
        log::write_log_line(
            fmt::format("Trigger on {}: {}", model_->name, profiles::action_log_text(action)));
        if (auto r = co_await press_key(action); !r) co_return r;
    }
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::second_tick() {
    // After the system resumed from sleep the deck may show anything: its page goes out
    // whole, now or when it wakes, however often the system says so meanwhile.
    if (ctx_->services.session) {
        const auto resumes = ctx_->services.session->resumes();
        // Compares a count, so several resumes between two ticks owe one page, not several.
        if (resumes != resumes_seen_) resume_pending_ = true;
        resumes_seen_ = resumes;
    }
    std::uint32_t sleep_minutes = 0;
    bool when_locked = false;
    {
        auto main = shared_.lock();
        sleep_minutes = main->sleep_minutes;
        when_locked = main->sleep_when_locked;
    }
    const auto& session = ctx_->services.session;
    // The idle time is asked for only when a sleep time is set: otherwise it can't matter.
    std::optional<platform::IdleTime> system_idle;
    if (sleep_minutes > 0 && session) system_idle = session->idle_time();
    const auto now = clock_.monotonic_now();
    const auto deck_idle_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_deck_input_).count());
    // The shorter idle time wins, so a touch on either the deck or the computer keeps the deck
    // awake: 10 minutes idle at the computer and 2 at the deck count as 2. Without an answer from
    // the system it is 0, and the deck doesn't sleep from idleness.
    const std::uint64_t idle_ms = std::min(system_idle ? system_idle->ms : 0, deck_idle_ms);
    const std::uint64_t sleep_ms = std::uint64_t{sleep_minutes} * 60'000;
    // With a sleep time set, sleep_ms is at least 60,000, so this can be true only if the system
    // gave an idle time. That makes reading system_idle below valid without another test.
    const bool idle_reached = sleep_minutes > 0 && idle_ms >= sleep_ms;
    // An answer that isn't fresh bounds the idle time from above: enough to stay awake, or
    // asleep, not to fall asleep. The deck looks again once a fresh one is there.
    const bool undecided = idle_reached && !asleep_ && !system_idle->fresh;
    if (undecided) session->tell_when_fresh();
    const bool was_asleep = asleep_;
    // Idleness decides first, then the lock. An undecided answer can't put the deck to sleep, but
    // a locked session still can. A deck already asleep stays so on an old answer, because
    // `undecided` is false for it.
    if (idle_reached && !undecided) {
        asleep_ = true;
    } else if (when_locked) {
        asleep_ = session && session->locked();
    } else {
        asleep_ = false;
    }
    // Idle time only grows while nothing is touched, so the sleep time can't be reached
    // before it has had time to; the minute check wants the turn of the minute.
    next_check_ = next_minute();
    if (!asleep_ && sleep_minutes > 0) {
        if (undecided) {
            // Looks again at the next second as well, in case the fresh answer isn't announced.
            next_check_ = std::min(next_check_, now + kSecondTick);
        } else if (idle_ms < sleep_ms) {
            // Waits for what is still missing: with a sleep time of 5 minutes and 4:30 idle,
            // 30,000 ms. The test above keeps the unsigned subtraction from wrapping, and the cap
            // bounds how far a huge sleep time can push the check.
            next_check_ = std::min(next_check_, now + std::chrono::milliseconds(std::min(sleep_ms - idle_ms, kLongestWaitMs)));
        }
    }
    // Rounds up to a whole second. Taking off a nanosecond keeps a time that is already whole:
    // 13.0 s stays 13.0 s, and 12.4 s becomes 13 s.
    next_check_ = whole_second_after(next_check_ - std::chrono::nanoseconds(1));
    if (asleep_ && !was_asleep) {
        log::write_log_line(fmt::format("{} sleeps", model_->name));
        // Only the brightness goes to 0; applied_brightness_ keeps the level to come back to.
        if (auto r = co_await set_brightness(0); !r) co_return r;
    } else if (!asleep_ && was_asleep) {
        log::write_log_line(fmt::format("{} wakes", model_->name));
        if (auto r = co_await wake(); !r) co_return r;
    } else if (asleep_) {
        resume_pending_ = false;  // waking sends the page whole
    } else if (resume_pending_ && now >= next_whole_page_) {
        // Resumes that come faster than this count as one.
        resume_pending_ = false;
        // Sets the earliest time for the next whole page. A resume before then stays pending, and
        // tick_due makes sure it is looked at when the time comes.
        next_whole_page_ = now + kSecondTick;
        if (auto r = co_await send_page_whole(); !r) co_return r;
    }
    if (!asleep_)
        if (auto r = co_await live_refresh(); !r) co_return r;
    // Also runs while asleep, so time triggers don't depend on the deck being lit.
    co_return co_await minute_check();
}

// Clears the owed resume because the page goes out whole right here. applied_brightness_ is
// current even after a long sleep, since redraw_check keeps it up to date without sending it.
asio::awaitable<Result> DeckConnection::wake() {
    asleep_ = false;
    resume_pending_ = false;
    if (auto r = co_await set_brightness(applied_brightness_); !r) co_return r;
    co_return co_await send_page_whole();
}

asio::awaitable<Result> DeckConnection::send_page_whole() {
    // Forgets what the deck is believed to show, so that keys whose picture hasn't changed are
    // sent too.
    session_.shown.clear();
    session_.cleared.clear();
    co_return co_await redraw_all_keys();
}

asio::awaitable<Result> DeckConnection::minute_check() {
    auto now = local_time_now();
    // Comparing the text runs each minute's triggers once, however often the tick comes. Minutes
    // passed over, for instance while the system slept, aren't made up: going from 09:30 to 09:45
    // runs those of 09:45.
    if (now == session_.clock_text) co_return Result{};
    session_.clock_text = now;
    std::vector<Action> due;
    {
        auto main = shared_.lock();
        due = time_trigger_actions(main->shown_profile(model_->id), now);
    }
    co_return co_await run_triggers(due);
}

asio::awaitable<Result> DeckConnection::obs_check() {
    std::vector<std::string> names;
    {
        auto main = shared_.lock();
        names = obs_trigger_connections(main->shown_profile(model_->id));
    }
    for (const auto& name : names) {
        std::optional<ObsSnapshot> snapshot;
        if (ctx_->services.obs) snapshot = ctx_->services.obs->snapshot(name);
        if (!snapshot) {
            // Forgetting the state of a lost connection makes the first snapshot after it returns
            // a new starting point, not a change from the old one.
            session_.obs_states.erase(name);
            continue;
        }
        const auto previous = session_.obs_states.find(name);
        std::optional<ObsSnapshot> before;
        if (previous != session_.obs_states.end()) before = previous->second;
        // Stored before the triggers run, so the same change isn't found again if they take long
        // or fail.
        session_.obs_states[name] = *snapshot;
        // The first snapshot has nothing to be compared with, so whatever state OBS is in when
        // first seen sets off no trigger.
        if (!before) continue;
        std::vector<Action> actions;
        {
            auto main = shared_.lock();
            if (const auto* profile = main->shown_profile(model_->id))
                actions = obs_trigger_actions(*profile, name, *before, *snapshot);
        }
        if (auto r = co_await run_triggers(actions); !r) co_return r;
    }
    // Triggers have run even for a sleeping deck; just the drawing is left out.
    if (asleep_) co_return Result{};
    co_return co_await live_refresh();
}

// Owns a deck from its entry in connected_decks to its removal. Each round makes a fresh
// DeckConnection; after an error the deck is looked for again and reopened, and a success, a quit
// or a deck no longer listed ends the rounds. The context and the model are held by value, so they
// outlive whoever started the task.
asio::awaitable<void> run_deck_session(std::shared_ptr<const RuntimeContext> ctx, SharedDeviceDef model,
                                       platform::HidDeviceRecord record, std::string deck_key,
                                       std::string display_name, DeckWorker& worker) {
    core::Shared& shared = *ctx->shared;
    platform::Clock& clock = *ctx->services.clock;
    try {
        log::write_log_line(fmt::format("{} connected", display_name));
        core::emit_changed(shared);
        int delay = 1;
        for (;;) {
            Result ended;
            {
                // The inner scope destroys the connection before the waiting starts, so the old
                // one is gone when the next is opened.
                DeckConnection connection(ctx, model, display_name, deck_key);
                ended = co_await connection.run(record);
            }
            if (ended) break;
            const auto retry_at = clock.monotonic_now() + std::chrono::seconds(delay);
            log::write_log_line(fmt::format("{}: {}", display_name, ended.error()));
            co_await clock_wait_until(clock, retry_at);
            // Doubles after each failure: 1, 2, 4 seconds and so on, up to kMaxBackOffSeconds.
            delay = std::min(delay * 2, kMaxBackOffSeconds);
            // Looked at after the wait, as a quit may have begun during it.
            if (shared.lock()->shutting_down) break;
            auto hid = ctx->services.hid;
            std::vector<SharedDeviceDef> only_this;
            only_this.push_back(model);
            auto list = [hid, queries = deck_queries(only_this)] { return list_hid_decks(*hid, queries); };
            // Listing blocks, so it runs away from this worker, whose other decks carry on
            // meanwhile.
            auto listed = co_await run_blocking(list);
            if (!listed) break;
            // The serial number tells this deck from another of the same model; if it isn't listed
            // any more, the deck counts as unplugged.
            const auto found = std::find_if(listed->begin(), listed->end(),
                                            [&](const auto& r) { return r.serial == record.serial; });
            if (found == listed->end()) break;
            // Open what the listing found now: the deck may sit at another path than before,
            // and its old path may belong to another device by now.
            record = *found;
            log::write_log_line(fmt::format("{} reconnecting", display_name));
        }
    } catch (...) {
        // Out of memory or a runtime failure: the deck is given up like any other.
    }
    // Frees the key that start_deck_sessions claims. Until then, a listing that finds the same
    // deck starts no second session for it.
    shared.lock()->connected_decks.erase(deck_key);
    log::write_log_line(fmt::format("{} disconnected", display_name));
    core::emit_changed(shared);
    deck_runtime().leave(worker);
    // Matches task_started in start_deck_sessions, with the same pointer as its key. It comes
    // last, after the final use of `shared`.
    deck_runtime().task_ended(&shared);
}

void start_deck_sessions(const std::shared_ptr<const RuntimeContext>& ctx,
                         const std::vector<SharedDeviceDef>& models, platform::HidDeviceRecord record) {
    auto match = match_deck(models, record);
    if (!match) return;
    {
        auto main = ctx->shared->lock();
        // Once quitting has begun, a deck found late stays as it is: nothing would clear it.
        if (main->shutting_down) return;
        // Looking for the deck and claiming it are one step under the lock, so two listings that
        // find the same deck can't both start a session. For a deck already there the display name
        // is updated and nothing else happens.
        auto [entry, inserted] = main->connected_decks.insert_or_assign(match->deck_key, match->display_name);
        (void)entry;
        if (!inserted) return;
    }
    auto& runtime = deck_runtime();
    // Counted before the coroutine is spawned, so the task can't end before it has been counted.
    runtime.task_started(ctx->shared.get());
    DeckWorker& worker = runtime.place_deck();
    // The strand keeps the steps of one deck's task from running at the same time. The arguments
    // are moved into the coroutine, which goes on after this function returns; the worker is
    // passed by reference and has to outlive it.
    asio::co_spawn(asio::make_strand(worker.io),
                   run_deck_session(ctx, std::move(match->model), std::move(record),
                                    std::move(match->deck_key), std::move(match->display_name), worker),
                   asio::detached);
}

}  // namespace corvanel::devices::detail
