#include "platform/base/fresh_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

tl::expected<void, std::string> write_new_file(const std::filesystem::path& file, std::string_view bytes,
                                               mode_t mode) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return tl::unexpected(os_error_text(errno));
    // The mode given to open is cut by the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return tl::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0) return tl::unexpected(os_error_text(errno));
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
                                                                     std::string_view prefix) {
    static const bool removed_at_quick_exit = std::at_quick_exit(remove_private_temp_folders) == 0;
    (void)removed_at_quick_exit;
    // The parent is made and checked as the program's own folders' parents are: were
    // another user able to move its entries, they could exchange the new folder for one of
    // theirs after it is made.
    if (auto checked = make_own_folder(parent, 0); !checked) return tl::unexpected(std::move(checked.error().text));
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

std::filesystem::path temporary_files_folder(const Environment& env) {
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
    // would do no better than none: the next one is taken then.
    for (const auto& candidate : candidates) {
        if (make_own_folder(candidate, 0) && ::faccessat(AT_FDCWD, candidate.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
            return candidate;
        }
    }
    // None will do: the first is refused again, with its reason, when a folder is made in it.
    return candidates.front();
}

}  // namespace corvanel::platform
