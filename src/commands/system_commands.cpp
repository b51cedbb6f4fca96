/*
 * Answers the editor's questions about the machine it runs on: fonts, drives, audio, programs and
 * file dialogs. Handlers that return an Outcome build their JSON and are done, while pick and
 * drives keep the Answer and complete it later from a callback. Drive calls go through
 * DriveListing, which collects them in a queue and serves them from one background job; its mutex
 * guards the queue and the flag that tells whether a job is under way. Where an optional service
 * such as the font catalog or audio is absent, the list comes back empty, but pick answers with an
 * error.
 */
#include "commands/system_commands.h"


#include <algorithm>
#include <optional>
#include <array>
#include <utility>

#include "actions/audio.h"
#include "commands/context.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/audio/audio.h"
#include "platform/base/fonts.h"
#include "platform/base/system_stats.h"
#include "platform/desktop/windows.h"

namespace corvanel::commands {

namespace {

std::string string_array(const std::vector<std::string>& texts) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& text : texts) w.string(text);
    w.end_array();
    return w.take();
}

Outcome fonts(EditorContext& ctx, const CommandArgs&) {
    std::vector<std::string> names;
    if (ctx.font_catalog)
        for (const auto& [name, file] : ctx.font_catalog->installed_fonts()) names.push_back(name);
    return json_result(string_array(names));
}

std::string drives_json(const std::vector<platform::MountSpace>& drives) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& drive : drives) {
        w.begin_object();
        w.name("letter");
        w.string(drive.mount_point);
        w.name("name");
        w.string(drive.label);
        w.name("free");
        w.u64(drive.free);
        w.name("total");
        w.u64(drive.total);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

void drives(EditorContext& ctx, const CommandArgs&, Answer answer) {
    ctx.drive_listing->list(ctx.stats, [answer = std::move(answer)](std::vector<platform::MountSpace> found) {
        answer(json_result(drives_json(found)));
    });
}

Outcome audio_devices(EditorContext& ctx, const CommandArgs& args) {
    auto capture = args.boolean("capture");
    // The argument is checked before the audio service, so a bad call is an error even where there
    // is no audio and a good one would get an empty array.
    if (!capture) return tl::unexpected(std::move(capture.error()));
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    if (ctx.audio) {
        for (const auto& device : actions::audio_device_list(*ctx.audio, *capture)) {
            w.begin_object();
            w.name("id");
            w.string(device.id);
            w.name("name");
            w.string(device.name);
            w.end_object();
        }
    }
    w.end_array();
    return json_result(w.take());
}

Outcome audio_apps(EditorContext& ctx, const CommandArgs&) {
    return json_result(string_array(ctx.audio ? actions::audio_app_names(*ctx.audio) : std::vector<std::string>{}));
}

Outcome open_programs(EditorContext& ctx, const CommandArgs&) {
    const auto& desktop = ctx.shared->action().desktop;
    std::vector<std::string> names;
    // Both are needed: one lists the windows, the other turns a process id into a program's path.
    // Without either the answer is an empty array.
    if (desktop.windows && desktop.control) {
        for (const auto& window : desktop.windows->app_windows()) {
            if (window.pid == 0) continue;
            const auto path = desktop.control->image_path(window.pid);
            // A window whose program path can't be had, or has no file name, is left out and the
            // rest are still listed.
            if (!path || path->filename().empty()) continue;
            names.push_back(path->filename().string());
        }
    }
    actions::sort_names_ci(names);
    return json_result(string_array(names));
}

Outcome installed_apps(EditorContext& ctx, const CommandArgs&) {
    const auto apps = installed_app_list(ctx.apps ? ctx.apps->list() : std::vector<platform::InstalledApp>{});
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& app : apps) {
        w.begin_object();
        w.name("name");
        w.string(app.name);
        w.name("path");
        w.string(app.path);
        w.end_object();
    }
    w.end_array();
    return json_result(w.take());
}

