#pragma once

// Reading a file that the program did not write itself (pictures, fonts, profile files,
// sounds): only a regular file is opened, and only when it is not larger than the caller's
// cap. A FIFO or device never blocks the open; it is refused.

#include <cstdint>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/base/files.h"

namespace corvanel::platform {

// Why a regular file couldn't be opened or read.
struct RegularFileError {
    enum class Kind {
        open,         // the open failed
        read,         // looking at the file, or reading it, failed
        folder,       // a folder stands there
        not_regular,  // a FIFO, socket or device stands there
        too_big,      // the file is larger than the caller's cap
    };
    Kind kind = Kind::open;
    int error_number = 0;  // the system's error: EISDIR for a folder, EFBIG when too big, 0 otherwise

    // The bare reason: the system's error text ("No such file or directory", "Is a directory"
    // for a folder, "File too large" above the cap), or "Not a regular file".
    std::string text() const;
};

// A regular file opened for reading (close-on-exec, blocking reads), and its size when opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens `path` when it is a regular file not larger than `max_bytes`. The open never waits
// on a FIFO; anything but a regular file is refused before a byte is read.
tl::expected<RegularFile, RegularFileError> open_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

// The bytes, or a sentence naming the file and the problem.
tl::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes);

// The bytes, or the bare reason without the file's name: the system's error text ("No such
// file or directory", "Is a directory" for a folder, "File too large" above the cap), or
// "Not a regular file" for a FIFO, socket or device.
tl::expected<std::string, std::string> read_regular_file_bytes(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes);

// A file the program keeps (profiles, deck models) as UTF-8 text, or the bare reason it can't
// be had: those of `read_regular_file_bytes`, or "stream did not contain valid UTF-8".
tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);

// What tells one version of a file from another without reading it: the file it is (device
// and inode), its size, its modification time and its status change time. The last moves on
// every write and can't be set back, so a file rewritten in place at the same size whose
// modification time was then restored (a copy that keeps times) still reads as a new one.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend auto operator<=>(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file a path leads to (links followed); none for anything else.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace corvanel::platform
