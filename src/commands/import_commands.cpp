/*
 * Turns the page's import calls into runs of the import code and shapes what comes back into an
 * Outcome. Both imports work on the shared state with the services from services_of, and send
 * their report through report_result. Quitting the other app is only set going here, so its answer
 * tells nothing of how that went. The folder checks stand apart: they need an environment, not the
 * editor's context.
 */
#include "commands/import_commands.h"

#include "commands/context.h"
#include "import/foreign_folders.h"
#include "import/quit_stream_dock.h"
#include "import/runs.h"
#include "import/services.h"
#include "json/writer.h"

namespace corvanel::commands {

namespace {

// The import services the program gave the editor, else those of the shared state.
std::shared_ptr<const import::ImportServices> services_of(const EditorContext& context) {
    // Without services in the context, a new set is built on each call, and context.shared must
    // then be set.
    if (context.import) return context.import;
    return std::make_shared<const import::ImportServices>(
        import::import_services_of(*context.shared, std::make_shared<platform::ProcessEnvironment>()));
}

// A report is plain text, so it goes out as a JSON string: Added "A" becomes "Added \"A\"". An
// error stays the bare sentence.
Outcome report_result(tl::expected<std::string, std::string> report) {
    if (!report) return tl::unexpected(std::move(report.error()));
    std::string text;
    json::append_quoted(text, *report);
    return json_result(std::move(text));
}

Outcome import_stream_dock(EditorContext& context, const CommandArgs&) {
    return report_result(import::run_stream_dock_import(*context.shared, *services_of(context)));
}

Outcome import_elgato(EditorContext& context, const CommandArgs& args) {
    auto device = args.string("device");
    if (!device) return tl::unexpected(std::move(device.error()));
    auto file = args.optional_string("file");
    if (!file) return tl::unexpected(std::move(file.error()));
    return report_result(import::run_elgato_import(*context.shared, *services_of(context), *device, *file));
}

Outcome quit_stream_dock(EditorContext& context, const CommandArgs&) {
    import::spawn_quit_stream_dock(context.shared, *services_of(context));
    return null_result();
}

class FolderImportSources final : public ImportSources {
public:
    explicit FolderImportSources(std::shared_ptr<const platform::Environment> environment)
        : environment_(std::move(environment)) {}
    // Nothing is kept between calls: each one asks the finder again.
    bool stream_dock_found() override { return import::find_stream_dock_folder(*environment_).has_value(); }
    bool elgato_found() override { return import::find_elgato_profiles_folder(*environment_).has_value(); }

private:
    std::shared_ptr<const platform::Environment> environment_;
};

}  // namespace

std::shared_ptr<ImportSources> folder_import_sources(
    std::shared_ptr<const platform::Environment> environment) {
    return std::make_shared<FolderImportSources>(std::move(environment));
}

std::vector<Command> import_commands() {
    // The imports return only with their report, so they run as tasks; the quit hands its work off
    // and can answer inline.
    return {
        {"import_stream_dock", Runs::Task, import_stream_dock},
        {"import_elgato", Runs::Task, import_elgato},
        {"quit_stream_dock", Runs::Inline, quit_stream_dock},
    };
}

}  // namespace corvanel::commands
