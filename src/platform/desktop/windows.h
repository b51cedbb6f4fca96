#pragma once

// The desktop's top-level windows: which one is in front, where its visible frame lies,
// the monitors' work areas, and the window manager's states (maximized, minimized, kept
// on top). Positions are screen pixels.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

using WindowId = std::uint64_t;

struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// A top-level window as a list of programs' windows shows it.
struct WindowEntry {
    WindowId id = 0;
    std::uint32_t pid = 0;  // 0 when the window doesn't tell
    std::string title;
    friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

// A running watch of the window in front; it ends when destroyed.
class FrontWindowWatch {
public:
    virtual ~FrontWindowWatch() = default;
};

class Windows {
public:
    virtual ~Windows() = default;
    // Starts telling when the window in front may have changed: another window came to the
    // front, or the one in front changed its title or its process id. `changed` runs on a
    // thread of the watch's own and may run for nothing. None when
    // the desktop can't tell; the caller then has to look again and again.
    virtual std::unique_ptr<FrontWindowWatch> watch_front(std::function<void()> changed) = 0;
    // The window that has the focus, if any.
    virtual std::optional<WindowId> foreground() = 0;
    // The window's process id (0 when it doesn't tell) and title; none when it's gone.
    virtual std::optional<WindowEntry> describe(WindowId window) = 0;
    // True for a window a user would call a program window: shown (or minimized), not
    // hidden from the task bar, owned by no other window, with a title.
    virtual bool is_app_window(WindowId window) = 0;
    // The program windows, in the window manager's order.
    virtual std::vector<WindowEntry> app_windows() = 0;
    // The visible frame: the window with its title bar and borders.
    virtual std::optional<ScreenRect> frame(WindowId window) = 0;
    // Places the window so that its visible frame covers `rect` exactly; the error text
    // says why it can't be moved.
    virtual tl::expected<void, std::string> place(WindowId window, ScreenRect rect) = 0;
    // Every monitor's work area (the monitor without docked panels), in no set order.
    virtual std::vector<ScreenRect> work_areas() = 0;
    // The work area of the monitor the window is on, or nearest to.
    virtual std::optional<ScreenRect> work_area_of(WindowId window) = 0;
    virtual bool is_maximized(WindowId window) = 0;
    virtual bool is_minimized(WindowId window) = 0;
    // Back to its normal size and place, from minimized or maximized.
    virtual void restore(WindowId window) = 0;
    virtual void maximize(WindowId window) = 0;
    virtual void minimize(WindowId window) = 0;
    virtual bool is_on_top(WindowId window) = 0;
    virtual tl::expected<void, std::string> set_on_top(WindowId window, bool on_top) = 0;
    // Brings the window to the front and gives it the focus.
    virtual void activate(WindowId window) = 0;
    // Whether the desktop didn't answer the last time it was reached for: a call that found
    // nothing, or failed, for it came to its time limit, not to a desktop that isn't there.
    virtual bool display_silent() { return false; }
};

// The X11 backend: the window manager's EWMH hints and requests, and the XRandR monitors.
// Each call waits at most 2 s for each answer of the X server (`display_silent` tells when
// one didn't come), beside its waits for the window manager.
std::shared_ptr<Windows> make_x11_windows();

// An in-memory desktop for tests: windows with frames and states, monitors' work areas.
class FakeWindows final : public Windows {
public:
    struct Window {
        WindowEntry entry;
        ScreenRect frame;
        ScreenRect normal_frame;  // where restore puts it back
        bool app = true;
        bool maximized = false;
        bool minimized = false;
        bool on_top = false;
    };

    // Tells of every change of the window in front and of its title, on the caller's
    // thread, while the watch lives.
    std::unique_ptr<FrontWindowWatch> watch_front(std::function<void()> changed) override;
    std::optional<WindowId> foreground() override;
    std::optional<WindowEntry> describe(WindowId window) override;
    bool is_app_window(WindowId window) override;
    std::vector<WindowEntry> app_windows() override;
    std::optional<ScreenRect> frame(WindowId window) override;
    tl::expected<void, std::string> place(WindowId window, ScreenRect rect) override;
    std::vector<ScreenRect> work_areas() override;
    std::optional<ScreenRect> work_area_of(WindowId window) override;
    bool is_maximized(WindowId window) override;
    bool is_minimized(WindowId window) override;
    void restore(WindowId window) override;
    void maximize(WindowId window) override;
    void minimize(WindowId window) override;
    bool is_on_top(WindowId window) override;
    tl::expected<void, std::string> set_on_top(WindowId window, bool on_top) override;
    void activate(WindowId window) override;

    // Adds a window (it comes to the front) and gives its id.
    WindowId add(std::string title, std::uint32_t pid, ScreenRect frame, bool app = true);
    void set_work_areas(std::vector<ScreenRect> areas);
    void set_foreground(std::optional<WindowId> window);
    void set_title(WindowId window, std::string title);
    // How many front-window watches are alive.
    std::size_t front_watches() const;
    // Every later place or on-top change fails with `error`.
    void refuse_moves(std::optional<std::string> error);
    // Every later listing of the program windows first runs `hook` (none: no more), as a
    // desktop that takes its time.
    void on_listing(std::function<void()> hook);
    Window window(WindowId id) const;

private:
    mutable std::mutex mutex_;
    std::map<WindowId, Window> windows_;
    std::vector<WindowId> order_;
    std::vector<ScreenRect> areas_{{0, 0, 1920, 1080}};
    std::optional<WindowId> foreground_;
    std::optional<std::string> refuse_;
    std::function<void()> listing_hook_;
    WindowId next_ = 1;
    struct Watchers {
        std::mutex mutex;
        std::map<std::size_t, std::function<void()>> live;
        std::size_t next = 0;
    };
    std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
    void front_changed();
};

}  // namespace corvanel::platform
