#pragma once

// Watching for decks being plugged in: HID arrival and removal notices, turned into
// arrivals and removals of matching interfaces.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/signal.h"
#include "devices/deck_discovery.h"
#include "devices/quorbeck/error.h"
#include "platform/hid/hid.h"

namespace corvanel::devices {

struct DeckEvent {
    enum class Kind { Arrival, Removal } kind;
    platform::HidDeviceRecord record;
};

class DeckWatcher {
public:
    // `queries` gives the queries an interface must match, asked anew for every arrival so
    // that decks of models loaded later are recognised.
    DeckWatcher(std::shared_ptr<platform::HidBackend> hid, std::function<std::vector<HidQuery>()> queries);
    ~DeckWatcher();

    // Registers for notices, then takes the present matching interfaces as known. Fails
    // when called twice, or when the listing or the registration fails. Gives the
    // interfaces present at the start.
    tl::expected<std::set<platform::HidDeviceRecord>, quorbeck::QuorbeckError> watch();

    // Bumped whenever a notice waits to be taken.
    const std::shared_ptr<base::GenerationSignal>& signal() const { return signal_; }

    // Takes the notices that arrived, in order, and gives the events they make. Reads
    // interface records, so it may block for a moment.
    std::vector<DeckEvent> take_events();

private:
    std::shared_ptr<platform::HidBackend> hid_;
    std::function<std::vector<HidQuery>()> queries_;
    bool initialised_ = false;
    std::map<std::string, platform::HidDeviceRecord> paths_;
    std::set<platform::HidDeviceRecord> present_;

    struct Inbox {
        std::mutex mutex;
        std::deque<platform::HidNotification> notices;
    };
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::shared_ptr<base::GenerationSignal> signal_ = base::GenerationSignal::create();
    std::unique_ptr<platform::HidWatch> registration_;
};

}  // namespace corvanel::devices
