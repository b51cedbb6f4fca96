#include "actions/sequences.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "actions/desktop.h"
#include "actions/executor.h"
#include "actions/store.h"
#include "log/log.h"
#include "platform/base/files.h"

namespace corvanel::actions {

using profiles::Action;

namespace {

// Held from a counter's read to its file write, so updates of the same moment queue up
// rather than overwrite each other, in the map and in the file.
std::mutex& counter_update_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The longest wait a step can ask for that the clock can still add to its reading.
constexpr std::uint64_t kLongestWaitMs = std::uint64_t{1} << 40;

std::int64_t changed_value(std::int64_t value, const profiles::CounterStep& counter) {
    std::int64_t out = 0;
    switch (counter.change) {
        case profiles::CounterChange::Add:
            if (__builtin_add_overflow(value, counter.step, &out)) {
                out = counter.step > 0 ? std::numeric_limits<std::int64_t>::max()
                                       : std::numeric_limits<std::int64_t>::min();
            }
            return out;
        case profiles::CounterChange::Subtract:
            if (__builtin_sub_overflow(value, counter.step, &out)) {
                out = counter.step < 0 ? std::numeric_limits<std::int64_t>::max()
                                       : std::numeric_limits<std::int64_t>::min();
            }
            return out;
        case profiles::CounterChange::Reset:
            return 0;
    }
    return value;
}

// Hands `text` to the file writer for the store file `path`, its folder made (mode 0700) first,
// as long as the file's reader, which takes at most `max_bytes`, reads it again: false, logged
// ("{path} is too large to save"), when it wouldn't. The writer logs a write that fails:
// "Couldn't save {path}: {error}". Writes of one file keep the order they were asked in.
bool save_store_file(core::Shared& shared, const std::filesystem::path& path, std::string text,
                     std::uint64_t max_bytes, bool private_file) {
    if (text.size() > max_bytes) {
        log::write_log_line(fmt::format("{} is too large to save", path.string()));
        return false;
    }
    platform::FileWriter::Options options;
    options.prepare = [path]() -> platform::WriteOutcome {
        if (auto made = platform::make_store_folder(path.parent_path()); !made)
            return tl::unexpected(fmt::format("Couldn't save {}: {}", path.string(), made.error()));
        return {};
    };
    if (private_file) {
        options.check = [path]() -> platform::WriteOutcome {
            // Kept clipboard text may be private: only the user may read it.
            std::error_code perm;
            std::filesystem::permissions(
                platform::temporary_sibling(path),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, perm);
            if (perm) return tl::unexpected(platform::os_error_text(perm.value()));
            return {};
        };
    }
    shared.files().replace(path, std::move(text), std::move(options));
    return true;
}

}  // namespace

void update_counter(core::Shared& shared, const profiles::CounterStep& counter) {
    // One lock from the read to the write: a press that comes at the same moment waits
    // and then changes the value this one stored.
    std::lock_guard hold(counter_update_mutex());
    const std::int64_t value = changed_value(counter_value(shared, counter.name), counter);
    (*shared.action().counters.lock())[counter.name] = value;
    const auto path = store_file_path(shared, "counters", counter.name);
    if (!path) {
        log::write_log_line("Counters have nowhere to go");
        return;
    }
    (void)save_store_file(shared, *path, format_counter(value), kMaxCounterFileBytes, false);
}

void clip_thread(std::string slot, std::shared_ptr<core::Shared> shared, bool save) {
    auto& desktop = shared->action().desktop;
    if (!desktop.clipboard) {
        log::write_log_line("The clipboard can't be reached without an X11 display");
        return;
    }
    if (save) {
        auto text = desktop.clipboard->text();
        if (!text) {
            log::write_log_line(text.error());
            return;
        }
        if (!*text) {
            log::write_log_line("The clipboard has no text to keep");
            return;
        }
        const auto path = store_file_path(*shared, "clips", slot);
        if (!path) {
            log::write_log_line("Clips have nowhere to go");
            return;
        }
        if (!save_store_file(*shared, *path, **text, kMaxClipFileBytes, true)) return;
        (*shared->action().clips.lock())[slot] = std::move(**text);
        return;
    }
    const auto text = clip_text(*shared, slot);
    if (!text) {
        log::write_log_line("Nothing is kept in it yet: hold the key to keep what's on the clipboard");
        return;
    }
    if (auto set = desktop.clipboard->set_text(*text); !set) {
        log::write_log_line(set.error());
        return;
    }
    if (!desktop.input) return;
    if (auto pasted = send_key_chord(*desktop.input, {0x11, 0x56}); !pasted)
        log::write_log_line(pasted.error());
}

void multi_step_thread(std::vector<Action> steps, std::shared_ptr<core::Shared> shared) {
    for (auto& step : steps) {
        if (const auto* wait = std::get_if<Action::Wait>(&step)) {
            shared->action().clock->sleep_for(std::chrono::milliseconds(std::min(wait->ms, kLongestWaitMs)));
        } else {
            run_action(shared, std::move(step));
        }
    }
}

}  // namespace corvanel::actions
