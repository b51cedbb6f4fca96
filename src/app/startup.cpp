#include "app/startup.h"

#include <system_error>

#include <fmt/format.h>

#include "core/config.h"
#include "core/settings_file.h"
#include "devices/device_models.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/thread_name.h"
#include "profiles/storage.h"
#include "render/font.h"
#include "render/font_cache.h"
#include "render/icons/theme_list.h"

namespace corvanel::app {

namespace fs = std::filesystem;

namespace {

// Until there is a window, "changed" reaches no one.
class NoWindow final : public core::ChangeOutlet {
public:
    void emit_changed_event() override {}
    void refresh_tray() override {}
};

// The system font, or null (logged) when there is none that loads.
render::SharedFont load_system_font(const platform::FontCatalog* catalog) {
    if (catalog) {
        if (auto file = catalog->system_font()) {
            if (auto font = render::Font::load_file(*file)) return *font;
        }
    }
    log::write_log_line("No system font found; keys will draw without titles");
    return nullptr;
}

// Runs the walk that closes the data folder's folders on a thread that no one waits for or
// joins; a walk that can't have a thread is passed over, as its own failures are.
void close_folders_beside(const fs::path& data_folder, CloseFolders close_folders) {
    if (!close_folders) return;
    try {
        platform::named_thread("closing folders", [data_folder, close_folders = std::move(close_folders)] {
            close_folders(data_folder);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

tl::expected<StartupState, std::string> start_up(const platform::KnownFolders& folders,
                                                 const StartupServices& services, CloseFolders close_folders) {
    StartupState state;

    // 1. The data folder. Made here so the files of later steps have a home; a failure
    //    only means those files can't be written.
    auto data = folders.data_folder();
    if (!data) return tl::unexpected(data.error());
    state.data_folder = std::move(*data);

    // 2. The log folder, then the first log line. A folder that can't be made only
    //    means the log's lines are lost. One that another user could change (made first
    //    by them, or lying in a folder they can write) is not used at all: the program
    //    runs without a log rather than write where links of theirs may lead.
    auto log = folders.log_folder();
    if (!log) return tl::unexpected(log.error());
    state.log_folder = std::move(*log);
    // "Corvanel" and "logs" are the program's own parts of the log folder.
    if (auto made = platform::make_own_folder(state.log_folder, 2);
        !made && made.error().kind == platform::FolderError::Kind::unsafe) {
        state.no_log = made.error().text;
    } else {
        log::set_log_folder(state.log_folder);
    }
    log::write_log_line(fmt::format("Corvanel {} starting", core::config::kVersion));

    // Settings, profiles and every other store live in the data folder: when another user
    // could change it, nothing of the user's can be kept safely, and the program doesn't
    // start; the log, when it has one, keeps the reason. A folder that can't be made only
    // means the files can't be written.
    if (auto made = platform::make_own_folder(state.data_folder, 1);
        !made && made.error().kind == platform::FolderError::Kind::unsafe) {
        log::write_log_line(made.error().text);
        return tl::unexpected(made.error().text);
    }
    // Every folder in it is the program's own and only the user's, as the folders the
    // program makes are: one an earlier version made open to the user's group is closed, so
    // no one who opened it meanwhile can put files in it through what they keep open. No one
    // else can reach them by their paths (the data folder is closed already), so the walk
    // goes on beside the start, on a thread of its own: a folder there that stopped
    // answering (a mount of pictures) holds that thread alone, never the decks or the icon.
    close_folders_beside(state.data_folder, std::move(close_folders));

    // 3. The paths of the data folder's files. Nothing is created here.
    state.paths = core::SharedPaths::in(state.data_folder);

    // 4. The profiles folder: one that holds none gets the starter profile, in memory at once
    //    and its file written by the file writer once there is one (step 13), so the start
    //    never waits on the disk.
    const bool no_profiles = profiles::list_profile_files(state.paths.profiles_folder).empty();

    // 5. The deck models, built-in and from the devices folder; each file that can't be
    //    used is logged now, ahead of the profiles' messages.
    state.device_models = devices::load_and_log_device_models(state.paths.devices_folder, state.model_errors);

    // 6. Every profile, with nothing earlier to fall back on; each file that can't be
    //    used is logged.
    if (no_profiles)
        state.profiles.push_back(profiles::starter_profile());
    else
        state.profiles = profiles::load_profiles(state.paths.profiles_folder, {}, state.profile_messages,
                                                 *profiles::installed_plugin_actions());
    for (const auto& message : state.profile_messages) log::write_log_line(message);

    // 8. The theme packs; each one that can't be used is logged and left out.
    icons::reload_themes_and_log(state.data_folder / "packs");

    // 9. The system font, the default of the font cache.
    state.fonts = std::make_shared<render::FontCache>(services.fonts, load_system_font(services.fonts.get()));

    // 10. Settings: a missing or bad file means the defaults, silently.
    state.settings = core::load_settings(state.paths.settings_file);

    // 11. The Stream Dock app draws on the same decks; the user hears of it.
    std::optional<std::string> stream_dock;
    if (services.stream_dock) stream_dock = services.stream_dock->find();
    if (stream_dock)
        log::write_log_line(fmt::format("{} is running; it also draws on the deck", *stream_dock));

    // 13. The shared state.
    core::MainBlock main;
    main.profile_list = state.profiles;
    main.profile_messages = state.profile_messages;
    main.device_models = state.device_models;
    main.model_errors = state.model_errors;
    main.apply(state.settings);
    main.stream_dock_exe = std::move(stream_dock);
    state.shared =
        std::make_shared<core::Shared>(state.paths, core::SharedSignals{}, std::move(main),
                                       services.shell ? services.shell : std::make_shared<NoWindow>(), services.files);
    // The starter's file, while the decks show it from memory; a write that fails is logged.
    if (no_profiles) profiles::write_starter_profile(state.shared->files(), state.paths.profiles_folder);
    return state;
}

void bring_autostart_in_line(core::Shared& shared, const std::shared_ptr<platform::Autostart>& autostart) {
    const auto main = shared.lock();
    set_autostart_entry(shared, autostart, main->start_with_windows);
}

void set_autostart_entry(core::Shared& shared, const std::shared_ptr<platform::Autostart>& autostart, bool on) {
    shared.files().run("the autostart entry", [autostart, on]() -> platform::WriteOutcome {
        autostart->set(on);
        return {};
    });
}

}  // namespace corvanel::app
