#pragma once

// The desktop families as classes; `desktop_families` makes them.

#include "actions/desktop.h"

namespace corvanel::actions {

// hotkey, text, media, nowPlaying
class KeysFamily final : public ActionFamily {
public:
    explicit KeysFamily(DesktopServices services) : services_(std::move(services)) {}
    ActionResult run(const profiles::Action& action) override;

private:
    DesktopServices services_;
};

// click, scroll
class MouseFamily final : public ActionFamily {
public:
    explicit MouseFamily(DesktopServices services) : services_(std::move(services)) {}
    ActionResult run(const profiles::Action& action) override;

private:
    DesktopServices services_;
};

// website, app, open, run, kill
class ProgramsFamily final : public ActionFamily {
public:
    explicit ProgramsFamily(DesktopServices services) : services_(std::move(services)) {}
    ActionResult run(const profiles::Action& action) override;

    // Opens a file, folder, address or program, as the desktop would on a double click;
    // `args` goes to a program that is started.
    ActionResult shell_open(const std::string& target, std::string_view args);
    // Brings a window of the program at `path` to the front; false when none was found.
    bool focus_app_window(const std::string& path);

private:
    ActionResult kill(const profiles::Action::Kill& kill);
    DesktopServices services_;
};

// window
class WindowsFamily final : public ActionFamily {
public:
    explicit WindowsFamily(DesktopServices services) : services_(std::move(services)) {}
    ActionResult run(const profiles::Action& action) override;

private:
    DesktopServices services_;
};

}  // namespace corvanel::actions
