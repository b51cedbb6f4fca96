#pragma once

// The services behind the editor's deck set-up guide: plugged-in decks no model knows, the
// models a new one can start from, saving a set-up as a model file derived from one of
// them, forgetting such a file, and reloading the models afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/shared.h"
#include "json/value.h"
#include "platform/hid/hid.h"

namespace corvanel::devices {

// What the guide saves. `deck` is the USB identity of a new deck, none when the template
// model itself is adjusted.
struct Setup {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> deck;
    std::string name;
    std::string template_id;
    std::uint16_t rotate = 0;
    std::string mirror;
    std::vector<std::uint8_t> key_order;
    bool operator==(const Setup&) const = default;
};

// Reads the `deck` member: null gives none, an array of two numbers that fit 16 bits gives
// (vid, pid); anything else is the JSON reader's type or length error.
tl::expected<std::optional<std::pair<std::uint16_t, std::uint16_t>>, std::string> read_deck_pair(
    const json::Value& value);

// Reads a `Setup` from an object (`deck` may be left out) or an array of all six members in
// order; the error is the JSON reader's reason.
tl::expected<Setup, std::string> setup_from_value(const json::Value& value);

// The sentence for a model id or template name that isn't a plain file name.
inline constexpr std::string_view kNotADeckModel = "That isn't a deck model";

// The built-in model texts parsed, as (id, value) pairs in built-in order.
struct BuiltinValue {
    std::string id;
    json::Value value;
};
std::vector<BuiltinValue> builtin_device_values();

// The plugged-in deck interfaces (usage page 0xFFA0, usage 1) whose identity no model of
// `shared` matches, as the compact JSON array of {vid, pid, name}, sorted by vid and pid,
// each identity once. A listing that fails gives "[]".
std::string unknown_decks_json(core::Shared& shared, platform::HidBackend& hid);

// One template per model of `shared`, in list order, as a compact JSON array.
std::string deck_templates_json(core::Shared& shared);

// Writes the model file the set-up makes and reloads the models; gives the model's id.
tl::expected<std::string, std::string> save_deck_setup(core::Shared& shared, const Setup& setup);

// Deletes the devices folder's "{id}.json" (a missing file is fine) and reloads the models.
// Fails only for an id that isn't a plain file name, and then touches nothing.
tl::expected<void, std::string> forget_deck_setup(core::Shared& shared, std::string_view id);

// Reads the built-in models and the devices folder again, logs each problem, puts the
// models and problems into `shared`, tells decks and editor, and has the decks of the new
// models found. Never fails.
void reload_device_models(core::Shared& shared);

// Routes the presses of decks of `model` to the editor instead of their actions; none ends
// the test. Tells decks and editor.
void set_deck_under_test(core::Shared& shared, std::optional<std::string> model);

// What the editor window's close path calls: ends a deck test that is still running, so the
// deck acts on its presses again. Does nothing (and tells nobody) when no deck is tested.
void release_deck_under_test(core::Shared& shared);

}  // namespace corvanel::devices
