#include "commands/theme_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "commands/context.h"
#include "commands/on_writer.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/read_file.h"
#include "platform/base/rename_no_replace.h"
#include "profiles/storage.h"
#include "render/icons/text.h"
#include "render/icons/theme_json.h"
#include "render/icons/theme_list.h"

namespace corvanel::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameCharacters = 60;
constexpr std::size_t kMaxFontCharacters = 200;
constexpr int kMaxFolderCandidates = 999;
// A rename record is two theme names.
constexpr std::uint64_t kMaxRenameRecordBytes = 4096;

// What tests put in to end a theme rename after one of its files, as a crash would. Never
// destroyed: the file writer may still run a rename as the process ends.
std::function<void()>& rename_step_hook() {
    static auto& hook = *new std::function<void()>;
    return hook;
}

void rename_step() {
    if (rename_step_hook()) rename_step_hook()();
}

fs::path packs_folder(const core::Shared& shared) { return shared.paths().data_folder / "packs"; }

// Unicode scalar values in UTF-8 text: every byte but continuation bytes starts one.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_device_name(std::string folder) {
    folder = folder.substr(0, folder.find('.'));
    while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t')) folder.pop_back();
    for (auto& c : folder)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (folder == "CON" || folder == "PRN" || folder == "AUX" || folder == "NUL") return true;
    return folder.size() == 4 && (folder.starts_with("COM") || folder.starts_with("LPT")) && folder[3] >= '0' &&
           folder[3] <= '9';
}

// The folder names a base name may take, in order: itself, then "{base} 2" to "{base} 999".
std::string candidate(const std::string& base, int n) { return n == 1 ? base : fmt::format("{} {}", base, n); }

const icons::ThemePtr* find_named(const std::vector<icons::ThemePtr>& themes, std::string_view name) {
    const auto found = std::find_if(themes.begin(), themes.end(),
                                    [&](const icons::ThemePtr& t) { return icons::equal_ascii_no_case(t->name, name); });
    return found == themes.end() ? nullptr : &*found;
}

tl::expected<void, std::string> write_theme_file(const fs::path& folder, const icons::Theme& theme) {
    return platform::save_file_to_read_back(
        folder / "pack.json", icons::pack_json_text(theme),
        {icons::kMaxPackFileBytes, fmt::format("The theme {}", theme.name)});
}

tl::expected<fs::path, std::string> make_theme_folder(const fs::path& packs, std::string_view name) {
    auto base = theme_folder_name(name);
    if (!base) return tl::unexpected(std::move(base.error()));
    if (auto made = platform::make_store_folder(packs); !made)
        return tl::unexpected(fmt::format("Couldn't make {}: {}", packs.string(), made.error()));
    for (int n = 1; n <= kMaxFolderCandidates; ++n) {
        const fs::path folder = packs / candidate(*base, n);
        const auto made = platform::make_new_store_folder(folder);
        if (!made)
            return tl::unexpected(fmt::format("Couldn't make a folder for the theme: {}", made.error()));
        if (*made) return folder;
    }
    return tl::unexpected(fmt::format("There are too many folders called {}", *base));
}

// Moves a renamed theme's folder to the new name's folder name. Only a name that is free
// (or the folder itself under another spelling, on a file system that ignores case) is
// taken, and the move itself never replaces what appeared there meanwhile.
void move_theme_folder(const fs::path& packs, const fs::path& current, std::string_view new_name) {
    const auto base = theme_folder_name(new_name);
    if (!base) return;
    for (int n = 1; n <= kMaxFolderCandidates; ++n) {
        const fs::path target = packs / candidate(*base, n);
        if (target == current) return;
        std::error_code ec;
        const auto status = fs::symlink_status(target, ec);
        const bool free = status.type() == fs::file_type::not_found;
        const bool same_folder = !free && fs::equivalent(target, current, ec) && !ec;
        if (!free && !same_folder) continue;
        tl::expected<void, std::string> moved;
        if (same_folder) {
            fs::rename(current, target, ec);
            if (ec) moved = tl::unexpected(ec.message());
        } else {
            moved = platform::rename_no_replace(current, target);
        }
        if (!moved)
            log::write_log_line(fmt::format("Kept the theme {} in {}: couldn't move it to {}: {}", new_name,
                                             current.string(), target.string(), moved.error()));
        return;
    }
}

