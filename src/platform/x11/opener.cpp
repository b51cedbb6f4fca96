/*
 * Hands files, addresses and installed applications over to the desktop: a path or address goes to
 * xdg-open through the shared Processes, while an application named by its desktop entry is
 * started through GIO. Entries are loaded afresh on each call and the object holds nothing but the
 * Processes pointer, so its methods need no order of calls. Failures come back as a text or an
 * empty optional.
 */
#include "platform/desktop/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/files.h"

namespace corvanel::platform {

namespace {

// Lets unique_ptr give back a GObject reference; such an object is reference-counted and must not
// be deleted.
template <typename T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};

class DesktopOpener final : public Opener {
public:
    explicit DesktopOpener(std::shared_ptr<Processes> processes) : processes_(std::move(processes)) {}

    tl::expected<void, std::string> open(const std::string& target) override {
        const auto opener = processes_->find_program("xdg-open");
        if (!opener) return tl::unexpected(std::string("xdg-open isn't installed"));
        // Anything that isn't an address is a path, and a path that isn't there can't be
        // opened: say so now rather than through a dialog of the handler.
        if (target.find("://") == std::string::npos && target.find(':') == std::string::npos) {
            // With an error code exists doesn't throw, and a check that fails counts as absent. A
            // target like mailto:name doesn't get here, because of its colon.
            std::error_code ec;
            if (!std::filesystem::exists(target, ec)) return tl::unexpected(os_error_text(ENOENT));
        }
        return processes_->start({*opener, {target}, std::nullopt});
    }

    std::optional<std::string> entry_program(const std::string& entry) override {
        auto info = load(entry);
        if (!info) return std::nullopt;
        // The string belongs to info, so the returns below copy it.
        const char* executable = g_app_info_get_executable(G_APP_INFO(info.get()));
        if (!executable || !*executable) return std::nullopt;
        // An absolute path is returned without checking that it exists; a bare name must be found
        // first.
        if (executable[0] == '/') return std::string(executable);
        if (auto found = processes_->find_program(executable)) return found->string();
        return std::nullopt;
    }

    tl::expected<void, std::string> launch_entry(const std::string& entry,
                                                 const std::vector<std::string>& args) override {
        auto info = load(entry);
        if (!info) return tl::unexpected(std::string("there's no such application"));
        GList* uris = nullptr;
        for (const auto& arg : args) {
            gchar* uri = nullptr;
            if (arg.find("://") == std::string::npos) {
                GFile* file = g_file_new_for_commandline_arg(arg.c_str());
                uri = g_file_get_uri(file);
                g_object_unref(file);
            } else {
                // Copied so that the list owns every string and g_free suits them all.
                uri = g_strdup(arg.c_str());
            }
            uris = g_list_append(uris, uri);
        }
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD the application is started through a
        // short-lived intermediate child, so no finished child of ours lingers.
        const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
            info.get(), uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &error);
        // Freed before the result is looked at, so both outcomes release the list.
        g_list_free_full(uris, g_free);
        if (!ok) {
            std::string text = error ? error->message : "it wouldn't start";
            if (error) g_error_free(error);
            return tl::unexpected(text);
        }
        return {};
    }

private:
    using AppInfo = std::unique_ptr<GDesktopAppInfo, GObjectUnref<GDesktopAppInfo>>;

    // An entry by its file path or its desktop id.
    static AppInfo load(const std::string& entry) {
        // A slash decides: /tmp/editor.desktop is read as a file, editor.desktop is looked up as
        // an id. Either call gives null on failure, which callers test for.
        return AppInfo(entry.find('/') != std::string::npos
                           ? g_desktop_app_info_new_from_filename(entry.c_str())
                           : g_desktop_app_info_new(entry.c_str()));
    }

    std::shared_ptr<Processes> processes_;
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener(std::shared_ptr<Processes> processes) {
    return std::make_shared<DesktopOpener>(std::move(processes));
}

}  // namespace corvanel::platform
