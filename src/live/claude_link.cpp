/*
 * Puts the link's commands into Claude Code's settings, checks for them and takes them out again.
 * Connecting and disconnecting read the settings, change them in memory and write them back only
 * if they differ from an untouched copy. The link's entries carry no mark of their own: they are
 * recognised by the quoted paths inside their commands. So the three operations must build those
 * paths the same way, and entries made for another data folder are not recognised.
 */
#include "live/claude_link.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "json/utf8.h"
#include "live/claude_settings.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/foreign_files.h"
#include "platform/base/read_file.h"

namespace corvanel::live {

namespace fs = std::filesystem;

namespace {

// The events that connecting fills and that the installed check demands. Removal doesn't use this
// list but walks whatever events the file has, so an entry under an event no longer listed here
// would still be taken out.
constexpr std::array<std::string_view, 7> kHookEvents = {
    "SessionStart", "SessionEnd", "UserPromptSubmit", "PermissionRequest",
    "Notification", "Stop",       "StopFailure",
};

constexpr std::string_view kBadHooks =
    "Claude Code's settings.json has hooks Corvanel can't read, so it left the file alone.";
constexpr std::string_view kBadStatusLine =
    "Claude Code's settings.json has a status line Corvanel can't read, so it left the file alone.";
constexpr std::string_view kNoFolder = "Couldn't find Claude Code's settings folder.";

// True for empty text as well, since nothing other than white space is found in it.
bool is_white_space_only(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The type test has to come first, because get_ref throws on a value that isn't a string.
bool text_contains(const SettingsObject& value, std::string_view part) {
    return value.is_string() && value.get_ref<const std::string&>().find(part) != std::string::npos;
}

// A member of an object, or null when the value isn't an object or lacks it.
const SettingsObject* member(const SettingsObject& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

fs::path add_to_extension(const fs::path& file, std::string_view ending) {
    // "settings.json" -> "settings.json.corvanel-bak": the extension "json" becomes
    // "json.corvanel-bak".
    fs::path out = file;
    out += ending;
    return out;
}

// The record arrives on standard input and goes straight to the file, so this status line prints
// nothing. Disconnecting compares the whole command with this text, so a change here would leave
// status lines written earlier in place.
std::string plain_status_command(const std::string& status_word) {
    return "cat > " + status_word;
}

// For a status line that already has a command: tee saves the record and passes the same input on
// to that command, which stands inside the braces and still prints its own line. Connecting adds
// the closing "\n}"; disconnecting strips exactly this prefix and that ending.
std::string chained_prefix(const std::string& status_word) {
    return "tee " + status_word + " | {\n";
}

SettingsObject link_status_line(const std::string& status_word) {
    SettingsObject line = SettingsObject::object();
    line["type"] = "command";
    line["command"] = plain_status_command(status_word);
    return line;
}

SettingsObject link_hook_group(const std::string& poke_word) {
    SettingsObject hook = SettingsObject::object();
    hook["type"] = "command";
    // A failed touch stays silent and the command still ends with success, so a missing folder
    // doesn't show up as a failing hook.
    hook["command"] = "touch " + poke_word + " 2>/dev/null || true";
    hook["async"] = true;
    SettingsObject group = SettingsObject::object();
    group["hooks"] = SettingsObject::array({hook});
    return group;
}

}  // namespace

std::optional<fs::path> claude_settings_path(const platform::Environment& environment) {
    if (const auto folder = environment.get("CLAUDE_CONFIG_DIR"); folder && !folder->empty()) {
        return fs::path(*folder) / "settings.json";
    }
    if (const auto home = environment.get("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".claude" / "settings.json";
    }
    return std::nullopt;
}

std::string escape_single_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\'') {
            // A single-quoted shell string can't hold a single quote, so the string is closed, an
            // escaped quote added and the string opened again: it's becomes it'\''s.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

std::string bash_quote_path(const fs::path& path) {
    return "'" + escape_single_quotes(json::lossy_utf8(path.native())) + "'";
}

std::pair<std::string, std::string> claude_link_paths(const fs::path& data_folder) {
    const fs::path exchange = data_folder / "claude";
    return {bash_quote_path(exchange / "status.json"), bash_quote_path(exchange / "poke")};
}

// One pass over the bytes with a counter and no recursion, so even very deep text can be measured
// before it is parsed. With a limit of 2, "[[1]]" passes and "[[[" fails at the third bracket.
bool json_nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" doesn't end the string and let brackets
                // in the text be counted.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only above zero: a stray closing bracket would otherwise wrap the unsigned
            // counter round. Whether brackets match is left to the parser.
            --depth;
        }
    }
    return true;
}

tl::expected<SettingsObject, std::string> read_claude_settings(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) && !ec) return SettingsObject::object();
    auto bytes = platform::read_regular_file_bytes(path, max_claude_settings_bytes);
    if (!bytes) {
        // Only a missing file counts as empty settings. Any other failure has to be an error, or
        // connecting would write a nearly empty object over settings it couldn't read.
        if (bytes.error() == platform::os_error_text(ENOENT)) return SettingsObject::object();
        return tl::unexpected(fmt::format("Couldn't read Claude Code's settings: {}", bytes.error()));
    }
    if (!json::is_valid_utf8(*bytes)) {
        return tl::unexpected(
            std::string("Couldn't read Claude Code's settings: stream did not contain valid UTF-8"));
    }
    // Byte order marks come off before the white space test, so a file holding nothing but a mark
    // counts as empty and not as broken JSON.
    std::string_view text = *bytes;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    if (is_white_space_only(text)) return SettingsObject::object();
    // Text that nests too deep is never parsed; it becomes a discarded value and so ends in the
    // same error as invalid JSON.
    SettingsObject object = json_nesting_within(text) ? SettingsObject::parse(text, nullptr, false)
                                                      : SettingsObject(nlohmann::json::value_t::discarded);
    if (object.is_discarded() || !object.is_object()) {
        return tl::unexpected(
            std::string("Claude Code's settings.json isn't valid JSON, so Corvanel left it alone. Fix it, "
                        "then try again."));
    }
    return object;
}

