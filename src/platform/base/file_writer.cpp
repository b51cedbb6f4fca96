#include "platform/base/file_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/base/job_threads.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

class SystemDiskWrites final : public DiskWrites {
public:
    WriteOutcome replace(const fs::path& target, std::string_view bytes, const BeforeReplace& check) override {
        return write_file_atomically(target, bytes, check);
    }
    WriteOutcome remove(const fs::path& target) override {
        std::error_code error;
        if (!fs::remove(target, error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
        if (error) return tl::unexpected(fmt::format("Couldn't delete {}: {}", target.string(), error.message()));
        return {};
    }
};

}  // namespace

std::shared_ptr<DiskWrites> disk_writes() {
    static auto& writes = *new std::shared_ptr<DiskWrites>(std::make_shared<SystemDiskWrites>());
    return writes;
}

struct FileWriter::State : std::enable_shared_from_this<State> {
    // One write asked for: a replacement, a removal or a job of several files.
    struct Write {
        enum class Kind { replace, remove, run } kind = Kind::replace;
        fs::path target;
        std::string what;  // the file (or files) it writes, as told
        std::string bytes;
        BeforeReplace check;
        std::function<WriteOutcome()> prepare;
        std::function<WriteOutcome()> job;
        std::vector<Done> done;
        std::vector<Slow> slow;
        bool slow_told = false;  // its asker has been told it is slow
        bool overran = false;    // it ran past kSlowWrite itself

        bool gives_way() const { return kind == Kind::replace && !check; }
    };

    State(std::shared_ptr<DiskWrites> d, std::shared_ptr<Clock> c, Report r)
        : disk(std::move(d)),
          clock(std::move(c)),
          report(std::move(r)),
          threads(JobThreads::Settings{.name = "file writer",
                                       .threads = 1,
                                       .keep_idle = false,
                                       .max_waiting = JobThreads::kUnbounded,
                                       .limit = kSlowWrite,
                                       // A write that hangs holds the ones after it: they
                                       // wait for its thread, so a file's writes keep their
                                       // order whatever the disk does.
                                       .spare_threads = 0,
                                       .clock = clock,
                                       .report = [this](std::string_view what) { tell(fmt::format(
                                                     "Writing a file stopped on an unexpected error: {}", what)); }}) {}

    std::shared_ptr<DiskWrites> disk;
    std::shared_ptr<Clock> clock;
    Report report;

    mutable std::mutex mutex;
    std::deque<std::shared_ptr<Write>> waiting;
    std::shared_ptr<Write> under_way;
    Clock::MonotonicPoint progress{};  // when the write under way last got on
    std::size_t posted = 0;            // jobs posted that haven't taken a write yet
    Bell changed;                      // rung when a write has finished or got on
    JobThreads threads;

    void tell(std::string_view sentence) const {
        try {
            if (report) report(sentence);
        } catch (...) {
            // A reporter that fails tells nothing.
        }
    }

    void ask(std::shared_ptr<Write> write) {
        std::unique_lock lock(mutex);
        if (write->gives_way()) {
            // The latest write of the same file still waiting, if nothing that may touch the
            // file (a removal, a checked replacement, a job of several files) comes after it.
            auto older = waiting.end();
            for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
                const auto& w = **it;
                if (w.kind == Write::Kind::run) break;
                if (w.target != write->target) continue;
                if (w.gives_way()) older = std::prev(it.base());
                break;
            }
            if (older != waiting.end()) {
                // The newer content takes the older one's waiters, at its own place in the order.
                auto& was = **older;
                write->done.insert(write->done.begin(), std::make_move_iterator(was.done.begin()),
                                   std::make_move_iterator(was.done.end()));
                // Those told already that the older one is slow aren't told again.
                if (!was.slow_told)
                    write->slow.insert(write->slow.begin(), std::make_move_iterator(was.slow.begin()),
                                       std::make_move_iterator(was.slow.end()));
                waiting.erase(older);
            }
        }
        // Behind a write the disk is slow with, a new one is slow from the start.
        const bool behind_slow = under_way && under_way->overran;
        if (behind_slow) write->slow_told = true;
        const auto asked = write;
        waiting.push_back(std::move(write));
        post_for_waiting(lock);
        if (behind_slow) {
            lock.unlock();
            tell_slow({asked});
        }
    }

    // Posts a job for each waiting write that none is posted for yet.
    void post_for_waiting(std::unique_lock<std::mutex>& lock) {
        while (posted < waiting.size()) {
            ++posted;
            lock.unlock();
            const auto taken = threads.post([self = shared_from_this()] { self->write_next(); },
                                            JobOptions([weak = weak_from_this()](JobEnd end) {
                                                if (auto self = weak.lock()) self->ended(end);
                                            }));
            lock.lock();
            if (taken != Posted::taken) {
                // No thread could be had now: the write waits for the next one asked for.
                --posted;
                lock.unlock();
                tell("Couldn't start writing files: they are written with the next save");
                lock.lock();
                return;
            }
        }
    }

    void ended(JobEnd end) {
        if (end != JobEnd::overran) return;
        // The write under way hasn't finished in time, and neither can those waiting behind it.
        std::vector<std::shared_ptr<Write>> slow;
        {
            std::lock_guard lock(mutex);
            if (!under_way || under_way->overran) return;
            under_way->overran = true;
            if (!under_way->slow_told) slow.push_back(under_way);
            for (const auto& write : waiting) {
                if (!write->slow_told) slow.push_back(write);
            }
            for (const auto& write : slow) write->slow_told = true;
        }
        tell_slow(slow);
    }

