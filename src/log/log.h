#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace corvanel::log {

// The program's one log: "corvanel.log" in the log folder, one line per call, each line
// the UTC time ("2024-03-05 07:08:09Z"), a space and the text as given. Before a line is
// written, a log of more than 1,000,000 bytes becomes "corvanel.1.log" (and that one
// "corvanel.2.log"), so at most three files exist. Each is the user's alone (mode 0600)
// whatever the umask, also one an earlier version left open to the group.
//
// Any thread may write at any time, also while holding other locks: the log's own lock
// is always the innermost. Nothing about the log ever fails visibly; a line that can't
// be written is lost, and lines written before the folder is set are dropped.
void write_log_line(std::string_view text);

// What a job thread tells of a job that threw: the line "{doing} stopped on an unexpected
// error: {what}" ("Listing the drives stopped on an unexpected error: …").
std::function<void(std::string_view what)> unexpected_error_logger(std::string doing);

// Sets the folder the log is written to, replacing any earlier one.
void set_log_folder(std::filesystem::path folder);

// Sets the clock the log reads its time stamps from (the system clock until then).
void set_log_clock(std::shared_ptr<platform::Clock> clock);

// One whole log line for `text` written at `when`, ending in a line feed.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view text);

// The size above which the log is rotated before the next line.
inline constexpr std::uintmax_t kLogRotateAbove = 1'000'000;

}  // namespace corvanel::log
