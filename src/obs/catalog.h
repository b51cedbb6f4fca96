#pragma once

// The catalog refresh (everything OBS has, in one pass of requests) and the changes OBS's
// events make to a connection's live state. Private to the OBS link and its tests.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <tl/expected.hpp>

#include "obs/client.h"
#include "obs/connection.h"

namespace corvanel::obs {

// Asks OBS for its version, scenes, outputs, inputs, filters, hotkeys and scene items,
// one request at a time, and replaces the catalog of `connection`'s live state in one
// step at the end (then bumps its signal). Fails with the error of the first request that
// fails or answers in a form it can't use; nothing is written then.
boost::asio::awaitable<tl::expected<void, std::string>> refresh_obs_catalog(ObsRequester& client,
                                                                            ObsConnection& connection);

// What an event asks of the session after it was applied.
enum class EventOutcome { Applied, ReloadCatalog };

// Applies one event (other than InputVolumeMeters) to the live state. Missing or ill-typed
// fields change nothing.
EventOutcome apply_obs_event(ObsLive& live, const ObsEvent& event, Instant now);

// The meter levels of an InputVolumeMeters event, by input name.
std::map<std::string, std::uint8_t> meter_levels(const Json& event_data);

}  // namespace corvanel::obs
