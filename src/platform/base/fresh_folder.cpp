#include "platform/base/fresh_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/files.h"

namespace corvanel::platform {

tl::expected<std::filesystem::path, std::string> make_fresh_private_folder(
    const std::filesystem::path& parent, std::string_view prefix) {
    std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return tl::unexpected(os_error_text(errno));
    return std::filesystem::path(name);
}

namespace {

// Makes the new file `file` with `mode` (as the umask cuts it), open for reading and writing;
// fails when anything stands at that path, a link included.
UniqueFd create_new_file(const std::filesystem::path& file, mode_t mode) {
    return UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

tl::expected<void, std::string> write_new_file(const std::filesystem::path& file, std::string_view bytes,
                                               mode_t mode) {
    UniqueFd fd = create_new_file(file, mode);
    if (!fd) return tl::unexpected(os_error_text(errno));
    // The mode given to open is cut by the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return tl::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

tl::expected<UniqueFd, std::string> make_private_file(const std::filesystem::path& file) {
    UniqueFd fd = create_new_file(file, 0600);
    if (!fd) return tl::unexpected(os_error_text(errno));
    return fd;
}

tl::expected<FileInFolder, PrivateFileError> open_private_file(const std::filesystem::path& folder,
                                                               const std::filesystem::path& name) {
    const auto couldnt_open = [] {
        return tl::unexpected(PrivateFileError{PrivateFileError::Kind::couldnt_open, os_error_text(errno)});
    };
    const auto not_private = tl::unexpected(PrivateFileError{PrivateFileError::Kind::not_private, {}});
    FileInFolder opened;
    opened.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.folder) return couldnt_open();
    struct stat st {};
    if (::fstat(opened.folder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return not_private;
    opened.file.reset(::openat(opened.folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.file) return couldnt_open();
    if (::fstat(opened.file.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return not_private;
    return opened;
}

tl::expected<void, std::string> make_executable_for_owner(int fd) {
    if (::fchmod(fd, 0700) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

namespace {

// The private temporary folders that stand now. The program ends through std::quick_exit,
// which runs no destructors, so they are removed then by a handler of their own.
struct StandingFolders {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
    bool ended = false;  // the handler ran: no folder is made any more
};

StandingFolders& standing_folders() {
    // Never destroyed: threads may still make or drop folders while the process ends.
    static auto* folders = new StandingFolders;
    return *folders;
}

void forget(const std::filesystem::path& path) {
    auto& folders = standing_folders();
    std::lock_guard lock(folders.mutex);
    folders.paths.erase(path);
}

void remove_all_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

void remove_private_temp_folders() {
    auto& folders = standing_folders();
    std::lock_guard lock(folders.mutex);
    folders.ended = true;
    for (const auto& path : folders.paths) remove_all_quietly(path);
    folders.paths.clear();
}

tl::expected<PrivateTempFolder, std::string> PrivateTempFolder::make(const std::filesystem::path& parent,
                                                                     std::string_view prefix, TemporaryUse use,
                                                                     const FolderAccess& access) {
    static const bool removed_at_quick_exit = std::at_quick_exit(remove_private_temp_folders) == 0;
    (void)removed_at_quick_exit;
    // The parent is made and checked as the program's own folders' parents are: were
    // another user able to move its entries, they could exchange the new folder for one of
    // theirs after it is made.
    if (auto checked = make_own_folder(parent, 0, access); !checked)
        return tl::unexpected(std::move(checked.error().text));
    if (use == TemporaryUse::programs && !access.runs_programs(parent))
        return tl::unexpected(
            fmt::format("The folder {} is mounted so that no program may run from it", parent.string()));
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    auto& folders = standing_folders();
    std::lock_guard lock(folders.mutex);
    if (folders.ended) return tl::unexpected(std::string("Corvanel is quitting"));
    if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(os_error_text(errno));
    folders.paths.insert(pattern);
    return PrivateTempFolder(std::filesystem::path(pattern));
}

void PrivateTempFolder::keep() {
    forget(path_);
    path_.clear();
}

PrivateTempFolder::~PrivateTempFolder() {
    if (path_.empty()) return;
    forget(path_);
    remove_all_quietly(path_);
}

std::filesystem::path temporary_files_folder(const Environment& env, TemporaryUse use, const FolderAccess& access) {
    std::vector<std::filesystem::path> candidates;
    auto absolute = [&](std::string_view name) -> std::optional<std::filesystem::path> {
        auto value = env.get(name);
        if (!value || value->empty() || value->front() != '/') return std::nullopt;
        return std::filesystem::path(*value);
    };
    if (auto tmp = absolute("TMPDIR")) candidates.push_back(*tmp);
    candidates.emplace_back("/tmp");
    if (auto runtime = absolute("XDG_RUNTIME_DIR")) candidates.push_back(*runtime);
    if (auto cache = absolute("XDG_CACHE_HOME")) {
        candidates.push_back(*cache);
    } else if (auto home = absolute("HOME")) {
        candidates.push_back(*home / ".cache");
    }
    // A safe folder this user can't make entries in (a system folder, a read-only mount)
    // would do no better than none: the next one is taken then; so is one a program to
    // start can't run from.
    std::optional<std::filesystem::path> without_programs;
    for (const auto& candidate : candidates) {
        if (!make_own_folder(candidate, 0, access) ||
            ::faccessat(AT_FDCWD, candidate.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            continue;
        if (use == TemporaryUse::files || access.runs_programs(candidate)) return candidate;
        if (!without_programs) without_programs = candidate;
    }
    // None will do: the one is refused again, with its reason, when a folder is made in it.
    return without_programs.value_or(candidates.front());
}

}  // namespace corvanel::platform
