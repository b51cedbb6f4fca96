#pragma once

// What a live key shows right now (a value, a graph, album art, a meter...), as the key
// picture reads it. The live-data code fills one per key drawn; a key that shows nothing
// live has an empty face.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "render/image.h"
#include "render/text.h"

namespace corvanel::render {

struct KeyFace {
    // The big centred value (a time, a percentage); the deck task puts "Hold" here during a
    // long press.
    std::optional<std::string> value;
    // Shown as the title when the key's own title is empty.
    std::optional<std::string> face_title;
    // History values from 0 to 1, oldest first.
    std::vector<float> graph;
    // SVG text drawn in the key's centre box in place of an icon.
    std::optional<std::string> face_svg;
    // The lit part of the edge band, 0 to 1, clockwise from the top.
    std::optional<float> ring_progress;
    // An RGB picture such as album art; null when none.
    SharedImage face_picture;
    // The icon's glyph name when the key names none.
    std::optional<std::string> face_glyph;
    std::optional<Rgb> stripe;
    std::optional<Rgb> face_background;
    std::optional<Rgb> border;
    std::optional<Rgb> ring_colour;
    // Lit segments of the level meter, 0 to 10.
    std::optional<std::uint8_t> meter;
    bool dimmed = false;
};

}  // namespace corvanel::render
