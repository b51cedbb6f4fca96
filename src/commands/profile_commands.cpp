// The profile family: the overview, reading and editing profiles, what the decks show,
// brightness, trying an action, and the icon and sound choices the editor offers.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "actions/executor.h"
#include "actions/sound.h"
#include "commands/families.h"
#include "commands/on_writer.h"
#include "commands/overview.h"
#include "core/settings_file.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "live/live_state.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "profiles/profile_json.h"
#include "profiles/storage.h"
#include "render/icons/glyphs.h"
#include "render/icons/text.h"
#include "render/icons/theme_list.h"

namespace corvanel::commands {

namespace fs = std::filesystem;

namespace {

// The answer to a change of the settings: why they refused it, or null.
Outcome settings_answer(const core::SettingsSaved& saved) {
    if (!saved.error.empty()) return tl::unexpected(saved.error);
    return null_result();
}

// Tells the decks and the page of a settings change memory took; the main lock must be
// released. The answer waits for the file (answer_when_written): only a change the settings
// refused is answered here.
void settings_changed(core::Shared& shared, const core::SettingsSaved& saved, const Answer& answer) {
    if (saved.taken) core::notify_changed(shared);
    if (!saved.taken) answer(settings_answer(saved));
}

Outcome overview(EditorContext& context, const CommandArgs&) { return json_result(overview_text(context)); }

// `withStamp`: the answer is {"profile": ..., "stamp": ...}, the profile with the stamp of
// the file text it was read from or written as (empty when it has none), or null as ever.
Outcome profile(EditorContext& context, const CommandArgs& args) {
    auto name = args.string("name");
    if (!name) return tl::unexpected(name.error());
    auto with_stamp = args.optional_boolean("withStamp");
    if (!with_stamp) return tl::unexpected(with_stamp.error());
    std::optional<profiles::Profile> copy;
    {
        auto main = context.shared->lock();
        for (const auto& p : main->profile_list) {
            if (p.name == *name) {
                copy = profiles::clone_profile(p);
                break;
            }
        }
    }
    if (!copy) return null_result();
    if (!with_stamp->value_or(false)) return json_result(profiles::profile_to_editor(*copy));
    std::string answer = R"({"profile":)" + profiles::profile_to_editor(*copy) + R"(,"stamp":)";
    json::append_quoted(answer, copy->stamp);
    return json_result(answer + "}");
}

// The answer of a save that was asked for a stamp: whether the file was written, and the
// stamp of what was written, or why it wasn't.
Outcome stamped_save_result(const tl::expected<std::string, std::string>& written) {
    std::string answer = written ? R"({"saved":true,"stamp":)" : R"({"saved":false,"why":)";
    json::append_quoted(answer, written ? *written : written.error());
    return json_result(answer + "}");
}

// The first free "{base}.json", "{base} 2.json", "{base} 3.json" ... in `folder`. A path
// whose status can't be read counts as free.
std::string free_profile_file(const fs::path& folder, std::string_view name) {
    const std::string base = profiles::sanitize_file_name(name);
    for (std::uint64_t n = 1;; ++n) {
        std::string file = n == 1 ? fmt::format("{}.json", base) : fmt::format("{} {}.json", base, n);
        std::error_code ec;
        const auto status = fs::symlink_status(folder / file, ec);
        if (ec || !fs::exists(status)) return file;
    }
}

void rename_values(std::map<std::string, std::string>& map, const std::string& from, const std::string& to) {
    for (auto& [model, name] : map) {
        if (name == from) name = to;
    }
}

// A deck without a stored choice shows its first profile in file order, which a new
// profile's file may come before: the profile it shows now becomes its stored choice in
// `choices`, so that making a profile never changes what a deck shows.
void keep_what_the_deck_shows(const core::MainBlock& main, std::map<std::string, std::string>& choices,
                              const std::string& device) {
    const auto& list = main.profile_list;
    const auto choice = choices.find(device);
    const bool stored = choice != choices.end() && std::any_of(list.begin(), list.end(), [&](const auto& p) {
                            return p.device == device && p.name == choice->second;
                        });
    if (stored) return;
    const auto first = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.device == device; });
    if (first != list.end()) choices[device] = first->name;
}

