#pragma once

// A notification-area icon for tests: keeps the last menu and tooltip and lets a test
// pick an item as a user would.

#include <optional>

#include "platform/tray/tray.h"

namespace corvanel::platform {

class RecordingTray final : public Tray {
public:
    tl::expected<void, std::string> set_menu(const std::vector<TrayItem>& items) override {
        if (refuse_) return tl::unexpected(std::string("The menu couldn't be made"));
        menu_ = items;
        ++menus_set_;
        return {};
    }
    void set_tooltip(const std::string& text) override { tooltip_ = text; }
    void set_chosen_handler(std::function<void(const std::string&)> chosen) override { chosen_ = std::move(chosen); }

    const std::vector<TrayItem>& menu() const { return menu_; }
    const std::string& tooltip() const { return tooltip_; }
    int menus_set() const { return menus_set_; }
    // The item with `id`, searched through the submenus.
    std::optional<TrayItem> find(const std::string& id) const { return find_in(menu_, id); }

    void choose(const std::string& id) const {
        if (chosen_) chosen_(id);
    }
    // Makes every later set_menu fail.
    void refuse_menus() { refuse_ = true; }

private:
    static std::optional<TrayItem> find_in(const std::vector<TrayItem>& items, const std::string& id) {
        for (const auto& item : items) {
            if (!id.empty() && item.id == id) return item;
            if (auto inner = find_in(item.children, id)) return inner;
        }
        return std::nullopt;
    }

    std::vector<TrayItem> menu_;
    std::string tooltip_;
    int menus_set_ = 0;
    bool refuse_ = false;
    std::function<void(const std::string&)> chosen_;
};

}  // namespace corvanel::platform
