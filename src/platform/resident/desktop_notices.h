#pragma once

// One plain sentence for the user from a program part that has no window of its own: a
// desktop notification (org.freedesktop.Notifications over the session bus).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanel::platform {

class DesktopNotices {
public:
    virtual ~DesktopNotices() = default;
    // Shows `sentence` under the program's name; never waits for the desktop. A desktop
    // that can't show it is passed over quietly. Call on the thread that runs GLib's
    // default main context.
    virtual void tell(const std::string& sentence) = 0;
};

// The session bus's notification service.
std::shared_ptr<DesktopNotices> make_dbus_desktop_notices();

// For tests: keeps every sentence.
class RecordedNotices final : public DesktopNotices {
public:
    void tell(const std::string& sentence) override {
        std::lock_guard lock(mutex_);
        told_.push_back(sentence);
    }
    std::vector<std::string> told() const {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> told_;
};

}  // namespace corvanel::platform
