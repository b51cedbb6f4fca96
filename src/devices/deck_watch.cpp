#include "devices/deck_watch.h"

#include <algorithm>

namespace corvanel::devices {

DeckWatcher::DeckWatcher(std::shared_ptr<platform::HidBackend> hid,
                         std::function<std::vector<HidQuery>()> queries)
    : hid_(std::move(hid)), queries_(std::move(queries)) {}

DeckWatcher::~DeckWatcher() {
    registration_.reset();  // waits until no notice callback runs any more
}

tl::expected<std::set<platform::HidDeviceRecord>, quorbeck::QuorbeckError> DeckWatcher::watch() {
    if (initialised_) return tl::unexpected(quorbeck::QuorbeckError::watcher_already_initialized());
    initialised_ = true;
    // Register first and list after, so that an interface arriving in between is in the
    // listing or in the notices (or both: a known record makes no second arrival).
    auto registered =
        hid_->watch([inbox = inbox_, signal = signal_](const platform::HidNotification& notice) {
            {
                std::lock_guard lock(inbox->mutex);
                inbox->notices.push_back(notice);
            }
            signal->bump();
        });
    if (!registered) return tl::unexpected(quorbeck::QuorbeckError::hid(registered.error()));
    registration_ = std::move(*registered);
    auto listed = list_hid_decks(*hid_, queries_());
    if (!listed) {
        registration_.reset();
        return tl::unexpected(listed.error());
    }
    for (const auto& record : *listed) {
        paths_[record.path] = record;
        present_.insert(record);
    }
    return *listed;
}

std::vector<DeckEvent> DeckWatcher::take_events() {
    std::deque<platform::HidNotification> notices;
    {
        std::lock_guard lock(inbox_->mutex);
        notices.swap(inbox_->notices);
    }
    std::vector<DeckEvent> events;
    for (const auto& notice : notices) {
        if (notice.change == platform::HidChange::Arrival) {
            // An interface that is gone again before its record could be read is passed over.
            auto record = hid_->read_record(notice.path);
            if (!record) continue;
            const auto queries = queries_();
            if (std::none_of(queries.begin(), queries.end(),
                             [&](const auto& q) { return matches(q, *record); }))
                continue;
            paths_[notice.path] = *record;
            if (present_.insert(*record).second)
                events.push_back({DeckEvent::Kind::Arrival, std::move(*record)});
        } else {
            const auto known = paths_.find(notice.path);
            if (known == paths_.end()) continue;
            auto record = std::move(known->second);
            paths_.erase(known);
            present_.erase(record);
            events.push_back({DeckEvent::Kind::Removal, std::move(record)});
        }
    }
    return events;
}

}  // namespace corvanel::devices
