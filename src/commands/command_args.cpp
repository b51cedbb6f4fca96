/*
 * Reads the arguments of one editor call by key and turns a missing or wrong value into the
 * sentence the page is answered with. The typed readers share one path: required finds the value,
 * json::read_editor converts it and invalid wraps the reason. args_ has three states with
 * different outcomes: none for a raw bytes call, an object that is searched, and any other JSON
 * value, which has no keys.
 */
#include "commands/command.h"

#include <fmt/format.h>

#include "json/reader.h"

namespace corvanel::commands {

CommandArgs::CommandArgs(std::string command, std::optional<json::Value> args)
    : command_(std::move(command)), args_(std::move(args)) {}

CommandArgs CommandArgs::from_call(std::string command, const std::optional<std::string>& args_json) {
    // Kept as none, not as an empty value, because required picks its error text by this
    // difference.
    if (!args_json) return CommandArgs(std::move(command), std::nullopt);
    auto parsed = json::parse_merged(*args_json);
    // Text that isn't JSON reads as no object at all: every required key is missing.
    return CommandArgs(std::move(command), parsed ? std::move(*parsed) : json::Value{});
}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The pointer leads into args_, so it is good only while this object lives and keeps its
// arguments.
const json::Value* CommandArgs::find(std::string_view key) const {
    if (!args_ || !args_->is_object()) return nullptr;
    for (const auto& member : args_->as_object()) {
        if (member.name == key) return &member.value;
    }
    return nullptr;
}

tl::expected<const json::Value*, std::string> CommandArgs::required(std::string_view key) const {
    // Must come before find, which gives null for raw bytes too and would have them reported as a
    // missing key.
    if (!args_) {
        return tl::unexpected(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                             key)));
    }
    const json::Value* v = find(key);
    // For forget_deck_setup without its id this gives "invalid args `id` for command
    // `forget_deck_setup`: command forget_deck_setup missing required key id". A key present with
    // null passes here and is left to the type's reader.
    if (!v) return tl::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    return v;
}

template <class T>
tl::expected<T, std::string> CommandArgs::typed(std::string_view key) const {
    auto v = required(key);
    // This error is already wrapped by required; only the reader's bare reason below still needs
    // invalid.
    if (!v) return tl::unexpected(std::move(v.error()));
    auto r = json::read_editor<T>(**v);
    if (!r) return tl::unexpected(invalid(key, r.error()));
    return std::move(*r);
}

tl::expected<std::string, std::string> CommandArgs::string(std::string_view key) const {
    return typed<std::string>(key);
}

template <class T>
tl::expected<std::optional<T>, std::string> CommandArgs::optional_typed(std::string_view key) const {
    // Without arguments this is the bytes-payload error.
    if (args_) {
        const json::Value* v = find(key);
        // Only absent and null count as none; a value of another kind goes on to typed, so a
        // mistake isn't silently taken as left out.
        if (!v || v->is_null()) return std::optional<T>{};
    }
    auto value = typed<T>(key);
    if (!value) return tl::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

tl::expected<std::optional<std::string>, std::string> CommandArgs::optional_string(std::string_view key) const {
    return optional_typed<std::string>(key);
}

tl::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const { return typed<bool>(key); }
tl::expected<std::optional<bool>, std::string> CommandArgs::optional_boolean(std::string_view key) const {
    return optional_typed<bool>(key);
}
tl::expected<std::uint8_t, std::string> CommandArgs::u8(std::string_view key) const {
    return typed<std::uint8_t>(key);
}
tl::expected<std::uint16_t, std::string> CommandArgs::u16(std::string_view key) const {
    return typed<std::uint16_t>(key);
}
tl::expected<std::uint64_t, std::string> CommandArgs::u64(std::string_view key) const {
    return typed<std::uint64_t>(key);
}

}  // namespace corvanel::commands
