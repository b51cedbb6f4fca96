#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::platform {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The system's text for an error number, such as "Permission denied".
std::string os_error_text(int error_number);

// Writes all of `bytes` to `fd`, going on after interrupted and partial writes. Gives
// the system's error text when a write fails.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Appends `bytes` to `file`, creating it when it is missing. The file is opened,
// written and closed within the call. Gives the system's error text on failure.
tl::expected<void, std::string> append_to_file(const std::filesystem::path& file, std::string_view bytes);

// Opens `file` for appending, emptied first and made with mode 0600 when missing, and keeps
// it open for the caller. Gives the system's error text on failure.
tl::expected<UniqueFd, std::string> open_fresh_for_append(const std::filesystem::path& file);

// Makes `folder` with its missing parents and gives it mode 0700, so that only this user
// reaches what it holds. Gives the system's error text on failure.
tl::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// The temporary sibling a file is saved through: "settings.json" -> "settings.json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that it is never seen half written: the bytes go to
// the temporary sibling, which is flushed to disk and then renamed over the target. The
// target's folder must exist. On failure gives "Couldn't save {target}: {system error}";
// the target is then as it was, and a temporary file may be left behind.
//
// `before_replace`, when given, runs after the temporary file is flushed and before the
// rename; an error it returns ends the save there as a failed rename would. Tests use it
// to stand for a program that dies at that moment.
using BeforeReplace = std::function<tl::expected<void, std::string>()>;
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      const BeforeReplace& before_replace = {});

}  // namespace corvanel::platform
