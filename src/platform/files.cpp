#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

tl::expected<void, std::string> append_to_file(const fs::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(os_error_text(errno));
    return write_all(fd.get(), bytes);
}

tl::expected<UniqueFd, std::string> open_fresh_for_append(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return tl::unexpected(os_error_text(errno));
    return fd;
}

tl::expected<void, std::string> make_private_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return tl::unexpected(error.message());
    if (::chmod(folder.c_str(), 0700) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

fs::path temporary_sibling(const fs::path& target) {
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

namespace {

tl::expected<void, std::string> write_and_sync(const fs::path& file, std::string_view bytes) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

// Makes a rename in `folder` durable. Best effort: not every file system can sync a folder.
void sync_folder(const fs::path& folder) {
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
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    sync_folder(target.parent_path());
    return {};
}

}  // namespace corvanel::platform
