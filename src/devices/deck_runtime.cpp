/*
 * Finds decks and starts sessions for them from coroutines on the deck runtime. start_deck_watch
 * builds the context, registers it under the address of the shared state and spawns watch_decks;
 * rescan_decks_after_reload looks that context up again to spawn a delayed listing. HID calls go
 * through run_blocking, so the coroutines are suspended meanwhile. Both coroutines are reported by
 * task_started before they are spawned and by task_ended as their last step, which is what
 * stop_decks waits on.
 */
#include "devices/deck_runtime.h"

#include <fmt/format.h>

#include "devices/deck_async.h"
#include "devices/deck_discovery.h"
#include "devices/deck_task.h"
#include "devices/deck_watch.h"
#include "log/log.h"

namespace corvanel::devices {

namespace {

using namespace detail;
using namespace asio::experimental::awaitable_operators;

// Returns a copy made under the lock, so the lock is released before a caller suspends or starts a
// blocking call.
std::vector<SharedDeviceDef> current_models(core::Shared& shared) {
    return shared.lock()->device_models;
}

// The deck watch task: the first listing, then plug-in notices until quitting.
asio::awaitable<void> watch_decks(std::shared_ptr<const RuntimeContext> ctx) {
    // The coroutine's own ctx keeps the shared state alive, so this reference stays valid across
    // every suspension.
    core::Shared& shared = *ctx->shared;
    try {
        // Subscribed before anything else, so that quitting at any point ends the watch.
        base::Subscription redraw = shared.redraw_signal().subscribe();
        auto hid = ctx->services.hid;
        // Captures by value, because the listing runs outside this coroutine and must not reach
        // into the shared state.
        auto list = [hid, queries = deck_queries(current_models(shared))] {
            return list_hid_decks(*hid, queries);
        };
        auto listed = co_await run_blocking(list);
        // A failed listing is only logged; the watch below is still tried and brings a listing of
        // its own.
        if (!listed) {
            log::write_log_line(fmt::format("Couldn't look for decks: {}", listed.error().text()));
        } else {
            // Read again, since the models may have been reloaded while the listing ran.
            const auto models = current_models(shared);
            for (const auto& record : *listed) start_deck_sessions(ctx, models, record);
        }

        // The watcher gets a function instead of a fixed list, so each call of it sees the models
        // of that moment.
        auto watcher = std::make_shared<DeckWatcher>(
            hid, [shared = ctx->shared] { return deck_queries(current_models(*shared)); });
        auto start_watch = [watcher] { return watcher->watch(); };
        auto present = co_await run_blocking(start_watch);
        if (!present) {
            log::write_log_line(
                fmt::format("Couldn't watch for decks being plugged in: {}", present.error().text()));
        } else {
            // A deck plugged in after the first listing but before the watch began.
            const auto models = current_models(shared);
            for (const auto& record : *present) start_deck_sessions(ctx, models, record);

            base::Subscription notices = watcher->signal()->subscribe();
            for (;;) {
                if (shared.lock()->shutting_down) break;
                // Events are taken before the first wait, so one that came between the start of
                // the watch and the subscription above isn't left lying.
                auto take = [watcher] { return watcher->take_events(); };
                auto events = co_await run_blocking(take);
                for (auto& event : events)
                    if (event.kind == DeckEvent::Kind::Arrival)
                        start_deck_sessions(ctx, current_models(shared), std::move(event.record));
                // The wait ends on a plug-in notice or on a redraw bump; the bump is how
                // stop_decks gets this loop to look at the flag.
                base::Subscription n = notices;
                base::Subscription r = redraw;
                co_await (base::async_wait(n, asio::use_awaitable) ||
                          base::async_wait(r, asio::use_awaitable));
                // Both changes are taken before the loop reads the flag and the events again, so a
                // notice that arrives after this point leads to another round.
                notices.take_change();
                redraw.take_change();
            }
            auto unregister = [w = std::move(watcher)]() mutable {
                w.reset();  // unregisters off the runtime's threads
                return 0;
            };
            co_await run_blocking(unregister);
        }
    } catch (...) {
        // A runtime failure ends the watch; decks already found keep their tasks.
    }
    // Reached after a failure too; without it stop_decks would wait out its whole limit.
    deck_runtime().task_ended(&shared);
}

// Lists the decks again at `due` (1.5 s after the reload that asked, however late this task
// starts) and starts a session for each found.
asio::awaitable<void> rescan(std::shared_ptr<const RuntimeContext> ctx, std::vector<SharedDeviceDef> models,
                             platform::Clock::MonotonicPoint due) {
    try {
        platform::Clock& clock = *ctx->services.clock;
        co_await clock_wait_until(clock, due);
        // Queries and sessions both use the models handed over by the reload, not those current
        // when the wait ends.
        auto list = [hid = ctx->services.hid, queries = deck_queries(models)] {
            return list_hid_decks(*hid, queries);
        };
        auto listed = co_await run_blocking(list);
        if (listed)
            for (const auto& record : *listed) start_deck_sessions(ctx, models, record);
    } catch (...) {
        // A failed rescan is not reported; a later one or a plug-in finds the decks.
    }
    deck_runtime().task_ended(ctx->shared.get());
}

}  // namespace

void rescan_decks_after_reload(core::Shared& shared, std::vector<SharedDeviceDef> models) {
    auto& runtime = deck_runtime();
    std::shared_ptr<const RuntimeContext> ctx;
    {
        std::lock_guard lock(runtime.tasks_mutex);
        const auto found = runtime.contexts.find(&shared);
        // The registry doesn't own the context: once nothing else holds it, lock() gives null and
        // the rescan is dropped.
        if (found != runtime.contexts.end())
            ctx = std::static_pointer_cast<const RuntimeContext>(found->second.lock());
    }
    if (!ctx) return;
    // Reported before the spawn, so stop_decks can't find the list empty while the coroutine has
    // yet to start.
    runtime.task_started(&shared);
    // Taken before ctx is moved into the coroutine, and measured from this call, so a late start
    // doesn't lengthen the delay.
    const auto due = ctx->services.clock->monotonic_now() + std::chrono::milliseconds(1500);
    asio::co_spawn(asio::make_strand(runtime.first().io), rescan(std::move(ctx), std::move(models), due),
                   asio::detached);
}

void start_deck_watch(std::shared_ptr<core::Shared> shared, DeckServices services) {
    // The system clock isn't owned here, hence the deleter that does nothing. It is filled in
    // first because LiveTicks and the context both take it.
    if (!services.clock)
        services.clock = std::shared_ptr<platform::Clock>(&platform::system_clock(), [](auto*) {});
    auto ticks = std::make_shared<LiveTicks>(services.clock);
    auto drawing = services.drawing ? services.drawing : std::make_shared<DrawingPool>();
    // Moves shared and services away, so everything below goes through ctx.
    auto ctx = std::make_shared<const RuntimeContext>(
        RuntimeContext{std::move(shared), std::move(services), std::move(ticks), std::move(drawing)});
    auto& runtime = deck_runtime();
    {
        std::lock_guard lock(runtime.tasks_mutex);
        // Registered before the watch is spawned, so a reload right after this call finds the
        // context.
        runtime.contexts[ctx->shared.get()] = ctx;
    }
    runtime.task_started(ctx->shared.get());
    asio::co_spawn(asio::make_strand(runtime.first().io), watch_decks(ctx), asio::detached);
}

bool stop_decks(core::Shared& shared, std::chrono::milliseconds limit) {
    // The flag is set before the bump, so a task woken by it already sees the flag. The lock ends
    // with this statement and isn't held during the wait.
    shared.lock()->shutting_down = true;
    shared.redraw_signal().bump();
    auto& runtime = deck_runtime();
    std::unique_lock lock(runtime.tasks_mutex);
    // Waits only for tasks of this shared state, pending rescans included. On false, the remaining
    // tasks are still running and still use it.
    return runtime.tasks_changed.wait_for(lock, limit, [&] { return !runtime.tasks.contains(&shared); });
}

}  // namespace corvanel::devices
