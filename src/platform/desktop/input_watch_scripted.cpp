/*
 * Passes scripted inputs to a sink on the feeding thread; a stored sink is what marks the watch as
 * running, and one mutex guards it along with the refuse and hold switches.
 */
#include "platform/desktop/input_watch.h"

namespace corvanel::platform {

tl::expected<void, std::string> ScriptedInputWatch::start(Sink sink) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so `hold(false)` can get in; a refusal set meanwhile still
    // counts, since it is read afterwards.
    released_.wait(lock, [&] { return !held_; });
    if (refuse_) return tl::unexpected(std::string("watching isn't allowed"));
    sink_ = std::move(sink);
    return {};
}

void ScriptedInputWatch::stop() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_; });
    sink_ = nullptr;
}

void ScriptedInputWatch::hold(bool held) {
    {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    released_.notify_all();
}

void ScriptedInputWatch::refuse_start(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

bool ScriptedInputWatch::feed(const WatchedInput& input) {
    std::lock_guard lock(mutex_);
    if (!sink_) return false;
    // The sink runs under the mutex, so `stop` can't return in the middle of a call; a sink that
    // calls back into this watch would deadlock.
    sink_(input);
    return true;
}

bool ScriptedInputWatch::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(sink_);
}

}  // namespace corvanel::platform
