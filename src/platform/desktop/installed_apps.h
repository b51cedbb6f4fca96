#pragma once

// The programs installed for the desktop: its application entries (".desktop" files).

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_icons.h"

namespace corvanel::platform {

// One program a user can start: the name its entry shows and the entry's file, which the
// program starts as it starts any ".desktop" file.
struct InstalledApp {
    std::string name;
    std::string path;
    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

class InstalledApps {
public:
    virtual ~InstalledApps() = default;
    // Read afresh on every call, in no particular order; what can't be read is left out.
    virtual std::vector<InstalledApp> list() = 0;
};

// The application entries under "applications" of each data folder: an entry id found in a
// more important folder hides the same id further down; entries that are hidden, not shown
// in menus or not of type Application are left out.
std::shared_ptr<InstalledApps> make_desktop_entry_apps(std::shared_ptr<const DesktopIconLocations> locations);

// A fixed list, for tests.
class FakeInstalledApps final : public InstalledApps {
public:
    std::vector<InstalledApp> apps;
    std::vector<InstalledApp> list() override { return apps; }
};

}  // namespace corvanel::platform
