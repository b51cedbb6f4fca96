/*
 * Turns deck models into HID queries, filters the enumerated interfaces through them, and ties one
 * interface back to its model. Nothing is kept between calls, so the match searches the model list
 * afresh. Model order decides which model wins a shared USB identity.
 */
#include "devices/deck_discovery.h"

#include <fmt/format.h>

namespace corvanel::devices {

bool matches(const HidQuery& query, const platform::HidDeviceRecord& record) {
    return query.usage_page == record.usage_page && query.usage == record.usage &&
           query.vendor_id == record.vendor_id && query.product_id == record.product_id;
}

std::vector<HidQuery> deck_queries(const std::vector<SharedDeviceDef>& models) {
    std::vector<HidQuery> queries;
    // Identities shared by models give duplicate queries, which cost only extra comparisons.
    for (const auto& model : models)
        for (const auto& id : model->match) queries.push_back({kDeckUsagePage, kDeckUsage, id.vid, id.pid});
    return queries;
}

tl::expected<std::set<platform::HidDeviceRecord>, quorbeck::QuorbeckError> list_hid_decks(
    platform::HidBackend& hid, const std::vector<HidQuery>& queries) {
    std::set<platform::HidDeviceRecord> found;
    // Without queries the backend isn't touched, so this can't fail.
    if (queries.empty()) return found;
    auto all = hid.enumerate();
    if (!all) return tl::unexpected(quorbeck::QuorbeckError::hid(all.error()));
    for (auto& record : *all) {
        for (const auto& query : queries) {
            if (matches(query, record)) {
                // The record is moved from here, so no further query may read it.
                found.insert(std::move(record));
                break;
            }
        }
    }
    return found;
}

std::optional<DeckMatch> match_deck(const std::vector<SharedDeviceDef>& models,
                                    const platform::HidDeviceRecord& record) {
    for (const auto& model : models) {
        for (const auto& id : model->match) {
            // Usage page and usage aren't compared here; only the listing filters on them.
            if (id.vid != record.vendor_id || id.pid != record.product_id) continue;
            // Without a serial, model id "m1" gives the key "m1:".
            return DeckMatch{model, fmt::format("{}:{}", model->id, record.serial.value_or("")),
                             id.name.value_or(model->name)};
        }
    }
    return std::nullopt;
}

}  // namespace corvanel::devices
