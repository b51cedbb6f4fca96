#pragma once

// Picture files named by keys and pages: SVG rendered straight into the caller's box,
// PNG, JPEG, GIF and BMP decoded at their own size. The extension of the file name alone
// picks the route and the decoder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_hook.h"
#include "platform/base/read_file.h"
#include "render/decode_budget.h"
#include "render/image.h"

namespace corvanel::render {

// The largest picture file that is read at all.
inline constexpr std::uint64_t max_picture_file_bytes = 128ULL * 1024 * 1024;

// The text after the last dot of the path's last component; none when there is no dot,
// when the only dot is the name's first character (".svg"), and for "..".
std::optional<std::string> file_extension(const std::filesystem::path& path);

// An SVG file as an RGBA picture of exactly w × h, covering the box and centred (drawn by
// the installed rasteriser, render/svg_rasterizer.h); any other picture file decoded at its
// own size (RGB, or RGBA when it has transparency). None for every failure: a missing,
// unreadable, oversized or non-regular file, an unknown extension, contents that don't
// match the extension; none too for a large picture whose decode must wait for others, or
// whose read hasn't answered (`load_picture_file`).
std::optional<Image> load_icon_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h);

// A picture file as loaded: its picture, none, or none for now.
struct LoadedPicture {
    LoadedPicture(std::optional<Image> picture = std::nullopt, bool for_now = false)  // NOLINT: a plain picture converts
        : picture(std::move(picture)), for_now(for_now) {}
    std::optional<Image> picture;
    // No picture now, for a passing reason (an SVG drawing unavailable now, a large picture
    // while others are decoded): kept nowhere, loaded again next time.
    bool for_now = false;
    // What a large picture takes of the decode budget, held while this lives: the caller
    // keeps it until it has made what it keeps of the picture.
    DecodeBudget::Lease budget;
    // The version of the file read, when it stayed so while read (none too when not read).
    std::optional<platform::FileStamp> stamp;
};

// While one lives on a thread, `load_picture_file` tells it there once a file is read and what
// is left is decoding it, with the decode budget it needs in hand: a key picture's making
// (render/raster_cache.h) lets those waiting for the same picture wait for the decode.
class DecodeWatch : public base::ThreadHook<DecodeWatch> {
public:
    using ThreadHook::ThreadHook;
    // Tells the watch that lives on this thread, the innermost, if any.
    static void decoding() { tell(); }
    // This thread's innermost.
    static ThreadHook*& slot();
};

// As `load_icon_file`, telling a picture that can't be had now from no picture. The file is
// read as a key load (render/key_loads.h): one whose read doesn't answer within the asking
// thread's wait is a picture for now. A large picture is decoded only once its bytes can be had
// from the process-wide decode budget
// (render/decode_budget.h): a caller that may wait for drawings (`svg_wait_allowed`) waits
// for them as long, anyone else gets the picture for now, and is told when to ask again as
// for a drawing that came.
LoadedPicture load_picture_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h);

// SVG picture files as last read, by path: a file is read again only when it changed (another
// file at the path, another size, modification or status change time), so a key drawn again
// while its drawing is on its way neither reads nor copies its file again. Its stamp is the
// one the key loads know (`KeyLoads::known_stamp`), and its bytes, with the stamp they are
// of, one key load (render/key_loads.h), never read by the thread that asks.
class SvgFileCache {
public:
    // Past either bound the file read longest ago is let go, one at a time; a file larger
    // than the byte bound is read each time and never kept.
    static constexpr std::size_t max_entries = 64;
    static constexpr std::size_t max_bytes = 32u << 20;

    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    // The file's bytes; null when it isn't a regular file of at most `max_picture_file_bytes`
    // or can't be read, and, with `for_now` set, when its read hasn't answered (render/key_loads.h).
    // `stamp`: set to the version of the file the bytes are, when known.
    Bytes bytes(const std::filesystem::path& path, bool* for_now = nullptr,
                std::optional<platform::FileStamp>* stamp = nullptr);

    // How many times a file was read.
    std::uint64_t reads() const;
    void clear();

private:
    struct Entry {
        platform::FileStamp stamp;
        Bytes bytes;
        std::uint64_t age = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> files_;
    std::size_t bytes_ = 0;
    std::uint64_t next_age_ = 0;
    std::uint64_t reads_ = 0;
};

// The process-wide cache the picture files draw their SVG documents through.
SvgFileCache& svg_file_cache();

}  // namespace corvanel::render
