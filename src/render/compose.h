#pragma once

// One key's picture: background, page picture tile, the key's own picture or the live
// face's picture, SVG or icon, live graph, value text, title lines, stripe or level meter,
// the marker of a key whose action an import couldn't bring across, the edge band, and
// darkening.

#include <cstdint>
#include <filesystem>

#include "profiles/records.h"
#include "render/canvas.h"
#include "render/font.h"
#include "render/image.h"
#include "render/key_face.h"
#include "render/key_look.h"

namespace corvanel::render {

// Colours a key falls back to when neither the key nor its theme gives one.
inline constexpr Rgb fallback_background{0x14, 0x17, 0x1C};
inline constexpr Rgb fallback_text{0xF0, 0xF2, 0xF5};

// Deck keys are around a hundred pixels; a model asking for a key side above this gets an
// empty picture rather than an enormous allocation.
inline constexpr std::uint32_t max_key_picture_side = 1024;

// The RGB picture of a w × h key. `font` null draws no text at all. `key` is the key as
// `themed_style` gives it; its picture path is taken inside `data_folder` unless absolute.
// An empty picture when either side is 0 or above the limit.
// Never fails: whatever is missing or unreadable is left out of the picture. Glyph and face
// SVG rasters are kept in a process-wide cache, so a key drawn again costs no SVG work.
// `for_now`, when given, tells whether a layer was left out only for now (an SVG drawing
// unavailable now, `icon.for_now` included): the key is complete once drawn again later.
// With an orientation, the picture is drawn upright but stored turned and mirrored as the
// orientation says (h × w after an odd number of turns): the bytes of the upright picture
// turned and mirrored afterwards.
Image compose_key_image(const Font* font, const std::filesystem::path& data_folder, const profiles::Key& key,
                        std::uint32_t w, std::uint32_t h, bool pressed, const KeyFace& face,
                        const KeyIcon& icon, Orientation orientation = {}, bool* for_now = nullptr);

}  // namespace corvanel::render
