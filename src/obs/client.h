#pragma once

// The OBS WebSocket 5 client ("obswebsocket.json" subprotocol), private to the OBS link and
// its tests. One client is one identified connection: requests are matched to their
// answers by id, events wait in a bounded queue that never holds up the socket's reader.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "obs/message.h"
#include "platform/base/clock.h"

namespace corvanel::obs {

// What the catalog refresh and the key actions need of a connected client.
class ObsRequester {
public:
    virtual ~ObsRequester() = default;
    virtual boost::asio::awaitable<Answer> request(std::string type, Json data) = 0;
};

// The three ways connecting can fail.
enum class ConnectFailureKind {
    Unreachable,  // no connection, or the time-out passed
    TurnedAway,   // the WebSocket opened, but OBS's identification failed
    Other,
};

struct ConnectFailure {
    ConnectFailureKind kind = ConnectFailureKind::Other;
    std::string text;
    bool refused = false;  // the client refused something OBS sent (as `ObsClient::refused`)
};

struct ConnectOptions {
    std::string host;
    std::uint16_t port = 4455;
    std::optional<std::string> password;
    std::uint32_t event_subscriptions = 0xFFF;
    std::chrono::milliseconds timeout{5000};
    // Events wait in a queue of at most this many; the oldest give way to a new one and
    // count as lost. A source's latest state (`EventLane::SourceState`) doesn't count here.
    std::size_t event_queue = 100;
    // The most sources' latest states that may wait together: the session makes it as many
    // as its catalog keeps (`obs_source_states`), so that a storm of changes to every kept
    // source loses none. Past it, the oldest give way and count as lost.
    std::size_t source_states = 100;
    std::size_t max_message = 16 * 1024 * 1024;  // bytes of one message's text
    MessageLimits limits;
    // The most the queued events may cost together; the oldest give way to a new one.
    std::size_t max_queued_cost = 256 * 1024 * 1024;
    // Every request is answered within this time, or the connection ends. Measured on
    // `clock` (the system clock when none is given), which the client keeps for as long as
    // it lives: its requests and its closing can outlast whoever connected it.
    std::chrono::milliseconds request_timeout{10000};
    std::shared_ptr<platform::Clock> clock;
    // A vendor request (CallVendorRequest) is answered by an OBS plugin in its own time
    // while OBS goes on answering the rest: it waits this long and then fails alone,
    // leaving the connection open.
    std::chrono::milliseconds plugin_request_timeout{60000};
    // Asked about once a second while a request waits: true ends the connection (its
    // owner no longer wants it).
    std::function<bool()> abandoned;
};

// How an event waits in the client's queue (`obs_event_slot`), in the order events came.
enum class EventLane {
    AsItCame,      // counts against `event_queue`, and gives way to make room
    LatestOfKind,  // counts against `event_queue`, and never gives way: there are few kinds
    SourceState,   // counts against `source_states`, and gives way to make room
};

// An event that only matters as the latest of its kind waits under a key: a newer one with
// the same key takes its place, at the back of the queue, and the one replaced doesn't
// count as lost.
struct EventSlot {
    std::string key;  // empty: the event waits as it came
    EventLane lane = EventLane::AsItCame;
};

// The scene on air, the scene in preview and the volume meters are each kept as the latest
// of their type; the mute, volume, media, filter and scene item states as the latest of
// their source (of the filter, of the item), so a storm of changes holds a place in the
// queue per source. Every other event waits as it came.
EventSlot obs_event_slot(const ObsEvent& event);

class ObsClient final : public ObsRequester {
public:
    struct Impl;
    explicit ObsClient(std::shared_ptr<Impl> impl);
    ~ObsClient() override;  // closes the connection

    // Connects, reads OBS's Hello, identifies (with the password's challenge answer when
    // OBS asks for one) and waits for Identified, all within `options.timeout`.
    static boost::asio::awaitable<tl::expected<std::shared_ptr<ObsClient>, ConnectFailure>> connect(
        ConnectOptions options);

    boost::asio::awaitable<Answer> request(std::string type, Json data) override;
    // Changes the event subscriptions and waits for OBS to confirm them.
    boost::asio::awaitable<tl::expected<void, std::string>> reidentify(std::uint32_t event_subscriptions);
    // The next event; none once the connection is closing or closed.
    boost::asio::awaitable<std::optional<ObsEvent>> next_event();
    // Waits until an event is queued or the connection is closing, and takes nothing: a
    // wait that loses a race with another (and is cancelled) leaves the event queued.
    boost::asio::awaitable<void> event_ready();
    // The first queued event without waiting; none when the queue is empty.
    std::optional<ObsEvent> take_event();
    bool closed();
    // Whether events were dropped from a full queue since the last call.
    bool take_dropped_events();
    // Whether an event is queued.
    bool events_waiting();
    // Whether the client ended the connection over a message OBS sent: one that wasn't
    // JSON or an OBS message, or that passed a bound (nesting, size, pieces, pings, frames).
    bool refused();
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

// The answer OBS's challenge asks for: base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth_response(const std::string& password, const std::string& salt, const std::string& challenge);

// Standard Base64 with padding, decoded; none for anything else or text over `max_text` bytes.
std::optional<std::string> decode_base64(std::string_view text, std::size_t max_text);

}  // namespace corvanel::obs
