#pragma once

// Synthetic keyboard and mouse input. Callers describe input in one fixed shape: key
// inputs by virtual-key code (or a UTF-16 code unit for typed text) and mouse inputs with
// absolute positions over the whole desktop scaled to 0..65535, with the flag values below.
// The backend turns them into the desktop's own input events.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace corvanel::platform {

// Key input flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// Mouse input flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// One wheel notch in wheel data units.
inline constexpr std::int32_t kWheelDelta = 120;

struct KeyInput {
    std::uint16_t vk = 0;    // virtual-key code; 0 with kKeyUnicode
    std::uint16_t scan = 0;  // the UTF-16 code unit with kKeyUnicode
    std::uint32_t flags = 0;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

struct MouseInput {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t data = 0;  // wheel data with kMouseWheel
    std::uint32_t flags = 0;
    friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

using Input = std::variant<KeyInput, MouseInput>;

// The desktop spanning every monitor, in screen pixels.
struct DesktopArea {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const DesktopArea&, const DesktopArea&) = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Sends the inputs in order, as one uninterrupted run; gives how many were sent. Fewer
    // than given means the desktop refused the rest.
    virtual std::size_t send(const std::vector<Input>& inputs) = 0;
    // The whole desktop's area, which absolute mouse positions are scaled over.
    virtual DesktopArea virtual_desktop() = 0;
    // Whether the desktop didn't answer the last time it was reached for: a send that fell
    // short for it came to its time limit, not to a refusal or a desktop that isn't there.
    virtual bool display_silent() { return false; }
    // Whether the desktop refused the connection the last time it was reached for (an X
    // server that wants an authorization this user hasn't got).
    virtual bool display_refused() { return false; }
};

// The X11 backend: XTest on the display named by $DISPLAY, opened on first use. Characters
// that no key of the layout types directly are typed through spare key codes that it maps
// for the purpose. Without a display every send gives 0, and so does one whose server
// refuses the connection (`display_refused`) or doesn't answer within 2 s (`display_silent`).
std::shared_ptr<InputInjector> make_x11_input();

// Input for tests: every send is recorded as one call; the desktop's area is what the
// test sets; `accept_only` makes later sends stop after that many inputs.
class RecordingInput final : public InputInjector {
public:
    std::size_t send(const std::vector<Input>& inputs) override;
    DesktopArea virtual_desktop() override;

    void set_desktop(DesktopArea area);
    void accept_only(std::optional<std::size_t> count);
    std::vector<std::vector<Input>> calls() const;

private:
    mutable std::mutex mutex_;
    DesktopArea desktop_{0, 0, 1920, 1080};
    std::optional<std::size_t> accept_;
    std::vector<std::vector<Input>> calls_;
};

}  // namespace corvanel::platform
