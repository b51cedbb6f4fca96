/*
 * Keeps a small desktop in memory: windows with their frames and states, the work areas and the
 * window in front. Calls that may change the front window or a title update the state under the
 * main mutex, release it, and then tell the watchers. Watchers live in a separately shared record
 * with its own mutex, so a watch can be destroyed even after the desktop itself is gone. Test
 * callbacks run with neither mutex held and may call back into the desktop.
 */
#include <algorithm>

#include "platform/desktop/windows.h"

namespace corvanel::platform {

namespace {

// The shared area in square pixels, 0 when the rectangles are apart. For 0,0,1920,1080 and
// 1900,100,2100,300 it is 20 * 200 = 4000. Each side is clamped before multiplying, since two
// negative sides would otherwise give a positive area; 64 bits keep the product from overflowing.
std::int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
    const std::int64_t w = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const std::int64_t h = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    return w * h;
}

}  // namespace

std::optional<WindowId> FakeWindows::foreground() {
    std::lock_guard lock(mutex_);
    return foreground_;
}

std::optional<WindowEntry> FakeWindows::describe(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.entry;
}

bool FakeWindows::is_app_window(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.app;
}

std::vector<WindowEntry> FakeWindows::app_windows() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied out and run unlocked, so it may change windows or replace itself; the
        // list is built afterwards and shows what it did.
        hook = listing_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    std::vector<WindowEntry> out;
    for (auto id : order_) {
        // `at` can't throw here: `add` puts each id in both containers, and neither ever loses
        // one.
        if (windows_.at(id).app) out.push_back(windows_.at(id).entry);
    }
    return out;
}

std::optional<ScreenRect> FakeWindows::frame(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.frame;
}

tl::expected<void, std::string> FakeWindows::place(WindowId window, ScreenRect rect) {
    std::lock_guard lock(mutex_);
    if (refuse_) return tl::unexpected(*refuse_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return tl::unexpected(std::string("BadWindow"));
    it->second.frame = rect;
    // The new frame also becomes the normal one and the maximized state ends, so a later `restore`
    // won't move the window away from it. A minimized window stays minimized.
    it->second.normal_frame = rect;
    it->second.maximized = false;
    return {};
}

std::vector<ScreenRect> FakeWindows::work_areas() {
    std::lock_guard lock(mutex_);
    return areas_;
}

std::optional<ScreenRect> FakeWindows::work_area_of(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || areas_.empty()) return std::nullopt;
    const ScreenRect* best = &areas_.front();
    for (const auto& area : areas_) {
        // The strict comparison keeps the earlier area on a tie, so a window that lies off every
        // area gets the first one. A frame from x 1800 to 2200, 100 high, across areas that meet
        // at 1920 overlaps them by 12000 and 28000, and the second wins.
        if (overlap(area, it->second.frame) > overlap(*best, it->second.frame)) best = &area;
    }
    return *best;
}

bool FakeWindows::is_maximized(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.maximized;
}

bool FakeWindows::is_minimized(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.minimized;
}

void FakeWindows::restore(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    it->second.minimized = false;
    // `minimize` leaves the maximized flag alone, so a window that was maximized and then
    // minimized loses both states here in one step and returns to its normal frame.
    if (it->second.maximized) {
        it->second.maximized = false;
        it->second.frame = it->second.normal_frame;
    }
}

void FakeWindows::maximize(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    // Stays null without work areas; the loop then has nothing to visit, and the window is marked
    // maximized with its frame unchanged.
    const ScreenRect* best = areas_.empty() ? nullptr : &areas_.front();
    for (const auto& area : areas_) {
        if (overlap(area, it->second.frame) > overlap(*best, it->second.frame)) best = &area;
    }
    // Saved only on the first maximize. Saving again would overwrite the normal frame with the
    // work area, and `restore` would have nowhere else to go.
    if (!it->second.maximized) it->second.normal_frame = it->second.frame;
    it->second.maximized = true;
    it->second.minimized = false;
    if (best) it->second.frame = *best;
}

