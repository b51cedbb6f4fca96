#pragma once

// The file system as the program's log uses it: a file's size, a rename, an append and
// closing a file to its user. Each of them may wait on the disk as long as the disk keeps it
// waiting; only the log's own writer thread calls them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace corvanel::platform {

class LogFiles {
public:
    virtual ~LogFiles() = default;

    // The size of `file`; none when it can't be read (most often: the file isn't there).
    virtual std::optional<std::uintmax_t> size(const std::filesystem::path& file) = 0;
    // Renames `from` to `to`, replacing `to`; a failure is passed over.
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Appends `bytes` to `file` as `append_to_file` does (files.h): made when missing, mode
    // 0600, only while it is a plain file. A failure loses the bytes, or their unwritten rest.
    virtual void append(const std::filesystem::path& file, std::string_view bytes) = 0;
    // Gives `file` mode 0600 as `close_own_file` does (files.h); a failure is passed over.
    virtual void close_own(const std::filesystem::path& file) = 0;
};

// The computer's own file system.
std::shared_ptr<LogFiles> system_log_files();

}  // namespace corvanel::platform
