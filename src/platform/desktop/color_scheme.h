#pragma once
// The desktop's light or dark preference, which the "Auto" theme follows.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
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
// wakes no thread.
class DesktopColorScheme final : public ColorSchemeSource {
public:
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

// Asks `source` at most once per `max_age` and answers from its last reply in between, so that
// keys drawn in a burst don't each wait for the desktop.
class CachedColorScheme final : public ColorSchemeSource {
public:
    CachedColorScheme(std::shared_ptr<const ColorSchemeSource> source, Clock& clock,
                      std::chrono::nanoseconds max_age);
    ColorScheme color_scheme() const override;

private:
    std::shared_ptr<const ColorSchemeSource> source_;
    Clock& clock_;
    std::chrono::nanoseconds max_age_;
    mutable std::mutex mutex_;
    mutable std::optional<Clock::MonotonicPoint> asked_;
    mutable ColorScheme last_ = ColorScheme::no_preference;
};

// A preference tests set by hand.
class SettableColorScheme final : public ColorSchemeSource {
public:
    explicit SettableColorScheme(ColorScheme scheme = ColorScheme::no_preference) : scheme_(scheme) {}
    ColorScheme color_scheme() const override { return scheme_.load(); }
    void set(ColorScheme scheme) { scheme_.store(scheme); }

private:
    std::atomic<ColorScheme> scheme_;
};

}  // namespace corvanel::platform
