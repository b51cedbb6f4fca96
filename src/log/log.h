#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/log_files.h"

namespace corvanel::log {

// The program's one log: "corvanel.log" in the log folder, one line per call, each line
// the UTC time ("2024-03-05 07:08:09Z"), a space and the text as given. Before a line is
// written, a log of more than 1,000,000 bytes becomes "corvanel.1.log" (and that one
// "corvanel.2.log"), so at most three files exist. Each is the user's alone (mode 0600)
// whatever the umask, also one an earlier version left open to the group.
//
// Any thread may write at any time, also while holding other locks: the log's own lock
// is always the innermost. A line is stamped and handed to the log's writer, a thread of
// its own that writes the lines in the order they came: the caller never waits on the
// disk. While the lines waiting for the writer hold 4 MiB (a disk that keeps the writer
// waiting, or lines coming faster than it takes them), further lines are dropped, and once
// the writer gets on again one line says how many ("3 log lines were dropped: writing the
// log didn't keep up"). Nothing about the log ever fails visibly; a line that can't be
// written is lost, and lines written before the folder is set are dropped.
void write_log_line(std::string_view text);

// Waits until the lines written before the call are in the log's file (or lost to a write
// that failed), `limit` at most; gives whether they are. For the program's end, which
// waits a bounded while for its last lines, and for tests that read the log.
bool flush_log(std::chrono::milliseconds limit);

// How long the program's end waits for the log's last lines: a disk that stopped answering
// costs only the lines.
inline constexpr std::chrono::milliseconds kLastLinesWait{1000};

// What a job thread tells of a job that threw: the line "{doing} stopped on an unexpected
// error: {what}" ("Listing the drives stopped on an unexpected error: …").
std::function<void(std::string_view what)> unexpected_error_logger(std::string doing);

// Sets the folder the log is written to, replacing any earlier one. The log files already
// there are made the user's alone by the writer, the older ones as the current one.
void set_log_folder(std::filesystem::path folder);

// Sets the clock the log reads its time stamps from (the system clock until then).
void set_log_clock(std::shared_ptr<platform::Clock> clock);

// Sets the file system the writer writes through (the computer's own until then, and again
// when given none).
void set_log_files(std::shared_ptr<platform::LogFiles> files);

// One whole log line for `text` written at `when`, ending in a line feed.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view text);

// The size above which the log is rotated before the next line.
inline constexpr std::uintmax_t kLogRotateAbove = 1'000'000;

// How many bytes of lines may wait for the writer before further lines are dropped.
inline constexpr std::size_t kLogWaitingBytes = 4 * 1024 * 1024;

}  // namespace corvanel::log
