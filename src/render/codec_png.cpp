// PNG through libpng. libpng reports errors by longjmp, so everything that must survive one
// lives in a heap-allocated state object made before setjmp, and the code between setjmp and
// the end of decoding creates no object with a destructor.

#include <fmt/format.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "render/codec.h"

namespace corvanel::render {
namespace {

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool writing = false;
    std::span<const std::uint8_t> input;
    std::size_t pos = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> output;
    std::uint32_t width = 0, height = 0;
    std::uint8_t channels = 0;
    char message[256] = {};

    ~PngState() {
        if (png == nullptr) return;
        if (writing) {
            png_destroy_write_struct(&png, &info);
        } else {
            png_destroy_read_struct(&png, &info, nullptr);
        }
    }
};

void on_error(png_structp png, png_const_charp message) {
    auto* st = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    if (n > st->input.size() - st->pos) png_error(png, "the file ends early");
    std::memcpy(out, st->input.data() + st->pos, n);
    st->pos += n;
}

void write_bytes(png_structp png, png_bytep in, png_size_t n) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    st->output.insert(st->output.end(), in, in + n);
}

void flush_bytes(png_structp) {}

constexpr png_alloc_size_t max_png_chunk_bytes = 8'000'000;
constexpr png_uint_32 max_png_chunks = 1000;
constexpr std::uint64_t max_deflate_ratio = 1032;

// Gives false with st.message set on any failure.
bool run_decode(PngState& st, const DecodeLimit& limit) {
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
    if (st.png == nullptr) return false;
    st.info = png_create_info_struct(st.png);
    if (st.info == nullptr) return false;
    if (setjmp(png_jmpbuf(st.png))) return false;
    png_set_read_fn(st.png, &st, read_bytes);
    // Any width and height are allowed; the decoded size is what is limited. Chunks other
    // than the pixel data are held whole while libpng reads them (text, colour profiles,
    // unknown chunks), so their size and number are capped, decompressed ones included.
    png_set_user_limits(st.png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(st.png, max_png_chunk_bytes);
    png_set_chunk_cache_max(st.png, max_png_chunks);
    // libpng holds a text chunk whole before it checks it against those limits, so every
    // chunk the decoding doesn't use is skipped unread instead: unknown ones, and the known
    // ancillary ones but the transparency chunk.
    static constexpr png_byte unused[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0hIST\0pCAL\0sCAL\0tIME\0"
                                        "pHYs\0sBIT\0sRGB\0cHRM\0gAMA\0bKGD\0oFFs\0";
    png_set_keep_unknown_chunks(st.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(st.png, PNG_HANDLE_CHUNK_NEVER, unused, (sizeof unused - 1) / 5);
    png_read_info(st.png, st.info);
    st.width = png_get_image_width(st.png, st.info);
    st.height = png_get_image_height(st.png, st.info);
    // Counted as it will be held: every layout is expanded to 8-bit RGB, with alpha when the
    // picture has an alpha channel or a tRNS chunk.
    const int colour = png_get_color_type(st.png, st.info);
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(st.png, st.info, PNG_INFO_tRNS) != 0;
    const std::uint64_t rows = st.height;
    const std::uint64_t bytes = rows * st.width * (alpha ? 4U : 3U);
    if (!limit.allows(bytes)) {
        std::snprintf(st.message, sizeof st.message, "it would take more than %llu bytes",
                      static_cast<unsigned long long>(limit.bytes));
        return false;
    }
    // Deflate packs at most 1,032 bytes into one, so a file too short for its filtered rows
    // is refused before anything is allocated for them.
    const std::uint64_t filtered = rows * (1 + png_get_rowbytes(st.png, st.info));
    if (filtered / max_deflate_ratio > st.input.size()) {
        std::snprintf(st.message, sizeof st.message, "the file is too short for its picture");
        return false;
    }
    png_set_expand(st.png);
    png_set_scale_16(st.png);  // 16-bit samples scaled to 8 bits, not cut
    png_set_gray_to_rgb(st.png);
    const int passes = png_set_interlace_handling(st.png);
    png_read_update_info(st.png, st.info);
    st.channels = png_get_channels(st.png, st.info);
    if (st.channels != 3 && st.channels != 4) png_error(st.png, "unexpected pixel layout");
    st.pixels.resize(std::size_t{st.width} * st.height * st.channels);
    // Row by row into the picture, so that no table of row pointers is needed.
    const std::size_t stride = std::size_t{st.width} * st.channels;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < st.height; ++y) png_read_row(st.png, st.pixels.data() + y * stride, nullptr);
    }
    return true;
}

bool run_encode(PngState& st, const Image& image) {
    st.writing = true;
    st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
    if (st.png == nullptr) return false;
    st.info = png_create_info_struct(st.png);
    if (st.info == nullptr) return false;
    st.rows.resize(image.height());
    for (std::uint32_t y = 0; y < image.height(); ++y) {
        st.rows[y] = const_cast<png_bytep>(image.row(y));
    }
    if (setjmp(png_jmpbuf(st.png))) return false;
    png_set_write_fn(st.png, &st, write_bytes, flush_bytes);
    png_set_IHDR(st.png, st.info, image.width(), image.height(), 8,
                 image.channels() == Image::rgba ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(st.png, st.info);
    png_write_image(st.png, st.rows.data());
    png_write_end(st.png, nullptr);
    return true;
}

}  // namespace

tl::expected<Image, std::string> decode_png(std::span<const std::uint8_t> data, const DecodeLimit& limit) {
    auto st = std::make_unique<PngState>();
    st->input = data;
    if (!run_decode(*st, limit)) {
        return tl::unexpected(fmt::format("Couldn't read the PNG picture: {}", st->message));
    }
    return Image(st->width, st->height, st->channels, std::move(st->pixels));
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image) {
    if (image.empty()) return tl::unexpected(std::string("Can't save an empty picture as PNG"));
    auto st = std::make_unique<PngState>();
    if (!run_encode(*st, image)) {
        return tl::unexpected(fmt::format("Couldn't make the PNG picture: {}", st->message));
    }
    return std::move(st->output);
}

}  // namespace corvanel::render
