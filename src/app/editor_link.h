#pragma once

// The editor page's side of the program: the context its commands work on, filled with
// the real services of this computer.

#include <memory>

#include "commands/context.h"
#include "core/shared.h"
#include "devices/deck_services.h"
#include "platform/base/environment.h"
#include "platform/window/file_picker.h"
#include "platform/base/fonts.h"
#include "platform/window/editor_window.h"
#include "platform/window/shell_call.h"
#include "updates/updates.h"

namespace corvanel::app {

struct EditorLinkParts {
    std::shared_ptr<platform::ShellEvents> events;      // the window's page
    std::shared_ptr<platform::EditorWindow> window;     // the window, which keeps what its page can't save
    const devices::DeckServices* decks = nullptr;       // the decks' HID backend, faces and fonts
    std::shared_ptr<const platform::Environment> environment;
    std::shared_ptr<const platform::FontCatalog> fonts;  // the installed fonts' list
    std::shared_ptr<platform::FilePicker> picker;       // the file dialogs
    std::shared_ptr<const updates::UpdateServices> updates;
};

// The editor commands' context over `shared`: task commands on a small pool of their own,
// updates, import, listings and dialogs through the given and the real services.
std::shared_ptr<commands::EditorContext> make_editor_context(std::shared_ptr<core::Shared> shared,
                                                           const EditorLinkParts& parts);

}  // namespace corvanel::app
