/*
 * Holds the text and an optional error under one mutex; while the error is set, `text` and
 * `set_text` return it, but `put` and `held` still work.
 */
#include "platform/desktop/clipboard.h"

namespace corvanel::platform {

tl::expected<std::optional<std::string>, std::string> FakeClipboard::text() {
    std::lock_guard lock(mutex_);
    if (busy_) return tl::unexpected(*busy_);
    return text_;
}

tl::expected<void, std::string> FakeClipboard::set_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (busy_) return tl::unexpected(*busy_);
    text_ = text;
    return {};
}

void FakeClipboard::put(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

void FakeClipboard::make_busy(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // None ends the busy state; the held text is kept throughout.
    busy_ = std::move(error);
}

std::optional<std::string> FakeClipboard::held() const {
    std::lock_guard lock(mutex_);
    return text_;
}

}  // namespace corvanel::platform