Outcome path_result(const std::string& path) {
    json::Writer w(json::Writer::Style::Compact);
    w.string(path);  // bytes that aren't UTF-8 become U+FFFD
    return json_result(w.take());
}

// The dialog is shown by the editor process; no thread waits for the user. Its answer
// completes the call when it comes.
void pick(EditorContext& ctx, const CommandArgs& args, Answer answer) {
    auto kind = args.string("kind");
    if (!kind) return answer(tl::unexpected(std::move(kind.error())));
    if (!ctx.picker) return answer(tl::unexpected(std::string("Corvanel can't show a file dialog here")));
    // Worked out now because the callback doesn't keep the arguments. The callback likewise takes
    // its own copies of what it needs from the context, as it may run after this call has
    // returned.
    const bool picture = *kind == "icon";
    ctx.picker->pick_later(
        pick_dialog(*kind), [picture, store = ctx.store_key_picture, data_folder = ctx.shared->paths().data_folder,
                             spawn = ctx.spawn_task, answer = std::move(answer)](platform::PickAnswer chosen) {
            if (!chosen) return answer(tl::unexpected(std::move(chosen.error())));
            // An answer without a path isn't an error: the editor gets null.
            if (!*chosen) return answer(null_result());
            if (!picture) return answer(path_result((*chosen)->string()));
            // Copying the picture reads and writes files, which the loop that has the answer
            // never does: a task does it.
            auto copy = [store, data_folder, answer, path = **chosen] {
                // Having no store function and a copy that failed both leave this empty, and so
                // give the same error.
                std::optional<std::string> stored;
                if (store) stored = store(path, data_folder);
                if (!stored) return answer(tl::unexpected(std::string("Couldn't copy that picture")));
                answer(path_result(*stored));
            };
            // Without a spawner the copy runs here, before the callback returns.
            if (spawn) return spawn(std::move(copy));
            copy();
        });
}

}  // namespace

// An unknown kind gets the plain file dialog with no filter, not an error. The "icon" kind is also
// tested in pick, which copies the chosen picture, so the two must keep the same word.
platform::PickDialog pick_dialog(const std::string& kind) {
    if (kind == "folder") return {true, "Pick a folder", std::nullopt, {}};
    // Programs on Linux carry no extension, so the program dialog has no filter to hide them.
    if (kind == "program") return {false, "Pick a program", std::nullopt, {}};
    if (kind == "profile")
        return {false, "Pick a Stream Deck profile", "Stream Deck profiles", {"streamDeckProfile"}};
    if (kind == "sound") return {false, "Pick a sound", "Sounds", {"mp3", "wav", "flac", "ogg"}};
    if (kind == "icon") return {false, "Pick a picture for the key", "Pictures", {"png", "jpg", "jpeg", "gif", "svg"}};
    return {false, "Pick a file", std::nullopt, {}};
}

std::vector<platform::InstalledApp> installed_app_list(std::vector<platform::InstalledApp> apps) {
    // Compared with the lowered path, so these must be lower case. Both .htm and .html are needed:
    // "manual.html" doesn't end with ".htm".
    static constexpr std::array<std::string_view, 6> kNotPrograms = {".url", ".chm", ".txt", ".htm", ".html", ".pdf"};
    std::erase_if(apps, [](const platform::InstalledApp& app) {
        // Tests the start of the name: "Uninstall Foo" goes, "Foo Uninstaller" stays.
        if (actions::unicode_lower(app.name).starts_with("uninstall")) return true;
        const auto path = actions::unicode_lower(app.path);
        return std::any_of(kNotPrograms.begin(), kNotPrograms.end(),
                           [&](std::string_view ext) { return path.ends_with(ext); });
    });
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
        return actions::unicode_lower(a.name) < actions::unicode_lower(b.name);
    });
    // std::unique compares neighbours, so this follows the sort. Of adjacent entries with the same
    // path the first stays; for names equal but for case, such as "Gimp" and "GIMP", the stable
    // sort makes that the one that came first in the input.
    apps.erase(std::unique(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
               apps.end());
    return apps;
}

