#pragma once

// The live face builder as the deck tasks reach it.

#include <memory>

#include "core/shared.h"
#include "devices/deck_services.h"

namespace corvanel::live {

class LiveKeyFaces final : public devices::KeyFaces {
public:
    explicit LiveKeyFaces(std::shared_ptr<core::Shared> shared) : shared_(std::move(shared)) {}

    render::KeyFace live_key_face(const profiles::Action* action, std::size_t page,
                                  std::size_t page_count) override;

private:
    std::shared_ptr<core::Shared> shared_;
};

}  // namespace corvanel::live