tl::expected<void, std::string> write_claude_settings(const fs::path& path, const SettingsObject& object) {
    // A settings file kept as a link (a dotfiles folder) is written where it points.
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
        // If the link can't be resolved, the path is used as it was given.
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) target = resolved;
    }
    // No mode is taken to mean that there is no old file: its folder is made and nothing is backed
    // up. Otherwise the backup must succeed before anything is written, and the mode is handed on
    // to the new file.
    const auto mode = platform::file_mode(target);
    if (!mode) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return tl::unexpected(fmt::format("Couldn't save Claude Code's settings: {}", ec.message()));
    } else if (auto backup = platform::copy_keeping_mode(target, add_to_extension(target, ".corvanel-bak"));
               !backup) {
        return tl::unexpected(fmt::format("Couldn't back up Claude Code's settings: {}", backup.error()));
    }
    std::string text;
    try {
        text = object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& error) {
        return tl::unexpected(fmt::format("Couldn't save Claude Code's settings: {}", error.what()));
    }
    text += '\n';
    if (auto written =
            platform::replace_through(target, add_to_extension(target, ".corvanel-tmp"), text, mode);
        !written) {
        return tl::unexpected(fmt::format("Couldn't save Claude Code's settings: {}", written.error()));
    }
    return {};
}

