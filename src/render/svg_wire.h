#pragma once

// What the SVG helper program (corvanel-svg) and the program that asks it speak, in the
// bodies of the frames of platform/process/helper_process.h. All numbers are unsigned, least
// significant byte first.
//
//   request: placement (1 byte: 0 fit, 1 cover), width (4), height (4), the document
//   answer:  0 (1 byte): no picture
//            1 (1 byte), width (4), height (4), width × height × 4 bytes of RGBA
//
// A request's box is always drawable (`svg_canvas_drawable`) and its document at most
// `max_svg_document_bytes`; anything else is a malformed request, on which the helper ends.
// A change to these bodies raises CORVANEL_HELPER_FRAMES_VERSION (src/platform/process/CMakeLists.txt),
// so that a program and a helper of different builds never read each other's.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/image.h"
#include "render/picture_file.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

// The largest document the helper takes: the largest picture file the program reads.
inline constexpr std::uint64_t max_svg_document_bytes = max_picture_file_bytes;
inline constexpr std::uint64_t svg_request_header_bytes = 9;
inline constexpr std::uint64_t max_svg_request_bytes = svg_request_header_bytes + max_svg_document_bytes;

struct SvgRequest {
    SvgPlacement placement = SvgPlacement::fit;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> document;  // inside the body it was read from
};

std::vector<std::uint8_t> encode_svg_request(const SvgRequest& request);
// None for a malformed request.
std::optional<SvgRequest> decode_svg_request(std::span<const std::uint8_t> body);

std::vector<std::uint8_t> encode_svg_answer(const std::optional<Image>& picture);
// The longest answer to a request for a w × h box.
std::uint64_t max_svg_answer_bytes(std::uint32_t w, std::uint32_t h);
// The answer to a request for a w × h box: the picture, or none for "no picture". The outer
// none means the answer is malformed (a picture of another size among them). The picture
// takes the body's bytes over, without a copy; a malformed body is left as it was.
std::optional<std::optional<Image>> decode_svg_answer(std::vector<std::uint8_t>&& body, std::uint32_t w,
                                                      std::uint32_t h);

}  // namespace corvanel::render
