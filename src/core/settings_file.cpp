#include "core/settings_file.h"

#include <fmt/format.h>

#include "core/shared.h"
#include "json/record.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/read_file.h"

namespace corvanel::core {

namespace fs = std::filesystem;

namespace {

// The showing map: an object whose values are all texts; a name given twice keeps the
// later value. Written in ascending byte order of the names.
struct TextMapCodec {
    static json::Result<std::map<std::string, std::string>> read(const json::Value& v,
                                                                 const json::Context& ctx) {
        if (!v.is_object()) return ctx.wrong_type(v, "a map");
        std::map<std::string, std::string> out;
        for (const auto& member : v.as_object()) {
            auto text = json::TextCodec::read(member.value, ctx);
            if (!text) return tl::unexpected(std::move(text.error()));
            out.insert_or_assign(member.name, std::move(*text));
        }
        return out;
    }
    static void write(json::Writer& w, const std::map<std::string, std::string>& map) {
        w.begin_object();
        for (const auto& [name, text] : map) {
            w.name(name);
            w.string(text);
        }
        w.end_object();
    }
};

// Names longer than this are cut short in the sentences.
constexpr std::size_t kNameShown = 60;

// `name` as a sentence shows it: past kNameShown characters, its first ones and "…".
std::string shown_name(std::string_view name) {
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
        if (chars == kNameShown - 1) cut = i;
        if (++chars > kNameShown) return std::string(name.substr(0, cut)) + "…";
    }
    return std::string(name);
}

}  // namespace

std::string settings_too_large(const Settings& next) {
    // The largest connection, the latest of equals: the one being added, where it is one.
    const ObsHost* obs = nullptr;
    for (const auto& host : next.obs) {
        if (!obs || host.name.size() + host.host.size() >= obs->name.size() + obs->host.size()) obs = &host;
    }
    const std::string* chosen = nullptr;
    for (const auto& [model, name] : next.active) {
        if (!chosen || name.size() > chosen->size()) chosen = &name;
    }
    const std::size_t obs_room = obs ? obs->name.size() + obs->host.size() : 0;
    if (obs && obs_room >= (chosen ? chosen->size() : 0)) {
        return fmt::format("{}, because the OBS connection {} takes up the room: forget it, or add it with a shorter {}",
                           kSettingsTooLarge, shown_name(obs->name), obs->host.size() > obs->name.size() ? "address" : "name");
    }
    if (chosen) {
        return fmt::format("{}, because the name of the profile {} takes up the room: give it a shorter name",
                           kSettingsTooLarge, shown_name(*chosen));
    }
    return std::string(kSettingsTooLarge);
}

constexpr auto json_record(json::Tag<ObsHost>) {
    return json::record<ObsHost>("struct ObsHost", json::required("name", &ObsHost::name),
                                 json::required("host", &ObsHost::host),
                                 json::required("port", &ObsHost::port));
}

constexpr auto json_record(json::Tag<Settings>) {
    return json::record<Settings>("struct Settings", json::defaulted("brightness", &Settings::brightness),
                                  json::defaulted<TextMapCodec>("active", &Settings::active),
                                  json::defaulted("obs", &Settings::obs),
                                  json::defaulted("start_with_windows", &Settings::start_with_windows),
                                  json::defaulted("auto_update", &Settings::auto_update),
                                  json::defaulted("sleep_minutes", &Settings::sleep_minutes),
                                  json::defaulted("sleep_when_locked", &Settings::sleep_when_locked));
}

bool parse_settings(std::string_view text, Settings& out) {
    auto settings = json::read_text<Settings>(text);
    if (!settings) return false;
    out = std::move(*settings);
    return true;
}

std::string settings_text(const Settings& settings) {
    return json::to_pretty_text(settings);
}

Settings load_settings(const fs::path& file) {
    Settings settings;
    // Only a regular file is read, so a FIFO or device in its place can't hold up the
    // start-up; a file far beyond any real settings record counts as unreadable.
    auto text = platform::read_regular_file_bytes(file, kMaxSettingsFileBytes);
    // The brightness is taken as the file holds it (0 to 255); the deck's wire caps it.
    if (!text || !parse_settings(*text, settings)) return Settings{};
    return settings;
}

std::optional<std::string> settings_text_to_save(const Settings& settings) {
    std::string text = settings_text(settings);
    if (text.size() > kMaxSettingsFileBytes) return std::nullopt;
    return text;
}

SettingsSaved save_settings(Shared& shared, MainGuard& main, const Settings& next, platform::FileWriter::Done written,
                            platform::FileWriter::Slow slow) {
    auto text = settings_text_to_save(next);
    if (!text) {
        auto refused = settings_too_large(next);
        log::write_log_line(refused);
        return SettingsSaved{false, std::move(refused)};
    }
    main->apply(next);
    // Asked under the main lock, so the file's writes come in the order memory changed.
    const fs::path& file = shared.paths().settings_file;
    platform::FileWriter::Options options;
    options.done = std::move(written);
    options.slow = std::move(slow);
    if (file.has_parent_path()) {
        options.prepare = [folder = file.parent_path()]() -> platform::WriteOutcome {
            if (auto made = platform::make_store_folder(folder); !made)
                return tl::unexpected(fmt::format("Couldn't save settings: {}", made.error()));
            return {};
        };
    }
    shared.files().replace(file, std::move(*text), std::move(options));
    return SettingsSaved{true, {}};
}

SettingsSaved choose_shown_profile(Shared& shared, MainGuard& main, const std::string& model,
                                   const std::string& name, platform::FileWriter::Done written,
                                   platform::FileWriter::Slow slow) {
    Settings next = main->settings();
    next.active[model] = name;
    auto saved = save_settings(shared, main, next, std::move(written), std::move(slow));
    if (saved.taken) main->front_choice.erase(model);
    return saved;
}

}  // namespace corvanel::core
