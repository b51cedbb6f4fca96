#pragma once

// The desktop clipboard's text.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace corvanel::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text (UTF-8), none when it holds no text; an error text when the
    // clipboard can't be reached.
    virtual tl::expected<std::optional<std::string>, std::string> text() = 0;
    // Puts `text` on the clipboard; an error text when it can't be taken.
    virtual tl::expected<void, std::string> set_text(const std::string& text) = 0;
};

// The X11 CLIPBOARD selection. Reading asks the selection's owner; setting makes a
// thread of this program the owner, serving the text to whoever asks until another
// program takes the clipboard.
std::shared_ptr<Clipboard> make_x11_clipboard();

// A clipboard in memory for tests; it can be made busy.
class FakeClipboard final : public Clipboard {
public:
    tl::expected<std::optional<std::string>, std::string> text() override;
    tl::expected<void, std::string> set_text(const std::string& text) override;

    void put(std::optional<std::string> text);
    void make_busy(std::optional<std::string> error);
    std::optional<std::string> held() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<std::string> busy_;
};

}  // namespace corvanel::platform