// The profiles on a theme whose name changes or goes, written over to the new name in their
// files before the theme changes (so that a refusal can put them back), one file at a time.
// A delete writes them over to Dark, which is always there. A rename is recorded first (the
// rename record): a rename cut short (a crash, a power cut, the quit's forced end) leaves
// profiles on either name while "pack.json" holds one of them, and the next start finishes it
// from the record, the profiles following whichever name the theme has (resume_theme_rename).
// So every profile names a theme that is there, or that the record maps to one that is.
struct ThemeMove {
    std::vector<profiles::Profile> was;      // the profiles written over, as they were
    std::vector<profiles::Profile> written;  // and as written, with the stamps of their files
    std::vector<std::string> kept;           // the profiles that couldn't be written, by name
    std::vector<std::string> failures;       // and why
};

bool on_theme(const profiles::Profile& profile, std::string_view trimmed_name) {
    return profile.pack && !profile.file.empty() && icons::equal_ascii_no_case(*profile.pack, trimmed_name);
}

// Writes every profile on the theme `old_name` over to `new_name` (none: back to Dark),
// without the main lock; memory is left as it is.
ThemeMove write_theme_profiles(core::Shared& shared, std::string_view old_name,
                               const std::optional<std::string>& new_name) {
    const std::string_view old_trimmed = icons::trim_white_space(old_name);
    ThemeMove move;
    {
        auto main = shared.lock();
        for (const auto& profile : main->profile_list)
            if (on_theme(profile, old_trimmed)) move.was.push_back(profiles::clone_profile(profile));
    }
    std::vector<profiles::Profile> was;
    for (auto& before : move.was) {
        profiles::Profile profile = profiles::clone_profile(before);
        profile.pack = new_name;
        // The stamp of the text now in its file, which the copy in memory takes on; none
        // where there is no file of its own to write.
        profile.stamp.clear();
        if (profiles::is_plain_file_name(profile.file)) {
            auto saved = profiles::save_profile_file(shared.paths().profiles_folder / profile.file, profile);
            if (!saved) {
                move.kept.push_back(profile.name);
                move.failures.push_back(std::move(saved.error()));
                continue;
            }
            profile.stamp = profiles::written_stamp(profile);
            rename_step();
        }
        was.push_back(std::move(before));
        move.written.push_back(std::move(profile));
    }
    move.was = std::move(was);
    return move;
}

// The profiles written over take the new name in memory too; a reload that read their files
// meanwhile has it already.
void take_theme_profiles(core::Shared& shared, const ThemeMove& move, std::string_view old_name) {
    if (move.written.empty()) return;
    const std::string_view old_trimmed = icons::trim_white_space(old_name);
    auto main = shared.lock();
    for (auto& profile : main->profile_list) {
        const auto moved = std::find_if(move.written.begin(), move.written.end(),
                                        [&](const profiles::Profile& p) { return p.file == profile.file; });
        if (moved == move.written.end() || !on_theme(profile, old_trimmed)) continue;
        profile.pack = moved->pack;
        if (!moved->stamp.empty()) profile.stamp = moved->stamp;
    }
    ++main->profile_edits;
}

// The theme stays as it was: the profiles written over go back to it, in their files and in
// memory. Gives the sentences of those that couldn't be put back, which name the new theme.
std::vector<std::string> put_back_theme_profiles(core::Shared& shared, const ThemeMove& move) {
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < move.written.size(); ++i) {
        const auto& before = move.was[i];
        const auto& after = move.written[i];
        if (!profiles::is_plain_file_name(before.file)) continue;  // nothing was written
        auto back = profiles::save_profile_file(shared.paths().profiles_folder / before.file, before);
        const profiles::Profile& now = back ? before : after;
        if (!back) failures.push_back(fmt::format("{} couldn't be put back: {}", before.name, back.error()));
        auto main = shared.lock();
        for (auto& profile : main->profile_list) {
            // What its file holds now, also where a reload read the file written over meanwhile.
            if (profile.file != before.file || (profile.pack != before.pack && profile.pack != after.pack)) continue;
            profile.pack = now.pack;
            profile.stamp = back ? profiles::written_stamp(before) : after.stamp;
        }
        ++main->profile_edits;
    }
    for (const auto& failure : failures) log::write_log_line(fmt::format("A profile kept its new theme: {}", failure));
    return failures;
}

