#pragma once

// The editor bridge's message forms, shared by every transport that carries them: a call
// from the page `{"id": <number>, "cmd": "<name>", "args": <object>}`, its reply
// `{"id": .., "ok": <JSON>}`, `{"id": .., "png": "<base64>"}` (with `"forNow": true` when the
// picture lacks a layer for now) or `{"id": .., "err": "<sentence>"}`,
// and an event `{"event": "<name>", "payload": <JSON>}`.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/window/shell_call.h"

namespace corvanel::platform {

// One call as the page sent it.
struct BridgeCall {
    std::string id_json;  // the call's id, as JSON text, given back with its reply
    std::string name;
    std::optional<std::string> args_json;  // compact JSON; none when "args" is absent
};

// Reads a call message; a sentence when it isn't one.
tl::expected<BridgeCall, std::string> read_bridge_call(std::string_view text);

// The reply message to the call with `id_json`.
std::string bridge_reply_text(std::string_view id_json, const ShellReply& reply);

// The event message.
std::string bridge_event_text(std::string_view event, std::string_view payload_json);

// "Command {} not found"
std::string command_not_found(std::string_view name);

// The reply a call gets when the program drops it without an answer.
inline constexpr std::string_view kNoAnswer = "The program ended the command without an answer";

// A reply handle that hands its one reply to `deliver` and, dropped unanswered, answers
// with kNoAnswer. `deliver` may run on any thread.
class OnceReply final : public ShellReplyHandle {
public:
    explicit OnceReply(std::function<void(ShellReply)> deliver) : deliver_(std::move(deliver)) {}
    ~OnceReply() override;
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;
    void answer(ShellReply reply) override;

private:
    std::function<void(ShellReply)> deliver_;
    std::atomic<bool> answered_{false};
};

// Reads `message`, hands the call to `handler` and sees that exactly one reply message
// reaches `deliver`: the handler's, "Command {} not found" for a name it doesn't know (or
// when there is no handler), or the reading error for a message that isn't a call.
void dispatch_bridge_message(const ShellCallHandler& handler, std::string_view message,
                             std::function<void(std::string reply_text)> deliver);
// The same, with the reply handed over before it is written as a message: the call's id (as
// JSON text) and the reply, so a transport that can't carry a reply can answer the same
// call with a sentence instead.
void dispatch_bridge_reply(const ShellCallHandler& handler, std::string_view message,
                           std::function<void(const std::string& id_json, ShellReply reply)> deliver);

}  // namespace corvanel::platform
