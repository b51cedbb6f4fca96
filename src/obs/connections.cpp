// The connection list's changes, the wanted rule and OBS's own WebSocket settings.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/settings_file.h"
#include "log/log.h"
#include "obs/connection.h"
#include "obs/session.h"
#include "platform/base/read_file.h"
#include "render/icons/text.h"

namespace corvanel::obs {

namespace {

constexpr std::size_t kSettingsFileCap = 1024 * 1024;

// Goes through the pages' keys and then the triggers, and stops at the first one that names the
// connection. Names are compared exactly, case included. It takes no lock, so the caller holds the
// one that guards the profiles.
bool names_connection(const profiles::Profile& profile, const std::string& name) {
    for (const auto& page : profile.pages) {
        for (const auto& [position, key] : page.keys) {
            if (!key.action) continue;
            if (const auto* obs = profiles::get_kind<profiles::Action::Obs>(&key.action->as_variant())) {
                if (obs->on == name) return true;
            }
        }
    }
    for (const auto& trigger : profile.triggers) {
        if (const auto* obs = std::get_if<profiles::When::Obs>(&trigger.when.as_variant())) {
            if (obs->obs == name) return true;
        }
    }
    return false;
}

}  // namespace

bool obs_connection_wanted(ObsConnection& connection, core::Shared& shared) {
    // The checks run from cheap to dear: a queued action, the editor's interest, and last the
    // shared lock with the walk over the profiles. The first two locks are let go within their own
    // statements, so neither is held when the next is taken.
    if (connection.queued_action.lock()->has_value()) return true;
    const auto now = shared.action().clock->monotonic_now();
    if (const auto until = *connection.editor_interest_until.lock(); until && *until > now) return true;
    auto main = shared.lock();
    for (const auto& profile : main->profile_list) {
        if (names_connection(profile, connection.name)) return true;
    }
    return false;
}

// The name is part of the target, so storing and removing must use the same trimmed name: "Studio"
// gives "Corvanel/OBS/Studio".
std::string obs_credential_target(std::string_view name) { return fmt::format("Corvanel/OBS/{}", name); }

// The steps build on each other: check the names, try the settings, store the password, list the
// connection, write the settings, start the client. When the write is refused, the listing and the
// password are undone.
tl::expected<void, std::string> add_obs_connection(
    const std::shared_ptr<core::Shared>& shared, std::string_view name_in, std::string_view host_in,
    std::uint16_t port, const std::string& password,
    const std::function<core::SettingsWritten(const std::string& name, const std::optional<std::string>& note)>&
        written_for) {
    // Trimmed before any check, so " Studio " and "Studio" are one name and a name of blanks is
    // refused as empty.
    const std::string name(icons::trim_white_space(name_in));
    const std::string host(icons::trim_white_space(host_in));
    if (name.empty() || host.empty()) return tl::unexpected(std::string("Give it a name and an address"));
    if (find_obs_connection(*shared, name)) return tl::unexpected(fmt::format("There's already an OBS called {}", name));
    // Settings that can't take it refuse it before the keyring is asked to keep its password
    // (which may wait on an unlock) and to forget it again.
    {
        // A copy, so the trial leaves the real settings as they are; the lock is held only while
        // the copy is made.
        auto next = shared->lock()->settings();
        next.obs.push_back({name, host, port});
        if (!core::settings_text_to_save(next)) return tl::unexpected(core::settings_too_large(next));
    }
    auto& secrets = *shared->action().secrets;
    // Stays empty unless the password lasts for this run only. When set, it goes to the log, to
    // the connection's note and to `written_for`.
    std::optional<std::string> this_run_only;
    if (!password.empty()) {
        auto kept = secrets.store(obs_credential_target(name), password);
        if (!kept) return tl::unexpected(fmt::format("Couldn't keep the password: {}", kept.error()));
        if (*kept == platform::SecretKept::ThisRunOnly) {
            this_run_only = fmt::format(
                "No keyring is running, so the password of OBS {} is kept only until Corvanel quits", name);
        } else if (*kept == platform::SecretKept::ThisRunUnanswered) {
            this_run_only = fmt::format(
                "The keyring didn't answer, so the password of OBS {} is kept only until Corvanel quits", name);
        }
        if (this_run_only) log::write_log_line(*this_run_only);
    } else {
        // Without this, a password left under the same name would stay behind a connection added
        // without one.
        secrets.remove(obs_credential_target(name));
    }
    // In the list before the settings' write is asked for: whoever hears that it is on the
    // disk finds the connection.
    auto connection = new_obs_connection(name, host, port, shared->action().obs_signal);
    // Set before the connection is listed, because from then on `obs_status_snapshot` can find it
    // and read the note.
    if (this_run_only) connection->password_note = *this_run_only + ".";
    shared->action().obs_connections.lock()->push_back(connection);
    auto written = written_for ? written_for(name, this_run_only) : core::SettingsWritten{};
    const auto saved = core::change_settings(
        *shared, [&](core::Settings& next) { next.obs.push_back({name, host, port}); }, std::move(written.done),
        std::move(written.slow));
    if (!saved.taken) {
        // The settings refused it: nothing of the connection is kept.
        std::erase(*shared->action().obs_connections.lock(), connection);
        // Only a password stored above has to be taken out; without one the target was cleared
        // already.
        if (!password.empty()) secrets.remove(obs_credential_target(name));
        return tl::unexpected(saved.error);
    }
    // Started only once the settings took the change, so a refused connection never gets a client
    // that would have to be stopped.
    spawn_obs_client(shared, connection);
    return {};
}

// Returns false only for an empty name. A name that no connection has still runs through all the
// steps and returns true.
bool remove_obs_connection(core::Shared& shared, const std::string& name, core::SettingsWritten written) {
    if (name.empty()) return false;
    {
        auto list = shared.action().obs_connections.lock();
        // `stop` is set before the list drops its reference, since a shared pointer held elsewhere
        // keeps the connection alive after that.
        std::erase_if(*list, [&](const std::shared_ptr<ObsConnection>& connection) {
            if (connection->name != name) return false;
            connection->stop = true;
            return true;
        });
    }
    shared.action().secrets->remove(obs_credential_target(name));
    // Bumped after `stop` is set, so whoever wakes on the signal finds it set.
    shared.action().obs_signal->bump();
    // Last, so that whoever hears the settings are on the disk finds the rest done.
    auto done = written.done;
    const auto saved = core::change_settings(
        shared,
        [&](core::Settings& next) {
            std::erase_if(next.obs, [&](const core::ObsHost& host) { return host.name == name; });
        },
        std::move(written.done), std::move(written.slow));
    // The callback itself was moved into the call above, so the copy made beforehand carries the
    // refusal to whoever waits for it.
    if (!saved.taken && done) done(tl::unexpected(saved.error));
    return true;
}

std::filesystem::path obs_websocket_settings_path(const core::Shared& shared) {
    // OBS's folder is looked for beside the data folder: "/c/app" gives
    // "/c/obs-studio/plugin_config/obs-websocket/config.json".
    return shared.paths().data_folder.parent_path() / "obs-studio" / "plugin_config" / "obs-websocket" /
           "config.json";
}

tl::expected<ObsWebSocketSettings, std::string> read_obs_websocket_settings(const std::filesystem::path& path) {
    const auto text = platform::read_regular_file_bytes(path, kSettingsFileCap);
    if (!text) return tl::unexpected(std::string("Couldn't find OBS's WebSocket settings"));
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        // The reader quotes the text it last read, which may be part of the password: cut it off.
        std::string_view reason = e.what();
        if (const auto quoted = reason.find("; last read:"); quoted != std::string_view::npos) {
            reason = reason.substr(0, quoted);
        }
        return tl::unexpected(fmt::format("Couldn't read OBS's WebSocket settings: {}", reason));
    }
    // Only a JSON `true` counts; a missing key, the number 1 and the text "true" all count as
    // false.
    const auto is_true = [&](const char* name) {
        const auto found = settings.find(name);
        return found != settings.end() && found->is_boolean() && found->get<bool>();
    };
    if (!settings.is_object() || !is_true("server_enabled")) {
        return tl::unexpected(
            std::string("OBS's WebSocket server is off. Turn it on in OBS: Tools > WebSocket Server Settings"));
    }
    ObsWebSocketSettings result;
    // A port that is missing, not a whole number or out of range leaves the result's default in
    // place: 4455 is taken, while 70000, -1 and 4455.0 are not.
    if (const auto port = settings.find("server_port");
        port != settings.end() && port->is_number_integer() && !port->is_number_float()) {
        // The parser keeps non-negative whole numbers as unsigned and negative ones as signed, so
        // each is tested in its own type before it is narrowed.
        const bool fits = port->is_number_unsigned() ? port->get<std::uint64_t>() < 65536
                                                     : port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() < 65536;
        if (fits) result.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
    }
    // With authentication on, a missing or non-text password becomes an empty string, not an
    // error.
    if (is_true("auth_required")) {
        const auto password = settings.find("server_password");
        result.password = password != settings.end() && password->is_string() ? password->get<std::string>() : "";
    }
    return result;
}

}  // namespace corvanel::obs
