// The application family: opening the program's folders, the updater, the keyboard and
// mouse recorder, the editor's place kept while the editor is gone, and the edits its page
// couldn't save, which keep it.

#include "actions/executor.h"
#include "actions/recorder.h"
#include "commands/events.h"
#include "commands/families.h"
#include "commands/on_writer.h"
#include "core/settings_file.h"
#include "devices/device_models.h"
#include "json/record.h"
#include "json/utf8.h"
#include "platform/window/editor_channel.h"
#include "platform/window/editor_window.h"
#include "profiles/storage.h"
#include "render/icons/theme_pack.h"

namespace corvanel::commands {

// The place as the page sends it and gets it back: {deck, profile, page, key}, the empty
// members left out.
constexpr auto json_record(json::Tag<EditorPlace>) {
    using json::defaulted;
    using json::Emit;
    return json::record<EditorPlace>(
        "struct EditorPlace", defaulted("deck", &EditorPlace::deck, Emit::UnlessDefault),
        defaulted("profile", &EditorPlace::profile, Emit::UnlessDefault), defaulted("page", &EditorPlace::page),
        defaulted("key", &EditorPlace::key, Emit::UnlessDefault));
}

namespace {

// The page's sentence names a profile cut short and the program's own sentence: far shorter.
// The window is told it in a frame that steers it, which goes past the channel's queue.
constexpr std::size_t kMaxUnsavedSentence = 16u << 10;

profiles::Action open_action(const std::filesystem::path& folder) {
    return profiles::Action(profiles::Action::Open{json::lossy_utf8(folder.native())});
}

Outcome open_profiles_folder(EditorContext& context, const CommandArgs&) {
    // Straight to the worker; with no worker left the action is dropped without a word.
    context.shared->action().jobs.send(open_action(context.shared->paths().profiles_folder));
    return null_result();
}

Outcome open_packs_folder(EditorContext& context, const CommandArgs&) {
    const auto packs = context.shared->paths().data_folder / "packs";
    // A folder or README that can't be written still leaves the folder to open.
    (void)icons::write_packs_readme(packs);
    actions::run_action(context.shared, open_action(packs));
    return null_result();
}

Outcome update_now(EditorContext& context, const CommandArgs&) {
    if (context.updates) context.updates->install_or_check_update();
    return null_result();
}

void set_auto_update(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto on = args.boolean("on");
    if (!on) return answer(tl::unexpected(on.error()));
    auto written = answer_when_written(answer, "the settings");
    const auto saved = core::change_settings(
        *context.shared, [&](core::Settings& next) { next.auto_update = *on; }, std::move(written.done),
        std::move(written.slow));
    if (saved.taken) core::emit_changed(*context.shared);
    if (!saved.taken) answer(tl::unexpected(saved.error));
}

// Starting and stopping a recording connect to the X server and let go of it, which waits
// on the server: both run on the recorder's thread, in the order the page asked.
void record_start(EditorContext& context, const CommandArgs&, Answer answer) {
    on_recorder_thread([shared = context.shared, answer = std::move(answer)] {
        if (auto started = actions::record_start(*shared); !started) return answer(tl::unexpected(started.error()));
        answer(null_result());
    });
}

void record_stop(EditorContext&, const CommandArgs&, Answer answer) {
    on_recorder_thread([answer = std::move(answer)] { answer(json_result(actions::record_stop())); });
}

// Without `place`: the place last kept, or null. With it: keeps that place (null forgets it).
Outcome editor_place(EditorContext& context, const CommandArgs& args) {
    const json::Value* given = args.find("place");
    if (given == nullptr) {
        std::optional<EditorPlace> kept;
        {
            std::lock_guard lock(context.place_mutex);
            kept = context.place;
        }
        if (!kept) return null_result();
        return json_result(json::to_compact_text(*kept));
    }
    std::optional<EditorPlace> place;
    if (!given->is_null()) {
        auto read = args.record("place", [](const json::Value& v) { return json::read_editor<EditorPlace>(v); });
        if (!read) return tl::unexpected(read.error());
        // Only names the page has can be kept: none is longer than the file it came from.
        const auto too_long = [](const std::optional<std::string>& text, std::uint64_t longest) {
            return text && text->size() > longest;
        };
        if (too_long(read->deck, devices::kMaxModelFileBytes) || too_long(read->profile, profiles::kMaxProfileFileBytes))
            return tl::unexpected(std::string("That place in the editor is too long to keep"));
        place = std::move(*read);
    }
    std::lock_guard lock(context.place_mutex);
    context.place = std::move(place);
    return null_result();
}

// The page tells whether it holds edits the program refused to save, in the sentence it shows
// (`text`; null: it holds none): the window asks before it closes, and isn't ended meanwhile.
// A longer sentence than any the page makes is refused whole, as the channel refuses a call
// too large for it, and the window keeps the one it was told last.
Outcome editor_unsaved(EditorContext& context, const CommandArgs& args) {
    auto text = args.optional_string("text");
    if (!text) return tl::unexpected(text.error());
    if (text->value_or("").size() > kMaxUnsavedSentence) return tl::unexpected(std::string(platform::kCallTooLarge));
    if (context.window) context.window->hold_unsaved_edits(text->value_or(""));
    return null_result();
}

}  // namespace

std::vector<Command> app_commands() {
    return {
        {"open_profiles_folder", Runs::Inline, open_profiles_folder},
        {"open_packs_folder", Runs::Inline, open_packs_folder},
        {"update_now", Runs::Inline, update_now},
        {"set_auto_update", set_auto_update},
        {"record_start", record_start},
        {"record_stop", record_stop},
        {"editor_place", Runs::Inline, editor_place},
        {"editor_unsaved", Runs::Inline, editor_unsaved},
    };
}

}  // namespace corvanel::commands
