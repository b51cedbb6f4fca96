#include "render/picture_cache.h"

#include <algorithm>
#include <new>

#include "render/picture_file.h"
#include "render/raster_cache.h"
#include "render/resample.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {
namespace {

// The page picture scaled to cover the box; null for none, or for now when its drawing is
// unavailable now.
CachedRaster load_page_picture(const std::filesystem::path& file, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || width > max_page_picture_side || height > max_page_picture_side) {
        return {};
    }
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    auto loaded = load_picture_file(file, w, h);
    if (!loaded.picture) return {nullptr, loaded.for_now};
    return {share(to_rgb(resize_to_cover(*loaded.picture, w, h, Filter::triangle)))};
}

}  // namespace

SharedImage PictureCache::tile(const std::filesystem::path& data_folder, const std::filesystem::path& picture,
                               std::uint64_t columns, std::uint64_t rows, std::uint64_t key_index,
                               std::uint64_t key_size, bool* for_now) {
    if (columns == 0) return nullptr;
    SharedImage page;
    {
        // A picture is loaded and scaled without the lock: a request for another picture
        // never waits for it. One for the same picture waits for the load under way rather
        // than decode it again; a caller that may wait for an SVG drawing loads its own, so that
        // no deck waits behind that drawing.
        std::unique_lock lock(mutex_);
        // Known by where the file is, so that one relative path in two data folders is two
        // pictures.
        const std::filesystem::path file = data_folder / picture;
        Entry entry{file, columns, rows, key_size};
        const bool may_wait_for_drawings = svg_wait_allowed().has_value();
        if (!may_wait_for_drawings) loaded_.wait(lock, [&] { return !loading_.contains(entry); });
        if (pictures_.size() >= max_entries) pictures_.clear();
        auto found = pictures_.find(entry);
        if (found == pictures_.end()) {
            const bool fits = key_size <= max_page_picture_side && columns <= max_page_picture_side &&
                              rows <= max_page_picture_side;
            const bool marked = !may_wait_for_drawings && loading_.insert(entry).second;
            lock.unlock();
            CachedRaster loaded;
            try {
                if (fits) loaded = load_page_picture(file, columns * key_size, rows * key_size);
            } catch (const std::bad_alloc&) {
                loaded.for_now = true;
            }
            lock.lock();
            if (marked) {
                loading_.erase(entry);
                loaded_.notify_all();
            }
            if (loaded.for_now) {
                // A picture whose memory or drawing can't be had now is no tile this time, and
                // is tried again on the next request rather than kept as none.
                if (for_now != nullptr) *for_now = true;
                return nullptr;
            }
            found = pictures_.insert_or_assign(std::move(entry), std::move(loaded.image)).first;
        }
        page = found->second;
    }
    if (!page) return nullptr;

    const std::uint64_t width = page->width();
    const std::uint64_t height = page->height();
    const std::uint64_t column = key_index % columns;
    const std::uint64_t row = key_index / columns;
    // Saturating products: a key far outside the deck lands past the picture's edge.
    const auto offset = [](std::uint64_t size, std::uint64_t n, std::uint64_t limit) {
        if (n != 0 && size > limit / n) return limit;
        return std::min(limit, size * n);
    };
    const std::uint64_t x0 = offset(key_size, column, width);
    const std::uint64_t y0 = offset(key_size, row, height);
    const std::uint64_t tile_w = std::min(width - x0, key_size);
    const std::uint64_t tile_h = std::min(height - y0, key_size);
    if (tile_w == 0 || tile_h == 0) return share(Image(0, 0, Image::rgb));
    return share(crop(*page, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                      static_cast<std::uint32_t>(tile_w), static_cast<std::uint32_t>(tile_h)));
}

std::size_t PictureCache::size() {
    std::lock_guard lock(mutex_);
    return pictures_.size();
}

PictureCache& picture_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new PictureCache;
    return *cache;
}

SharedImage cached_picture(const std::filesystem::path& data_folder, const std::filesystem::path& picture,
                           std::uint64_t columns, std::uint64_t rows, std::uint64_t key_index,
                           std::uint64_t key_size, bool* for_now) {
    return picture_cache().tile(data_folder, picture, columns, rows, key_index, key_size, for_now);
}

}  // namespace corvanel::render