void FakeWindows::minimize(WindowId window) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(window); it != windows_.end()) it->second.minimized = true;
}

bool FakeWindows::is_on_top(WindowId window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.on_top;
}

tl::expected<void, std::string> FakeWindows::set_on_top(WindowId window, bool on_top) {
    std::lock_guard lock(mutex_);
    if (refuse_) return tl::unexpected(*refuse_);
    if (auto it = windows_.find(window); it != windows_.end()) it->second.on_top = on_top;
    return {};
}

void FakeWindows::activate(WindowId window) {
    {
        std::lock_guard lock(mutex_);
        if (windows_.count(window)) foreground_ = window;
    }
    // Called after the lock is released, because a watcher will typically ask for `foreground`,
    // which takes the same mutex. It runs even when the window is unknown and nothing changed.
    front_changed();
}

WindowId FakeWindows::add(std::string title, std::uint32_t pid, ScreenRect frame, bool app) {
    WindowId id = 0;
    {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and are not reused, so 0 never names a window. `order_` keeps the order
        // of adding; activating a window doesn't move it.
        id = next_++;
        windows_[id] = Window{{id, pid, std::move(title)}, frame, frame, app};
        order_.push_back(id);
        foreground_ = id;
    }
    front_changed();
    return id;
}

namespace {

// Ties a registration to the life of an object: destroying the watch runs `end_`, which takes its
// callback off the list.
class FakeFrontWatch final : public FrontWindowWatch {
public:
    explicit FakeFrontWatch(std::function<void()> end) : end_(std::move(end)) {}
    ~FakeFrontWatch() override { end_(); }

private:
    std::function<void()> end_;
};

}  // namespace

std::unique_ptr<FrontWindowWatch> FakeWindows::watch_front(std::function<void()> changed) {
    std::size_t id = 0;
    {
        std::lock_guard lock(watchers_->mutex);
        id = watchers_->next++;
        watchers_->live.emplace(id, std::move(changed));
    }
    // Captures the shared record rather than `this`, which keeps the record and its mutex alive
    // for as long as the watch needs them.
    return std::make_unique<FakeFrontWatch>([watchers = watchers_, id] {
        std::lock_guard lock(watchers->mutex);
        watchers->live.erase(id);
    });
}

// Copies the callbacks under the watchers' mutex and runs them after releasing it, so a callback
// may start or end watches. One that is removed during the round may therefore still run once from
// the copy.
void FakeWindows::front_changed() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(watchers_->mutex);
        for (const auto& [id, changed] : watchers_->live) callbacks.push_back(changed);
    }
    for (const auto& changed : callbacks) changed();
}

std::size_t FakeWindows::front_watches() const {
    std::lock_guard lock(watchers_->mutex);
    return watchers_->live.size();
}

void FakeWindows::set_title(WindowId window, std::string title) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = windows_.find(window); it != windows_.end()) it->second.entry.title = std::move(title);
    }
    front_changed();
}

void FakeWindows::set_work_areas(std::vector<ScreenRect> areas) {
    std::lock_guard lock(mutex_);
    areas_ = std::move(areas);
}

void FakeWindows::set_foreground(std::optional<WindowId> window) {
    {
        std::lock_guard lock(mutex_);
        // Taken as given, without checking that the window exists; none means that no window has
        // the focus.
        foreground_ = window;
    }
    front_changed();
}

void FakeWindows::on_listing(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    listing_hook_ = std::move(hook);
}

void FakeWindows::refuse_moves(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refuse_ = std::move(error);
}

FakeWindows::Window FakeWindows::window(WindowId id) const {
    std::lock_guard lock(mutex_);
    // Gives a copy, so later changes don't show in it; an unknown id throws `std::out_of_range`.
    return windows_.at(id);
}

}  // namespace corvanel::platform
