#pragma once

// The GTK file chooser as the file picker.

#include <functional>
#include <memory>

#include "platform/window/file_picker.h"

namespace corvanel::platform {

// Shows GTK's file chooser on the thread that runs GLib's default main context (the window
// shell's event loop, which must have initialised GTK) and waits there for the answer.
// `parent` gives the window the dialog belongs to (a GtkWindow*), or null.
std::shared_ptr<FilePicker> make_gtk_file_picker(std::function<void*()> parent = {});

}  // namespace corvanel::platform
