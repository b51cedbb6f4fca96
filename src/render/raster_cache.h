#pragma once

// Rasters a key redraw would otherwise make again: SVG documents by text and box size, and
// program icons scaled to their box. Both give exactly the bytes a fresh raster would.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/read_file.h"
#include "render/image.h"
#include "render/kept_values.h"
#include "render/shown_pictures.h"

namespace corvanel::render {

// A raster of a cache, and whether it was left out for now (a drawing unavailable now, which
// no cache keeps).
struct CachedRaster {
    CachedRaster(SharedImage image = nullptr, bool for_now = false,  // NOLINT: a plain raster converts
                 std::optional<platform::FileStamp> stamp = std::nullopt)
        : image(std::move(image)), for_now(for_now), stamp(stamp) {}
    SharedImage image;
    bool for_now = false;
    // The version of the file it was made from, when made from a file that stayed so while read.
    std::optional<platform::FileStamp> stamp;
};

// Both caches of drawings keep first what the decks' shown pages drew with
// (render/shown_pictures.h).
class SvgRasterCache {
public:
    // Past either bound the least wanted raster goes, one at a time.
    static constexpr std::size_t max_entries = 512;
    static constexpr std::size_t max_bytes = 32u << 20;

    // The document drawn to fit the box by the installed rasteriser (`rasterize_svg`); null
    // when it gives nothing (remembered too) or, not remembered, when its drawing is
    // unavailable now. The rasteriser runs without the cache's lock held.
    CachedRaster raster(std::string_view svg, std::uint32_t w, std::uint32_t h);

    std::size_t size() const { return rasters_.size(); }
    void clear() { rasters_.clear(); }

private:
    // Key: the box size as text, a space, then the document.
    ShownPictures<std::string> rasters_{max_entries, max_bytes};
};

// The process-wide cache the key pictures draw through.
SvgRasterCache& svg_raster_cache();

class ScaledIconCache {
public:
    // The cache is emptied when a new icon would make it hold more than this many.
    static constexpr std::size_t max_entries = 64;

    // `icon` as RGBA scaled to exactly side × side with Lanczos3. Entries hold their source,
    // so a source is never mistaken for another one made later at the same address.
    SharedImage scaled(const SharedImage& icon, std::uint32_t side);

    std::size_t size() const { return icons_.size(); }

private:
    KeptValues<std::map<std::pair<SharedImage, std::uint32_t>, SharedImage>> icons_{max_entries};
};

// The process-wide cache of program icons at key size.
ScaledIconCache& scaled_icon_cache();

// A key's own picture file as the key shows it: decoded, scaled to cover its box and cut to
// the part on the key, ready to blend. Kept by the file's path and stamp (which file it is,
// its size and modification time) and by the box and key size, so a redraw of an unchanged
// file neither reads nor decodes it, and a changed file is read again. A file that gives no
// picture is remembered as such for that version of it.
class KeyPictureCache {
public:
    // Past either bound the least wanted picture goes, one at a time.
    static constexpr std::size_t max_entries = 512;
    static constexpr std::size_t max_bytes = 64u << 20;

    // What `make()` gives for the file and sizes, kept under the version of the file it was
    // made from (`CachedRaster::stamp`) while the file stays as it is. Whether it does is had
    // from the key loads without asking the file system on this thread once they have looked at
    // the file (`KeyLoads::known_stamp`, render/key_loads.h): a key drawn with a version that
    // turns out changed is told. A file never looked at is loaded by `make()` alone, its stamp
    // and bytes in one load. A path known to lead to no regular file gives no picture; a
    // picture left out for now, or made from a file that changed while read, is never kept.
    //
    // A picture is made once however many threads miss it at once (decks that show the same
    // page): one that finds another thread making it waits for that making and shares what it
    // keeps. It waits no longer than its own making would have: while the maker reads the file,
    // only as long as this thread may wait for loads (`KeyLoadWait`, else `SvgWaitAllowed`), past
    // which the picture is for now and its key (render/svg_rasterizer.h) is told once the making
    // ends; once the maker decodes (`make()` tells `DecodeWatch::decoding`, render/picture_file.h),
    // until it is done, as its own decoding would have taken. A making that gives nothing to keep
    // (for now, or of a file that changed while read, or of a version other than the one this
    // thread knows) is not shared: the waiter makes its own. A thread never waits for a making of
    // its own.
    CachedRaster picture(const std::filesystem::path& file, std::uint32_t pw, std::uint32_t ph, std::uint32_t w,
                         std::uint32_t h, const std::function<CachedRaster()>& make);

    std::size_t size() const;
    void clear();

    struct Making;

private:
    struct Key {
        std::string path;
        platform::FileStamp stamp;
        std::uint32_t pw, ph, w, h;
        auto operator<=>(const Key&) const = default;
    };
    struct Wanted {
        std::string path;
        std::uint32_t pw, ph, w, h;
        auto operator<=>(const Wanted&) const = default;
    };
    ShownPictures<Key> pictures_{max_entries, max_bytes};
    // The pictures being made now, by what is asked (the file's version is known once made).
    std::mutex makings_mutex_;
    std::map<Wanted, std::shared_ptr<Making>> makings_;
};

// The process-wide cache the key pictures draw their own picture files through.
KeyPictureCache& key_picture_cache();

}  // namespace corvanel::render
