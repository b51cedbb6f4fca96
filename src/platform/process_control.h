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
    // Ends the process at once, as the system's kill does; a refusal isn't reported.
    virtual void terminate() = 0;
    // Waits up to `limit` for the process to end; true when it has ended.
    virtual bool wait_ended(std::chrono::milliseconds limit) = 0;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // The full path of the process's program file; none when it can't be read.
    virtual std::optional<std::filesystem::path> image_path(std::uint32_t pid) = 0;
    // A handle to process `pid`, provided it still runs the program file named `name`
    // (so a process that ended and whose id went to another program is left alone); the
    // system's error text when it can't be had.
    virtual tl::expected<std::unique_ptr<ProcessHandle>, std::string> open(std::uint32_t pid,
                                                                           const std::string& name) = 0;
};

// /proc and process descriptors (pidfd).
std::shared_ptr<ProcessControl> make_linux_process_control();

// Processes for tests: image paths the test sets; which ones refuse to be opened or to
// end; a record of every termination.
class FakeProcessControl final : public ProcessControl {
public:
    std::optional<std::filesystem::path> image_path(std::uint32_t pid) override;
    tl::expected<std::unique_ptr<ProcessHandle>, std::string> open(std::uint32_t pid,
                                                                   const std::string& name) override;

    void set_image(std::uint32_t pid, std::filesystem::path path);
    void refuse_open(std::uint32_t pid);
    void never_ends(std::uint32_t pid);
    std::vector<std::uint32_t> terminated() const;

private:
    friend class FakeProcessHandle;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::filesystem::path> images_;
    std::set<std::uint32_t> refuse_;
    std::set<std::uint32_t> stuck_;
    std::vector<std::uint32_t> terminated_;
};

}  // namespace corvanel::platform
