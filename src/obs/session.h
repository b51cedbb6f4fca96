#pragma once

// One client task per OBS connection: sessions one after another, each deciding whether
// the connection is wanted, connecting, loading the catalog and then following OBS's
// events and its own polls until something ends it.

#include <chrono>
#include <memory>

#include "core/shared.h"
#include "obs/connection.h"

namespace corvanel::obs {

// The session's timings; tests shorten them.
struct ObsTimings {
    std::chrono::milliseconds retry{3000};           // between sessions
    std::chrono::milliseconds tick{500};             // the session's ticker
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{10000};  // on the session's clock
    // After a session in which OBS sent what the client refused, the wait before the next
    // doubles from twice `retry` up to this, until a session goes well again.
    std::chrono::milliseconds longest_retry{60000};
};
void set_obs_timings(ObsTimings timings);
ObsTimings obs_timings();

// Starts the connection's client task on the application's asynchronous runtime and
// returns at once. The task ends once it finds the connection's `stop` set.
void spawn_obs_client(const std::shared_ptr<core::Shared>& shared, const std::shared_ptr<ObsConnection>& connection);

// Starts the client tasks of every connection of the list (start-up).
void spawn_obs_clients(const std::shared_ptr<core::Shared>& shared);

// How many client tasks are running (for tests that wait for removed connections).
int running_obs_client_tasks();

}  // namespace corvanel::obs
