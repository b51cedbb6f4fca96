#include "devices/deck_task.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <random>
#include <set>
#include <variant>

#include "core/log.h"
#include "core/settings_file.h"
#include "devices/deck_discovery.h"
#include "devices/deck_rules.h"
#include "devices/quorbeck/device.h"
#include "devices/quorbeck/images.h"
#include "profiles/log_text.h"
#include "profiles/page_lookup.h"
#include "render/compose.h"
#include "render/font_cache.h"
#include "render/key_look.h"
#include "render/live_keys.h"
#include "render/picture_cache.h"

namespace corvanel::devices::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Result = tl::expected<void, std::string>;
using TimePoint = platform::Clock::MonotonicPoint;
using profiles::Action;
using DeviceResult = tl::expected<void, quorbeck::QuorbeckError>;

constexpr auto kSecondTick = 1s;
constexpr auto kHoldTick = 50ms;
constexpr auto kKeepAliveTick = 15s;
constexpr auto kHoldActionAfter = 500ms;
constexpr auto kHoldHintFor = 1500ms;
constexpr int kMaxBackOffSeconds = 30;
// A wait step longer than a year is taken as a year, so its deadline can't overflow.
constexpr std::uint64_t kLongestWaitMs = 365ull * 24 * 3600 * 1000;

