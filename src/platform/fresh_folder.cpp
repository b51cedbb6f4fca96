/*
 * Makes uniquely named folders for this user alone and writes files that must not exist yet.
 * mkdtemp picks the name and creates the folder in one step, so no one can take the name in
 * between. A PrivateTempFolder also removes its folder when it goes away, while a path from
 * make_fresh_private_folder is the caller's to clean up.
 */
#include "platform/fresh_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace corvanel::platform {

tl::expected<std::filesystem::path, std::string> make_fresh_private_folder(
    const std::filesystem::path& parent, std::string_view prefix) {
    std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
    // mkdtemp writes the chosen characters over the six X's in place, so name then holds the real
    // path.
    if (::mkdtemp(name.data()) == nullptr) return tl::unexpected(os_error_text(errno));
    return std::filesystem::path(name);
}

tl::expected<void, std::string> write_new_file(const std::filesystem::path& file, std::string_view bytes,
                                               mode_t mode) {
    // O_EXCL makes a second call for the same path fail, also after a first call that broke off
    // while writing.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return tl::unexpected(os_error_text(errno));
    // The mode given to open is cut by the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return tl::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

tl::expected<PrivateTempFolder, std::string> PrivateTempFolder::make(const std::filesystem::path& parent,
                                                                     std::string_view prefix) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return tl::unexpected(ec.message());
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return tl::unexpected(os_error_text(errno));
    return PrivateTempFolder(std::filesystem::path(pattern));
}

PrivateTempFolder::~PrivateTempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // A destructor has nobody to report to, so a failed removal is dropped.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path temporary_files_folder(const Environment& env) {
    // A relative TMPDIR would change meaning with the current folder, so "tmp" gives /tmp while
    // "/var/tmp" is used as it is.
    if (auto dir = env.get("TMPDIR"); dir && !dir->empty() && std::filesystem::path(*dir).is_absolute())
        return std::filesystem::path(*dir);
    return "/tmp";
}

}  // namespace corvanel::platform
