#pragma once

// A plugin action map that maps nothing and runs a step of the test's once, the first time a
// profile load asks it about an unsupported action: a way to act while a load is under way.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "profiles/storage.h"

namespace corvanel::testing {

class HookedMapping final : public profiles::PluginActionMap {
public:
    explicit HookedMapping(std::function<void()> during) : during_(std::move(during)) {}
    std::optional<profiles::Action> map_plugin_action(std::string_view) const override {
        if (auto run = std::exchange(during_, nullptr)) run();
        return std::nullopt;
    }

private:
    mutable std::function<void()> during_;
};

}  // namespace corvanel::testing
