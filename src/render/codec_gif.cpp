// GIF through giflib: the first frame only, drawn onto a transparent picture of the GIF's
// logical screen size.

#include <fmt/format.h>
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "render/codec.h"

namespace corvanel::render {
namespace {

struct Source {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int n) {
    auto* src = static_cast<Source*>(gif->UserData);
    const std::size_t want = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::size_t take = std::min(want, src->data.size() - src->pos);
    if (take > 0) std::memcpy(out, src->data.data() + src->pos, take);
    src->pos += take;
    return static_cast<int>(take);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        DGifCloseFile(gif, &err);
    }
};

// The largest screen picture whose first frame may cover less than a quarter of it.
constexpr std::uint64_t max_sparse_screen_bytes = 64u << 20;

// An LZW code stands for at most 4,096 pixels, and takes 12 bits when its table is that
// full, so one byte of frame data never holds more than about 2,731 pixels.
constexpr std::uint64_t max_pixels_per_byte = 4096;

tl::expected<Image, std::string> fail(std::string_view why) {
    return tl::unexpected(fmt::format("Couldn't read the GIF picture: {}", why));
}

}  // namespace

tl::expected<Image, std::string> decode_gif(std::span<const std::uint8_t> data, const DecodeLimit& limit) {
    Source src{data, 0};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, read_bytes, &err));
    if (!gif) return fail(GifErrorString(err) ? GifErrorString(err) : "not a GIF file");

    const auto sw = static_cast<std::uint32_t>(std::max(0, gif->SWidth));
    const auto sh = static_cast<std::uint32_t>(std::max(0, gif->SHeight));
    if (!limit.allows(std::uint64_t{sw} * sh * 4)) return fail("it's too big");
    if (sw == 0 || sh == 0) return fail("it has no pixels");

    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail("the file is damaged");
        if (type == TERMINATE_RECORD_TYPE) return fail("it has no frame");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail("the file is damaged");
            while (ext != nullptr) {
                if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4) {
                    GraphicsControlBlock gcb{};
                    if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
                        transparent = gcb.TransparentColor;
                    }
                }
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail("the file is damaged");
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail("the file is damaged");
        const GifImageDesc& desc = gif->Image;
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        if (map == nullptr) return fail("it has no colour table");
        const auto fw = static_cast<std::uint32_t>(std::max(0, desc.Width));
        const auto fh = static_cast<std::uint32_t>(std::max(0, desc.Height));
        const auto left = static_cast<std::uint32_t>(std::max(0, desc.Left));
        const auto top = static_cast<std::uint32_t>(std::max(0, desc.Top));
        if (fw == 0 || fh == 0) return fail("its first frame has no pixels");
        // The screen picture is made whole, while its pixels come from the first frame alone:
        // a large screen must be mostly covered by that frame, so that a few bytes of frame
        // data never cost a screen's worth of memory.
        const std::uint64_t covered = std::uint64_t{left < sw ? std::min(fw, sw - left) : 0} *
                                      (top < sh ? std::min(fh, sh - top) : 0);
        if (std::uint64_t{sw} * sh * 4 > max_sparse_screen_bytes && covered * 4 < std::uint64_t{sw} * sh) {
            return fail("its first frame covers too little of its screen");
        }
        // A frame whose pixels the rest of the file can't hold is refused before the screen
        // picture is made: otherwise one row of data would cost a whole screen.
        if (std::uint64_t{fw} * fh > max_pixels_per_byte * (src.data.size() - src.pos)) {
            return fail("the file is too short for its picture");
        }

        // The frame is read one row at a time and only its part inside the screen is kept, so
        // what a frame claims costs nothing until its data is there. The screen picture is
        // made once the first row has been read.
        std::vector<GifPixelType> line(fw);
        std::optional<Image> out;
        const auto put_row = [&](std::uint32_t y) {
            if (!out) out.emplace(sw, sh, Image::rgba);
            if (std::uint64_t{top} + y >= sh) return;
            for (std::uint32_t x = 0; x < fw && std::uint64_t{left} + x < sw; ++x) {
                const int index = line[x];
                if (index == transparent || index >= map->ColorCount) continue;
                const GifColorType& c = map->Colors[index];
                std::uint8_t* p = out->pixel(left + x, top + y);
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        };
        static constexpr std::uint32_t offsets[] = {0, 4, 2, 1};
        static constexpr std::uint32_t steps[] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const std::uint32_t first = desc.Interlace ? offsets[pass] : 0;
            const std::uint32_t step = desc.Interlace ? steps[pass] : 1;
            for (std::uint32_t y = first; y < fh; y += step) {
                if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) {
                    return fail("the file is damaged");
                }
                put_row(y);
            }
        }
        return std::move(*out);
    }
}

}  // namespace corvanel::render
