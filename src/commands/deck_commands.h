#pragma once

// The deck set-up guide's commands (unknown decks, templates, the deck test, saving and
// forgetting a set-up) and the key preview.

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "commands/command.h"
#include "commands/context.h"
#include "profiles/records.h"

namespace corvanel::commands {

std::vector<Command> deck_commands();

// What `render_key` draws: a key at a position of a deck model, on a page of a profile.
struct KeyPreview {
    std::string device;
    std::uint64_t position = 0;
    profiles::Key key;
    std::uint64_t page = 0;
    std::uint64_t pages = 1;
    std::optional<std::string> pack;
    std::optional<std::string> picture;
};

// The key as the deck would show it now, as the bytes of an 8-bit RGB PNG file; "Unknown
// deck" when no model has that id, the encoder's sentence when the key's size is empty.
// `for_now`, when given, tells whether a layer was left out only for now (SVG drawing
// unavailable): the key is complete once drawn again later.
tl::expected<std::string, std::string> key_preview_png(EditorContext& ctx, const KeyPreview& preview,
                                                       bool* for_now = nullptr);

}  // namespace corvanel::commands