// Works on the object in place. A group that loses its last hook goes too, but an event's array
// stays even when empty: connecting fills it again, and disconnecting erases it with the help of
// the returned names.
std::vector<std::string> claude_hooks_remove(SettingsObject& hooks, std::string_view poke_word) {
    std::vector<std::string> changed;
    if (!hooks.is_object()) return changed;
    for (auto& [event, groups] : hooks.items()) {
        if (!groups.is_array()) continue;
        bool removed_any = false;
        for (auto group = groups.begin(); group != groups.end();) {
            const auto list = group->is_object() ? group->find("hooks") : group->end();
            // Groups of an unknown shape, and those whose list was empty to begin with, are passed
            // over. So a group found empty further down was emptied by this call.
            if (!group->is_object() || list == group->end() || !list->is_array() || list->empty()) {
                ++group;
                continue;
            }
            const std::size_t before = list->size();
            for (auto hook = list->begin(); hook != list->end();) {
                const auto* command = member(*hook, "command");
                if (command != nullptr && text_contains(*command, poke_word)) {
                    // erase gives the element after the removed one, so the loop must not step
                    // forward as well.
                    hook = list->erase(hook);
                } else {
                    ++hook;
                }
            }
            if (list->size() != before) removed_any = true;
            if (list->empty()) {
                group = groups.erase(group);
            } else {
                ++group;
            }
        }
        // Named once for each event, however many of its groups lost a hook.
        if (removed_any) changed.push_back(event);
    }
    return changed;
}

bool claude_link_installed(const fs::path& data_folder, const platform::Environment& environment) {
    const auto path = claude_settings_path(environment);
    if (!path) return false;
    const auto settings = read_claude_settings(*path);
    if (!settings) return false;
    const auto [status_word, poke_word] = claude_link_paths(data_folder);
    const auto* status_line = member(*settings, "statusLine");
    const auto* command = status_line != nullptr ? member(*status_line, "command") : nullptr;
    // A search within the command, not a comparison, so a status line chained in front of the
    // user's own command counts as well.
    if (command == nullptr || !text_contains(*command, status_word)) return false;
    const auto* hooks = member(*settings, "hooks");
    if (hooks == nullptr || !hooks->is_object()) return false;
    for (const auto event : kHookEvents) {
        const auto* groups = member(*hooks, event);
        if (groups == nullptr || !groups->is_array()) return false;
        bool found = false;
        for (const auto& group : *groups) {
            const auto* list = member(group, "hooks");
            if (list == nullptr || !list->is_array()) continue;
            for (const auto& hook : *list) {
                const auto* hook_command = member(hook, "command");
                if (hook_command != nullptr && text_contains(*hook_command, poke_word)) found = true;
            }
        }
        // One event without the hook is enough to count as not installed; connecting again then
        // completes the set.
        if (!found) return false;
    }
    return true;
}

tl::expected<void, std::string> claude_connect(const fs::path& data_folder,
                                               const platform::Environment& environment) {
    // Claude Code runs its commands with the system's own shell here, so there is no
    // shell to look for first.
    const auto path = claude_settings_path(environment);
    if (!path) return tl::unexpected(std::string(kNoFolder));
    const fs::path exchange = data_folder / "claude";
    // Made before the settings are changed, so the commands never go in while the folder they
    // write to couldn't be made. It stays behind if a later step refuses.
    if (auto made = platform::make_store_folder(exchange); !made)
        return tl::unexpected(
            fmt::format("Couldn't make {}: {}", json::lossy_utf8(exchange.native()), made.error()));
    auto read = read_claude_settings(*path);
    if (!read) return tl::unexpected(read.error());
    SettingsObject settings = std::move(*read);
    // Kept to tell at the end whether anything really changed.
    const SettingsObject untouched = settings;

    // The shape of everything to be edited is checked before the first edit. A "hooks" member or a
    // listed event that is null is refused too, while a null "statusLine" counts as absent.
    if (const auto* hooks = member(settings, "hooks")) {
        if (!hooks->is_object()) return tl::unexpected(std::string(kBadHooks));
        for (const auto event : kHookEvents) {
            if (const auto* groups = member(*hooks, event); groups != nullptr && !groups->is_array()) {
                return tl::unexpected(std::string(kBadHooks));
            }
        }
    }
    if (const auto* line = member(settings, "statusLine"); line != nullptr && !line->is_null()) {
        const auto* command = member(*line, "command");
        if (command == nullptr || !command->is_string()) return tl::unexpected(std::string(kBadStatusLine));
    }

    const auto [status_word, poke_word] = claude_link_paths(data_folder);
    auto line = settings.find("statusLine");
    if (line == settings.end() || line->is_null()) {
        settings["statusLine"] = link_status_line(status_word);
    } else {
        auto& command = (*line)["command"];
        // A copy, because the command it comes from is overwritten below.
        const std::string previous = command.get<std::string>();
        // A command that already names the file is left alone, so connecting twice doesn't wrap it
        // twice. Otherwise a command such as "mine" becomes the tee line, then "mine", then "}" on
        // a line of its own, where a comment at the end of "mine" can't swallow the brace.
        if (previous.find(status_word) == std::string::npos) {
            command = is_white_space_only(previous) ? plain_status_command(status_word)
                                                    : chained_prefix(status_word) + previous + "\n}";
        }
    }

    if (!settings.contains("hooks")) settings["hooks"] = SettingsObject::object();
    auto& hooks = settings["hooks"];
    // Old hooks of the link go first, so that connecting again leaves one per event and not two.
    // The event arrays keep their places in the object.
    claude_hooks_remove(hooks, poke_word);
    for (const auto event : kHookEvents) {
        auto& groups = hooks[std::string(event)];
        // Looking up an event that isn't there creates it as null; arrays already present passed
        // the check above and are kept with their other groups.
        if (groups.is_null()) groups = SettingsObject::array();
        groups.push_back(link_hook_group(poke_word));
    }

    // Unchanged settings are not written, which also keeps the existing backup from being replaced
    // by a copy of the linked file.
    if (settings != untouched) {
        if (auto written = write_claude_settings(*path, settings); !written) return written;
    }
    log::write_log_line("Connected to Claude Code");
    return {};
}

