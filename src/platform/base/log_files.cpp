/*
 * Implements the log's file operations with the standard library and the helpers in files.h, and
 * hands out one shared instance of them. Failures end here: size turns one into none, and the
 * other calls drop it.
 */
#include "platform/base/log_files.h"

#include <system_error>

#include "platform/base/files.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

class SystemLogFiles final : public LogFiles {
public:
    std::optional<std::uintmax_t> size(const fs::path& file) override {
        std::error_code error;
        const auto bytes = fs::file_size(file, error);
        if (error) return std::nullopt;
        return bytes;
    }
    void rename(const fs::path& from, const fs::path& to) override {
        std::error_code ignored;
        fs::rename(from, to, ignored);
    }
    void append(const fs::path& file, std::string_view bytes) override { (void)append_to_file(file, bytes); }
    void close_own(const fs::path& file) override { (void)close_own_file(file); }
};

}  // namespace

std::shared_ptr<LogFiles> system_log_files() {
    // Never destroyed: the log's writer may still be writing while the process ends.
    static const auto* const files = new std::shared_ptr<LogFiles>(std::make_shared<SystemLogFiles>());
    // Callers share the one object; the pointer kept on the heap holds a count that is never given
    // back.
    return *files;
}

}  // namespace corvanel::platform
