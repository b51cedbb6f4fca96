/*
 * Plays the desktop in tests: it keeps each batch of inputs it is sent and answers how many were
 * taken, with one mutex guarding all its state.
 */
#include <algorithm>

#include "platform/desktop/input.h"

namespace corvanel::platform {

std::size_t RecordingInput::send(const std::vector<Input>& inputs) {
    std::lock_guard lock(mutex_);
    calls_.push_back(inputs);
    // The limit holds per send, not in total: with a limit of 2, five inputs give 2 and a single
    // one gives 1, while the whole batch is recorded either way.
    return accept_ ? std::min(*accept_, inputs.size()) : inputs.size();
}

DesktopArea RecordingInput::virtual_desktop() {
    std::lock_guard lock(mutex_);
    return desktop_;
}

void RecordingInput::set_desktop(DesktopArea area) {
    std::lock_guard lock(mutex_);
    desktop_ = area;
}

void RecordingInput::accept_only(std::optional<std::size_t> count) {
    std::lock_guard lock(mutex_);
    accept_ = count;
}

std::vector<std::vector<Input>> RecordingInput::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace corvanel::platform
