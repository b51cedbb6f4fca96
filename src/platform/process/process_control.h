#pragma once

// Closing other programs: a process is held by a handle that stays bound to it, so a
// process id that is reused after the program ended is never signalled.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

// One running process, held until the handle goes away.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // Ends the process at once, as the system's kill does; false when the system refuses
    // (the process belongs to another user).
    virtual bool terminate() = 0;
    // Asks the process to end, as the system's polite stop (SIGTERM) does; false when the
    // system refuses.
    virtual bool ask_to_end() = 0;
    // True when the process runs as the user this program runs as.
    virtual bool runs_as_this_user() = 0;
    // Waits up to `limit` for the process to end; true when it has ended.
    virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // The full path of the process's program file; none when it can't be read.
    virtual std::optional<std::filesystem::path> image_path(std::uint32_t pid) = 0;
    // A handle to process `pid`, provided it still runs the program file named `name`;
    // null when it has ended meanwhile (and its id may have gone to another program,
    // which is left alone).
    virtual std::unique_ptr<ProcessHandle> open(std::uint32_t pid, const std::string& name) = 0;
    // True when `path` is a program file this user may run.
    virtual bool is_program(const std::filesystem::path& path) = 0;
};

// /proc and process descriptors (pidfd).
std::shared_ptr<ProcessControl> make_linux_process_control();

// Processes for tests: image paths the test sets; which ones have ended, refuse to be closed or never
// end; a record of every termination.
class FakeProcessControl final : public ProcessControl {
public:
    std::optional<std::filesystem::path> image_path(std::uint32_t pid) override;
    std::unique_ptr<ProcessHandle> open(std::uint32_t pid, const std::string& name) override;
    bool is_program(const std::filesystem::path& path) override;

    void set_image(std::uint32_t pid, std::filesystem::path path);
    void add_program(std::filesystem::path path);
    // The process has ended by the time it is opened.
    void ended(std::uint32_t pid);
    // Closing the process is refused.
    void refuse_close(std::uint32_t pid);
    void never_ends(std::uint32_t pid);
    // The process runs as another user.
    void other_user(std::uint32_t pid);
    std::vector<std::uint32_t> terminated() const;
    // Every process asked to end, in order.
    std::vector<std::uint32_t> asked_to_end() const;

private:
    friend class FakeProcessHandle;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::filesystem::path> images_;
    std::set<std::uint32_t> refuse_;
    std::set<std::uint32_t> ended_;
    std::set<std::filesystem::path> programs_;
    std::set<std::uint32_t> stuck_;
    std::vector<std::uint32_t> terminated_;
    std::set<std::uint32_t> other_user_;
    std::vector<std::uint32_t> asked_;
};

}  // namespace corvanel::platform
