#pragma once

// Messages from OBS WebSocket 5, read and taken apart. Whoever answers at an OBS address
// may send anything, so a message is read within limits on its nesting and on what its
// parsed form costs, stopping at the first value beyond them.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "json/cost_gate.h"

namespace corvanel::obs {

using Json = nlohmann::json;
// A request's answer: OBS's response data (an object), or one sentence.
using Answer = tl::expected<Json, std::string>;

// The op codes of the messages the client sends and reads.
enum ObsOp : int {
    kOpHello = 0,
    kOpIdentify = 1,
    kOpIdentified = 2,
    kOpReidentify = 3,
    kOpEvent = 5,
    kOpRequest = 6,
    kOpRequestResponse = 7,
};

// What one message from OBS may cost once read. The cost is an estimate of the memory
// its parsed form takes (values, members and texts), so a message of many tiny values
// counts for what it becomes, not for its few bytes of text.
struct MessageLimits {
    std::size_t max_depth = 64;                 // arrays and objects nested in one another
    std::size_t max_cost = 256 * 1024 * 1024;   // estimated bytes of the parsed message
};

struct ObsEvent {
    std::string type;
    Json data;  // always an object
};

// Why a message from OBS was not read: not JSON, nested deeper than the limit, or would
// cost more than the limit.
using MessageFault = json::ParseFault;

struct ReadMessage {
    Json json;
    std::size_t cost = 0;  // estimated bytes held by `json`
};

// Reads one message's text within the limits, stopping at the first value beyond them.
tl::expected<ReadMessage, MessageFault> read_obs_message(std::string_view text, const MessageLimits& limits);

// What a read message means to the client.
struct ObsAnswerMessage {
    std::string request_id;
    Answer answer;
};
struct ObsIdentifiedMessage {};
struct ObsOtherMessage {};  // understood, but nothing the client acts on
using ObsIncoming = std::variant<ObsAnswerMessage, ObsIdentifiedMessage, ObsEvent, ObsOtherMessage>;

// None when the message is not an OBS WebSocket message at all (no op code or no data
// object), which ends the connection. Takes the message apart rather than copying it.
std::optional<ObsIncoming> decode_obs_message(Json message);

// The member of an object, or none (also when `object` is no object).
const Json* json_member(const Json& object, std::string_view name);

}  // namespace corvanel::obs
