#pragma once

// Key loads of the program's own settings on a clock the test moves, the process's own while it
// lives: a file's stamp the loads noted is looked at again once the test says the stamps are
// due (the clock moved past `KeyLoads::kStampFresh`), as when a while has passed since.

#include <memory>

#include "platform/base/manual_clock.h"
#include "render/key_loads.h"

namespace corvanel::testing {

struct KeyLoadsOnManualClock {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    KeyLoadsOnManualClock() {
        auto settings = render::KeyLoads::program_settings();
        settings.clock = clock;
        render::install_key_loads(std::make_shared<render::KeyLoads>(std::move(settings)));
    }
    ~KeyLoadsOnManualClock() { render::install_key_loads(nullptr); }
    KeyLoadsOnManualClock(const KeyLoadsOnManualClock&) = delete;
    KeyLoadsOnManualClock& operator=(const KeyLoadsOnManualClock&) = delete;

    void stamps_due() { clock->advance(render::KeyLoads::kStampFresh); }
};

}  // namespace corvanel::testing
