#pragma once

// A call from the editor page to the program, as the window shell (or the editor test
// server) hands it over, and the one reply it gets.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::platform {

// The answer to one call.
struct ShellReply {
    enum class Form {
        Json,   // body is compact JSON text ("null" for no result)
        Bytes,  // body is raw bytes (a PNG picture)
        Error,  // body is one plain sentence the page shows as it stands
    };
    Form form = Form::Json;
    std::string body;
    // A picture drawn without a layer that can't be had now (SVG drawing unavailable): the
    // page shows it but asks for it again later instead of keeping it.
    bool for_now = false;

    static ShellReply json(std::string text) { return {Form::Json, std::move(text)}; }
    static ShellReply bytes(std::string data, bool for_now = false) {
        return {Form::Bytes, std::move(data), for_now};
    }
    static ShellReply error(std::string sentence) { return {Form::Error, std::move(sentence)}; }
};

// Where the reply of one call goes. It is answered exactly once; the owner of the handle
// (the shell or the test server) answers an unanswered handle with an error when it is
// destroyed, so a page never waits forever.
class ShellReplyHandle {
public:
    virtual ~ShellReplyHandle() = default;
    virtual void answer(ShellReply reply) = 0;
};

// One call: the command name as sent, its arguments and the reply handle.
struct ShellCall {
    std::string name;
    // The arguments as JSON text; none when they arrived as raw bytes instead of JSON.
    std::optional<std::string> args_json;
    std::unique_ptr<ShellReplyHandle> reply;
};

// Takes one call; true when the name is a command it knows (the reply is then its
// business), false otherwise (the caller answers "Command {} not found").
using ShellCallHandler = std::function<bool(ShellCall&)>;

// What the page is sent besides replies: an event with a JSON payload.
class ShellEvents {
public:
    virtual ~ShellEvents() = default;
    // Sends `event` with `payload_json` to the page of the window "main"; ignored while no
    // page is loaded.
    virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

}  // namespace corvanel::platform
