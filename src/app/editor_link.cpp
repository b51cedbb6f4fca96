/*
 * Gathers the services that editor commands work with into a single context, partly from what the
 * caller passes and partly from services made here. Updates and deck services are optional, and
 * their fields are left as they were when the caller gives none. Two small helpers adapt lifetimes
 * and interfaces: one turns update calls into calls on the shared state, the other keeps an
 * environment alive for the icon folders that refer to it.
 */
#include "app/editor_link.h"

#include "actions/audio.h"
#include "commands/import_commands.h"
#include "commands/task_runtime.h"
#include "import/picture_store.h"
#include "import/services.h"
#include "platform/desktop/desktop_icons.h"
#include "platform/desktop/installed_apps.h"
#include "platform/base/system_stats.h"

namespace corvanel::app {

namespace {

// Task commands that wait on a drawing or an import must never hold up the decks, so they
// get threads of their own.
constexpr std::size_t kTaskThreads = 4;

// Holds shared ownership of both the state and the update services, so the link stays usable for
// as long as a context keeps it.
class ProgramUpdates final : public commands::UpdateLink {
public:
    ProgramUpdates(std::shared_ptr<core::Shared> shared, std::shared_ptr<const updates::UpdateServices> services)
        : shared_(std::move(shared)), services_(std::move(services)) {}
    void install_or_check_update() override { updates::install_or_check_update(shared_, services_); }
    std::optional<std::string> pending_update_version() override {
        return updates::pending_update_version(shared_->update());
    }

private:
    std::shared_ptr<core::Shared> shared_;
    std::shared_ptr<const updates::UpdateServices> services_;
};

// Desktop-entry folders read through an environment that must outlive them.
struct HeldIconLocations {
    // Must stay declared before `locations`, whose initializer dereferences it. Members are
    // destroyed in reverse order, so it also goes last.
    std::shared_ptr<const platform::Environment> env;
    platform::XdgDesktopIconLocations locations{*env};
};

}  // namespace

// `parts.environment` must not be null, since the icon locations below dereference it.
std::shared_ptr<commands::EditorContext> make_editor_context(std::shared_ptr<core::Shared> shared,
                                                           const EditorLinkParts& parts) {
    auto context = std::make_shared<commands::EditorContext>();
    context->shared = shared;
    context->events = parts.events;
    context->window = parts.window;
    context->spawn_task = commands::task_spawner(std::make_shared<commands::TaskRuntime>(kTaskThreads));
    context->environment = parts.environment;
    if (parts.updates) context->updates = std::make_shared<ProgramUpdates>(shared, parts.updates);
    context->imports = commands::folder_import_sources(parts.environment);
    context->import =
        std::make_shared<const import::ImportServices>(import::import_services_of(*shared, parts.environment));
    // The `decks` pointer itself isn't kept, just the members taken from it here.
    if (parts.decks != nullptr) {
        context->hid = parts.decks->hid;
        context->faces = parts.decks->faces;
        context->fonts = parts.decks->fonts;
    }
    context->audio = actions::session_audio();
    context->font_catalog = parts.fonts;
    context->stats = std::make_shared<platform::LinuxSystemStats>();
    // Moving the temporary into the shared object is fine: `locations` was built from the
    // environment itself, not from the pointer member that moves.
    auto held = std::make_shared<HeldIconLocations>(HeldIconLocations{parts.environment});
    // This pointer aims at the `locations` member but shares ownership of the whole of `held`, so
    // the environment lives as long as the app list uses the folders.
    context->apps = platform::make_desktop_entry_apps(
        std::shared_ptr<const platform::DesktopIconLocations>(held, &held->locations));
    context->picker = parts.picker;
    context->store_key_picture = import::store_key_picture;
    return context;
}

}  // namespace corvanel::app