// A save with `stamp` (a late save: edits that reach the editor after it left the profile)
// goes only over the file of the listed profile named `oldName`, and only while that file
// still holds the text the stamp was made from, checked just before the file is replaced:
// anything else (another writer's newer file, a profile deleted meanwhile) is left as it is,
// with a log line, and no file is ever made. With `stamp` or `withStamp` the answer is
// {"saved": true, "stamp": <the stamp of the file written>} or {"saved": false, "why": <how
// the file changed>}; without them, null. The file is written on the file writer, and memory
// takes the profile once it is on the disk; the answer comes then.
void save_profile(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto old_name = args.optional_string("oldName");
    if (!old_name) return answer(tl::unexpected(old_name.error()));
    auto read = args.record("profile", profiles::profile_from_value);
    if (!read) return answer(tl::unexpected(read.error()));
    auto stamp = args.optional_string("stamp");
    if (!stamp) return answer(tl::unexpected(stamp.error()));
    auto with_stamp = args.optional_boolean("withStamp");
    if (!with_stamp) return answer(tl::unexpected(with_stamp.error()));
    const bool stamped = stamp->has_value() || with_stamp->value_or(false);
    auto saved = std::make_shared<profiles::Profile>(std::move(*read));

    saved->name = std::string(icons::trim_white_space(saved->name));
    if (saved->name.empty()) return answer(tl::unexpected(std::string("Give the profile a name")));
    if (saved->pages.empty()) return answer(tl::unexpected(std::string("A profile needs at least one page")));
    const std::string previous = old_name->value_or(saved->name);

    auto& shared = *context.shared;
    std::string file;
    {
        auto main = shared.lock();
        if (saved->name != previous) {
            for (const auto& p : main->profile_list) {
                if (p.name == saved->name) {
                    return answer(tl::unexpected(fmt::format("There's already a profile called {}", saved->name)));
                }
            }
        }
        if (*old_name) {
            for (const auto& p : main->profile_list) {
                if (p.name == previous) {
                    // Only a name the folder listing gave is used again.
                    if (profiles::is_plain_file_name(p.file)) file = p.file;
                    break;
                }
            }
        }
        // A new profile: what the deck shows is stored before its file is written, since a
        // reload may read the file in before the profile is added below; the settings file
        // is written once the profile's is. A choice, or a rename of the choices, the
        // settings' file can't hold is refused before anything is written.
        core::Settings next = main->settings();
        if (file.empty() && !*stamp) keep_what_the_deck_shows(*main, next.active, saved->device);
        core::Settings renamed = next;
        rename_values(renamed.active, previous, saved->name);
        if (!core::settings_text_to_save(next)) return answer(tl::unexpected(core::settings_too_large(next)));
        if (renamed != next && !core::settings_text_to_save(renamed))
            return answer(tl::unexpected(core::settings_too_large(renamed)));
        main->apply(next);
    }
    if (file.empty() && *stamp) {
        const std::string why = "the profile is gone";
        log::write_log_line(fmt::format("Dropped a late edit of {}: {}", previous, why));
        return answer(stamped_save_result(tl::unexpected(why)));
    }

    const std::string what = fmt::format("the profile {}", saved->name);
    auto write = [shared = context.shared, saved, file, previous, stamp = *stamp, stamped,
                  first_check = context.before_profile_replace]() mutable -> std::optional<Outcome> {
        // Checked again here, in the order the saves reach the disk: a save of the same name
        // asked before this one may have landed since.
        if (saved->name != previous) {
            auto main = shared->lock();
            for (const auto& p : main->profile_list) {
                if (p.name == saved->name)
                    return Outcome(tl::unexpected(fmt::format("There's already a profile called {}", saved->name)));
            }
        }
        const fs::path& folder = shared->paths().profiles_folder;
        (void)platform::make_store_folder(folder);
        if (file.empty()) file = free_profile_file(folder, saved->name);
        saved->file = file;
        saved->stamp = profiles::written_stamp(*saved);
        platform::write_got_on();  // the profile's text made: the save gets on
        const fs::path target = folder / file;
        // A late save looks at the file as the save is about to replace it, under the same
        // lock as the program's other saves of that file.
        std::optional<std::string> dropped;
        platform::BeforeReplace before_replace = first_check;
        if (stamp) {
            before_replace = [&, first = std::move(before_replace)]() -> tl::expected<void, std::string> {
                if (first) {
                    if (auto go_on = first(); !go_on) return go_on;
                }
                const auto now = profiles::profile_file_stamp(target);
                if (now && *now == *stamp) return {};
                dropped = now ? fmt::format("{} changed since the editor read it", json::lossy_utf8(file))
                              : fmt::format("{} can't be read: {}", json::lossy_utf8(file), now.error());
                return tl::unexpected(*dropped);
            };
        }
        if (auto written = profiles::save_profile_file(target, *saved, before_replace); !written) {
            if (!dropped) return Outcome(tl::unexpected(written.error()));
            log::write_log_line(fmt::format("Dropped a late edit of {}: {}", previous, *dropped));
            return stamped_save_result(tl::unexpected(*dropped));
        }
        std::string written_stamp = saved->stamp;

        {
            auto main = shared->lock();
            // Checked above; should the settings have changed meanwhile so that the new name
            // no longer fits, they keep the old one and that is logged. The profile is saved
            // either way, and its answer says so.
            core::Settings renamed = main->settings();
            rename_values(renamed.active, previous, saved->name);
            (void)core::save_settings(*shared, main, renamed);
            if (previous != saved->name) {
                rename_values(main->front_choice, previous, saved->name);
                rename_values(main->front_match, previous, saved->name);
            }
            auto& list = main->profile_list;
            const auto same_file =
                std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.file == file; });
            if (same_file != list.end()) {
                *same_file = std::move(*saved);
            } else {
                list.push_back(std::move(*saved));
            }
            ++main->profile_edits;
        }
        core::notify_changed(*shared);
        return stamped ? stamped_save_result(written_stamp) : null_result();
    };
    save_on_writer(shared, what, std::move(write), std::move(answer));
}

