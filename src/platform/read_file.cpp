/*
 * Loads a file in one pass: it opens the path, checks type and size on the descriptor, then fills
 * a buffer of that size; failures come back as a sentence naming the path.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace corvanel::platform {

tl::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes) {
    const std::string name = path.string();
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
    UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return tl::unexpected(fmt::format("Couldn't open {}: {}", name, os_error_text(errno)));
    struct stat st {};
    // Asks the descriptor, not the path, so the checks hold for the very file read below.
    if (::fstat(file.get(), &st) != 0) {
        return tl::unexpected(fmt::format("Couldn't read {}: {}", name, os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return tl::unexpected(fmt::format("{} isn't a regular file", name));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return tl::unexpected(fmt::format("{} is too big", name));
    }
    // The size is fixed here: bytes appended later are left out, and an empty file skips the loop.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::unexpected(fmt::format("Couldn't read {}: {}", name, os_error_text(errno)));
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(got);
    }
    // With 100 bytes expected and 60 read, this drops the 40 trailing zeros.
    bytes.resize(done);
    return bytes;
}

}  // namespace corvanel::platform
