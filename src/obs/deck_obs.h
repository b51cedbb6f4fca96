#pragma once

// The OBS link as the deck tasks see it: the state their "obs" triggers follow and
// whether an output runs.

#include <memory>

#include "core/shared.h"
#include "devices/deck_services.h"

namespace corvanel::obs {

class ObsDeckLink final : public devices::DeckObs {
public:
    explicit ObsDeckLink(std::shared_ptr<core::Shared> shared) : shared_(std::move(shared)) {}

    std::optional<devices::ObsSnapshot> snapshot(const std::string& name) override;
    bool output_active(const std::string& name, bool record) override;

private:
    std::shared_ptr<core::Shared> shared_;
};

}  // namespace corvanel::obs