// Why a theme change was refused: which profiles on it couldn't be written over, and why.
std::string kept_by_profiles(const ThemeMove& move, const std::vector<std::string>& not_put_back) {
    std::string text = move.kept.size() == 1
                           ? fmt::format("the profile {} on it couldn't be saved: {}", move.kept[0], move.failures[0])
                           : fmt::format("the profiles {} on it couldn't be saved: {}", fmt::join(move.kept, ", "),
                                         fmt::join(move.failures, "; "));
    if (!not_put_back.empty()) text += fmt::format("; {}", fmt::join(not_put_back, "; "));
    return text;
}

// Profiles on a theme that was gone already go back to Dark; those that can't be written
// keep its name, reported among the overview's errors.
void resave_theme_profiles(core::Shared& shared, std::string_view old_name) {
    const auto move = write_theme_profiles(shared, old_name, std::nullopt);
    take_theme_profiles(shared, move, old_name);
    if (move.failures.empty()) return;
    const auto message =
        fmt::format("A profile on the theme couldn't be saved: {}", fmt::join(move.failures, "; "));
    log::write_log_line(message);
    shared.lock()->profile_messages.push_back(message);
}

// Removes a theme folder, but only one that stands directly in the packs folder as a folder
// of its own: a link is never followed, whatever it leads to.
tl::expected<void, std::string> remove_theme_folder(const fs::path& packs, const fs::path& folder) {
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (folder.parent_path() != packs || ec || status.type() != fs::file_type::directory)
        return tl::unexpected(fmt::format("Couldn't delete {}: {}", folder.string(),
                                          ec ? ec.message() : std::string("Not a theme folder")));
    fs::remove_all(folder, ec);
    if (ec) return tl::unexpected(fmt::format("Couldn't delete {}: {}", folder.string(), ec.message()));
    return {};
}

fs::path rename_record_path(const core::Shared& shared) { return shared.paths().data_folder / "theme-rename.json"; }

// Records the rename of the theme `from` to `to` before any profile is written over.
tl::expected<void, std::string> write_rename_record(const core::Shared& shared, std::string_view from,
                                                    std::string_view to) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    w.name("from");
    w.string(from);
    w.name("to");
    w.string(to);
    w.end_object();
    return platform::write_file_atomically(rename_record_path(shared), w.take());
}

// The rename is through, or was undone: the record goes.
void remove_rename_record(const core::Shared& shared) {
    std::error_code ec;
    fs::remove(rename_record_path(shared), ec);
    if (ec)
        log::write_log_line(
            fmt::format("Couldn't delete {}: {}", rename_record_path(shared).string(), ec.message()));
}

// A theme's files are written on the file writer, in order with the program's other writes;
// the theme list and the profiles on it change once they are on the disk, and the page is
// answered then.
void save_theme_body(EditorContext& ctx, const CommandArgs& args, Answer answer) {
    auto old_name = args.optional_string("oldName");
    if (!old_name) return answer(tl::unexpected(std::move(old_name.error())));
    auto theme = args.record("theme", icons::pack_file_from_value);
    if (!theme) return answer(tl::unexpected(std::move(theme.error())));
    const std::string what =
        fmt::format("the theme {}", icons::trim_white_space(theme->name.value_or(old_name->value_or(""))));
    auto save = [shared = ctx.shared, old_name = *old_name, theme = *theme]() -> std::optional<Outcome> {
        auto saved = save_theme(*shared, old_name, theme);
        if (!saved) return Outcome(tl::unexpected(std::move(saved.error())));
        json::Writer w(json::Writer::Style::Compact);
        w.string(*saved);
        return json_result(w.take());
    };
    save_on_writer(*ctx.shared, what, std::move(save), std::move(answer));
}

