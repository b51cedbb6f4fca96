/*
 * Opens files with the checks made on the open descriptor, reads them whole into memory and words
 * the failures. The public readers share one path: open_regular_file checks kind and size,
 * read_regular fills the buffer, and the function above it turns a RegularFileError into a
 * sentence with the file's name or into the bare reason. read_text_file adds a UTF-8 check on top.
 * file_stamp stands apart: it looks at the path and opens nothing.
 */
#include "platform/base/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/utf8.h"
#include "platform/base/files.h"

namespace corvanel::platform {

std::string RegularFileError::text() const {
    // error_number is 0 for this kind, so there is no system text to ask for.
    if (kind == Kind::not_regular) return "Not a regular file";
    return os_error_text(error_number);
}

tl::expected<RegularFile, RegularFileError> open_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes) {
    using Kind = RegularFileError::Kind;
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return tl::unexpected(RegularFileError{Kind::open, errno});
    struct stat st {};
    // Asked of the descriptor, not the path, so the file checked is the one read even if the path
    // leads to another meanwhile.
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(RegularFileError{Kind::read, errno});
    // Opening a folder read-only succeeds, so its error number is set by hand.
    if (S_ISDIR(st.st_mode)) return tl::unexpected(RegularFileError{Kind::folder, EISDIR});
    if (!S_ISREG(st.st_mode)) return tl::unexpected(RegularFileError{Kind::not_regular});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return tl::unexpected(RegularFileError{Kind::too_big, EFBIG});
    // A regular file's reads never wait anyway; a reader that hands the descriptor on (to a
    // decoder library) gets the blocking mode it expects.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile{std::move(fd), size};
}

namespace {

template <class Bytes>
tl::expected<Bytes, RegularFileError> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return tl::unexpected(file.error());
    // Parentheses pick the count-and-value constructor: `size` zero bytes, for a vector and a
    // string alike.
    Bytes bytes(static_cast<std::size_t>(file->size), 0);
    std::size_t done = 0;
    // A read may give less than asked. With size 10 and reads of 6 and then 0, done stops at 6 and
    // the resize below cuts the zero tail. Bytes added since the size was taken are not read, so
    // the result stays within max_bytes.
    while (done < bytes.size()) {
        const ssize_t got = ::read(file->fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::unexpected(RegularFileError{RegularFileError::Kind::read, errno});
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes) {
    auto bytes = read_regular<std::vector<std::uint8_t>>(path, max_bytes);
    if (bytes) return std::move(*bytes);
    const std::string name = path.string();
    const RegularFileError& failure = bytes.error();
    switch (failure.kind) {
        case RegularFileError::Kind::open:
            return tl::unexpected(
                fmt::format("Couldn't open {}: {}", name, os_error_text(failure.error_number)));
        // Both get the same sentence here; the bare text() tells a folder apart.
        case RegularFileError::Kind::folder:
        case RegularFileError::Kind::not_regular:
            return tl::unexpected(fmt::format("{} isn't a regular file", name));
        case RegularFileError::Kind::too_big:
            return tl::unexpected(fmt::format("{} is too big", name));
        case RegularFileError::Kind::read:
            break;
    }
    return tl::unexpected(fmt::format("Couldn't read {}: {}", name, os_error_text(failure.error_number)));
}

tl::expected<std::string, std::string> read_regular_file_bytes(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes) {
    auto bytes = read_regular<std::string>(path, max_bytes);
    if (bytes) return std::move(*bytes);
    return tl::unexpected(bytes.error().text());
}

tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
    auto text = read_regular_file_bytes(path, max_bytes);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!json::is_valid_utf8(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Times become whole nanoseconds: 2 s and 5 ns give 2000000005.
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace corvanel::platform