std::string device_call_timeout_text() {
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

asio::awaitable<void> run_deck_steps(std::vector<Action> steps, std::shared_ptr<StepsChannel> channel,
                                     std::shared_ptr<platform::Clock> clock) {
    for (auto& step : steps) {
        if (channel->closed()) co_return;
        if (const auto* wait = std::get_if<Action::Wait>(&step.as_variant())) {
            core::Subscription closing = channel->signal()->subscribe();
            const auto deadline =
                clock->monotonic_now() + std::chrono::milliseconds(std::min(wait->ms, kLongestWaitMs));
            while (!channel->closed() && clock->monotonic_now() < deadline)
                co_await (clock_wait_until(*clock, deadline) || core::async_wait(closing, asio::use_awaitable));
            continue;
        }
        if (!channel->send(std::move(step))) co_return;
    }
}

class DeckConnection {
public:
    DeckConnection(std::shared_ptr<const RuntimeContext> ctx, SharedDeviceDef model, std::string display_name)
        : ctx_(std::move(ctx)),
          shared_(*ctx_->shared),
          clock_(*ctx_->services.clock),
          model_(std::move(model)),
          display_name_(std::move(display_name)) {}

    ~DeckConnection() { session_.steps->close(); }

    // Opens the deck and drives it until the connection ends: success means the task is
    // to end (model gone, or quitting), an error text that the connection broke.
    asio::awaitable<Result> run(const platform::HidDeviceRecord& record) {
        lane_ = std::make_unique<Lane>();
        auto hid = ctx_->services.hid;
        const auto protocol = model_->protocol;
        const std::size_t keys = model_->layout.rows * model_->layout.cols;
        const std::size_t knobs = model_->knobs.size();
        using Opened = tl::expected<std::shared_ptr<quorbeck::DeckDevice>, std::string>;
        std::function<Opened()> open = [hid, record, protocol, keys, knobs]() -> Opened {
            auto device = quorbeck::open_deck(*hid, record, protocol, keys, knobs);
            if (!device) return tl::unexpected(device.error().text());
            return std::shared_ptr<quorbeck::DeckDevice>(std::move(*device));
        };
        const std::string timeout = device_call_timeout_text();
        auto opened = co_await lane_->run<Opened>(clock_, open, kDeviceCallLimit, timeout);
        if (!opened) co_return tl::unexpected(opened.error());
        if (!*opened) co_return tl::unexpected(opened->error());
        device_ = std::move(**opened);

        redraw_sub_.emplace(shared_.redraw_signal().subscribe());
        applied_brightness_ = shared_brightness();
        if (auto r = co_await set_brightness(applied_brightness_); !r) co_return r;
        session_.profile_name = current_profile_name();
        session_.clock_text = local_time_now();
        if (auto r = co_await redraw_all_keys(); !r) co_return r;
        auto shown = shown_actions();
        if (auto r = co_await run_triggers(shown); !r) co_return r;

        const auto now = clock_.monotonic_now();
        next_second_ = next_hold_ = next_keep_alive_ = now;
        auto& action = shared_.action();
        obs_sub_.emplace(action.obs_signal->subscribe());
        sound_sub_.emplace(action.sound_signal->subscribe());
        mic_sub_.emplace(action.mic_signal->subscribe());
        claude_sub_.emplace(action.claude_signal->subscribe());
        steps_sub_.emplace(session_.steps->signal()->subscribe());
        last_deck_input_ = now;
        presses_only_ = model_->protocol < 3;
        reader_.emplace(quorbeck::new_device_io(*device_));
        const int fd = ::fcntl(reader_->input_ready_fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return tl::unexpected(std::string("Couldn't wait for the deck's input"));
        input_.emplace(co_await asio::this_coro::executor, fd);
        co_return co_await loop();
    }

private:
    // ---- the select loop -----------------------------------------------------------

    asio::awaitable<Result> loop() {
        std::minstd_rand pick(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        for (;;) {
            bool handled = false;
            const int first = static_cast<int>(pick() % 10);
            for (int i = 0; i < 10 && !handled; ++i) {
                auto pass = co_await branch((first + i) % 10);
                if (!pass) co_return tl::unexpected(pass.error());
                if (*pass == Pass::Finished) co_return Result{};
                handled = *pass == Pass::Handled;
            }
            if (!handled) co_await wait_for_any();
        }
    }

    bool timer_due(TimePoint& next, std::chrono::nanoseconds period) {
        const auto now = clock_.monotonic_now();
        if (now < next) return false;
        next += period;
        if (next <= now) next = now + period;
        return true;
    }

    bool holding() const { return hold_press_.has_value() || obs_press_.has_value(); }

    bool input_ready() const {
        pollfd p{reader_->input_ready_fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    asio::awaitable<tl::expected<Pass, std::string>> branch(int which) {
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
            if (!holding() || !timer_due(next_hold_, kHoldTick)) co_return Pass::Idle;
            const Result r = co_await hold_tick();
            co_return done(r);
        }
        if (which == 2) {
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
            if (!sub.take_change() || asleep_) co_return Pass::Idle;
            const Result r = co_await live_refresh();
            co_return done(r);
        }
        if (!timer_due(next_second_, kSecondTick)) co_return Pass::Idle;
        const Result r = co_await second_tick();
        co_return done(r);
    }

    asio::awaitable<void> wait_for_any() {
        auto due = next_second_;
        if (holding()) due = std::min(due, next_hold_);
        if (model_->keep_alive) due = std::min(due, next_keep_alive_);
        // Copies, so that waking takes nothing as seen: the branches look for themselves.
        core::Subscription redraw = *redraw_sub_, obs = *obs_sub_, steps = *steps_sub_, sound = *sound_sub_,
                           mic = *mic_sub_, claude = *claude_sub_;
        try {
            co_await (input_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                      clock_wait_until(clock_, due) || core::async_wait(redraw, asio::use_awaitable) ||
                      core::async_wait(obs, asio::use_awaitable) || core::async_wait(steps, asio::use_awaitable) ||
                      core::async_wait(sound, asio::use_awaitable) || core::async_wait(mic, asio::use_awaitable) ||
                      core::async_wait(claude, asio::use_awaitable));
        } catch (const boost::system::system_error&) {
            // A failed wait on the descriptor: the next pass reads and reports the failure.
        }
    }

    // ---- device calls --------------------------------------------------------------

    // Device calls are named before they are awaited: see run_blocking.
    using DeviceCall = std::function<DeviceResult()>;
    asio::awaitable<Result> device_call(DeviceCall& call) {
        const std::string timeout = device_call_timeout_text();
        auto r = co_await lane_->run<DeviceResult>(clock_, call, kDeviceCallLimit, timeout);
        if (!r) co_return tl::unexpected(r.error());
        if (!*r) co_return tl::unexpected(r->error().text());
        co_return Result{};
    }

    asio::awaitable<Result> write_key_image() {
        DeviceCall write = [d = device_] { return d->write_key_image(); };
        co_return co_await device_call(write);
    }

    asio::awaitable<Result> set_brightness(std::uint8_t level) {
        DeviceCall set = [d = device_, level] { return d->set_deck_brightness(level); };
        co_return co_await device_call(set);
    }

    // ---- shared state look-ups -----------------------------------------------------

    std::uint8_t shared_brightness() {
        // Settings and the editor may hold anything; the wire takes 0 to 100.
        return std::min<std::uint8_t>(shared_.lock()->brightness, 100);
    }

    std::string current_profile_name() {
        auto main = shared_.lock();
        const auto* profile = main->shown_profile(model_->id);
        return profile != nullptr ? profile->name : std::string();
    }

    std::string local_time_now() {
        const auto local = clock_.local_now();
        return time_of_day_text(local.hour, local.minute);
    }

    bool under_test() {
        auto main = shared_.lock();
        return main->deck_test_target && *main->deck_test_target == model_->id;
    }

    std::vector<Action> shown_actions() {
        auto main = shared_.lock();
        return shown_trigger_actions(main->shown_profile(model_->id));
    }

    std::optional<Action> action_at(std::uint64_t position) {
        auto main = shared_.lock();
        const auto* key = effective_key(main->shown_profile(model_->id), session_.current_page, session_.toggled, position);
        if (key == nullptr || !key->action) return std::nullopt;
        return profiles::clone_action(*key->action);
    }

    std::optional<Action> hold_action_of(std::uint64_t position) {
        auto main = shared_.lock();
        const auto* key = effective_key(main->shown_profile(model_->id), session_.current_page, session_.toggled, position);
        if (key == nullptr || !key->hold_action) return std::nullopt;
        return profiles::clone_action(*key->hold_action);
    }

    std::optional<std::chrono::nanoseconds> obs_hold_time_of(std::uint64_t position) {
        std::optional<profiles::Key> key;
        {
            auto main = shared_.lock();
            if (const auto* k = effective_key(main->shown_profile(model_->id), session_.current_page,
                                              session_.toggled, position))
                key = *k;
        }
        if (!key || !ctx_->services.obs) return std::nullopt;
        return obs_hold_time(&*key, *ctx_->services.obs);
    }

    std::size_t page_count() {
        auto main = shared_.lock();
        const auto* profile = main->shown_profile(model_->id);
        return profile != nullptr ? profile->pages.size() : 1;
    }

    // ---- drawing -------------------------------------------------------------------

    // A composed picture waiting for its conversion and queueing.
    struct PendingPicture {
        std::uint8_t key_index;
        quorbeck::KeyPictureFormat format;
        std::shared_ptr<render::Image> picture;
    };
    using Batch = std::vector<PendingPicture>;

    // Converts and queues the batch's pictures in order on the lane (one hand-over for a
    // whole page), stopping at the first failure; with `write`, then writes them.
    asio::awaitable<Result> queue_batch(Batch& batch, bool write) {
        DeviceCall queue = [d = device_, pending = std::move(batch), write]() -> DeviceResult {
            for (const auto& p : pending) {
                if (auto r = d->init_display_once(); !r) return r;
                auto bytes = quorbeck::convert_key_image(p.format, std::move(*p.picture));
                if (!bytes) return tl::unexpected(quorbeck::QuorbeckError::image(bytes.error()));
                if (auto r = d->queue_key_picture(p.key_index, std::move(*bytes)); !r) return r;
            }
            if (write) return d->write_key_image();
            return {};
        };
        batch.clear();
        co_return co_await device_call(queue);
    }

    // Draws one position and queues its picture; with a batch, the conversion and queueing
    // are left to the batch.
    asio::awaitable<Result> push_key_image(DrawMode mode, float progress, bool pressed, std::uint64_t position,
                                           Batch* batch = nullptr) {
        std::optional<profiles::Key> look;
        std::optional<std::string> theme;
        std::optional<std::string> picture;
        std::size_t pages = 1;
        {
            auto main = shared_.lock();
            if (main->deck_test_target && *main->deck_test_target == model_->id) {
                profiles::Key number;
                number.title = std::to_string(position + 1);
                number.title_size = 40;
                look = std::move(number);
                theme = "Plain";
            } else if (const auto* profile = main->shown_profile(model_->id)) {
                pages = profile->pages.size();
                theme = profile->pack;
                if (session_.current_page < pages) picture = profile->pages[session_.current_page].picture;
                if (const auto* key = effective_key(profile, session_.current_page, session_.toggled, position))
                    look = *key;
            }
        }
        const auto index = screen_key_index(*model_, position);
        if (!index) co_return Result{};
        if (!look && !picture) {
            session_.drawn_faces.erase(position);
            // Pictures composed before the clear are queued before it, as if one by one.
            if (batch != nullptr && !batch->empty())
                if (auto r = co_await queue_batch(*batch, false); !r) co_return r;
            DeviceCall clear = [d = device_, k = *index] { return d->clear_key_picture(k); };
            co_return co_await device_call(clear);
        }
        const profiles::Key merged = render::themed_style(theme, look.value_or(profiles::Key{}));
        render::KeyFace face;
        if (ctx_->services.faces)
            face = ctx_->services.faces->live_key_face(merged.action ? &*merged.action : nullptr,
                                                       session_.current_page, pages);
        if (mode == DrawMode::Progress) face.ring_progress = progress;
        if (mode == DrawMode::Hold) face.value = "Hold";
        const auto format = key_image_format(*model_, position);
        render::SharedFont font;
        if (ctx_->services.fonts) font = ctx_->services.fonts->font_by_name(merged.font);
        render::KeyIcon icon = render::resolve_key_icon(theme, merged, face);
        const auto& data_folder = shared_.paths().data_folder;
        if (picture)
            icon.page_tile = render::cached_picture(data_folder, *picture, model_->layout.cols, model_->layout.rows,
                                                    position, model_->image.size[0]);
        render::Image composed = render::compose_key_image(font.get(), data_folder, merged, format.width,
                                                           format.height, pressed, face, icon);
        session_.drawn_faces[position] = std::move(face);
        Batch own;
        Batch& pending = batch != nullptr ? *batch : own;
        pending.push_back({*index, format, std::make_shared<render::Image>(std::move(composed))});
        if (batch != nullptr) co_return Result{};
        co_return co_await queue_batch(own, false);
    }

    asio::awaitable<Result> redraw_all_keys() {
        session_.drawn_faces.clear();
        const std::uint64_t count = model_->layout.rows * model_->layout.cols;
        Batch batch;
        for (std::uint64_t p = 0; p < count; ++p) {
            // A clear goes out at once; what was composed before it is queued first.
            if (auto r = co_await push_key_image(DrawMode::Normal, 0, false, p, &batch); !r) {
                if (!batch.empty()) {
                    const Result queued = co_await queue_batch(batch, false);
                    (void)queued;  // the drawing's own failure is the one reported
                }
                co_return r;
            }
        }
        co_return co_await queue_batch(batch, true);
    }

    asio::awaitable<Result> refresh_live_keys(std::optional<std::uint64_t> skip) {
        std::vector<render::LiveKey> live;
        std::size_t pages = 1;
        {
            auto main = shared_.lock();
            const auto* profile = main->shown_profile(model_->id);
            if (profile != nullptr) {
                pages = profile->pages.size();
                if (session_.current_page < pages) {
                    render::LiveKeyWalk walk{&profile->pages[session_.current_page], session_.current_page,
                                             &session_.toggled, model_->key_order.size()};
                    while (auto key = render::next_live_key(walk)) live.push_back(std::move(*key));
                }
            }
        }
        bool pushed = false;
        Batch batch;
        for (const auto& key : live) {
            if (skip && key.position == *skip) continue;
            if (ctx_->services.faces) {
                const auto face = ctx_->services.faces->live_key_face(&key.action, session_.current_page, pages);
                const auto drawn = session_.drawn_faces.find(key.position);
                if (drawn != session_.drawn_faces.end() && render::key_face_eq(drawn->second, face)) continue;
            }
            if (auto r = co_await push_key_image(DrawMode::Normal, 0, false, key.position, &batch); !r) co_return r;
            pushed = true;
        }
        if (!pushed) co_return Result{};
        co_return co_await queue_batch(batch, true);
    }

    asio::awaitable<Result> live_refresh() {
        std::optional<std::uint64_t> skip;
        if (obs_press_) {
            skip = obs_press_->position;
        } else if (hold_press_) {
            skip = hold_press_->position;
        } else if (hold_hint_ && clock_.monotonic_now() < hold_hint_->until) {
            skip = hold_hint_->position;
        }
        co_return co_await refresh_live_keys(skip);
    }

    // Pushes one key and shows it at once.
    asio::awaitable<Result> show_key(DrawMode mode, float progress, bool pressed, std::uint64_t position) {
        if (auto r = co_await push_key_image(mode, progress, pressed, position); !r) co_return r;
        co_return co_await write_key_image();
    }

    // ---- presses -------------------------------------------------------------------

    asio::awaitable<Result> press_position(std::uint64_t position) {
        std::optional<Action> action;
        bool has_toggle = false;
        {
            auto main = shared_.lock();
            const auto* profile = main->shown_profile(model_->id);
            if (profile != nullptr && session_.current_page < profile->pages.size()) {
                const auto& keys = profile->pages[session_.current_page].keys;
                const auto at = keys.find(position);
                if (at != keys.end()) has_toggle = static_cast<bool>(at->second.toggle);
            }
            const auto* key = effective_key(profile, session_.current_page, session_.toggled, position);
            if (key != nullptr && key->action) action = profiles::clone_action(*key->action);
        }
        if (has_toggle) {
            const std::pair<std::size_t, std::uint64_t> entry{session_.current_page, position};
            if (!session_.toggled.erase(entry)) session_.toggled.insert(entry);
        }
        if (!action) co_return Result{};
        if (const auto* layer = std::get_if<Action::Layer>(&action->as_variant())) {
            std::optional<std::size_t> target;
            {
                auto main = shared_.lock();
                if (const auto* profile = main->shown_profile(model_->id))
                    target = profiles::find_page_index(profile->pages, session_.current_page, layer->to);
            }
            if (!target || *target == session_.current_page) co_return Result{};
            if (model_->protocol >= 3) session_.held_layer = {position, session_.current_page};
            session_.current_page = *target;
            co_return co_await redraw_all_keys();
        }
        co_return co_await press_key(*action);
    }

    // Carries out one action on the deck side; `action` may be moved from.
    asio::awaitable<Result> press_key(Action& action) {
        auto& kind = action.as_variant();
        if (auto* multi = std::get_if<Action::Multi>(&kind)) {
            asio::co_spawn(asio::make_strand(deck_runtime().io),
                           run_deck_steps(std::move(multi->steps), session_.steps, ctx_->services.clock),
                           asio::detached);
            co_return Result{};
        }
        if (std::holds_alternative<Action::Wait>(kind) || std::holds_alternative<Action::PageIndicator>(kind))
            co_return Result{};
        if (const auto* page = std::get_if<Action::Page>(&kind)) co_return co_await page_rule(page->to);
        if (std::holds_alternative<Action::Brightness>(kind)) {
            {
                auto main = shared_.lock();
                main->brightness = next_brightness(main->brightness);
            }
            core::save_settings(shared_);
            core::notify_changed(shared_);
            co_return Result{};
        }
        if (const auto* profile = std::get_if<Action::Profile>(&kind)) {
            {
                auto main = shared_.lock();
                main->front_choice.erase(model_->id);
                main->showing[model_->id] = profile->name;
            }
            core::save_settings(shared_);
            session_.current_page = 0;
            core::notify_changed(shared_);
            co_return Result{};
        }
        if (ctx_->services.actions) ctx_->services.actions->run_action(std::move(action));
        co_return Result{};
    }

    asio::awaitable<Result> page_rule(const std::string& target) {
        std::size_t candidate = session_.current_page;
        std::size_t limit = 1;
        const bool back = target == "back";
        {
            auto main = shared_.lock();
            const auto* profile = main->shown_profile(model_->id);
            if (back) {
                candidate = 0;
                if (!session_.back_stack.empty()) {
                    candidate = session_.back_stack.back();
                    session_.back_stack.pop_back();
                }
                limit = profile != nullptr ? profile->pages.size() : 1;
            } else if (profile != nullptr) {
                candidate = profiles::find_page_index(profile->pages, session_.current_page, target);
                limit = profile->pages.size();
            }
        }
        const std::size_t page = limit == 0 ? 0 : std::min(candidate, limit - 1);
        if (page == session_.current_page) co_return Result{};
        if (!back) push_back_stack(session_.back_stack, session_.current_page);
        session_.current_page = page;
        co_return co_await redraw_all_keys();
    }

    // ---- input ---------------------------------------------------------------------

    asio::awaitable<Result> input_report() {
        std::array<std::uint8_t, quorbeck::kInputReportBytes> buffer{};
        auto read = reader_->read_input_report(buffer);
        if (!read) co_return tl::unexpected(read.error().text());
        const auto input = quorbeck::decode_input_report(std::span(buffer.data(), *read));
        if (!input) co_return Result{};
        if (under_test()) {
            if (ctx_->services.editor) ctx_->services.editor->emit_deck_press(input->code, input->state);
            co_return Result{};
        }
        last_deck_input_ = clock_.monotonic_now();
        if (asleep_) co_return co_await wake_by_input(*input);

        if (const auto knob = knob_position(model_->knobs, input->code); knob && knob->use != KnobUse::Press)
            co_return co_await press_position(knob->position);
        const auto target = input_target(*model_, input->code);
        if (!target) co_return Result{};
        if (presses_only_) {
            if (auto r = co_await ordinary_press(target->position); !r) co_return r;
            co_return co_await release(target->position);
        }
        switch (quorbeck::input_action(*input, model_->protocol >= 3 ? 3 : 1)) {
            case quorbeck::InputAction::Press: co_return co_await press(target->position);
            case quorbeck::InputAction::Release: co_return co_await release(target->position);
            case quorbeck::InputAction::Ignore: co_return Result{};
        }
        co_return Result{};
    }

    asio::awaitable<Result> wake_by_input(const quorbeck::DeckInput& input) {
        const bool when_locked = shared_.lock()->sleep_when_locked;
        if (when_locked && ctx_->services.session && ctx_->services.session->locked()) co_return Result{};
        asleep_ = false;
        if (auto r = co_await set_brightness(applied_brightness_); !r) co_return r;
        if (auto r = co_await redraw_all_keys(); !r) co_return r;
        if (!presses_only_ && input.state == 1) {
            if (const auto knob = knob_position(model_->knobs, input.code)) {
                ignored_release_ = knob->position;
            } else {
                ignored_release_ = key_position(*model_, input.code);
            }
        }
        co_return Result{};
    }

    asio::awaitable<Result> press(std::uint64_t position) {
        const auto now = clock_.monotonic_now();
        if (hold_action_of(position)) {
            hold_press_ = HoldPress{position, now};
            next_hold_ = now + kHoldTick;
            co_return co_await show_key(DrawMode::Normal, 0, true, position);
        }
        if (const auto hold = obs_hold_time_of(position)) {
            obs_press_ = ObsPress{position, now, *hold};
            next_hold_ = now + kHoldTick;
            co_return Result{};
        }
        co_return co_await ordinary_press(position);
    }

    asio::awaitable<Result> ordinary_press(std::uint64_t position) {
        if (auto r = co_await show_key(DrawMode::Normal, 0, true, position); !r) co_return r;
        co_return co_await press_position(position);
    }

    asio::awaitable<Result> release(std::uint64_t position) {
        if (session_.held_layer && session_.held_layer->first == position) {
            const std::size_t back_to = session_.held_layer->second;
            session_.held_layer.reset();
            const std::size_t pages = page_count();
            session_.current_page = std::min(back_to, pages == 0 ? 0 : pages - 1);
            co_return co_await redraw_all_keys();
        }
        if (!presses_only_) {
            if (const auto action = action_at(position)) {
                if (std::holds_alternative<Action::PushToTalk>(action->as_variant())) {
                    if (ctx_->services.actions)
                        ctx_->services.actions->run_action(Action::MicMute{profiles::ToggleMode::On});
                } else if (const auto* sound = std::get_if<Action::Sound>(&action->as_variant())) {
                    if (sound->mode == profiles::SoundMode::Hold && ctx_->services.actions)
                        ctx_->services.actions->stop_sound(sound->file);
                }
            }
        }
        bool hint = false;
        if (hold_press_ && hold_press_->position == position) {
            hold_press_.reset();
            if (auto r = co_await press_position(position); !r) co_return r;
        } else if (ignored_release_ && *ignored_release_ == position) {
            ignored_release_.reset();
        } else if (obs_press_ && obs_press_->position == position) {
            const auto held = clock_.monotonic_now() - obs_press_->since;
            const auto needed = obs_press_->hold;
            obs_press_.reset();
            if (held >= needed) {
                if (auto r = co_await press_position(position); !r) co_return r;
            } else {
                hold_hint_ = HoldHint{position, clock_.monotonic_now() + kHoldHintFor};
                hint = true;
            }
        }
        co_return co_await show_key(hint ? DrawMode::Hold : DrawMode::Normal, 0, false, position);
    }

    asio::awaitable<Result> hold_tick() {
        const auto now = clock_.monotonic_now();
        if (hold_press_ && now - hold_press_->since >= kHoldActionAfter) {
            const auto position = hold_press_->position;
            hold_press_.reset();
            ignored_release_ = position;
            if (auto action = hold_action_of(position))
                if (auto r = co_await press_key(*action); !r) co_return r;
        }
        if (obs_press_) {
            using Seconds = std::chrono::duration<float>;
            const float held = std::chrono::duration_cast<Seconds>(now - obs_press_->since).count();
            const float needed = std::chrono::duration_cast<Seconds>(obs_press_->hold).count();
            const float progress = std::min(1.0f, held / needed);
            const auto drawn = session_.drawn_faces.find(obs_press_->position);
            if (drawn != session_.drawn_faces.end() && drawn->second.ring_progress == 1.0f) co_return Result{};
            co_return co_await show_key(DrawMode::Progress, progress, false, obs_press_->position);
        }
        co_return Result{};
    }

    // ---- checks --------------------------------------------------------------------

    asio::awaitable<tl::expected<Pass, std::string>> redraw_check() {
        bool model_listed = false;
        bool quitting = false;
        std::uint8_t brightness = 0;
        std::size_t pages = 1;
        {
            auto main = shared_.lock();
            model_listed = std::any_of(main->device_models.begin(), main->device_models.end(),
                                       [&](const auto& m) { return m == model_; });
            quitting = main->shutting_down;
            brightness = std::min<std::uint8_t>(main->brightness, 100);
            if (const auto* profile = main->shown_profile(model_->id)) pages = profile->pages.size();
        }
        if (!model_listed) co_return Pass::Finished;
        if (quitting) {
            DeviceCall clear_and_off = [d = device_] {
                if (auto s = d->init_display_once(); !s) return s;
                if (auto s = d->write_report(quorbeck::reports::clear_all_at_shutdown(d->packet_size())); !s) return s;
                return d->write_report(quorbeck::reports::screen_off(d->packet_size()));
            };
            auto r = co_await device_call(clear_and_off);
            if (!r) co_return tl::unexpected(r.error());
            co_return Pass::Finished;
        }
        if (brightness != applied_brightness_) {
            applied_brightness_ = brightness;
            if (!asleep_)
                if (auto r = co_await set_brightness(brightness); !r) co_return tl::unexpected(r.error());
        }
        bool other_profile = false;
        if (auto name = current_profile_name(); name != session_.profile_name) {
            session_.profile_name = std::move(name);
            session_.back_stack.clear();
            session_.toggled.clear();
            session_.held_layer.reset();
            session_.current_page = 0;
            other_profile = true;
        }
        session_.current_page = std::min(session_.current_page, pages == 0 ? 0 : pages - 1);
        if (auto r = co_await redraw_all_keys(); !r) co_return tl::unexpected(r.error());
        if (other_profile) {
            auto shown = shown_actions();
            if (auto r = co_await run_triggers(shown); !r) co_return tl::unexpected(r.error());
        }
        co_return Pass::Handled;
    }

    asio::awaitable<Result> run_triggers(std::vector<Action>& actions) {
        for (auto& action : actions) {
            core::write_log_line(fmt::format("Trigger on {}: {}", model_->name, profiles::action_log_text(action)));
            if (auto r = co_await press_key(action); !r) co_return r;
        }
        co_return Result{};
    }

    asio::awaitable<Result> second_tick() {
        std::uint32_t sleep_minutes = 0;
        bool when_locked = false;
        {
            auto main = shared_.lock();
            sleep_minutes = main->sleep_minutes;
            when_locked = main->sleep_when_locked;
        }
        std::uint64_t system_idle = 0;
        if (ctx_->services.session)
            if (const auto ms = ctx_->services.session->idle_ms()) system_idle = *ms / 1000;
        const auto deck_idle = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic_now() - last_deck_input_).count());
        const std::uint64_t idle = std::min(system_idle, deck_idle);
        const bool was_asleep = asleep_;
        if (sleep_minutes > 0 && idle >= std::uint64_t{sleep_minutes} * 60) {
            asleep_ = true;
        } else if (when_locked) {
            asleep_ = ctx_->services.session && ctx_->services.session->locked();
        } else {
            asleep_ = false;
        }
        if (asleep_ != was_asleep) {
            core::write_log_line(fmt::format("{} {}", model_->name, asleep_ ? "sleeps" : "wakes"));
            if (auto r = co_await set_brightness(asleep_ ? 0 : applied_brightness_); !r) co_return r;
            if (!asleep_)
                if (auto r = co_await redraw_all_keys(); !r) co_return r;
        }
        if (!asleep_)
            if (auto r = co_await live_refresh(); !r) co_return r;
        co_return co_await minute_check();
    }

    asio::awaitable<Result> minute_check() {
        auto now = local_time_now();
        if (now == session_.clock_text) co_return Result{};
        session_.clock_text = now;
        std::vector<Action> due;
        {
            auto main = shared_.lock();
            due = time_trigger_actions(main->shown_profile(model_->id), now);
        }
        co_return co_await run_triggers(due);
    }

    asio::awaitable<Result> obs_check() {
        std::vector<std::string> names;
        {
            auto main = shared_.lock();
            names = obs_trigger_connections(main->shown_profile(model_->id));
        }
        for (const auto& name : names) {
            std::optional<ObsSnapshot> snapshot;
            if (ctx_->services.obs) snapshot = ctx_->services.obs->snapshot(name);
            if (!snapshot) {
                session_.obs_states.erase(name);
                continue;
            }
            const auto previous = session_.obs_states.find(name);
            std::optional<ObsSnapshot> before;
            if (previous != session_.obs_states.end()) before = previous->second;
            session_.obs_states[name] = *snapshot;
            if (!before) continue;
            std::vector<Action> actions;
            {
                auto main = shared_.lock();
                if (const auto* profile = main->shown_profile(model_->id))
                    actions = obs_trigger_actions(*profile, name, *before, *snapshot);
            }
            if (auto r = co_await run_triggers(actions); !r) co_return r;
        }
        if (asleep_) co_return Result{};
        co_return co_await live_refresh();
    }

    std::shared_ptr<const RuntimeContext> ctx_;
    core::Shared& shared_;
    platform::Clock& clock_;
    SharedDeviceDef model_;
    std::string display_name_;

    std::unique_ptr<Lane> lane_;
    std::shared_ptr<quorbeck::DeckDevice> device_;
    std::optional<quorbeck::DeckReader> reader_;
    std::optional<asio::posix::stream_descriptor> input_;
    DeckSession session_;

    std::optional<core::Subscription> redraw_sub_, obs_sub_, sound_sub_, mic_sub_, claude_sub_, steps_sub_;
    TimePoint next_second_{}, next_hold_{}, next_keep_alive_{};
    bool asleep_ = false;
    std::uint8_t applied_brightness_ = 0;
    bool presses_only_ = false;
    TimePoint last_deck_input_{};
    std::optional<HoldPress> hold_press_;
    std::optional<ObsPress> obs_press_;
    std::optional<HoldHint> hold_hint_;
    std::optional<std::uint64_t> ignored_release_;
};

}  // namespace

asio::awaitable<void> run_deck_session(std::shared_ptr<const RuntimeContext> ctx, SharedDeviceDef model,
                                       platform::HidDeviceRecord record, std::string deck_key,
                                       std::string display_name) {
    core::Shared& shared = *ctx->shared;
    platform::Clock& clock = *ctx->services.clock;
    try {
        core::write_log_line(fmt::format("{} connected", display_name));
        core::emit_changed(shared);
        int delay = 1;
        for (;;) {
            Result ended;
            {
                DeckConnection connection(ctx, model, display_name);
                ended = co_await connection.run(record);
            }
            if (ended) break;
            core::write_log_line(fmt::format("{}: {}", display_name, ended.error()));
            co_await clock_wait_until(clock, clock.monotonic_now() + std::chrono::seconds(delay));
            delay = std::min(delay * 2, kMaxBackOffSeconds);
            if (shared.lock()->shutting_down) break;
            auto hid = ctx->services.hid;
            std::vector<SharedDeviceDef> only_this;
            only_this.push_back(model);
            auto list = [hid, queries = deck_queries(only_this)] { return list_hid_decks(*hid, queries); };
            auto listed = co_await run_blocking(list);
            if (!listed) break;
            const auto found = std::find_if(listed->begin(), listed->end(),
                                            [&](const auto& r) { return r.serial == record.serial; });
            if (found == listed->end()) break;
            // Open what the listing found now: the deck may sit at another path than before,
            // and its old path may belong to another device by now.
            record = *found;
            core::write_log_line(fmt::format("{} reconnecting", display_name));
        }
    } catch (...) {
        // Out of memory or a runtime failure: the deck is given up like any other.
    }
    shared.lock()->connected_decks.erase(deck_key);
    core::write_log_line(fmt::format("{} disconnected", display_name));
    core::emit_changed(shared);
    deck_runtime().task_ended(&shared);
}

void start_deck_sessions(const std::shared_ptr<const RuntimeContext>& ctx, const std::vector<SharedDeviceDef>& models,
                         platform::HidDeviceRecord record) {
    auto match = match_deck(models, record);
    if (!match) return;
    {
        auto main = ctx->shared->lock();
        auto [entry, inserted] = main->connected_decks.insert_or_assign(match->deck_key, match->display_name);
        (void)entry;
        if (!inserted) return;
    }
    auto& runtime = deck_runtime();
    runtime.task_started(ctx->shared.get());
    asio::co_spawn(asio::make_strand(runtime.io),
                   run_deck_session(ctx, std::move(match->model), std::move(record), std::move(match->deck_key),
                                    std::move(match->display_name)),
                   asio::detached);
}

}  // namespace corvanel::devices::detail
