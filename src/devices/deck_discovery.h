#pragma once

// Finding decks: what a deck looks like on the HID level, listing the present ones, and
// matching a listed interface to its deck model.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "devices/device_def.h"
#include "devices/quorbeck/error.h"
#include "platform/hid/hid.h"

namespace corvanel::devices {

// Decks speak on the vendor usage page 0xFFA0, usage 1.
inline constexpr std::uint16_t kDeckUsagePage = 0xFFA0;
inline constexpr std::uint16_t kDeckUsage = 0x0001;

struct HidQuery {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool operator==(const HidQuery&) const = default;
};

bool matches(const HidQuery& query, const platform::HidDeviceRecord& record);

// One query per USB identity of every model, in model order.
std::vector<HidQuery> deck_queries(const std::vector<SharedDeviceDef>& models);

// The present interfaces that match at least one query.
tl::expected<std::set<platform::HidDeviceRecord>, quorbeck::QuorbeckError> list_hid_decks(
    platform::HidBackend& hid, const std::vector<HidQuery>& queries);

// A listed interface matched to its model: the first model with a USB identity of the
// record's vendor and product id.
struct DeckMatch {
    SharedDeviceDef model;
    std::string deck_key;      // "{model id}:{serial}"
    std::string display_name;  // that identity's name, else the model's
};
std::optional<DeckMatch> match_deck(const std::vector<SharedDeviceDef>& models,
                                    const platform::HidDeviceRecord& record);

}  // namespace corvanel::devices
