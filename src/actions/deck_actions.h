#pragma once

// The action executor as the deck tasks reach it.

#include <memory>
#include <string>

#include "core/shared.h"
#include "devices/deck_services.h"

namespace corvanel::actions {

class ExecutorDeckActions final : public devices::DeckActions {
public:
    explicit ExecutorDeckActions(std::shared_ptr<core::Shared> shared) : shared_(std::move(shared)) {}

    void run_action(profiles::Action action) override;
    void stop_sound(std::string file) override;

private:
    std::shared_ptr<core::Shared> shared_;
};

}  // namespace corvanel::actions
