/*
 * Holds the file work that has to survive interruptions and other users: owning descriptors,
 * writing whole buffers, making folders only this user can enter, and replacing a file in one
 * step. write_all sits under the append and save paths. make_own_folder checks the existing part
 * of a path first, then goes down one descriptor at a time; write_file_atomically writes a
 * sibling, syncs it and renames it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <system_error>

namespace corvanel::platform {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The other object gives its descriptor up before this one closes its old one, so no
    // descriptor has two owners.
    if (this != &other) reset(other.release());
    return *this;
}

// The descriptor already held must not be passed in: it would be closed and then kept.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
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
        // A write may take only part: after 4 of 10 bytes, the next round offers the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tl::expected<void, std::string> append_to_file(const fs::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(os_error_text(errno));
    return write_all(fd.get(), bytes);
}

tl::expected<UniqueFd, std::string> open_fresh_for_append(const fs::path& file) {
    // The mode counts only when the file is created; an existing file is emptied but keeps the
    // mode it has.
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

// Whether no one but this user (and root) can change what a folder on the way holds.
bool closed_to_others(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    // In a sticky folder others may add entries but not rename or remove this user's. So a
    // root-owned folder of mode 1777 passes, while the same folder with 0777 fails.
    if (st.st_mode & S_ISVTX) return true;
    // Group writing counts against the folder only when its group isn't the process's effective
    // group.
    const bool group_writes = (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
    return (st.st_mode & S_IWOTH) == 0 && !group_writes;
}

}  // namespace

tl::expected<void, FolderError> make_own_folder(const fs::path& folder, std::size_t own_parts) {
    std::vector<fs::path> parts(folder.begin(), folder.end());
    while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing slash
    // The last own_parts names are made one by one below, and the rest is the base. For /a/b/c/d
    // and 2, the five parts split into /a/b and then c, d. The cap leaves the first part to the
    // base.
    own_parts = std::min(own_parts, parts.size() > 0 ? parts.size() - 1 : 0);
    fs::path base;
    for (std::size_t i = 0; i + own_parts < parts.size(); ++i) base /= parts[i];
    if (base.empty()) base = ".";

    std::error_code error;
    fs::create_directories(base, error);
    if (error) return couldnt_make(error.message());
    // Links are resolved first, so the walk upwards checks the folders really passed through. Each
    // one up to the root matters: whoever can change a parent can swap the folder below it.
    const fs::path real = fs::canonical(base, error);
    if (error) return couldnt_make(error.message());
    for (fs::path at = real;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) return couldnt_make(os_error_text(errno));
        if (!S_ISDIR(st.st_mode) || !closed_to_others(st)) return unsafe(at, "can be changed by another user");
        if (at == at.parent_path()) break;
    }

    // From here names are looked up relative to an open folder, so renaming something higher up
    // can't lead the work elsewhere.
    UniqueFd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return couldnt_make(os_error_text(errno));
    fs::path shown = base;
    for (std::size_t i = parts.size() - own_parts; i < parts.size(); ++i) {
        const std::string name = parts[i].string();
        shown /= parts[i];
        // A folder that is already there is accepted for now; its kind, owner and mode are checked
        // once it is open.
        if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return couldnt_make(os_error_text(errno));
        UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Kept because fstatat may overwrite errno. That call only finds a clearer reason for
            // the failed open.
            const int open_error = errno;
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return unsafe(shown, "is a link to another place");
                if (!S_ISDIR(st.st_mode)) return unsafe(shown, "isn't a folder");
            }
            return couldnt_make(os_error_text(open_error));
        }
        struct stat st {};
        // Asks about the opened folder, not the name, which could have come to mean something else
        // since.
        if (::fstat(next.get(), &st) != 0) return couldnt_make(os_error_text(errno));
        if (st.st_uid != ::geteuid()) return unsafe(shown, "belongs to another user");
        // The mask takes in the set-id and sticky bits, so 02700 is also brought back to 0700.
        if ((st.st_mode & 07777) != 0700 && ::fchmod(next.get(), 0700) != 0)
            return couldnt_make(os_error_text(errno));
        // Closes the parent's descriptor and makes this folder the start for the next name.
        dir = std::move(next);
    }
    return {};
}

tl::expected<void, std::string> make_private_folder(const fs::path& folder) {
    return make_own_folder(folder, 1).map_error([](FolderError error) { return std::move(error.text); });
}

// Being in the target's own folder keeps the rename within one directory. The name is fixed, so a
// leftover is overwritten by the next save.
fs::path temporary_sibling(const fs::path& target) {
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

namespace {

tl::expected<void, std::string> write_and_sync(const fs::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    // Released first so that the destructor doesn't close it again, and closed by hand because
    // close can still report a write error.
    if (::close(fd.release()) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

// Makes a rename in `folder` durable. Best effort: not every file system can sync a folder.
void sync_folder(const fs::path& folder) {
    // A bare name such as "settings.json" has an empty parent path, which open would refuse; its
    // folder is the current one.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

tl::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                      const BeforeReplace& before_replace) {
    const fs::path temp = temporary_sibling(target);
    auto fail = [&](const std::string& error) {
        return tl::unexpected(fmt::format("Couldn't save {}: {}", target.string(), error));
    };
    if (auto written = write_and_sync(temp, bytes); !written) return fail(written.error());
    if (before_replace) {
        if (auto go_on = before_replace(); !go_on) return fail(go_on.error());
    }
    // The bytes are on disk by now, so the name never moves to contents that could still be lost.
    // After this the save counts as done, whatever sync_folder meets.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    sync_folder(target.parent_path());
    return {};
}

}  // namespace corvanel::platform
