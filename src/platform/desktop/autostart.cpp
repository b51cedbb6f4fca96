/*
 * Turns start at sign-in on and off by writing or deleting a desktop entry. `set` has
 * `autostart_entry_text` build the whole file, which relies on `desktop_exec_argument` to quote
 * the program's path, and writes it only if both succeed. File errors are dropped throughout, so a
 * caller learns nothing of a failure.
 */
#include "platform/desktop/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <system_error>

#include "platform/base/files.h"
#include "platform/process/processes.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

std::optional<std::string> desktop_exec_argument(std::string_view argument) {
    if (!g_utf8_validate_len(argument.data(), argument.size(), nullptr)) return std::nullopt;
    // The quoting rules come first; the entry's string escapes are applied to their result,
    // so a backslash that quoting adds is itself written as "\\".
    std::string out = "\"";
    for (const char c : argument) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            // Two backslashes and the character: `$` becomes `\\$`, which the entry's string rules
            // read as `\$` and the Exec quoting rules then as `$`.
            out += "\\\\";
            out += c;
            break;
        // Doubled once for each layer, so one backslash in the path is written as four.
        case '\\': out += "\\\\\\\\"; break;
        case '%': out += "%%"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
            out += c;
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> autostart_entry_text(const fs::path& program) {
    auto exec = desktop_exec_argument(program.native());
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Corvanel\n"
           "Comment=Open-source control for Mirabox and Ajazz stream decks\n"
           "Exec=" + *exec + " --tray\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void XdgAutostart::set(bool on) {
    std::error_code ignored;
    if (!on) {
        fs::remove(entry_path(), ignored);
        return;
    }
    if (!program_) return;
    // The text is made before the folder, so a path that can't be written in an entry leaves the
    // disk untouched.
    const auto text = autostart_entry_text(*program_);
    if (!text) return;
    fs::create_directories(folder_, ignored);
    (void)write_file_atomically(entry_path(), *text);
}

std::shared_ptr<Autostart> make_xdg_autostart(const KnownFolders& folders) {
    const auto data = folders.data_folder();
    if (!data) return std::make_shared<MemoryAutostart>();
    return std::make_shared<XdgAutostart>(data->parent_path() / "autostart",
                                          process_image_path(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace corvanel::platform
