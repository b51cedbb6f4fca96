#pragma once

// What the updater found on the update server and what the program keeps of it until the
// user installs it.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/fresh_folder.h"

namespace corvanel::core {

// One release offered by the update server. The program itself reads only the version;
// the rest is the updater's and goes back to it unchanged.
struct UpdateRecord {
    std::string version;    // the release's version text, as the manifest gives it
    std::string url;        // where its installer is downloaded from (https)
    std::string signature;  // the minisign signature file of the installer, as text
};

// A downloaded installer: a file (mode 0600) in a private folder of its own, which goes
// away with the last copy of this unless the installer was started.
struct InstallerFile {
    std::shared_ptr<platform::PrivateTempFolder> folder;
    std::filesystem::path path;
};

// A release whose installer was downloaded and verified, kept until it is installed or
// the program ends.
struct PendingUpdate {
    UpdateRecord record;
    InstallerFile installer;
};

}  // namespace corvanel::core
