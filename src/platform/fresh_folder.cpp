#include "platform/fresh_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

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

}  // namespace corvanel::platform
