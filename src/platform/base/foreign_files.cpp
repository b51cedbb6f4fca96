/*
 * Copies a file with its permission bits, and replaces a file's contents by writing a temporary
 * file and renaming it over the target. Both create the file they write anew, fill it, then set
 * its mode, sync and close it, and stop at the first step that fails. A failed replacement removes
 * its temporary file, while a failed copy leaves what it had written so far.
 */
#include "platform/base/foreign_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/base/files.h"

namespace corvanel::platform {

namespace {

constexpr mode_t kPermissionBits = 07777;

// A new file at `path`, whatever stood there before (a link is removed, not followed).
tl::expected<UniqueFd, std::string> create_fresh(const std::filesystem::path& path, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(os_error_text(errno));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return tl::unexpected(os_error_text(errno));
    return fd;
}

tl::expected<void, std::string> finish(UniqueFd& fd, std::optional<mode_t> mode) {
    // Needed even though open was given a mode: the umask cuts that one but not this. Without a
    // mode the file keeps the bits it was created with.
    if (mode && ::fchmod(fd.get(), *mode & kPermissionBits) != 0) return tl::unexpected(os_error_text(errno));
    if (::fsync(fd.get()) != 0) return tl::unexpected(os_error_text(errno));
    const int closing = fd.release();
    if (::close(closing) != 0) return tl::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

std::optional<mode_t> file_mode(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & kPermissionBits;
}

tl::expected<void, std::string> copy_keeping_mode(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check
    // then turns it away.
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!source) return tl::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return tl::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("Not a regular file"));
    // Made private first; the original's bits are set once the copy is whole.
    auto target = create_fresh(to, 0600);
    if (!target) return tl::unexpected(target.error());
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::unexpected(os_error_text(errno));
        if (got == 0) break;
        if (auto written =
                write_all(target->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !written) {
            return written;
        }
    }
    return finish(*target, st.st_mode);
}

tl::expected<void, std::string> replace_through(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view bytes, std::optional<mode_t> mode) {
    // With no mode given, 0666 less the umask is final: a umask of 022 leaves 0644.
    auto fd = create_fresh(temporary, mode ? 0600 : 0666);
    if (!fd) return tl::unexpected(fd.error());
    auto done = write_all(fd->get(), bytes).and_then([&] { return finish(*fd, mode); });
    // The rename comes after the sync and swaps the name in one step, so both paths must lie on
    // the same file system. A target that is a link is itself replaced, not the file it points to.
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0) done = tl::unexpected(os_error_text(errno));
    if (!done) ::unlink(temporary.c_str());
    return done;
}

}  // namespace corvanel::platform