// The file goes on the file writer; the profile leaves memory, and the settings forget it,
// once it is gone from the disk.
void delete_profile(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(name.error()));
    auto& shared = *context.shared;
    std::string file;
    {
        auto main = shared.lock();
        const auto& list = main->profile_list;
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == *name; });
        if (found == list.end()) return answer(tl::unexpected(std::string("That profile is already gone")));
        file = found->file;
    }
    const std::string shown_file = json::lossy_utf8(file);
    if (!profiles::is_plain_file_name(file)) {
        return answer(
            tl::unexpected(fmt::format("Couldn't delete {}: it isn't a file in the profiles folder", shown_file)));
    }
    auto remove = [shared = context.shared, name = *name, file, shown_file, answer]() -> std::optional<Outcome> {
        std::error_code ec;
        if (!fs::remove(shared->paths().profiles_folder / file, ec) && !ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (ec) return tl::unexpected(fmt::format("Couldn't delete {}: {}", shown_file, ec.message()));

        core::SettingsSaved saved;
        {
            auto main = shared->lock();
            auto& list = main->profile_list;
            // Only the profile whose file is gone leaves: another profile of the same name has
            // a file of its own and would come back on the next reload.
            const auto gone = std::find_if(list.begin(), list.end(),
                                           [&](const auto& p) { return p.name == name && p.file == file; });
            if (gone != list.end()) list.erase(gone);
            ++main->profile_edits;
            core::Settings next = main->settings();
            std::erase_if(next.active, [&](const auto& choice) {
                return choice.second == name && std::none_of(list.begin(), list.end(), [&](const auto& p) {
                           return p.name == name && p.device == choice.first;
                       });
            });
            // The answer waits for the settings file as well, which is written next.
            auto written = answer_when_written(answer, "the settings");
            saved = core::save_settings(*shared, main, next, std::move(written.done), std::move(written.slow));
        }
        core::notify_changed(*shared);
        if (!saved.taken) return settings_answer(saved);
        return std::nullopt;
    };
    save_on_writer(shared, fmt::format("the deletion of the profile {}", *name), std::move(remove), answer);
}

void show_on_deck(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto device = args.string("device");
    if (!device) return answer(tl::unexpected(device.error()));
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(name.error()));
    auto written = answer_when_written(answer, "the settings");
    core::SettingsSaved saved;
    {
        auto main = context.shared->lock();
        saved = core::choose_shown_profile(*context.shared, main, *device, *name, std::move(written.done),
                                           std::move(written.slow));
    }
    settings_changed(*context.shared, saved, answer);
}

void set_brightness(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto level = args.u8("level");
    if (!level) return answer(tl::unexpected(level.error()));
    auto written = answer_when_written(answer, "the settings");
    const auto saved = core::change_settings(
        *context.shared,
        [&](core::Settings& next) {
            next.brightness = std::clamp(*level, core::kMinBrightness, core::kMaxBrightness);
        },
        std::move(written.done), std::move(written.slow));
    settings_changed(*context.shared, saved, answer);
}

Outcome test_action(EditorContext& context, const CommandArgs& args) {
    auto action = args.record("action", profiles::action_from_value);
    if (!action) return tl::unexpected(action.error());
    actions::run_action(context.shared, std::move(*action));
    return null_result();
}

Outcome glyphs(EditorContext& context, const CommandArgs& args) {
    auto pack = args.optional_string("pack");
    if (!pack) return tl::unexpected(pack.error());
    const icons::ThemePtr theme = themes_of(context).find(pack->value_or("Dark"));
    const auto tags = icons::glyph_tags();
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& glyph : icons::theme_glyphs(theme.get())) {
        w.begin_object();
        w.name("name");
        w.string(glyph.name);
        w.name("svg");
        w.string(glyph.svg);
        w.name("tags");
        w.begin_array();
        if (const auto found = tags.find(glyph.name); found != tags.end()) {
            for (const auto& tag : found->second) w.string(tag);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return json_result(w.take());
}

Outcome sound_files(EditorContext&, const CommandArgs& args) {
    auto folder = args.string("folder");
    if (!folder) return tl::unexpected(folder.error());
    struct Entry {
        std::string path;
        std::string key;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    const fs::path base(*folder);
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!actions::is_sound_file_name(name)) continue;
        std::string path = json::lossy_utf8((base / name).native());
        // The Unicode lower case the volume keys use; the path is UTF-8 by now.
        std::string key = live::program_key(path);
        entries.push_back({std::move(path), std::move(key)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& entry : entries) w.string(entry.path);
    w.end_array();
    return json_result(w.take());
}

}  // namespace

std::vector<Command> profile_commands() {
    return {
        {"overview", Runs::Inline, overview},
        {"profile", Runs::Inline, profile},
        {"save_profile", save_profile},
        {"delete_profile", delete_profile},
        {"show_on_deck", show_on_deck},
        {"set_brightness", set_brightness},
        {"test_action", Runs::Inline, test_action},
        {"glyphs", Runs::Inline, glyphs},
        {"sound_files", Runs::Inline, sound_files},
    };
}

}  // namespace corvanel::commands
