#pragma once

// The program's own files are written by one thread, the `file writer`, so that a slow or
// stopped disk costs only the saves that need it: a deck worker, a drawing thread, the main
// loop, the start and the quit hand their writes over and go on. The writer takes them in the
// order they were asked for, one at a time:
//
// - A file is never written with older content over newer: its writes run in the order they
//   were asked for. A replacement still waiting is superseded by a newer replacement of the
//   same file (plain ones, without a check): only the latest content is written, in the newer
//   one's place in the order, and whoever waited for the older one is told the newer one's
//   outcome. So a file changed faster than the disk takes it costs one write per write that
//   finished, never a queue of stale ones.
// - Whoever asked is told the outcome once the file is on the disk, or why it isn't
//   (`Done`, on the writer's thread, with no lock of the writer's held). A failure is also
//   reported once through the writer's reporter (the log), naming the file, for those who
//   have no one to answer; so is a write that hasn't finished after `kSlowWrite`, and told to
//   the one that asked (`Slow`), while the writer waits for it.
// - Nothing is dropped for want of time: a write that hangs holds the writes after it (they
//   wait in order) and nothing else. The quit asks what is left (`unfinished`) and waits for it
//   only while the disk gets on (`settle`).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/files.h"

namespace corvanel::platform {

using WriteOutcome = tl::expected<void, std::string>;

// What the writer does on the disk. The program's is `disk_writes()`; tests put in its place a
// stand-in that holds or fails.
class DiskWrites {
public:
    virtual ~DiskWrites() = default;
    // Replaces `target` with `bytes` as write_file_atomically does, `check` run just before the
    // rename.
    virtual WriteOutcome replace(const std::filesystem::path& target, std::string_view bytes,
                                 const BeforeReplace& check) = 0;
    // Removes the file `target`: "Couldn't delete {file}: {system error}", also when it was
    // already gone.
    virtual WriteOutcome remove(const std::filesystem::path& target) = 0;
};

// The computer's own file system.
std::shared_ptr<DiskWrites> disk_writes();

// How long a write may take before it is told as slow (the disk isn't answering).
inline constexpr std::chrono::seconds kSlowWrite{10};

class FileWriter {
public:
    // Told the outcome once, on the writer's thread.
    using Done = std::function<void(const WriteOutcome&)>;
    // Told once when the write hasn't finished after kSlowWrite, or can't, waiting behind one
    // that hasn't: on the thread that keeps the writer's time, or, for a write asked behind
    // one already past kSlowWrite, at once on the asking thread (so it takes no lock its
    // asker may hold). The outcome (`Done`) still comes once the write is through.
    using Slow = std::function<void()>;
    // Given the sentence of each failed or slow write (this layer has no log).
    using Report = std::function<void(std::string_view)>;

    FileWriter(std::shared_ptr<DiskWrites> disk, std::shared_ptr<Clock> clock, Report report);
    // Drops what waits (told nothing) and waits for a write under way; tests only: the program's
    // writer lives as long as the process.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // What a write may be given besides its file.
    struct Options {
        // Told the outcome.
        Done done;
        // Told when the write is slow.
        Slow slow;
        // Run just before the replacement takes the file's place; an error ends the write
        // there. A replacement with a check never gives way to a newer one.
        BeforeReplace check;
        // Run first (making the file's folder, say); an error ends the write there. A newer
        // replacement that takes a waiting one's place runs its own.
        std::function<WriteOutcome()> prepare;
    };

    // Replaces `target` with `bytes` once every write asked for before is through. Returns at
    // once. Without a check, a replacement of the same file still waiting gives way to this
    // one.
    void replace(std::filesystem::path target, std::string bytes, Options options = {});
    // Removes `target` once every write asked for before is through.
    void remove(std::filesystem::path target, Options options = {});
    // Runs `job` on the writer's thread once every write asked for before is through, and
    // before any asked for after: for work that changes several files as one. `what` names
    // them, as a failure or a slow write names a file. `job` gives its outcome. Each file it
    // writes with write_file_atomically, and each write_got_on it tells, counts as the job
    // getting on (settle).
    void run(std::string what, std::function<WriteOutcome()> job, Options options = {});

    // The files of the writes asked for and not finished, in order: the one under way first.
    std::vector<std::string> unfinished() const;

    // Waits until the writes asked for before the call are through: true then. False, at once,
    // when the write under way hasn't got on for `stalled` (the disk has stopped with it), or
    // at `until` on the writer's clock. A write gets on as its file's steps are done (written,
    // flushed, in place); a job, as long as its files keep coming.
    bool settle(std::chrono::nanoseconds stalled, Clock::MonotonicPoint until);

    // Whether the calling thread is the writer's.
    bool running_here() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvanel::platform
