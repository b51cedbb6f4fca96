/*
 * Turns SVG drawing requests and answers into byte vectors and back, with an encoder and a decoder
 * for each direction. The asking side encodes a request and later decodes the answer against the
 * same width and height; the helper decodes the request and encodes what it drew. Both decoders
 * check the length before they read a field, and no state is kept between calls.
 */
#include "render/svg_wire.h"

namespace corvanel::render {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads the first four bytes, so the caller must pass at least that many. The bytes 2C 01 00 00
// give 0x2C + (1 << 8) = 300.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

constexpr std::uint8_t kNoPicture = 0;
constexpr std::uint8_t kPicture = 1;
constexpr std::size_t kAnswerHeaderBytes = 9;

}  // namespace

std::vector<std::uint8_t> encode_svg_request(const SvgRequest& request) {
    std::vector<std::uint8_t> out;
    out.reserve(svg_request_header_bytes + request.document.size());
    out.push_back(static_cast<std::uint8_t>(request.placement));
    put_u32(out, request.width);
    put_u32(out, request.height);
    out.insert(out.end(), request.document.begin(), request.document.end());
    return out;
}

std::optional<SvgRequest> decode_svg_request(std::span<const std::uint8_t> body) {
    // This comes before any read, so body[0] and the subspans below stay in range. A body of
    // exactly 9 bytes passes, with an empty document.
    if (body.size() < svg_request_header_bytes || body.size() > max_svg_request_bytes) return std::nullopt;
    SvgRequest request;
    switch (body[0]) {
        case static_cast<std::uint8_t>(SvgPlacement::fit):
            request.placement = SvgPlacement::fit;
            break;
        case static_cast<std::uint8_t>(SvgPlacement::cover):
            request.placement = SvgPlacement::cover;
            break;
        default:
            return std::nullopt;
    }
    request.width = get_u32(body.subspan(1, 4));
    request.height = get_u32(body.subspan(5, 4));
    if (!svg_canvas_drawable(request.width, request.height)) return std::nullopt;
    // The document is a view into the body, so the body must outlive the request.
    request.document = body.subspan(svg_request_header_bytes);
    return request;
}

std::vector<std::uint8_t> encode_svg_answer(const std::optional<Image>& picture) {
    std::vector<std::uint8_t> out;
    // The answer has no field for the channel count, so a picture that isn't RGBA goes out as no
    // picture.
    if (!picture || picture->channels() != Image::rgba) {
        out.push_back(kNoPicture);
        return out;
    }
    out.reserve(kAnswerHeaderBytes + picture->bytes().size());
    out.push_back(kPicture);
    put_u32(out, picture->width());
    put_u32(out, picture->height());
    out.insert(out.end(), picture->bytes().begin(), picture->bytes().end());
    return out;
}

std::uint64_t max_svg_answer_bytes(std::uint32_t w, std::uint32_t h) {
    // Widened before multiplying: 65536 × 65536 × 4 is 2^34, which 32 bits can't hold.
    return kAnswerHeaderBytes + std::uint64_t{w} * h * 4;
}

std::optional<std::optional<Image>> decode_svg_answer(std::vector<std::uint8_t>&& body, std::uint32_t w,
                                                      std::uint32_t h) {
    const std::span<const std::uint8_t> bytes(body);
    // The typed empty value fills the outer optional and leaves the inner one empty; a plain
    // nullopt would mean a malformed answer.
    if (bytes.size() == 1 && bytes[0] == kNoPicture) return std::optional<Image>{};
    if (bytes.size() < kAnswerHeaderBytes || bytes[0] != kPicture) return std::nullopt;
    if (get_u32(bytes.subspan(1, 4)) != w || get_u32(bytes.subspan(5, 4)) != h) return std::nullopt;
    if (bytes.size() - kAnswerHeaderBytes != std::uint64_t{w} * h * 4) return std::nullopt;
    // The pixels moved to the front in place: a picture may be hundreds of megabytes.
    body.erase(body.begin(), body.begin() + kAnswerHeaderBytes);
    return std::optional<Image>(Image(w, h, Image::rgba, std::move(body)));
}

}  // namespace corvanel::render
