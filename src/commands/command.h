#pragma once

// What every editor command body is: a plain function from the call's arguments to one
// result (JSON text, PNG bytes) or one sentence. The commands are grouped one file per
// family; each family gives its table entries, and the dispatcher joins the families.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "platform/window/shell_call.h"

namespace corvanel::commands {

using Reply = platform::ShellReply;
// A body's outcome: its reply, or the sentence the page is answered with.
using Outcome = tl::expected<Reply, std::string>;

inline Outcome json_result(std::string text) { return Reply::json(std::move(text)); }
inline Outcome null_result() { return Reply::json("null"); }
// `for_now`: a picture drawn without a layer that can be had only later.
inline Outcome bytes_result(std::string data, bool for_now = false) { return Reply::bytes(std::move(data), for_now); }

// The arguments of one call, read by key. Every reader answers with the call's error text
// for the key: "command {} missing required key {}" for an absent required key (or
// arguments that aren't an object), the bytes-payload text when the arguments came as raw
// bytes, and the record reader's own reason for a wrong value; each wrapped as
// "invalid args `{key}` for command `{command}`: {reason}".
class CommandArgs {
public:
    // `args` is the parsed arguments (none when they came as raw bytes).
    CommandArgs(std::string command, std::optional<json::Value> args);
    // Parses `args_json` (none: raw bytes). Text that isn't JSON counts as arguments
    // that aren't an object.
    static CommandArgs from_call(std::string command, const std::optional<std::string>& args_json);

    const std::string& command() const { return command_; }

    tl::expected<std::string, std::string> string(std::string_view key) const;
    // Absent and null both give none.
    tl::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    tl::expected<bool, std::string> boolean(std::string_view key) const;
    // Absent and null both give none.
    tl::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    tl::expected<std::uint8_t, std::string> u8(std::string_view key) const;
    tl::expected<std::uint16_t, std::string> u16(std::string_view key) const;
    tl::expected<std::uint64_t, std::string> u64(std::string_view key) const;

    // A record read by `read`, a reader of the form `tl::expected<T, std::string>(const
    // json::Value&)` (for example profiles::profile_from_value); its reason becomes the
    // call's error.
    template <class Read>
    auto record(std::string_view key, Read&& read) const -> decltype(read(std::declval<const json::Value&>())) {
        auto v = required(key);
        if (!v) return tl::unexpected(std::move(v.error()));
        auto r = read(**v);
        if (!r) return tl::unexpected(invalid(key, r.error()));
        return r;
    }

    // The value under a required key, or the missing-key / bytes-payload error.
    tl::expected<const json::Value*, std::string> required(std::string_view key) const;
    // The value under `key`; null when absent or when the arguments aren't an object.
    const json::Value* find(std::string_view key) const;
    // "invalid args `{key}` for command `{command}`: {reason}"
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    template <class T>
    tl::expected<T, std::string> typed(std::string_view key) const;
    template <class T>
    tl::expected<std::optional<T>, std::string> optional_typed(std::string_view key) const;

    std::string command_;
    std::optional<json::Value> args_;
};

struct EditorContext;

// How a command runs: inside the dispatcher's call; as a task on the application's
// asynchronous runtime (the dispatcher returns at once and the task replies); or started
// inside the call and answered later by what it waits for (a dialog's answer, a listing on
// a thread of its own), with no thread of the loop or the runtime held meanwhile.
enum class Runs { Inline, Task, Later };

using Body = std::function<Outcome(EditorContext&, const CommandArgs&)>;
// Gives a later command's outcome; the first call counts, from any thread. Dropped without
// a call, the page is told the command ended without an answer.
using Answer = std::function<void(Outcome)>;
// Starts a later command and returns at once. What the answer needs is copied out of the
// context: the answer may come after the call's context is gone.
using LaterBody = std::function<void(EditorContext&, const CommandArgs&, Answer)>;

// One entry of the command table: `body` for inline and task commands, `later` for the
// others.
struct Command {
    Command(std::string_view name, Runs runs, Body body) : name(name), runs(runs), body(std::move(body)) {}
    Command(std::string_view name, LaterBody later) : name(name), runs(Runs::Later), later(std::move(later)) {}

    std::string_view name;
    Runs runs = Runs::Inline;
    Body body;
    LaterBody later;
};

}  // namespace corvanel::commands