    // Tells each write's asker, and the log once per write, that the disk is slow with it.
    void tell_slow(const std::vector<std::shared_ptr<Write>>& writes) {
        for (const auto& write : writes) {
            tell(fmt::format("Saving {} is taking long: the disk hasn't finished it in {} seconds", write->what,
                             kSlowWrite.count()));
            for (const auto& call : write->slow) guarded([&] { call(); });
        }
    }

    template <typename F>
    void guarded(F&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            tell(fmt::format("Writing a file stopped on an unexpected error: {}", e.what()));
        } catch (...) {
            tell("Writing a file stopped on an unexpected error");
        }
    }

    void got_on() {
        {
            std::lock_guard lock(mutex);
            progress = clock->monotonic_now();
        }
        changed.ring();
    }

    WriteOutcome carry_out(Write& write) {
        // Each step of a file it writes (a job's many, one after another) is the write getting on.
        const HearWrites hear([this] { got_on(); });
        try {
            if (write.prepare) {
                if (auto ready = write.prepare(); !ready) return ready;
            }
            switch (write.kind) {
                case Write::Kind::replace:
                    return disk->replace(write.target, write.bytes, [&]() -> WriteOutcome {
                        // The temporary file is on the disk: the write got on, whatever disk
                        // writes it.
                        got_on();
                        return write.check ? write.check() : WriteOutcome{};
                    });
                case Write::Kind::remove:
                    return disk->remove(write.target);
                case Write::Kind::run:
                    return write.job();
            }
        } catch (const std::exception& e) {
            return tl::unexpected(fmt::format("Couldn't save {}: {}", write.what, e.what()));
        }
        return tl::unexpected(fmt::format("Couldn't save {}", write.what));
    }

    void write_next() {
        std::shared_ptr<Write> write;
        {
            std::unique_lock lock(mutex);
            if (posted > 0) --posted;
            if (waiting.empty()) return;
            write = std::move(waiting.front());
            waiting.pop_front();
            under_way = write;
            progress = clock->monotonic_now();
        }
        const WriteOutcome outcome = carry_out(*write);
        if (!outcome) tell(outcome.error());
        for (const auto& done : write->done) guarded([&] { done(outcome); });
        {
            std::unique_lock lock(mutex);
            under_way.reset();
            // Writes a failed post left waiting.
            post_for_waiting(lock);
        }
        changed.ring();
    }
};

FileWriter::FileWriter(std::shared_ptr<DiskWrites> disk, std::shared_ptr<Clock> clock, Report report)
    : state_(std::make_shared<State>(std::move(disk), clock ? std::move(clock)
                                                            : std::shared_ptr<Clock>(std::shared_ptr<Clock>{},
                                                                                     &system_clock()),
                                     std::move(report))) {}

FileWriter::~FileWriter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.clear();
    }
    state_->threads.stop_and_join();
}

namespace {

std::shared_ptr<FileWriter::State::Write> asked(FileWriter::State::Write::Kind kind, std::string what,
                                                FileWriter::Options options) {
    auto write = std::make_shared<FileWriter::State::Write>();
    write->kind = kind;
    write->what = std::move(what);
    write->check = std::move(options.check);
    write->prepare = std::move(options.prepare);
    if (options.done) write->done.push_back(std::move(options.done));
    if (options.slow) write->slow.push_back(std::move(options.slow));
    return write;
}

}  // namespace

void FileWriter::replace(fs::path target, std::string bytes, Options options) {
    auto write = asked(State::Write::Kind::replace, target.string(), std::move(options));
    write->target = std::move(target);
    write->bytes = std::move(bytes);
    state_->ask(std::move(write));
}

void FileWriter::remove(fs::path target, Options options) {
    auto write = asked(State::Write::Kind::remove, target.string(), std::move(options));
    write->target = std::move(target);
    state_->ask(std::move(write));
}

void FileWriter::run(std::string what, std::function<WriteOutcome()> job, Options options) {
    auto write = asked(State::Write::Kind::run, std::move(what), std::move(options));
    write->job = std::move(job);
    state_->ask(std::move(write));
}

std::vector<std::string> FileWriter::unfinished() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> files;
    if (state_->under_way) files.push_back(state_->under_way->what);
    for (const auto& write : state_->waiting) files.push_back(write->what);
    return files;
}

bool FileWriter::settle(std::chrono::nanoseconds stalled, Clock::MonotonicPoint until) {
    auto& s = *state_;
    for (;;) {
        Clock::MonotonicPoint next = until;
        {
            std::lock_guard lock(s.mutex);
            if (!s.under_way && s.waiting.empty()) return true;
            const auto now = s.clock->monotonic_now();
            if (now >= until) return false;
            if (s.under_way) {
                const auto stops = s.progress + stalled;
                if (now >= stops) return false;
                next = std::min(next, stops);
            }
        }
        (void)s.clock->wait_until(next, s.changed);
    }
}

bool FileWriter::running_here() const { return state_->threads.running_here(); }

}  // namespace corvanel::platform