// One thread is enough because list posts a job only when none is under way. The thread's own
// queue needs no limit for the same reason; the waiting calls are limited in list by
// kMaxDriveCallsWaiting.
DriveListing::DriveListing()
    : thread_({.name = "drive listing",
               .threads = 1,
               .keep_idle = false,
               .max_waiting = platform::JobThreads::kUnbounded,
               .limit = std::nullopt,
               .spare_threads = 0,
               .clock = nullptr,
               .report = log::unexpected_error_logger("Listing the drives")}) {}

// Queues the call and starts a job if none is running. Without stats, or with the queue full, the
// caller gets an empty list at once on its own thread.
void DriveListing::list(std::shared_ptr<platform::SystemStats> stats, Done done) {
    if (!stats) return done({});
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() < kMaxDriveCallsWaiting) {
            waiting_.push_back(std::move(done));
            // Set under the same lock as the push, so one caller alone starts the job. If A and B
            // call together, A finds false and posts; B finds true, returns, and is answered by
            // A's job.
            start = !std::exchange(listing_, true);
            // Marks the callback as queued for the test below; a moved-from callable isn't sure to
            // be empty.
            done = nullptr;
        }
    }
    if (done) return done({});  // too many wait for a listing that doesn't end
    if (!start) return;
    // Keeps this object alive until the job and its end callback are finished, even if the owner
    // lets go of it.
    const auto self = shared_from_this();
    const auto posted = thread_.post([self, stats = std::move(stats)] { self->serve(*stats); },
                                     {[self](platform::JobEnd end) {
                                         // A job that ended any other way may have left calls in
                                         // the queue and the flag set, and later calls would then
                                         // wait for nobody. give_up clears both.
                                         if (end != platform::JobEnd::done) self->give_up();
                                     }});
    if (posted != platform::Posted::taken) give_up();  // no thread to be had: no drives now
}

// Each turn takes the whole queue and answers it from one listing. Calls that arrive while the
// drives are being read wait for the next turn and so get a newer listing: if B and C come during
// A's, the second turn serves both, and the third finds the queue empty and ends the job.
void DriveListing::serve(platform::SystemStats& stats) {
    for (;;) {
        std::vector<Done> answering;
        {
            std::lock_guard lock(mutex_);
            answering.swap(waiting_);
            // The flag is cleared under the same lock that found the queue empty. With a gap
            // between the two, a call could queue itself, see a job still running and never be
            // answered.
            if (answering.empty()) {
                listing_ = false;
                return;
            }
        }
        std::vector<platform::MountSpace> found;
        try {
            found = stats.drives();
        } catch (...) {
            // What can't be read is left out, down to no drives.
        }
        for (auto& done : answering) {
            // Runs without the mutex, so an answer may call list again. Each has its own try, so
            // one that throws doesn't cost the others theirs.
            try {
                done(found);
            } catch (...) {
                // An answer that can't be made is dropped; the page is told it got none.
            }
        }
    }
}

// Takes the queue and clears the flag in one step, so the next call starts a fresh job. Those
// waiting get an empty list, outside the lock.
void DriveListing::give_up() {
    std::vector<Done> answering;
    {
        std::lock_guard lock(mutex_);
        answering.swap(waiting_);
        listing_ = false;
    }
    for (auto& waiting : answering) waiting({});
}

// The object has to be owned by a shared_ptr, because list calls shared_from_this, which throws
// without such an owner.
std::shared_ptr<DriveListing> make_drive_listing() { return std::make_shared<DriveListing>(); }

// pick and drives have no Runs value because they take the Answer and decide themselves when it is
// completed.
std::vector<Command> system_commands() {
    return {
        {"pick", pick},
        {"audio_devices", Runs::Task, audio_devices},
        {"fonts", Runs::Task, fonts},
        {"drives", drives},
        {"audio_apps", Runs::Task, audio_apps},
        {"open_programs", Runs::Task, open_programs},
        {"installed_apps", Runs::Inline, installed_apps},
    };
}

}  // namespace corvanel::commands
