#pragma once

// A stand-in for the desktop's notification area on a private session bus: it owns
// org.kde.StatusNotifierWatcher as a StatusNotifier host's watcher does, takes the items
// that register with it, and works an item's menu through com.canonical.dbusmenu the way
// a host does when the user opens the menu and clicks an entry.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::testing {

class NotificationArea {
public:
    struct Item {
        std::string bus_name;  // the unique name of the connection that registered it
        std::string path;      // its org.kde.StatusNotifierItem object
    };

    // Connects to the bus at `address` and takes the watcher's name; nullptr, with the
    // reason in `error`, when it can't.
    static std::unique_ptr<NotificationArea> start(const std::string& address, std::string& error);
    ~NotificationArea();
    NotificationArea(const NotificationArea&) = delete;
    NotificationArea& operator=(const NotificationArea&) = delete;

    // The item that the process `pid` registered, once it has.
    std::optional<Item> item_of(pid_t pid);

    // Opens the menu down the entries labelled `labels` (for instance {"Brightness", "25%"})
    // and clicks the last one; the reason when it can't. A label followed by a note in
    // brackets counts as the label.
    std::optional<std::string> click(const Item& item, const std::vector<std::string>& labels);

    // The menu's labels, one a line, indented by depth, to show beside a failure.
    std::string menu_text(const Item& item);

    struct State;

private:
    explicit NotificationArea(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace corvanel::testing
