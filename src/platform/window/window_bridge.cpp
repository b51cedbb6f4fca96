/*
 * Turns the page's JSON messages into ShellCalls and the program's replies and events back into
 * JSON text. A message is read first, then handed to the handler with a OnceReply that remembers
 * the call's id; whatever answers that handle, even its destructor, ends in `deliver`. The text
 * form of dispatch is a thin layer over the one that delivers a ShellReply, so both follow the
 * same rules.
 */
#include "platform/window/window_bridge.h"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/window/window_shell.h"

namespace corvanel::platform {

namespace {

std::string base64(std::string_view bytes) {
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of three bytes, the last one perhaps partial, takes four digits: 4 bytes give (4
    // + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed: a byte above 0x7F would
        // otherwise sign-extend over its neighbours' bits.
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
    }
    // One or two bytes are left, padded with zero bits and "=". The single byte "M" (0x4D) gives
    // digits 19 and 16, hence "TQ==".
    if (const auto rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

constexpr std::string_view kNotACall = "The editor sent a message the program can't read";

}  // namespace

tl::expected<BridgeCall, std::string> read_bridge_call(std::string_view text) {
    auto value = json::parse_merged(text);
    if (!value || !value->is_object()) return tl::unexpected(std::string(kNotACall));
    BridgeCall call;
    bool has_id = false;
    bool has_name = false;
    for (const auto& member : value->as_object()) {
        if (member.name == "id") {
            const auto kind = member.value.kind();
            // Only a number is accepted as id, and it is kept as JSON text so that the reply can
            // repeat it unchanged.
            if (kind != json::Value::Kind::U64 && kind != json::Value::Kind::I64 && kind != json::Value::Kind::F64)
                return tl::unexpected(std::string(kNotACall));
            call.id_json = json::to_compact(member.value);
            has_id = true;
        } else if (member.name == "cmd") {
            if (!member.value.is_string()) return tl::unexpected(std::string(kNotACall));
            call.name = member.value.as_string();
            has_name = true;
        } else if (member.name == "args") {
            // Any JSON value passes here, not just an object; checking the arguments is left to
            // the handler.
            call.args_json = json::to_compact(member.value);
        }
    }
    if (!has_id || !has_name) return tl::unexpected(std::string(kNotACall));
    return call;
}

std::string bridge_reply_text(std::string_view id_json, const ShellReply& reply) {
    std::string out = fmt::format("{{\"id\":{},", id_json.empty() ? "null" : id_json);
    switch (reply.form) {
        case ShellReply::Form::Json:
            out += "\"ok\":";
            // The body goes in unquoted, so it must already be valid JSON. An empty one becomes
            // null: id 7 gives {"id":7,"ok":null}.
            out += reply.body.empty() ? "null" : reply.body;
            break;
        case ShellReply::Form::Bytes:
            out += "\"png\":\"" + base64(reply.body) + "\"";
            if (reply.for_now) out += ",\"forNow\":true";
            break;
        case ShellReply::Form::Error:
            out += "\"err\":";
            json::append_quoted(out, reply.body);
            break;
    }
    out += '}';
    return out;
}

std::string bridge_event_text(std::string_view event, std::string_view payload_json) {
    std::string out = "{\"event\":";
    json::append_quoted(out, event);
    out += ",\"payload\":";
    out += payload_json.empty() ? "null" : payload_json;
    out += '}';
    return out;
}

bool is_own_page_uri(std::string_view uri) {
    const std::string prefix = std::string(kShellOrigin) + "/";
    return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

OnceReply::~OnceReply() {
    if (!answered_.exchange(true) && deliver_) deliver_(ShellReply::error(std::string(kNoAnswer)));
}

void OnceReply::answer(ShellReply reply) {
    // The exchange lets one caller through even when two threads answer at once; later answers are
    // dropped silently.
    if (answered_.exchange(true)) return;
    if (deliver_) deliver_(std::move(reply));
}

void dispatch_bridge_reply(const ShellCallHandler& handler, std::string_view message,
                           std::function<void(const std::string& id_json, ShellReply reply)> deliver) {
    auto read = read_bridge_call(message);
    if (!read) {
        deliver("null", ShellReply::error(read.error()));
        return;
    }
    // Shared with the reply function because the handler may move the handle out and answer long
    // after `read` is gone.
    auto id = std::make_shared<const std::string>(read->id_json);
    ShellCall call{read->name, std::move(read->args_json),
                   std::make_unique<OnceReply>([id, deliver = std::move(deliver)](ShellReply reply) {
                       deliver(*id, std::move(reply));
                   })};
    const bool known = handler && handler(call);
    // A handler that returns false but has moved the handle out leaves `call.reply` null, and the
    // answer is then up to that handle. One left unanswered in `call` by a handler that returned
    // true is answered with kNoAnswer when `call` is destroyed on return.
    if (!known && call.reply) call.reply->answer(ShellReply::error(command_not_found(call.name)));
}

void dispatch_bridge_message(const ShellCallHandler& handler, std::string_view message,
                             std::function<void(std::string reply_text)> deliver) {
    dispatch_bridge_reply(handler, message,
                          [deliver = std::move(deliver)](const std::string& id_json, ShellReply reply) {
                              deliver(bridge_reply_text(id_json, reply));
                          });
}

}  // namespace corvanel::platform
