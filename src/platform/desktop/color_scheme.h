#pragma once
// The desktop's light or dark preference, which the "Auto" theme follows.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_icons.h"

namespace corvanel::platform {

enum class ColorScheme { no_preference, dark, light };

class ColorSchemeSource {
public:
    virtual ~ColorSchemeSource() = default;
    // Asked afresh on every call; never fails (an unreadable setting is no preference).
    virtual ColorScheme color_scheme() const = 0;
};

// The desktop portal's "org.freedesktop.appearance" "color-scheme" setting over the session
// bus; when no portal answers, GTK's settings.ini "gtk-application-prefer-dark-theme".
// The portal is asked once, and again only when another program comes to own its name; in
// between the answer follows the portal's change signals, which wait on a context of this
// object's own until the next call takes them, so asking often costs no bus traffic and
// wakes no thread. A call may read the file and wait on the bus, each bus wait bounded
// (`kPortalWait`): the connection to the bus is made in the background and waited for that
// long at most per call, and the portal's answer as long; one that didn't come is waited for
// again by the next call. Asked by the one-second watcher alone.
class DesktopColorScheme final : public ColorSchemeSource {
public:
    static constexpr std::chrono::milliseconds kPortalWait{250};

    explicit DesktopColorScheme(const Environment& env);
    ~DesktopColorScheme() override;
    DesktopColorScheme(const DesktopColorScheme&) = delete;
    DesktopColorScheme& operator=(const DesktopColorScheme&) = delete;
    ColorScheme color_scheme() const override;

private:
    struct Portal;
    const Environment& env_;
    std::unique_ptr<Portal> portal_;
};

// A preference kept as a value that is read without waiting: what the one-second watcher last
// read from the desktop, which the "Auto" theme's look-ups load, or what a test sets.
class SettableColorScheme final : public ColorSchemeSource {
public:
    explicit SettableColorScheme(ColorScheme scheme = ColorScheme::no_preference) : scheme_(scheme) {}
    ColorScheme color_scheme() const override { return scheme_.load(); }
    void set(ColorScheme scheme) { scheme_.store(scheme); }

private:
    std::atomic<ColorScheme> scheme_;
};

}  // namespace corvanel::platform
