#include "platform/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <system_error>

#include "platform/base/folder_access.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd duplicate_fd(int fd) {
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool readable_now(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

std::string os_error_text(int error_number) {
    return std::system_category().message(error_number);
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// The open file, when it is a plain file, made its user's alone whatever the umask or an
// earlier run left it as; anything else is refused.
tl::expected<void, std::string> close_plain_file(int fd, const fs::path& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(fmt::format("{} isn't a plain file", file.string()));
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

tl::expected<void, std::string> append_to_file(const fs::path& file, std::string_view bytes) {
    // Opened without waiting: a pipe or a device in the file's place could otherwise hold
    // the open (a FIFO nobody reads) or every write after it. Only a plain file is written.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return tl::unexpected(os_error_text(errno));
    if (auto closed = close_plain_file(fd.get(), file); !closed) return closed;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return tl::unexpected(os_error_text(errno));
    return write_all(fd.get(), bytes);
}

tl::expected<void, std::string> close_own_file(const fs::path& file) {
    // Opened without waiting, for reading only: a pipe or a device in its place is left alone.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return tl::unexpected(os_error_text(errno));
    return close_plain_file(fd.get(), file);
}

tl::expected<UniqueFd, std::string> open_fresh_for_append(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return tl::unexpected(os_error_text(errno));
    return fd;
}

namespace {

tl::unexpected<FolderError> couldnt_make(std::string text) {
    return tl::unexpected(FolderError{FolderError::Kind::couldnt_make, std::move(text)});
}

tl::unexpected<FolderError> unsafe(const fs::path& folder, std::string_view why) {
    return tl::unexpected(FolderError{FolderError::Kind::unsafe,
                                      fmt::format("The folder {} {}, so Corvanel won't keep its files there",
                                                  folder.string(), why)});
}

bool owned_by_us_or_root(const struct stat& st) {
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Whether group `gid` is this user's private group, by the convention that makes one: it is
// the user's primary group, it bears the user's name and it lists no member but the user.
// Who else has a group as their primary group can't be asked (directory services list no
// one), so any other group may hold other users, and one the databases don't answer for too.
bool private_group_of_this_user(gid_t gid, const FolderAccess& access) {
    const auto self = access.user(::geteuid());
    if (!self || self->group != gid) return false;
    const auto group = access.group(gid);
    if (!group || group->name != self->name) return false;
    return std::all_of(group->members.begin(), group->members.end(),
                       [&](const std::string& member) { return member == self->name; });
}

// Whether the access list of the open folder `fd`, whose group bits allow writing, lets
// anyone but this user (and root) write it. Without a list of more than the mode's three
// entries, the group bits are the owning group's own. A list that can't be read or isn't
// one this check knows may let anyone write.
bool group_class_writes(int fd, const struct stat& st, const FolderAccess& access) {
    const auto bytes = access.access_list(fd);
    if (!bytes) return true;
    const auto entries = parse_access_list(*bytes);
    if (!bytes->empty() && !entries) return true;
    const bool extended =
        entries && std::any_of(entries->begin(), entries->end(),
                               [](const AccessEntry& e) { return e.tag == AccessEntry::Tag::mask; });
    if (!extended) return !private_group_of_this_user(st.st_gid, access);
    // The group bits are then the mask, which allows writing: every named entry and the
    // owning group's own count as they stand.
    const uid_t self = ::geteuid();
    for (const auto& entry : *entries) {
        if ((entry.permissions & AccessEntry::kWrite) == 0) continue;
        switch (entry.tag) {
            case AccessEntry::Tag::user:
                if (entry.id != self && entry.id != 0) return true;
                break;
            case AccessEntry::Tag::group:
                if (!private_group_of_this_user(static_cast<gid_t>(entry.id), access)) return true;
                break;
            case AccessEntry::Tag::owning_group:
                if (!private_group_of_this_user(st.st_gid, access)) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// Whether anyone but this user (and root) may add, remove or rename entries of the open
// folder `fd`. A sticky folder counts as open here: others may still add entries to it.
// Group write counts unless the group is this user's private group and no access list lets
// another user or group write.
bool open_to_others(int fd, const struct stat& st, const FolderAccess& access) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    if ((st.st_mode & S_IWGRP) == 0) return false;
    return group_class_writes(fd, st, access);
}

// Whether no one but this user (and root) can change what a folder on the way holds. A
// sticky folder (as /tmp is) passes: others may add entries but not move or remove anyone
// else's, and every entry taken from it is checked in turn.
bool closed_to_others(int fd, const struct stat& st, const FolderAccess& access) {
    if (!owned_by_us_or_root(st)) return false;
    return (st.st_mode & S_ISVTX) != 0 || !open_to_others(fd, st, access);
}

// The most links followed on the way, as the system itself allows.
constexpr int kMaxLinks = 40;

// The walk down a folder path one part at a time, every part looked at before it is used
// and never through a link another user could have put or changed.
class FolderWalk {
public:
    explicit FolderWalk(const FolderAccess& access) : access_(access) {}

    // Starts at the root folder.
    tl::expected<void, FolderError> start() {
        return enter_root();
    }

    // Goes on into the folder part `name` above the program's own parts: made (mode 0755)
    // when missing; a link followed when no one else could have put or changed it.
    tl::expected<void, FolderError> go_through(std::deque<std::string>& rest) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") return {};
        if (name == "..") {
            shown_ = shown_.parent_path();
            return enter(UniqueFd(::openat(dir_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), shown_);
        }
        const fs::path at = shown_ / name;
        struct stat st {};
        if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return couldnt_make(os_error_text(errno));
            // Made here, or by someone else meanwhile: looked at again either way.
            if (::mkdirat(dir_.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return couldnt_make(os_error_text(errno));
            if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return couldnt_make(os_error_text(errno));
        }
        if (S_ISLNK(st.st_mode)) return follow(name, st, at, rest);
        if (!S_ISDIR(st.st_mode)) return unsafe(at, "isn't a folder");
        shown_ = at;
        return enter(UniqueFd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), at);
    }

    // Goes on into the program's own folder `name`: made (mode 0700) when missing; an
    // existing one must be a folder of this user's that no one else could have written to,
    // and is then made private.
    tl::expected<void, FolderError> make_own(const std::string& name) {
        const fs::path at = shown_ / name;
        const bool made = ::mkdirat(dir_.get(), name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return couldnt_make(os_error_text(errno));
        UniqueFd next(::openat(dir_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int open_error = errno;
            struct stat st {};
            if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return unsafe(at, "is a link to another place");
                if (!S_ISDIR(st.st_mode)) return unsafe(at, "isn't a folder");
            }
            return couldnt_make(os_error_text(open_error));
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return couldnt_make(os_error_text(errno));
        if (st.st_uid != ::geteuid()) return unsafe(at, "belongs to another user");
        // What it holds may have been put there by anyone while it was open to them.
        if (!made && open_to_others(next.get(), st, access_)) return unsafe(at, "can be changed by another user");
        if ((st.st_mode & 07777) != 0700 && ::fchmod(next.get(), 0700) != 0)
            return couldnt_make(os_error_text(errno));
        dir_ = std::move(next);
        shown_ = at;
        return {};
    }

private:
    tl::expected<void, FolderError> enter_root() {
        shown_ = "/";
        return enter(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), shown_);
    }

    tl::expected<void, FolderError> enter(UniqueFd next, const fs::path& at) {
        if (!next) return couldnt_make(os_error_text(errno));
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return couldnt_make(os_error_text(errno));
        if (!S_ISDIR(st.st_mode) || !closed_to_others(next.get(), st, access_)) return unsafe(at, "can be changed by another user");
        dir_ = std::move(next);
        return {};
    }

    // A link on the way is followed only when it is this user's or root's and lies in a
    // folder no one else can add to: then no one else could have put it there or put
    // another in its place. Its target's parts are walked as the path's own.
    tl::expected<void, FolderError> follow(const std::string& name, const struct stat& link, const fs::path& at,
                                           std::deque<std::string>& rest) {
        struct stat folder {};
        if (::fstat(dir_.get(), &folder) != 0) return couldnt_make(os_error_text(errno));
        if (!owned_by_us_or_root(link) || open_to_others(dir_.get(), folder, access_))
            return unsafe(at, "is a link another user could change");
        if (++links_ > kMaxLinks) return couldnt_make(os_error_text(ELOOP));
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dir_.get(), name.c_str(), target.data(), target.size());
        if (n < 0) return couldnt_make(os_error_text(errno));
        target.resize(static_cast<std::size_t>(n));
        const fs::path to(target);
        std::vector<std::string> parts;
        for (const auto& part : to.relative_path()) parts.push_back(part.string());
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (to.is_absolute()) return enter_root();
        return {};
    }

    const FolderAccess& access_;
    UniqueFd dir_;
    fs::path shown_;
    int links_ = 0;
};

}  // namespace

tl::expected<void, FolderError> make_own_folder(const fs::path& folder, std::size_t own_parts,
                                                const FolderAccess& access) {
    std::error_code error;
    const fs::path whole = fs::absolute(folder, error);
    if (error) return couldnt_make(error.message());
    std::vector<std::string> parts;
    for (const auto& part : whole.relative_path()) parts.push_back(part.string());
    while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing slash
    own_parts = std::min(own_parts, parts.size());
    std::deque<std::string> rest(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(own_parts));

    // Each part is looked at before anything is made in it, so no folder is made where the
    // path is then refused.
    FolderWalk walk(access);
    if (auto started = walk.start(); !started) return started;
    while (!rest.empty()) {
        if (auto went = walk.go_through(rest); !went) return went;
    }
    for (std::size_t i = parts.size() - own_parts; i < parts.size(); ++i) {
        if (auto made = walk.make_own(parts[i]); !made) return made;
    }
    return {};
}

tl::expected<void, std::string> make_private_folder(const fs::path& folder) {
    return make_own_folder(folder, 1).map_error([](FolderError error) { return std::move(error.text); });
}

namespace {

// Gives the folder `folder` mode 0700 when it belongs to this user; one that belongs to
// someone else (root) is left alone, as is a link in its place.
tl::expected<void, std::string> close_own_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
        const int error = errno;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
        return tl::unexpected(os_error_text(error));
    }
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(os_error_text(errno));
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return {};
    if (::fchmod(fd.get(), 0700) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

tl::expected<bool, std::string> make_new_store_folder(const fs::path& folder) {
    // Made with 0700, which the umask can only narrow, then given exactly that: the folder is
    // never open to anyone else, not even for a moment.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) return false;
        return tl::unexpected(os_error_text(errno));
    }
    if (auto closed = close_own_folder(folder); !closed) return tl::unexpected(std::move(closed.error()));
    return true;
}

tl::expected<void, std::string> make_store_folder(const fs::path& folder) {
    fs::path at = folder;
    if (!at.has_filename() && at.has_parent_path()) at = at.parent_path();  // a trailing slash
    // The folders of the path that are missing, the deepest first.
    std::vector<fs::path> missing;
    for (; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) break;
        if (errno != ENOENT) return tl::unexpected(os_error_text(errno));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    if (missing.empty()) return close_own_folder(folder);
    for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
        auto made = make_new_store_folder(*part);
        if (!made) return tl::unexpected(std::move(made.error()));
        // Made by someone else meanwhile: the folder itself is then treated as one found there.
        if (!*made && part == missing.rend() - 1) return close_own_folder(folder);
    }
    return {};
}

namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, DirClose>;

// The folder `name` in the open folder `parent`, opened without following a link; empty when
// it is no folder of that name (or can't be opened).
UniqueFd open_folder_in(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether the entry is a folder (not a link to one), from the listing's own type where the
// file system gives one: only an entry of unknown type is looked at.
bool lists_a_folder(int parent, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(parent, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void close_store_folders(const fs::path& root) {
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    // The folders being listed, the deepest last: each folder is opened once, through the one
    // that holds it, and what isn't a folder is neither opened nor looked at.
    std::vector<Listing> open;
    open.emplace_back(::fdopendir(top.release()));
    if (!open.back()) return;
    while (!open.empty()) {
        DIR* dir = open.back().get();
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            open.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !lists_a_folder(::dirfd(dir), *entry)) continue;
        UniqueFd folder = open_folder_in(::dirfd(dir), entry->d_name);
        if (!folder) continue;  // gone, a link meanwhile, or closed to this user
        struct stat st {};
        if (::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
            (void)::fchmod(folder.get(), 0700);
        Listing inside(::fdopendir(folder.get()));
        if (!inside) continue;
        (void)folder.release();  // the listing owns it now
        open.push_back(std::move(inside));
    }
}

tl::expected<void, std::string> save_file_to_read_back(const fs::path& target, std::string_view bytes,
                                                       const ReadBack& read_back,
                                                       const BeforeReplace& before_replace) {
    if (bytes.size() > read_back.max_bytes)
        return tl::unexpected(fmt::format("{} is too large to save", read_back.named));
    return write_file_atomically(target, bytes, before_replace);
}

fs::path temporary_sibling(const fs::path& target) {
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

void write_got_on() { HearWrites::tell(); }

base::ThreadHook<HearWrites>*& HearWrites::slot() {
    thread_local ThreadHook* innermost = nullptr;
    return innermost;
}

namespace {

std::mutex disk_fault_mutex;
std::optional<DiskFault> disk_fault;

std::optional<DiskFault> current_disk_fault() {
    const std::lock_guard hold(disk_fault_mutex);
    return disk_fault;
}

// Writes `bytes` to the open temporary file and flushes it to disk. The file is its user's
// alone whatever the umask, also where it lies in a folder others may read (the autostart
// entry) and where an earlier temporary file was left more open.
tl::expected<void, std::string> fill_and_close(UniqueFd fd, std::string_view bytes) {
    if (::fchmod(fd.get(), 0600) != 0) return tl::unexpected(os_error_text(errno));
    const auto fault = current_disk_fault();
    const bool fits = !fault || bytes.size() <= fault->space;
    if (auto written = write_all(fd.get(), fits ? bytes : bytes.substr(0, fault->space)); !written) return written;
    if (!fits) return tl::unexpected(os_error_text(ENOSPC));
    write_got_on();
    if (fault && fault->sync_error != 0) return tl::unexpected(os_error_text(fault->sync_error));
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0) return tl::unexpected(os_error_text(errno));
    write_got_on();
    return {};
}

// The temporary file a save made, removed when it goes unless the save put it in place, so
// a failed save leaves no part of its text behind. Only that file goes: anything that has
// taken its name since is left alone.
class OwnTemporary {
public:
    OwnTemporary(fs::path path, const struct stat& made) : path_(std::move(path)), made_(made) {}
    OwnTemporary(const OwnTemporary&) = delete;
    OwnTemporary& operator=(const OwnTemporary&) = delete;
    ~OwnTemporary() {
        struct stat now {};
        if (!placed_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == made_.st_dev &&
            now.st_ino == made_.st_ino)
            ::unlink(path_.c_str());
    }
    void placed() { placed_ = true; }

private:
    fs::path path_;
    struct stat made_;
    bool placed_ = false;
};

// Makes a rename in `folder` durable. Best effort: not every file system can sync a folder.
void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

ScopedDiskFault::ScopedDiskFault(DiskFault fault) {
    const std::lock_guard hold(disk_fault_mutex);
    disk_fault = fault;
}

ScopedDiskFault::~ScopedDiskFault() {
    const std::lock_guard hold(disk_fault_mutex);
    disk_fault.reset();
}

tl::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                      const BeforeReplace& before_replace) {
    const fs::path temp = temporary_sibling(target);
    auto fail = [&](const std::string& error) {
        return tl::unexpected(fmt::format("Couldn't save {}: {}", target.string(), error));
    };
    // Never through a link in its place; something there that can't be opened is left as it is.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error_text(errno));
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(error));
    }
    OwnTemporary own(temp, made);
    if (auto written = fill_and_close(std::move(fd), bytes); !written) return fail(written.error());
    if (before_replace) {
        if (auto go_on = before_replace(); !go_on) return fail(go_on.error());
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    own.placed();
    sync_folder(target.parent_path());
    write_got_on();
    return {};
}

void open_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one; it is meant to stay open for good.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace corvanel::platform