void delete_theme_body(EditorContext& ctx, const CommandArgs& args, Answer answer) {
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(std::move(name.error())));
    auto remove = [shared = ctx.shared, name = *name]() -> std::optional<Outcome> {
        if (auto deleted = delete_theme(*shared, name); !deleted)
            return Outcome(tl::unexpected(std::move(deleted.error())));
        return null_result();
    };
    save_on_writer(*ctx.shared, fmt::format("the deletion of the theme {}", *name), std::move(remove),
                   std::move(answer));
}

}  // namespace

tl::expected<std::string, std::string> theme_folder_name(std::string_view name) {
    static constexpr std::string_view kNotInFileNames = "<>:\"/\\|?*";
    std::string folder;
    folder.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (kNotInFileNames.find(static_cast<char>(c)) != std::string_view::npos || c < 0x20 || c == 0x7F) {
            folder += '_';
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            folder += '_';  // U+0080 to U+009F
            ++i;
        } else {
            folder += static_cast<char>(c);
        }
    }
    const auto first = folder.find_first_not_of(". ");
    if (first == std::string::npos)
        return tl::unexpected(std::string("Give the theme a name with a letter or number in it"));
    folder = folder.substr(first, folder.find_last_not_of(". ") - first + 1);
    if (is_device_name(folder)) folder.insert(0, "_");
    return folder;
}

tl::expected<std::string, std::string> save_theme(core::Shared& shared, const std::optional<std::string>& old_name,
                                                  const icons::PackFile& file) {
    const std::string name(icons::trim_white_space(file.name.value_or("")));
    if (name.empty()) return tl::unexpected(std::string("Give the theme a name"));
    if (characters(name) > kMaxNameCharacters)
        return tl::unexpected(std::string("Keep the theme's name to 60 characters"));
    if (icons::is_reserved_theme_name(name))
        return tl::unexpected(std::string("Dark, Light, Auto and Plain are taken; pick another name"));
    if (file.font && characters(icons::trim_white_space(*file.font)) > kMaxFontCharacters)
        return tl::unexpected(std::string("That font name is too long"));
    auto theme = icons::theme_from_file(file);
    if (!theme) return tl::unexpected(std::move(theme.error()));

    const fs::path packs = packs_folder(shared);
    const auto listed = icons::load_themes(packs).themes;
    const auto taken = [&] { return tl::unexpected(fmt::format("There's already a theme called {}", name)); };
    ThemeMove move;
    if (!old_name) {
        if (find_named(listed, name)) return taken();
        auto folder = make_theme_folder(packs, name);
        if (!folder) return tl::unexpected(std::move(folder.error()));
        if (auto written = write_theme_file(*folder, *theme); !written) {
            std::error_code ec;
            fs::remove(*folder, ec);  // only while it is still empty
            return tl::unexpected(std::move(written.error()));
        }
    } else {
        const auto* found = find_named(listed, icons::trim_white_space(*old_name));
        if (!found) return tl::unexpected(fmt::format("There's no theme called {}", *old_name));
        const icons::Theme& current = **found;
        if (current.built_in())
            return tl::unexpected(fmt::format("{} is built in; save your changes as a new theme", current.name));
        if (!icons::equal_ascii_no_case(name, current.name) && find_named(listed, name)) return taken();
        // The profiles on it are written over to the new name first, the rename recorded
        // before them: one that can't be keeps the theme as it is, and the rename is refused.
        const bool renamed = icons::trim_white_space(*old_name) != name;
        if (renamed) {
            if (auto recorded = write_rename_record(shared, current.name, name); !recorded)
                return tl::unexpected(std::move(recorded.error()));
            rename_step();
            move = write_theme_profiles(shared, *old_name, name);
        }
        if (!move.kept.empty()) {
            // A profile that couldn't be put back names the new name: the record stays, and the
            // next start puts it back.
            const auto not_put_back = put_back_theme_profiles(shared, move);
            if (not_put_back.empty()) remove_rename_record(shared);
            return tl::unexpected(fmt::format("The theme {} keeps its name, because {}", current.name,
                                              kept_by_profiles(move, not_put_back)));
        }
        if (auto written = write_theme_file(*current.folder, *theme); !written) {
            if (put_back_theme_profiles(shared, move).empty() && renamed) remove_rename_record(shared);
            return tl::unexpected(std::move(written.error()));
        }
        rename_step();
        if (name != current.name) move_theme_folder(packs, *current.folder, name);
        if (renamed) {
            rename_step();
            remove_rename_record(shared);
        }
    }

    icons::reload_themes_and_log(packs);
    if (old_name) take_theme_profiles(shared, move, *old_name);
    core::notify_changed(shared);
    return name;
}

