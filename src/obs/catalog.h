#pragma once

// The catalog refresh (everything OBS has, in one pass of requests) and the changes OBS's
// events make to a connection's live state. Private to the OBS link and its tests.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <tl/expected.hpp>

#include "obs/client.h"
#include "obs/connection.h"

namespace corvanel::obs {

// How much of a catalog is kept: far more than any real scene collection holds, so that a
// peer that claims millions of scenes costs a bounded number of requests and bytes. Past
// these, the first ones in OBS's order are kept (scenes top first, and the scenes on air
// and in preview wherever they stand, with their items); the requests each kept thing
// needs are asked only for those.
struct ObsCatalogCaps {
    std::size_t scenes = 1000;
    std::size_t inputs = 1000;
    std::size_t items = 10000;    // scene items of all scenes together
    std::size_t filters = 10000;  // filters of all sources together
    // Items kept of the scenes on air and in preview when the items cap would leave them
    // fewer, and of a scene past the scenes cap that OBS switched to.
    std::size_t on_air_scene_items = 1000;
};
inline constexpr ObsCatalogCaps kObsCatalogCaps{};

// How many sources' latest states may wait in the client's queue: one of each kind for
// every source the catalog keeps (an input's mute, volume and two media states, a filter's
// state, an item's state, the items of two shown scenes past the cap included), so that a
// storm of changes to all of them loses none.
constexpr std::size_t obs_source_states(const ObsCatalogCaps& caps) {
    return 4 * caps.inputs + caps.filters + caps.items + 2 * caps.on_air_scene_items;
}

// What a completed refresh kept: all of OBS's catalog, or only what the caps allow.
struct ObsCatalogKept {
    bool trimmed = false;
};

// Asks OBS for its version, scenes, outputs, inputs, filters, hotkeys and scene items,
// one request at a time, and replaces the catalog of `connection`'s live state in one
// step at the end (then bumps its signal). The catalog's text for the editor is written
// here, before the lock is taken. Fails with the error of the first request that fails or
// answers in a form it can't use; nothing is written then.
boost::asio::awaitable<tl::expected<ObsCatalogKept, std::string>> refresh_obs_catalog(
    ObsRequester& client, ObsConnection& connection, const ObsCatalogCaps& caps = kObsCatalogCaps);

// What an event asks of the session after it was applied: nothing more, a new catalog, or
// the items of the scene just put on air or in preview (one the caps had left out, or
// whose items they cut short).
enum class EventOutcome { Applied, ReloadCatalog, AskSceneItems };

// Applies one event (other than InputVolumeMeters) to the live state. Missing or ill-typed
// fields change nothing. A switch to a scene the caps left out keeps that scene (at most
// two past the cap: those on air and in preview); a scene whose items the cap cut short
// keeps more of them only while it is on air or in preview.
EventOutcome apply_obs_event(ObsLive& live, const ObsEvent& event, Instant now,
                             const ObsCatalogCaps& caps = kObsCatalogCaps);

// Asks for the items of a scene shown after a switch (up to the caps' `on_air_scene_items`)
// and stores them if the scene is still kept (and, if the cap cut its items short, still
// shown). A failed request leaves the scene with what it had until the next load.
boost::asio::awaitable<void> ask_switched_scene_items(ObsRequester& client, ObsConnection& connection,
                                                      std::string uuid, const ObsCatalogCaps& caps = kObsCatalogCaps);

// The meter levels of an InputVolumeMeters event, by input name.
std::map<std::string, std::uint8_t> meter_levels(const Json& event_data);

}  // namespace corvanel::obs
