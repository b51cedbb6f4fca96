/*
 * Turns a drawn picture into the JPEG bytes for one key. convert_key_image runs the whole path:
 * check the target size, drop alpha, resize, turn and mirror, then encode. The orientation helpers
 * share one description of turn and mirroring, so a turn and a mirror are done in a single copy.
 * The encoder drives libjpeg, whose errors come back by a long jump and leave as ordinary error
 * strings.
 */
#include "devices/quorbeck/images.h"

#include <fmt/format.h>

#include "render/blend.h"
#include "render/canvas.h"
#include "render/resample.h"
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace corvanel::devices::quorbeck {

tl::expected<void, std::string> check_key_picture_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0)
        return tl::unexpected(
            fmt::format("a key picture of {}×{} pixels has nothing to encode", width, height));
    if (width > kMaxKeyPictureSide || height > kMaxKeyPictureSide)
        return tl::unexpected(fmt::format("a key picture of {}×{} pixels is beyond the image limits of {}×{}",
                                          width, height, kMaxKeyPictureSide, kMaxKeyPictureSide));
    return {};
}

render::Orientation picture_orientation(const KeyPictureFormat& format) {
    const bool mirror_x = format.mirroring == Mirroring::X || format.mirroring == Mirroring::Both;
    const bool mirror_y = format.mirroring == Mirroring::Y || format.mirroring == Mirroring::Both;
    // Rotation counts quarter turns and wraps, so 5 means the same as 1.
    return {static_cast<std::uint8_t>(format.rotation % 4), mirror_x, mirror_y};
}

// Gives the format for a picture that is drawn already turned: 100×80 with one quarter turn
// becomes 80×100 with no turn and no mirroring. convert_key_image then skips its orient step and
// doesn't turn the picture twice.
KeyPictureFormat drawn_oriented(const KeyPictureFormat& format) {
    KeyPictureFormat sent = format;
    if (picture_orientation(format).swaps_sides()) std::swap(sent.width, sent.height);
    sent.rotation = 0;
    sent.mirroring = Mirroring::None;
    return sent;
}

namespace {

// Turns and then mirrors in one pass: each source row is copied to where the orientation
// takes it.
render::Image orient(const render::Image& picture, const render::Orientation& orientation) {
    // Even with nothing to do the result is a clone, so the caller gets an image separate from its
    // input.
    if (orientation.upright()) return picture.clone();
    render::Image out =
        render::oriented_image(picture.width(), picture.height(), picture.channels(), orientation);
    render::copy_over(render::Canvas(out, orientation), picture, 0, 0);
    return out;
}

render::Image orient(const render::Image& picture, unsigned quarter_turns, Mirroring mirroring) {
    // The two zeros stand for width and height, which picture_orientation doesn't read.
    return orient(picture, picture_orientation({0, 0, static_cast<std::uint8_t>(quarter_turns % 4), mirroring}));
}

}  // namespace

render::Image turn_clockwise(const render::Image& picture, unsigned quarter_turns) {
    return orient(picture, quarter_turns, Mirroring::None);
}

render::Image mirror(const render::Image& picture, Mirroring mirroring) {
    return orient(picture, 0, mirroring);
}

namespace {

// manager must stay the first member: libjpeg only keeps a pointer to it, and on_jpeg_error casts
// that pointer back to the whole struct.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's own handler, which would end the process. It must not return, and the text is
// formatted before the jump so that it is still in the struct afterwards.
[[noreturn]] void on_jpeg_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Runs the encoder with nothing but plain C objects in scope, so the error jump out of
// libjpeg skips no destructor. Gives a malloc'd buffer (freed by the caller) or null.
unsigned char* encode_raw(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                          unsigned long* size, JpegErrors* errors) {
    jpeg_compress_struct info;
    // Zeroed so that jpeg_destroy_compress can run even if the error comes from
    // jpeg_create_compress itself.
    std::memset(&info, 0, sizeof info);
    unsigned char* buffer = nullptr;
    info.err = jpeg_std_error(&errors->manager);
    errors->manager.error_exit = on_jpeg_error;
    // setjmp gives 0 on the first pass and 1 when on_jpeg_error jumps back, so this block is the
    // failure path for every library call below.
    if (setjmp(errors->jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return nullptr;
    }
    jpeg_create_compress(&info);
    // With a null buffer and size 0 the library allocates and grows the output itself. Buffer and
    // size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &buffer, size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);  // YCbCr with ids 1, 2, 3, tables 0 and 1, standard Huffman tables
    info.write_JFIF_header = TRUE;
    info.JFIF_major_version = 1;
    info.JFIF_minor_version = 2;
    info.density_unit = 0;
    info.X_density = 1;
    info.Y_density = 1;
    info.optimize_coding = FALSE;
    // Factors of 1 keep colour at full resolution. This must follow jpeg_set_defaults, which sets
    // halved colour for YCbCr.
    for (int i = 0; i < 3; ++i) {
        info.comp_info[i].h_samp_factor = 1;
        info.comp_info[i].v_samp_factor = 1;
    }
    // Quality 90 scales each table entry as (entry × 20 + 50) / 100, at least 1.
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = std::size_t{width} * 3;
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop. Rows must lie
    // without gaps: at width 100, row 2 starts at byte 600.
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return buffer;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> encode_key_jpeg(const render::Image& rgb) {
    if (rgb.channels() != render::Image::rgb) return tl::unexpected(std::string("the key picture isn't RGB"));
    if (auto ok = check_key_picture_size(rgb.width(), rgb.height()); !ok) return tl::unexpected(ok.error());
    JpegErrors errors{};
    unsigned long size = 0;
    unsigned char* buffer = encode_raw(rgb.bytes().data(), rgb.width(), rgb.height(), &size, &errors);
    // Null means the error jump was taken, so the message is filled in.
    if (!buffer) return tl::unexpected(std::string(errors.message));
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> convert_key_image(const KeyPictureFormat& format,
                                                                       render::Image picture) {
    // Checks the target before any pixel work; encode_key_jpeg checks again because it can be
    // called alone.
    if (auto ok = check_key_picture_size(format.width, format.height); !ok) return tl::unexpected(ok.error());
    // Alpha is dropped as stored, never blended; the filter treats channels alike, so
    // dropping it first gives the same colours for less work.
    render::Image rgb = render::to_rgb(std::move(picture));
    // The format's sides are those before turning, so the resize must come before the turn: 100×80
    // with one quarter turn is resized to 100×80 and encoded as 80×100.
    if (rgb.width() != format.width || rgb.height() != format.height)
        rgb = render::resize(rgb, format.width, format.height, render::Filter::lanczos3);
    if (format.rotation % 4 != 0 || format.mirroring != Mirroring::None)
        rgb = orient(rgb, format.rotation, format.mirroring);
    return encode_key_jpeg(rgb);
}

}  // namespace corvanel::devices::quorbeck
