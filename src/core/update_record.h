#pragma once

// What the updater found on the update server and what the program keeps of it until the
// user installs it.

#include <string>

namespace corvanel::core {

// One release offered by the update server. The program itself reads only the version;
// the rest is the updater's and goes back to it unchanged.
struct UpdateRecord {
    std::string version;    // the release's version text, as the manifest gives it
    std::string url;        // where its installer is downloaded from (https)
    std::string signature;  // the minisign signature file of the installer, as text
};

// A release whose installer was downloaded and verified, held in memory until it is
// installed or the program ends.
struct PendingUpdate {
    UpdateRecord record;
    std::string installer;  // the installer's bytes
};

}  // namespace corvanel::core
