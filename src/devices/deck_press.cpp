// Presses, releases, holds, knobs and the deck-side actions (pages, layers, brightness,
// profiles and sequences).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "core/settings_file.h"
#include "devices/deck_connection.h"
#include "devices/deck_rules.h"
#include "devices/quorbeck/images.h"
#include "log/log.h"
#include "profiles/log_text.h"
#include "profiles/page_lookup.h"
#include "render/svg_rasterizer.h"

namespace corvanel::devices::detail {

using namespace asio::experimental::awaitable_operators;

// Turns a deck's input reports into presses, releases and holds, and runs the action found at a
// position. input_report wakes a sleeping deck or hands the position on to press or release. Both
// can end in press_position, which looks the action up and gives it to press_key. press leaves a
// hold record that hold_tick watches and that release or hold_tick clears. Multi-step actions run
// detached in run_deck_steps, which sends their steps through the session's channel. Shared
// settings are read under a lock whose scope ends before the coroutine awaits.
asio::awaitable<void> run_deck_steps(std::vector<Action> steps, std::shared_ptr<StepsChannel> channel,
                                     std::shared_ptr<platform::Clock> clock) {
    for (auto& step : steps) {
        if (channel->closed()) co_return;
        if (const auto* wait = std::get_if<Action::Wait>(&step.as_variant())) {
            // Subscribed before the loop tests closed(), so there is no gap between test and wait
            // in which a close finds no subscriber.
            base::Subscription closing = channel->signal()->subscribe();
            // The deadline is fixed once and capped at kLongestWaitMs, so waking early for the
            // signal and looping again doesn't lengthen the wait.
            const auto deadline =
                clock->monotonic_now() + std::chrono::milliseconds(std::min(wait->ms, kLongestWaitMs));
            while (!channel->closed() && clock->monotonic_now() < deadline)
                co_await (clock_wait_until(*clock, deadline) ||
                          base::async_wait(closing, asio::use_awaitable));
            continue;
        }
        // Waits are used up above and never sent. A refused send ends the run and drops the steps
        // that are left.
        if (!channel->send(std::move(step))) co_return;
    }
}

// Looks the key up under the lock but acts after releasing it. A position without an action still
// flips its toggle and then returns success.
asio::awaitable<Result> DeckConnection::press_position(std::uint64_t position) {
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
        // The toggle set is read before this press flips it, so the action belongs to the face
        // shown until now.
        const auto* key = effective_key(profile, session_.current_page, session_.toggled, position);
        // The key points into the locked profile, so the action is cloned to outlive the lock.
        if (key != nullptr && key->action) action = profiles::clone_action(*key->action);
    }
    if (has_toggle) {
        const std::pair<std::size_t, std::uint64_t> entry{session_.current_page, position};
        // A first press finds nothing to erase and inserts the entry, a second one erases it. The
        // page is part of the entry, so the same position on another page keeps its own state.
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
        // The target is empty only when no profile is shown. Leaving here also keeps a layer that
        // changes nothing from being recorded as held.
        if (!target || *target == session_.current_page) co_return Result{};
        // Saved before current_page is overwritten, because release needs the page to go back to.
        // Below protocol 3 nothing is recorded, so the layer stays after the press.
        if (model_->protocol >= 3) session_.held_layer = {position, session_.current_page};
        session_.current_page = *target;
        co_return co_await redraw_all_keys();
    }
    co_return co_await press_key(*action);
}

