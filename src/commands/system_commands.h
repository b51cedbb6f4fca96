#pragma once

// What the editor's pickers offer from this computer (fonts, drives, audio devices, programs
// playing sound, programs with a window, installed programs) and the file picker.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command.h"
#include "platform/base/job_threads.h"
#include "platform/window/file_picker.h"
#include "platform/desktop/installed_apps.h"
#include "platform/base/system_stats.h"

namespace corvanel::commands {

std::vector<Command> system_commands();

// Drives are listed on a thread of its own, never on the loop or the task runtime: a file
// system that doesn't answer (a pulled disk still mounted, a network block device) holds
// that thread and nothing else. One listing runs at a time; the calls that come while it
// runs are answered by the next one, and past kMaxDriveCallsWaiting of them a call is
// answered at once with no drives. The thread is started by a call and ends when no call
// waits.
class DriveListing : public std::enable_shared_from_this<DriveListing> {
public:
    static constexpr std::size_t kMaxDriveCallsWaiting = 16;
    using Done = std::function<void(std::vector<platform::MountSpace>)>;

    DriveListing();

    // `done` runs on the listing's thread, or at once (no `stats`, or too many waiting).
    void list(std::shared_ptr<platform::SystemStats> stats, Done done);

private:
    void serve(platform::SystemStats& stats);
    // A listing that ended without answering (or never started): those waiting get no drives.
    void give_up();

    std::mutex mutex_;
    bool listing_ = false;  // a listing is posted or runs
    std::vector<Done> waiting_;
    platform::JobThreads thread_;
};

// The dialog `pick` shows for a kind ("folder", "program", "profile", "sound", "icon"; any
// other text is a plain file dialog).
platform::PickDialog pick_dialog(const std::string& kind);

// The installed programs the editor offers: uninstallers and links to documents or web
// pages left out, ordered by lower-case name, neighbours with the same path given once.
std::vector<platform::InstalledApp> installed_app_list(std::vector<platform::InstalledApp> apps);

}  // namespace corvanel::commands
