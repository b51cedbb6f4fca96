#include "platform/base/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/utf8.h"
#include "platform/base/files.h"

namespace corvanel::platform {

namespace {

struct ReadFailure {
    enum class Stage { Open, Read, NotRegular, TooBig } stage;
    int error_number = 0;
};

template <class Bytes>
tl::expected<Bytes, ReadFailure> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
    using Stage = ReadFailure::Stage;
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return tl::unexpected(ReadFailure{Stage::Open, errno});
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return tl::unexpected(ReadFailure{Stage::Read, errno});
    if (S_ISDIR(st.st_mode)) return tl::unexpected(ReadFailure{Stage::Read, EISDIR});
    if (!S_ISREG(st.st_mode)) return tl::unexpected(ReadFailure{Stage::NotRegular});
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return tl::unexpected(ReadFailure{Stage::TooBig});
    Bytes bytes(static_cast<std::size_t>(st.st_size), 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::unexpected(ReadFailure{Stage::Read, errno});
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
    const ReadFailure& failure = bytes.error();
    switch (failure.stage) {
        case ReadFailure::Stage::Open:
            return tl::unexpected(
                fmt::format("Couldn't open {}: {}", name, os_error_text(failure.error_number)));
        case ReadFailure::Stage::NotRegular:
            return tl::unexpected(fmt::format("{} isn't a regular file", name));
        case ReadFailure::Stage::TooBig:
            return tl::unexpected(fmt::format("{} is too big", name));
        case ReadFailure::Stage::Read:
            break;
    }
    if (failure.error_number == EISDIR) return tl::unexpected(fmt::format("{} isn't a regular file", name));
    return tl::unexpected(fmt::format("Couldn't read {}: {}", name, os_error_text(failure.error_number)));
}

tl::expected<std::string, std::string> read_regular_file_bytes(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes) {
    auto bytes = read_regular<std::string>(path, max_bytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().stage) {
        case ReadFailure::Stage::NotRegular:
            return tl::unexpected(std::string("Not a regular file"));
        case ReadFailure::Stage::TooBig:
            return tl::unexpected(os_error_text(EFBIG));
        case ReadFailure::Stage::Open:
        case ReadFailure::Stage::Read:
            break;
    }
    return tl::unexpected(os_error_text(bytes.error().error_number));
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
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace corvanel::platform
