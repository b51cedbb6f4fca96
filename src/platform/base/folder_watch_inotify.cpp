// Folder watches on inotify: one inotify descriptor and one thread per watch, which sleeps
// in poll() until the kernel reports something or the watch ends.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/folder_watch.h"
#include "platform/base/poll_timeout.h"
#include "platform/base/thread_name.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

// Everything that can change a folder's listing or an entry's size or times, and the
// folder itself going away or moving.
// How long a folder must stay quiet before a burst of events is reported, and the longest
// a burst is gathered.
constexpr std::chrono::milliseconds kQuiet{100};
constexpr std::chrono::milliseconds kGatherLimit{400};

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class InotifyWatch final : public FolderWatch {
public:
    InotifyWatch(int inotify, int stop, std::vector<WatchedFolder> folders, Changed changed)
        : inotify_(inotify), stop_(stop), folders_(std::move(folders)), changed_(std::move(changed)),
          complete_(folders_.size()) {
        for (auto& flag : complete_) flag.store(true);
        rebuild();
        thread_ = named_thread("inotify watch", [this] { run(); });
    }

    ~InotifyWatch() override {
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

    bool complete(std::size_t folder) const override {
        return folder < complete_.size() && complete_[folder].load();
    }

private:
    struct Target {
        std::set<std::size_t> folders;
        bool structural = false;  // a parent waited at, or a folder whose sub-folders count
    };

    // Makes the kernel's watch list what the folders ask for now: every watched folder and
    // its sub-folders down to their depth, or the nearest existing parent of a missing one.
    // Watches no longer wanted are dropped.
    void rebuild() {
        std::map<int, Target> next;
        for (std::size_t i = 0; i < folders_.size(); ++i) {
            bool ok = true;
            fs::path at = folders_[i].path;
            std::error_code ec;
            if (fs::is_directory(at, ec)) {
                ok = add_tree(next, i, at, folders_[i].depth);
            } else {
                // Wait for it where it would appear.
                while (at.has_parent_path() && at != at.parent_path()) {
                    at = at.parent_path();
                    if (fs::is_directory(at, ec)) break;
                }
                ok = add(next, i, at, true);
            }
            complete_[i].store(ok);
        }
        for (const auto& [wd, target] : targets_) {
            if (!next.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
        }
        targets_ = std::move(next);
    }

    bool add(std::map<int, Target>& into, std::size_t folder, const fs::path& path, bool structural) {
        const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
        if (wd < 0) return errno == ENOENT || errno == ENOTDIR;  // gone meanwhile: the parent reports it
        auto& target = into[wd];
        target.folders.insert(folder);
        target.structural = target.structural || structural;
        return true;
    }

    bool add_tree(std::map<int, Target>& into, std::size_t folder, const fs::path& path, int depth) {
        bool ok = add(into, folder, path, depth > 0);
        if (depth <= 0) return ok;
        std::error_code ec;
        for (fs::directory_iterator entry(path, ec), end; !ec && entry != end; entry.increment(ec)) {
            std::error_code type_ec;
            if (entry->is_directory(type_ec)) ok = add_tree(into, folder, entry->path(), depth - 1) && ok;
        }
        return ok;
    }

    // Waits for events or the end of the watch: 1 events, 0 time-out, -1 the end.
    int wait(int timeout_ms) {
        std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        for (;;) {
            const int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents != 0) return -1;
            return n > 0 ? 1 : 0;
        }
    }

    void run() {
        for (;;) {
            if (wait(-1) < 0) return;
            // A save comes as a burst of events (a temporary file written, then renamed):
            // they are gathered until the folder has been quiet for a moment, within a
            // bound, so one report covers the burst.
            std::set<std::size_t> touched;
            bool again = false;
            const auto until = std::chrono::steady_clock::now() + kGatherLimit;
            for (;;) {
                read_events(touched, again);
                const int timeout_ms = poll_timeout_ms(until, kQuiet);
                if (timeout_ms == 0) break;
                const int waited = wait(timeout_ms);
                if (waited < 0) return;
                if (waited == 0) break;
            }
            if (again) rebuild();
            for (const std::size_t folder : touched) changed_(folder);
        }
    }

    // Reads every event waiting: the folders they touch, and whether the watch list must be
    // made again (a folder came, went or moved, or events were lost).
    void read_events(std::set<std::size_t>& touched, bool& again) {
        alignas(inotify_event) std::array<char, 16384> buffer{};
        for (;;) {
            const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    for (std::size_t i = 0; i < folders_.size(); ++i) touched.insert(i);
                    again = true;
                    continue;
                }
                const auto found = targets_.find(event->wd);
                if (found == targets_.end()) continue;
                touched.insert(found->second.folders.begin(), found->second.folders.end());
                constexpr std::uint32_t kMoved = IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
                if (found->second.structural || (event->mask & kMoved) != 0) again = true;
            }
        }
    }

    Descriptor inotify_;
    Descriptor stop_;
    std::vector<WatchedFolder> folders_;
    Changed changed_;
    std::vector<std::atomic<bool>> complete_;
    std::map<int, Target> targets_;  // only the watch's thread touches it after start
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatch> make_inotify_folder_watch(std::vector<WatchedFolder> folders,
                                                       FolderWatch::Changed changed) {
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return nullptr;
    const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
        ::close(inotify);
        return nullptr;
    }
    try {
        return std::make_unique<InotifyWatch>(inotify, stop, std::move(folders), std::move(changed));
    } catch (const std::system_error&) {
        return nullptr;  // no thread; the descriptors closed with the half-made watch
    }
}

}  // namespace corvanel::platform