void set_theme_rename_step(std::function<void()> step) { rename_step_hook() = std::move(step); }

void resume_theme_rename(core::Shared& shared) {
    const fs::path record = rename_record_path(shared);
    std::error_code ec;
    if (!fs::exists(record, ec)) return;
    std::string from;
    std::string to;
    if (auto text = platform::read_text_file(record, kMaxRenameRecordBytes)) {
        if (auto value = json::parse(*text); value && value->is_object()) {
            for (const auto& member : value->as_object()) {
                if (!member.value.is_string()) continue;
                if (member.name == "from") from = member.value.as_string();
                if (member.name == "to") to = member.value.as_string();
            }
        }
    }
    // The profiles follow the name the theme has now: the new one once "pack.json" holds it.
    const bool finished = !to.empty() && icons::find_theme(to) != nullptr;
    const bool undone = !finished && !from.empty() && icons::find_theme(from) != nullptr;
    if (!finished && !undone) {
        // Nothing to go by (a record that can't be read, a theme that went since): the
        // profiles keep what they name.
        remove_rename_record(shared);
        return;
    }
    const std::string& kept = finished ? to : from;
    const std::string& other = finished ? from : to;
    log::write_log_line(fmt::format("The rename of the theme {} to {} was cut short; the profiles on it follow {}",
                                    from, to, kept));
    const auto move = write_theme_profiles(shared, other, kept);
    take_theme_profiles(shared, move, other);
    for (const auto& failure : move.failures)
        log::write_log_line(fmt::format("A profile on the theme {} couldn't be saved: {}", kept, failure));
    if (move.kept.empty()) remove_rename_record(shared);
    core::notify_changed(shared);
}

tl::expected<void, std::string> delete_theme(core::Shared& shared, const std::string& name) {
    const fs::path packs = packs_folder(shared);
    const std::string_view trimmed = icons::trim_white_space(name);
    const auto listed = icons::load_themes(packs).themes;
    tl::expected<void, std::string> result;
    const auto* found = find_named(listed, trimmed);
    std::optional<ThemeMove> move;
    if (!found) {
        result = tl::unexpected(fmt::format("There's no theme called {}", name));
    } else if ((*found)->built_in()) {
        result = tl::unexpected(fmt::format("{} is built in, so it can't be deleted", (*found)->name));
    } else {
        // The profiles on it go back to Dark first, unless another theme keeps the name: one
        // that can't be written keeps the theme, and the delete is refused.
        const bool name_stays = std::any_of(listed.begin(), listed.end(), [&](const icons::ThemePtr& t) {
            return t != *found && icons::equal_ascii_no_case(t->name, trimmed);
        });
        move = name_stays ? ThemeMove{} : write_theme_profiles(shared, name, std::nullopt);
        if (!move->kept.empty()) {
            return tl::unexpected(fmt::format("The theme {} wasn't deleted, because {}", (*found)->name,
                                              kept_by_profiles(*move, put_back_theme_profiles(shared, *move))));
        }
        result = remove_theme_folder(packs, *(*found)->folder);
    }
    icons::reload_themes_and_log(packs);
    const auto names = icons::theme_names();
    const bool still_there = std::any_of(names.begin(), names.end(),
                                         [&](const std::string& n) { return icons::equal_ascii_no_case(n, trimmed); });
    if (move) {
        // A folder that went only in part may have taken the theme with it.
        if (still_there) {
            (void)put_back_theme_profiles(shared, *move);
        } else {
            take_theme_profiles(shared, *move, name);
        }
    } else if (!still_there) {
        resave_theme_profiles(shared, name);
    }
    core::notify_changed(shared);
    return result;
}

std::vector<Command> theme_commands() {
    return {
        {"save_theme", save_theme_body},
        {"delete_theme", delete_theme_body},
    };
}

}  // namespace corvanel::commands