// May move the contents out of the action, so callers must not use it afterwards. Kinds the deck
// doesn't handle itself go to the actions service, if there is one.
asio::awaitable<Result> DeckConnection::press_key(Action& action) {
    auto& kind = action.as_variant();
    if (auto* multi = std::get_if<Action::Multi>(&kind)) {
        // On this deck's own worker, whose timers its waits use.
        const auto executor = co_await asio::this_coro::executor;
        // Detached, so the press returns at once while the steps go on. The coroutine takes its
        // arguments by value, so its frame holds the steps and a share in the channel.
        asio::co_spawn(executor,
                       run_deck_steps(std::move(multi->steps), session_.steps, ctx_->services.clock),
                       asio::detached);
        co_return Result{};
    }
    // A wait only matters between the steps of a Multi; alone on a key it does nothing.
    if (std::holds_alternative<Action::Wait>(kind) || std::holds_alternative<Action::PageIndicator>(kind))
        co_return Result{};
    if (const auto* page = std::get_if<Action::Page>(&kind)) co_return co_await page_rule(page->to);
    if (std::holds_alternative<Action::Brightness>(kind)) {
        // Settings the file refuses are left as they were; the refusal is logged.
        if (core::change_settings(shared_, [](core::Settings& next) {
                next.brightness = next_brightness(next.brightness);
            }).taken)
            core::notify_changed(shared_);
        co_return Result{};
    }
    if (const auto* profile = std::get_if<Action::Profile>(&kind)) {
        bool taken = false;
        {
            auto main = shared_.lock();
            taken = core::choose_shown_profile(shared_, main, model_->id, profile->name).taken;
        }
        if (!taken) co_return Result{};
        // The old index counted pages of the previous profile, so the new one starts at its first
        // page. A refused choice returns earlier and keeps the page.
        session_.current_page = 0;
        core::notify_changed(shared_);
        co_return Result{};
    }
    if (ctx_->services.actions) ctx_->services.actions->run_action(std::move(action));
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::page_rule(const std::string& target) {
    std::size_t candidate = session_.current_page;
    std::size_t limit = 1;
    const bool back = target == "back";
    {
        auto main = shared_.lock();
        const auto* profile = main->shown_profile(model_->id);
        if (back) {
            // Going back with an empty stack leads to the first page.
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
    // Clamps to the last page, as the profile may have fewer pages than when the index was
    // stacked: index 5 with 3 pages gives 2. No pages at all gives 0.
    const std::size_t page = limit == 0 ? 0 : std::min(candidate, limit - 1);
    if (page == session_.current_page) co_return Result{};
    // Going back isn't itself stacked, or two backs in a row would just swap between two pages.
    if (!back) push_back_stack(session_.back_stack, session_.current_page);
    session_.current_page = page;
    co_return co_await redraw_all_keys();
}

// A failed read is returned as an error, while a report that doesn't decode is dropped as success.
asio::awaitable<Result> DeckConnection::input_report() {
    std::array<std::uint8_t, quorbeck::kInputReportBytes> buffer{};
    auto read = reader_->read_input_report(buffer);
    if (!read) co_return tl::unexpected(read.error().text());
    const auto input = quorbeck::decode_input_report(std::span(buffer.data(), *read));
    if (!input) co_return Result{};
    // A press ends a new page's wait for its drawings: the page goes out as it stands, before
    // what the press shows. Letting go of the key that turned to it doesn't. A press may turn
    // to a page whose drawings the SVG helper makes: one that ended after a quiet while starts
    // now, while the press is shown, rather than once the page asks for them.
    const int protocol = model_->protocol >= 3 ? 3 : 1;
    if (quorbeck::input_action(*input, protocol) != quorbeck::InputAction::Release) {
        render::warm_up_svg_drawing();
        ++inputs_;
        if (auto r = co_await send_held_page(); !r) co_return r;
    }
    // Under test the input is only reported to the editor: it runs no action and doesn't wake the
    // deck.
    if (under_test()) {
        if (ctx_->services.editor) ctx_->services.editor->emit_deck_press(input->code, input->state);
        co_return Result{};
    }
    // Noted before the sleep check, so the input that wakes the deck counts as activity too.
    last_deck_input_ = clock_.monotonic_now();
    if (asleep_) co_return co_await wake_by_input(*input);

    // Knob uses other than a press act at once, with no pressed look, hold or release.
    if (const auto knob = knob_position(model_->knobs, input->code); knob && knob->use != KnobUse::Press)
        co_return co_await press_position(knob->position);
    const auto target = input_target(*model_, input->code);
    if (!target) co_return Result{};
    // One report stands for the whole press here, so both halves run in turn. Going to
    // ordinary_press passes over the hold handling, which needs a separate release.
    if (presses_only_) {
        if (auto r = co_await ordinary_press(target->position); !r) co_return r;
        co_return co_await release(target->position);
    }
    switch (quorbeck::input_action(*input, protocol)) {
        case quorbeck::InputAction::Press:
            co_return co_await press(target->position);
        case quorbeck::InputAction::Release:
            co_return co_await release(target->position);
        case quorbeck::InputAction::Ignore:
            co_return Result{};
    }
    co_return Result{};
}

// The waking input only wakes the deck; its action doesn't run. With sleep_when_locked set and the
// session locked, the deck stays asleep.
asio::awaitable<Result> DeckConnection::wake_by_input(const quorbeck::DeckInput& input) {
    const bool when_locked = shared_.lock()->sleep_when_locked;
    if (when_locked && ctx_->services.session && ctx_->services.session->locked()) co_return Result{};
    if (auto r = co_await wake(); !r) co_return r;
    // The release of this press is still to come, so its position is remembered for release to
    // skip.
    if (!presses_only_ && input.state == 1) {
        if (const auto knob = knob_position(model_->knobs, input.code)) {
            ignored_release_ = knob->position;
        } else {
            ignored_release_ = key_position(*model_, input.code);
        }
    }
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::press(std::uint64_t position) {
    const auto now = clock_.monotonic_now();
    // With a hold action present, the key's ordinary action waits: release runs it if the hold
    // hasn't fired by then. This case wins over the timed hold below.
    if (hold_action_of(position)) {
        hold_press_ = HoldPress{position, now};
        next_hold_ = now + kHoldTick;
        co_return co_await show_key(DrawMode::Normal, 0, true, position);
    }
    // Nothing runs yet: hold_tick draws the progress, and release decides whether the key was held
    // long enough.
    if (const auto hold = obs_hold_time_of(position)) {
        obs_press_ = ObsPress{position, now, *hold};
        next_hold_ = now + kHoldTick;
        co_return Result{};
    }
    co_return co_await ordinary_press(position);
}

asio::awaitable<Result> DeckConnection::ordinary_press(std::uint64_t position) {
    // The press is shown before it acts: its look goes to the deck on its own, before the page
    // it may turn to is asked for, unless it takes longer to compose than a press may wait.
    if (auto r = co_await show_key(DrawMode::Normal, 0, true, position); !r) co_return r;
    const std::uint64_t look = next_order_;
    const auto until = clock_.monotonic_now() + kPressedLookWait;
    if (auto r = co_await drawings_until([&] { return !drawing_pending(look); }, until); !r) co_return r;
    co_return co_await press_position(position);
}

asio::awaitable<Result> DeckConnection::release(std::uint64_t position) {
    // Letting go of a layer key returns to the page it was pressed on, clamped in case pages have
    // gone: page 4 with 3 left gives 2.
    if (session_.held_layer && session_.held_layer->first == position) {
        const std::size_t back_to = session_.held_layer->second;
        session_.held_layer.reset();
        const std::size_t pages = page_count();
        session_.current_page = std::min(back_to, pages == 0 ? 0 : pages - 1);
        co_return co_await redraw_all_keys();
    }
    // A release that is to be ignored (after a waking press, or after a hold ran) does
    // nothing at all, so it neither mutes a push-to-talk key nor stops a held sound.
    const bool ignored = !(hold_press_ && hold_press_->position == position) && ignored_release_ &&
                         *ignored_release_ == position;
    if (!presses_only_ && !ignored) {
        if (const auto action = action_at(position)) {
            if (std::holds_alternative<Action::PushToTalk>(action->as_variant())) {
                if (ctx_->services.actions)
                    ctx_->services.actions->run_action(Action::MicMute{profiles::ToggleMode::On});
            } else if (const auto* sound = profiles::get_kind<Action::Sound>(&action->as_variant())) {
                if (sound->mode == profiles::SoundMode::Hold && ctx_->services.actions)
                    ctx_->services.actions->stop_sound(sound->file);
            }
        }
    }
    bool hint = false;
    // The record is still there, so hold_tick hasn't run the hold action: this was a short press.
    if (hold_press_ && hold_press_->position == position) {
        hold_press_.reset();
        if (auto r = co_await press_position(position); !r) co_return r;
    } else if (ignored_release_ && *ignored_release_ == position) {
        ignored_release_.reset();
    } else if (obs_press_ && obs_press_->position == position) {
        const auto held = clock_.monotonic_now() - obs_press_->since;
        const auto needed = obs_press_->hold;
        obs_press_.reset();
        // With a hold of 1 s, letting go after 1.2 s runs the action, while 0.4 s only shows the
        // hint.
        if (held >= needed) {
            if (auto r = co_await press_position(position); !r) co_return r;
        } else {
            hold_hint_ = HoldHint{position, clock_.monotonic_now() + kHoldHintFor};
            hint = true;
        }
    }
    // Drawn after the action, so a toggle flipped by press_position is already in the released
    // look.
    co_return co_await show_key(hint ? DrawMode::Hold : DrawMode::Normal, 0, false, position, Look::Released);
}

asio::awaitable<Result> DeckConnection::hold_tick() {
    const auto now = clock_.monotonic_now();
    if (hold_press_ && now - hold_press_->since >= kHoldActionAfter) {
        const auto position = hold_press_->position;
        // Both marks are set before the action is awaited: the hold fires once, and the later
        // release doesn't run the ordinary action as well.
        hold_press_.reset();
        ignored_release_ = position;
        if (auto action = hold_action_of(position))
            if (auto r = co_await press_key(*action); !r) co_return r;
    }
    if (obs_press_) {
        using Seconds = std::chrono::duration<float>;
        const float held = std::chrono::duration_cast<Seconds>(now - obs_press_->since).count();
        const float needed = std::chrono::duration_cast<Seconds>(obs_press_->hold).count();
        // Held 0.5 s of 2 s gives 0.25; anything past the full time stays at exactly 1, which the
        // equality test below relies on to stop redrawing a full ring.
        const float progress = std::min(1.0f, held / needed);
        const auto drawn = session_.drawn_faces.find(obs_press_->position);
        if (drawn != session_.drawn_faces.end() && drawn->second.ring_progress == 1.0f) co_return Result{};
        co_return co_await show_key(DrawMode::Progress, progress, false, obs_press_->position);
    }
    co_return Result{};
}

}  // namespace corvanel::devices::detail
