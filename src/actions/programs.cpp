// Web addresses, programs, files and folders, commands, and closing programs.
#include <fmt/format.h>

#include <chrono>

#include "actions/audio.h"
#include "actions/desktop.h"
#include "actions/desktop_families.h"
#include "base/ascii_text.h"
#include "platform/base/linux_wording.h"

namespace corvanel::actions {

using profiles::Action;

namespace {

using namespace std::chrono_literals;

// The limit for each process, not for the whole action: three processes can take up to nine
// seconds.
constexpr auto kCloseWait = 3000ms;

std::string_view trim(std::string_view text) { return base::trim_ascii_space(text); }

// "https:", "mailto:" and the like: letters, digits, "+", "-" or "." before a colon.
bool has_scheme(std::string_view text) {
    // The first colon decides: "mailto:x" passes, while "/tmp/a:b" fails at its slash and ":x" has
    // nothing before the colon. A single letter counts too, so "C:\x" is taken as having a scheme.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : text.substr(0, colon)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Callers pass the target as it was configured, not the expanded path, so the log shows the text
// the user entered.
ActionResult open_failed(std::string_view target, std::string_view error) {
    return tl::unexpected(fmt::format(fmt::runtime(platform::linux_wording::kCouldntOpen), target, error));
}

}  // namespace

// `in_word` is kept apart from `word` so that an empty quoted word still counts: -a "b c" '' gives
// three words, the last one empty. Leading, trailing and repeated white space adds none.
std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) {
                // A closing quote doesn't end the word, so a"b c"d becomes the single word ab cd.
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
                // Inside single quotes this branch is skipped and the backslash stays in the word
                // as an ordinary character.
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // Takes the word that no white space ended, including the text after a quote that was never
    // closed.
    if (in_word) words.push_back(std::move(word));
    return words;
}

// With HOME set to /home/u, "~/x" becomes /home/u/x and "~" becomes /home/u. "~name/x" comes back
// unchanged, and so does every path when HOME is unset or empty.
std::string expand_home(std::string_view path, const platform::Environment& environment) {
    if (path == "~" || path.starts_with("~/")) {
        if (auto home = environment.get("HOME"); home && !home->empty())
            return *home + std::string(path.substr(1));
    }
    return std::string(path);
}

std::string format_run_error(std::string_view command, std::string_view error) {
    return fmt::format("{}: {}", command, error);
}

// The order of the tests decides how a target opens: desktop entries first, then bare names, then
// program files, and last whatever the desktop's opener makes of the rest. `args` reaches the
// first three and is dropped for the last, since a document or address takes no arguments.
ActionResult ProgramsFamily::shell_open(const std::string& target, std::string_view args) {
    auto& desktop = services_.desktop;
    if (!desktop.opener || !desktop.control) return open_failed(target, "there's no desktop to open it with");
    const std::string path = expand_home(target, *services_.environment);
    const auto words = split_arguments(args);
    if (path.ends_with(".desktop")) {
        if (auto launched = desktop.opener->launch_entry(path, words); !launched) {
            return open_failed(target, launched.error());
        }
        return {};
    }
    // A name without a slash is looked up as a program and never as a file, so "notes.txt" fails
    // here unless a program on the PATH has that name.
    if (path.find('/') == std::string::npos && !has_scheme(path)) {
        // A bare name: a program on the PATH.
        if (auto program = services_.processes->find_program(path)) {
            if (auto started = services_.processes->start({*program, words, std::nullopt}); !started) {
                return open_failed(target, started.error());
            }
            return {};
        }
        return open_failed(target, "program not found");
    }
    if (!has_scheme(path) && desktop.control->is_program(path)) {
        if (auto started = services_.processes->start({path, words, std::nullopt}); !started) {
            return open_failed(target, started.error());
        }
        return {};
    }
    if (auto opened = desktop.opener->open(path); !opened) return open_failed(target, opened.error());
    return {};
}

bool ProgramsFamily::focus_app_window(const std::string& path) {
    auto& desktop = services_.desktop;
    if (!desktop.windows || !desktop.control) return false;
    std::string wanted = expand_home(path, *services_.environment);
    if (wanted.ends_with(".desktop")) {
        // An installed application: its windows are those of the program it starts.
        if (!desktop.opener) return false;
        auto program = desktop.opener->entry_program(wanted);
        if (!program) return false;
        wanted = std::move(*program);
    }
    for (const auto& window : desktop.windows->app_windows()) {
        if (window.pid == 0) continue;
        const auto image = desktop.control->image_path(window.pid);
        // Windows are matched by the program file of their process, so a program started through a
        // script or interpreter shows up under that interpreter's path. The first match wins.
        if (!image || !base::equal_ascii_no_case(image->string(), wanted)) continue;
        // A minimized window is restored before it is activated, so that the window brought to the
        // front is visible.
        if (desktop.windows->is_minimized(window.id)) desktop.windows->restore(window.id);
        desktop.windows->activate(window.id);
        return true;
    }
    return false;
}

ActionResult ProgramsFamily::kill(const Action::Kill& kill) {
    auto& control = services_.desktop.control;
    const std::string program = expand_home(trim(kill.program), *services_.environment);
    // Both kinds of slash are accepted: "/usr/bin/vlc" and "C:\apps\vlc.exe" both end up compared
    // as "vlc". A path that ends in a slash leaves no name, so the whole text is used instead.
    const auto slash = program.find_last_of("/\\");
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    if (name.empty()) name = program;
    // Names compare as the process list and the volume keys compare them: trimmed, lower
    // case, without any trailing ".exe" (so keys written for another system still match).
    const std::string key = normalize_program_name(name);

    std::vector<platform::ProcessEntry> kept;
    for (auto& entry : services_.processes->list()) {
        if (normalize_program_name(entry.name) == key) kept.push_back(std::move(entry));
    }
    std::optional<std::string> restart_path;
    // The program file is looked up before anything is terminated, because it is read through a
    // process id that means nothing once the process is gone. The first process that tells its
    // path is enough.
    for (const auto& entry : kept) {
        if (auto image = control ? control->image_path(entry.pid) : std::nullopt) {
            restart_path = image->string();
            break;
        }
    }
    // With no path from a running process, the configured text serves if it is a path. This lets a
    // restart key start a program that wasn't running.
    if (!restart_path && program.find('/') != std::string::npos) restart_path = program;
    if (kept.empty() && !kill.restart) return tl::unexpected(fmt::format("{} isn't running", name));

    for (const auto& entry : kept) {
        auto handle = control ? control->open(entry.pid, entry.name) : nullptr;
        if (!handle) continue;  // it ended meanwhile
        // The first process that refuses or outlasts the wait ends the action: later ones are left
        // alone and nothing is restarted. Waiting before the restart keeps the new instance from
        // meeting the old one.
        if (!handle->terminate()) {
            return tl::unexpected(fmt::format(fmt::runtime(platform::linux_wording::kWontClose), name));
        }
        if (!handle->wait_ended(kCloseWait)) return tl::unexpected(fmt::format("{} didn't close", name));
    }
    if (!kill.restart) return {};
    if (!restart_path) {
        return tl::unexpected(fmt::format(
            "{} isn't running, so there's no telling where it is; pick its program file instead", name));
    }
    return shell_open(*restart_path, "");
}

ActionResult ProgramsFamily::run(const Action& action) {
    if (const auto* site = std::get_if<Action::Website>(&action)) {
        if (!site->url.starts_with("https://") && !site->url.starts_with("http://")) {
            return tl::unexpected(fmt::format("{} isn't a web address", site->url));
        }
        if (!services_.desktop.opener) return open_failed(site->url, "there's no desktop to open it with");
        if (auto opened = services_.desktop.opener->open(site->url); !opened)
            return open_failed(site->url, opened.error());
        return {};
    }
    if (const auto* app = profiles::get_kind<Action::App>(&action)) {
        // A window is brought forward only when there are no arguments, since a running program
        // wouldn't receive them. If no window is found, the program is started as usual.
        if (app->focus && trim(app->args).empty() && focus_app_window(app->path)) return {};
        return shell_open(app->path, app->args);
    }
    if (const auto* open = std::get_if<Action::Open>(&action)) return shell_open(open->path, "");
    if (const auto* run = profiles::get_kind<Action::Run>(&action)) {
        const std::string command = expand_home(run->command, *services_.environment);
        std::optional<std::filesystem::path> program;
        // A command with a slash is used as a path without a check, so a missing file shows up as
        // an error from `start`. A bare name has to be found on the PATH first.
        if (command.find('/') != std::string::npos) {
            program = command;
        } else {
            program = services_.processes->find_program(command);
        }
        if (!program) return tl::unexpected(format_run_error(run->command, "program not found"));
        std::optional<std::filesystem::path> folder;
        if (run->cwd) folder = expand_home(*run->cwd, *services_.environment);
        // `args` is already a list of words and goes on as it is, without `split_arguments`. An
        // unset `cwd` leaves `folder` empty.
        if (auto started = services_.processes->start({*program, run->args, folder}); !started) {
            return tl::unexpected(format_run_error(run->command, started.error()));
        }
        return {};
    }
    if (const auto* kill_action = std::get_if<Action::Kill>(&action)) return kill(*kill_action);
    return {};
}

}  // namespace corvanel::actions
