/*
 * Runs a whole import of another deck app's profiles, from finding them to reloading ours. Both
 * runs pass one gate first and hold it until they return, so imports never overlap. Each copies
 * what it needs from the shared state under a short lock, converts without that lock, then writes
 * the report file and reloads the profiles. The Stream Dock run also changes which profile is
 * active on each deck it converted; the Elgato run leaves those settings alone.
 */
#include "import/runs.h"

#include <fmt/format.h>

#include <vector>

#include "core/profiles_reload.h"
#include "core/settings_file.h"
#include "devices/device_def.h"
#include "import/elgato.h"
#include "import/foreign_folders.h"
#include "import/stream_dock.h"
#include "log/log.h"
#include "platform/archive/archive_unpack.h"
#include "platform/base/foreign_files.h"

namespace corvanel::import {

namespace fs = std::filesystem;

// Counts the caller as waiting until it holds the gate, then hands it the lock, which opens the
// gate again when destroyed. With one import running and two blocked here, waiting() gives 2. The
// count has a mutex of its own so that it can be read while an import runs. It must be released
// before blocking on the gate: otherwise the caller that has just got the gate could not lower the
// count, and both would wait forever.
std::unique_lock<std::mutex> ImportGate::enter() {
    {
        std::lock_guard count(count_mutex_);
        ++waiting_;
    }
    std::unique_lock inside(mutex_);
    std::lock_guard count(count_mutex_);
    --waiting_;
    return inside;
}

std::uint64_t ImportGate::waiting() const {
    std::lock_guard count(count_mutex_);
    return waiting_;
}

ImportGate& import_gate() {
    // Never destroyed: an import on a command thread may still pass it while the process ends.
    static auto& gate = *new ImportGate;
    return gate;
}

namespace {

// Keeps the report as <data folder>/import-report.txt; a failure is only logged.
void write_report_file(const fs::path& data_folder, const std::string& report) {
    // The callers ignore the outcome: a report that can't be saved is still returned to whoever
    // started the import.
    const fs::path file = data_folder / "import-report.txt";
    auto written = platform::replace_through(file, platform::temporary_sibling(file), report, std::nullopt);
    if (!written) log::write_log_line(fmt::format("Couldn't write the import report: {}", written.error()));
}

}  // namespace

tl::expected<std::string, std::string> run_stream_dock_import(core::Shared& shared,
                                                              const ImportServices& services) {
    auto inside = import_gate().enter();
    const auto folder = find_stream_dock_folder(*services.environment);
    if (!folder) return tl::unexpected(std::string("Stream Dock's profiles weren't found on this PC"));
    std::vector<devices::SharedDeviceDef> models;
    {
        auto main = shared.lock();
        // Copying the list lets the conversion run unlocked, and the shared pointers keep the
        // definitions alive even if the list changes meanwhile.
        models = main->device_models;
    }
    const fs::path& data_folder = shared.paths().data_folder;
    auto converted = convert_stream_dock_profiles(*folder, models, data_folder, *services.environment,
                                                  services.before_profile_replace);
    if (!converted) return tl::unexpected(std::move(converted.error()));
    log::write_log_line(fmt::format("Imported {} profiles from Stream Dock", converted->written));
    const auto saved = core::change_settings(shared, [&](core::Settings& next) {
        // Models the import has no profile to show for keep their active profile.
        for (const auto& [model, profile] : converted->shown) next.active[model] = profile;
    });
    // The profiles are imported either way; the report tells what the settings couldn't take.
    if (!saved.error.empty()) converted->report += fmt::format("\n{}.\n", saved.error);
    write_report_file(data_folder, converted->report);
    // Comes after the files and the settings are changed, so that the reload can pick up both.
    core::reload_profiles(shared);
    return std::move(converted->report);
}

tl::expected<std::string, std::string> run_elgato_import(core::Shared& shared, const ImportServices& services,
                                                         std::string_view device,
                                                         const std::optional<std::string>& file) {
    auto inside = import_gate().enter();
    devices::SharedDeviceDef model;
    std::set<std::string> reserved;
    {
        auto main = shared.lock();
        for (const auto& candidate : main->device_models) {
            if (candidate->id == device) {
                model = candidate;
                break;
            }
        }
        // No model has the given id. Returning here releases the state lock and the gate, both
        // held by locals.
        if (!model) return tl::unexpected(std::string("Pick a deck first"));
        for (const auto& profile : main->profile_list) {
            // Profiles whose file begins with "Elgato - " don't reserve their names. A profile
            // "Games" in the file "Elgato - Games.json" leaves "Games" free, while one in
            // "Games.json" reserves it.
            if (!profile.file.starts_with("Elgato - ")) reserved.insert(profile.name);
        }
    }
    const fs::path& data_folder = shared.paths().data_folder;
    // Starts out holding an empty result, not an error; both branches below replace it before it
    // is checked.
    tl::expected<ConversionResult, std::string> converted;
    if (!file) {
        const auto root = find_elgato_profiles_folder(*services.environment);
        if (!root)
            return tl::unexpected(std::string("The Stream Deck app's profiles weren't found on this PC"));
        converted = convert_elgato_profiles(*root, *model, data_folder, std::move(reserved),
                                            services.before_profile_replace);
    } else {
        // A given file is converted with the help of the temporary folder, and the installed app's
        // profiles are not looked for at all.
        converted =
            convert_elgato_file(*file, platform::temporary_files_folder(*services.environment), *model,
                                data_folder, std::move(reserved), services.before_profile_replace);
    }
    if (!converted) return tl::unexpected(std::move(converted.error()));
    log::write_log_line(fmt::format("Imported {} profiles from Elgato Stream Deck", converted->written));
    write_report_file(data_folder, converted->report);
    core::reload_profiles(shared);
    return std::move(converted->report);
}

}  // namespace corvanel::import
