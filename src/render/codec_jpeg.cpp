// JPEG through libjpeg-turbo's libjpeg interface. libjpeg reports errors by calling
// error_exit, which here longjmps back; the state that must survive lives on the heap.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <memory>

#include "render/codec.h"

namespace corvanel::render {

tl::expected<PictureSize, std::string> jpeg_size(std::span<const std::uint8_t> data);

namespace {

struct JpegState {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    std::jmp_buf jump{};
    bool created = false;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    char message[JMSG_LENGTH_MAX] = {};

    ~JpegState() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

void on_error_exit(j_common_ptr cinfo) {
    auto* st = static_cast<JpegState*>(cinfo->client_data);
    (*cinfo->err->format_message)(cinfo, st->message);
    std::longjmp(st->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    // A file that ends before its last scan is damaged; libjpeg would only warn and fill
    // the rest with grey.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error_exit(cinfo);
}

bool start(JpegState& st, std::span<const std::uint8_t> data) {
    st.cinfo.err = jpeg_std_error(&st.err);
    st.err.error_exit = on_error_exit;
    st.err.emit_message = on_message;
    st.cinfo.client_data = &st;
    jpeg_create_decompress(&st.cinfo);
    st.created = true;
    jpeg_mem_src(&st.cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&st.cinfo, TRUE);
    st.width = st.cinfo.image_width;
    st.height = st.cinfo.image_height;
    return true;
}

bool run_size(JpegState& st, std::span<const std::uint8_t> data) {
    if (setjmp(st.jump)) return false;
    return start(st, data);
}

bool run_decode(JpegState& st, std::span<const std::uint8_t> data, const DecodeLimit& limit) {
    if (setjmp(st.jump)) return false;
    start(st, data);
    const bool cmyk = st.cinfo.jpeg_color_space == JCS_CMYK || st.cinfo.jpeg_color_space == JCS_YCCK;
    // Counted as it will be held: grey is decoded as RGB, and CMYK is held as CMYK and then
    // as RGB.
    const std::uint64_t per_pixel = cmyk ? 4U + 3U : 3U;
    if (!limit.allows(std::uint64_t{st.width} * st.height * per_pixel)) {
        std::snprintf(st.message, sizeof st.message, "it would take more than %llu bytes",
                      static_cast<unsigned long long>(limit.bytes));
        return false;
    }
    // Every 8 × 8 block of the fullest component takes at least one bit of Huffman-coded
    // data, so a file too short for its blocks is refused before anything is allocated.
    // Arithmetic coding, which has no such floor, is refused like the other rare variants.
    if (st.cinfo.arith_code) {
        std::snprintf(st.message, sizeof st.message, "arithmetic coding isn't supported");
        return false;
    }
    const std::uint64_t blocks = ((std::uint64_t{st.width} + 7) / 8) * ((std::uint64_t{st.height} + 7) / 8);
    if (blocks / 8 > data.size()) {
        std::snprintf(st.message, sizeof st.message, "the file is too short for its picture");
        return false;
    }
    // The decoder's own working memory (a progressive picture keeps every coefficient) is
    // bounded by the same limit; it has no backing store, so more fails the decode.
    st.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limit.bytes, LONG_MAX));
    st.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&st.cinfo);
    const std::size_t row_len = std::size_t{st.width} * st.cinfo.output_components;
    st.pixels.resize(row_len * st.height);
    while (st.cinfo.output_scanline < st.cinfo.output_height) {
        JSAMPROW row = st.pixels.data() + row_len * st.cinfo.output_scanline;
        jpeg_read_scanlines(&st.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&st.cinfo);
    return true;
}

// CMYK as Adobe writes it (inverted) to RGB.
std::vector<std::uint8_t> cmyk_to_rgb(const std::vector<std::uint8_t>& cmyk) {
    std::vector<std::uint8_t> rgb(cmyk.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < cmyk.size(); i += 4, j += 3) {
        const unsigned k = cmyk[i + 3];
        for (int c = 0; c < 3; ++c) rgb[j + c] = static_cast<std::uint8_t>(cmyk[i + c] * k / 255U);
    }
    return rgb;
}

}  // namespace

tl::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> data, const DecodeLimit& limit) {
    auto st = std::make_unique<JpegState>();
    if (!run_decode(*st, data, limit)) {
        return tl::unexpected(fmt::format("Couldn't read the JPEG picture: {}", st->message));
    }
    if (st->cinfo.output_components == 4) {
        return Image(st->width, st->height, Image::rgb, cmyk_to_rgb(st->pixels));
    }
    return Image(st->width, st->height, Image::rgb, std::move(st->pixels));
}

tl::expected<PictureSize, std::string> jpeg_size(std::span<const std::uint8_t> data) {
    auto st = std::make_unique<JpegState>();
    if (!run_size(*st, data) || st->width == 0 || st->height == 0) {
        return tl::unexpected(fmt::format("The JPEG picture has no readable header"));
    }
    return PictureSize{st->width, st->height};
}

}  // namespace corvanel::render
