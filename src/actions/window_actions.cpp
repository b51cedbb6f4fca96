// Moving and changing the window in front.
#include <fmt/format.h>

#include <algorithm>

#include "actions/desktop.h"
#include "actions/desktop_families.h"
#include "platform/base/linux_wording.h"

namespace corvanel::actions {

using platform::ScreenRect;
using profiles::Action;
using profiles::WindowOp;

namespace {

// The window in front can't be told: the X server didn't answer in time ("No window is in
// front" would say it answered).
constexpr std::string_view kDisplayUnanswered = "The X display didn't answer";

// The pattern is a named constant from the platform wording, so `fmt::runtime` puts off its check
// until the call. It must accept one text argument, the reason.
ActionResult wouldnt_move(std::string_view why) {
    return tl::unexpected(fmt::format(fmt::runtime(platform::linux_wording::kWouldntMove), why));
}

// The rectangle that keeps `frame`'s place and size relative to work area `from` when it
// goes to work area `to`.
ScreenRect carry_over(const ScreenRect& frame, const ScreenRect& from, const ScreenRect& to) {
    // A work area without width or height counts as 1, so the divisions below can't divide by
    // zero.
    const std::int64_t cw = std::max<std::int64_t>(from.width(), 1);
    const std::int64_t ch = std::max<std::int64_t>(from.height(), 1);
    // Multiplied in 64 bits before dividing, which keeps the fraction and can't overflow on 32-bit
    // coordinates. For example, going from an area at 0 that is 1920 wide to one at 1920 that is
    // 2560 wide, a frame at 480 with width 960 lands at 1920 + 480 * 2560 / 1920 = 2560 with width
    // 1280.
    const std::int64_t left = to.left + (std::int64_t{frame.left} - from.left) * to.width() / cw;
    const std::int64_t top = to.top + (std::int64_t{frame.top} - from.top) * to.height() / ch;
    const std::int64_t width = std::int64_t{frame.width()} * to.width() / cw;
    const std::int64_t height = std::int64_t{frame.height()} * to.height() / ch;
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::int32_t>(left + width), static_cast<std::int32_t>(top + height)};
}

}  // namespace

ActionResult WindowsFamily::run(const Action& action) {
    // An action of another kind is left alone and counts as a success.
    const auto* op = std::get_if<Action::Window>(&action);
    if (!op) return {};
    auto& windows = services_.desktop.windows;
    const auto front = windows ? windows->foreground() : std::nullopt;
    // Without a window service `front` is empty, so the first test keeps the second from using a
    // null pointer.
    if (!front || !windows->is_app_window(*front)) {
        if (windows && windows->display_silent())
            return tl::unexpected(std::string(kDisplayUnanswered));
        return tl::unexpected(std::string("No window is in front"));
    }
    const auto w = *front;

    switch (op->act) {
        case WindowOp::SnapLeft:
        case WindowOp::SnapRight: {
            // Restored before placing, so that a maximized window can take on the new rectangle.
            windows->restore(w);
            const auto area = windows->work_area_of(w);
            if (!area) return wouldnt_move("it's on no monitor");
            // Rounded down, and used for both sides so the halves are equally wide: an area from 0
            // to 1367 gives 0 to 683 on the left and 683 to 1366 on the right.
            const std::int32_t half = area->width() / 2;
            const std::int32_t left = op->act == WindowOp::SnapLeft ? area->left : area->left + half;
            if (auto placed = windows->place(w, {left, area->top, left + half, area->bottom}); !placed) {
                return wouldnt_move(placed.error());
            }
            return {};
        }
        case WindowOp::Maximize:
            if (windows->is_maximized(w)) {
                windows->restore(w);
            } else {
                windows->maximize(w);
            }
            return {};
        case WindowOp::Minimize:
            windows->minimize(w);
            return {};
        case WindowOp::NextMonitor: {
            auto areas = windows->work_areas();
            // Sorted from left to right, then top to bottom, so repeated presses go through the
            // monitors in the order they stand, whatever order the list came in.
            std::stable_sort(areas.begin(), areas.end(), [](const ScreenRect& a, const ScreenRect& b) {
                return a.left != b.left ? a.left < b.left : a.top < b.top;
            });
            const auto current = windows->work_area_of(w);
            if (!current) return wouldnt_move("it's on no monitor");
            ScreenRect target = *current;
            if (!areas.empty()) {
                const auto at = std::find(areas.begin(), areas.end(), *current);
                // One past the current area, with the remainder below wrapping round: the last of
                // three has index 3, which leads back to 0. An area that isn't in the list gives
                // 1, the second monitor, or the first when there is just one.
                const std::size_t index =
                    at == areas.end() ? 1 : static_cast<std::size_t>(at - areas.begin()) + 1;
                target = areas[index % areas.size()];
            }
            // Asked before `restore`, which would undo the state. The frame is read after it, so
            // what is carried over is the window's normal size and not its maximized one.
            const bool was_maximized = windows->is_maximized(w);
            windows->restore(w);
            const ScreenRect frame = windows->frame(w).value_or(ScreenRect{});
            if (auto placed = windows->place(w, carry_over(frame, *current, target)); !placed) {
                return wouldnt_move(placed.error());
            }
            // Maximized again after the move, so that it fills the monitor it has arrived on.
            if (was_maximized) windows->maximize(w);
            return {};
        }
        case WindowOp::OnTop:
            if (auto changed = windows->set_on_top(w, !windows->is_on_top(w)); !changed) {
                return wouldnt_move(changed.error());
            }
            return {};
    }
    return {};
}

// Starts from the built families and replaces four of them. Missing services are filled in first
// because each family is constructed from `services` as it stands then, and the environment comes
// before the processes, which are built on it.
ActionFamilies desktop_families(DesktopServices services) {
    ActionFamilies families = built_families();
    if (!services.environment) services.environment = std::make_shared<platform::ProcessEnvironment>();
    // A shared pointer with no owner: it points at the system clock but won't delete it, so that
    // clock has to outlive the families.
    if (!services.clock) services.clock = {std::shared_ptr<platform::Clock>{}, &platform::system_clock()};
    if (!services.processes)
        services.processes = std::make_shared<platform::LinuxProcesses>(services.environment);
    families.keys = std::make_shared<KeysFamily>(services);
    families.mouse = std::make_shared<MouseFamily>(services);
    families.programs = std::make_shared<ProgramsFamily>(services);
    families.windows = std::make_shared<WindowsFamily>(services);
    return families;
}

}  // namespace corvanel::actions