tl::expected<void, std::string> claude_disconnect(const fs::path& data_folder,
                                                  const platform::Environment& environment) {
    const auto path = claude_settings_path(environment);
    if (!path) return tl::unexpected(std::string(kNoFolder));
    auto read = read_claude_settings(*path);
    if (!read) return tl::unexpected(read.error());
    SettingsObject settings = std::move(*read);
    const SettingsObject untouched = settings;
    const auto [status_word, poke_word] = claude_link_paths(data_folder);

    if (auto line = settings.find("statusLine"); line != settings.end()) {
        const auto* command = member(*line, "command");
        const std::string text =
            command != nullptr && command->is_string() ? command->get<std::string>() : "";
        // Three cases: the plain command is the link's alone, so the whole status line goes; a
        // wrapped command is cut back to what stood between prefix and ending; anything else, such
        // as a command edited since, stays. The length test keeps the prefix's line feed from also
        // serving as the start of "\n}", which would make the length of the cut wrap below zero.
        const std::string prefix = chained_prefix(status_word);
        if (text == plain_status_command(status_word)) {
            settings.erase("statusLine");
        } else if (text.size() >= prefix.size() + 2 && text.starts_with(prefix) && text.ends_with("\n}")) {
            (*line)["command"] = text.substr(prefix.size(), text.size() - prefix.size() - 2);
        }
    }

    if (auto hooks = settings.find("hooks"); hooks != settings.end() && hooks->is_object()) {
        const auto changed = claude_hooks_remove(*hooks, poke_word);
        // Only events that lost a hook here are erased when empty, so an empty array the user had
        // stays. The names are copies, so erasing members doesn't disturb the loop.
        for (const auto& event : changed) {
            if (const auto groups = hooks->find(event); groups != hooks->end() && groups->empty())
                hooks->erase(event);
        }
        // Likewise, a "hooks" object that was empty beforehand is kept.
        if (!changed.empty() && hooks->empty()) settings.erase("hooks");
    }

    if (settings != untouched) {
        if (auto written = write_claude_settings(*path, settings); !written) return written;
    }
    // Comes after the settings are written, so a failed write leaves the record in place. The
    // error is ignored, as the file may never have been made; "poke" and the folder remain.
    std::error_code ec;
    fs::remove(data_folder / "claude" / "status.json", ec);
    log::write_log_line("Disconnected from Claude Code");
    return {};
}

}  // namespace corvanel::live
