#include "commands/system_commands.h"

#include <algorithm>
#include <array>

#include "actions/audio.h"
#include "commands/context.h"
#include "json/writer.h"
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

Outcome drives(EditorContext& ctx, const CommandArgs&) {
    json::Writer w(json::Writer::Style::Compact);
    w.begin_array();
    if (ctx.stats) {
        for (const auto& drive : ctx.stats->drives()) {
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
    }
    w.end_array();
    return json_result(w.take());
}

Outcome audio_devices(EditorContext& ctx, const CommandArgs& args) {
    auto capture = args.boolean("capture");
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
    if (desktop.windows && desktop.control) {
        for (const auto& window : desktop.windows->app_windows()) {
            if (window.pid == 0) continue;
            const auto path = desktop.control->image_path(window.pid);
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

Outcome pick(EditorContext& ctx, const CommandArgs& args) {
    auto kind = args.string("kind");
    if (!kind) return tl::unexpected(std::move(kind.error()));
    if (!ctx.picker) return tl::unexpected(std::string("Corvanel can't show a file dialog here"));
    auto chosen = ctx.picker->pick(pick_dialog(*kind));
    if (!chosen) return tl::unexpected(std::move(chosen.error()));
    if (!*chosen) return null_result();
    std::string path = (*chosen)->string();
    if (*kind == "icon") {
        std::optional<std::string> stored;
        if (ctx.store_key_picture) stored = ctx.store_key_picture(**chosen, ctx.shared->paths().data_folder);
        if (!stored) return tl::unexpected(std::string("Couldn't copy that picture"));
        path = std::move(*stored);
    }
    json::Writer w(json::Writer::Style::Compact);
    w.string(path);  // bytes that aren't UTF-8 become U+FFFD
    return json_result(w.take());
}

}  // namespace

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
    static constexpr std::array<std::string_view, 6> kNotPrograms = {".url", ".chm", ".txt", ".htm", ".html", ".pdf"};
    std::erase_if(apps, [](const platform::InstalledApp& app) {
        if (actions::unicode_lower(app.name).starts_with("uninstall")) return true;
        const auto path = actions::unicode_lower(app.path);
        return std::any_of(kNotPrograms.begin(), kNotPrograms.end(),
                           [&](std::string_view ext) { return path.ends_with(ext); });
    });
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
        return actions::unicode_lower(a.name) < actions::unicode_lower(b.name);
    });
    apps.erase(std::unique(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
               apps.end());
    return apps;
}

std::vector<Command> system_commands() {
    return {
        {"pick", Runs::Task, pick},
        {"audio_devices", Runs::Task, audio_devices},
        {"fonts", Runs::Inline, fonts},
        {"drives", Runs::Inline, drives},
        {"audio_apps", Runs::Task, audio_apps},
        {"open_programs", Runs::Inline, open_programs},
        {"installed_apps", Runs::Inline, installed_apps},
    };
}

}  // namespace corvanel::commands
