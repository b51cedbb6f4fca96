#include "render/raster_cache.h"

#include <fmt/format.h>

#include <span>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

#include "render/key_loads.h"
#include "render/picture_file.h"
#include "render/resample.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

CachedRaster SvgRasterCache::raster(std::string_view svg, std::uint32_t w, std::uint32_t h) {
    std::string key = fmt::format("{}x{} ", w, h);
    key.append(svg);
    if (auto kept = rasters_.find(key)) return {std::move(*kept)};
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
    auto drawing = rasterize_svg(bytes, w, h, SvgPlacement::fit);
    if (drawing.for_now()) return {nullptr, true};
    SharedImage image = drawing.picture ? share(std::move(*drawing.picture)) : nullptr;
    const std::size_t key_bytes = key.size();
    rasters_.keep(std::move(key), image, key_bytes);
    return {std::move(image)};
}

SvgRasterCache& svg_raster_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new SvgRasterCache;
    return *cache;
}

SharedImage ScaledIconCache::scaled(const SharedImage& icon, std::uint32_t side) {
    return icons_.get(std::make_pair(icon, side),
                      [&] { return share(resize(to_rgba(icon->clone()), side, side, Filter::lanczos3)); });
}

ScaledIconCache& scaled_icon_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new ScaledIconCache;
    return *cache;
}

// One picture being made, shared with the threads that ask for it meanwhile (guarded by the
// cache's `makings_mutex_`).
struct KeyPictureCache::Making {
    std::thread::id thread;
    // Its file read, what is left is decoding it.
    bool decoding = false;
    bool done = false;
    // What it made, when it is one to keep.
    std::optional<CachedRaster> kept;
    std::vector<platform::Bell*> waiters;
    // Keys that stopped waiting for it, told once it ends.
    std::vector<std::pair<std::weak_ptr<SvgRequester>, std::uint64_t>> told;
};

CachedRaster KeyPictureCache::picture(const std::filesystem::path& file, std::uint32_t pw, std::uint32_t ph,
                                      std::uint32_t w, std::uint32_t h, const std::function<CachedRaster()>& make) {
    const auto loads = key_loads();
    const auto known = loads->known_stamp(file);
    if (known) {
        if (!*known) return {};  // no picture file there
        if (auto kept = pictures_.find(Key{file.string(), **known, pw, ph, w, h}))
            return {std::move(*kept), false, **known};
    }
    const Wanted wanted{file.string(), pw, ph, w, h};
    std::shared_ptr<Making> making;
    {
        std::unique_lock lock(makings_mutex_);
        const auto found = makings_.find(wanted);
        if (found != makings_.end() && found->second->thread != std::this_thread::get_id()) {
            // Another thread makes it now: waited for as long as this one's own making would
            // have taken.
            const std::shared_ptr<Making> other = found->second;
            platform::Clock& clock = loads->clock();
            const std::optional<platform::Clock::MonotonicPoint> deadline = KeyLoadWait::until(clock);
            platform::Bell bell;
            other->waiters.push_back(&bell);
            while (!other->done) {
                if (!other->decoding && deadline && clock.monotonic_now() >= *deadline) break;
                lock.unlock();
                (void)clock.wait_until(other->decoding ? platform::Clock::forever
                                                       : deadline.value_or(platform::Clock::forever),
                                       bell);
                lock.lock();
            }
            std::erase(other->waiters, &bell);
            if (!other->done) {
                // Its file still being read past this thread's wait: for now, told when it ends.
                if (const SvgRequestScope* scope = svg_request_scope(); scope != nullptr && scope->requester) {
                    other->told.emplace_back(scope->requester, scope->tag);
                    scope->comes_by_then();
                }
                return {nullptr, true};
            }
            if (other->kept && (!known || other->kept->stamp == *known)) return *other->kept;
            // Nothing to share: made here, as if no one had made it.
        }
        // Made here: shared with those who ask meanwhile, unless another making (of this
        // thread, or begun while this one waited) is there.
        if (auto& slot = makings_[wanted]; !slot) {
            slot = std::make_shared<Making>();
            slot->thread = std::this_thread::get_id();
            making = slot;
        }
    }
    // The making ends however `make()` does, its waiters woken and the keys that stopped
    // waiting told.
    struct Ending {
        KeyPictureCache& cache;
        const Wanted& wanted;
        std::shared_ptr<Making> making;
        std::optional<CachedRaster> kept;
        ~Ending() {
            if (!making) return;
            std::vector<std::pair<std::weak_ptr<SvgRequester>, std::uint64_t>> told;
            {
                std::lock_guard lock(cache.makings_mutex_);
                making->done = true;
                making->kept = std::move(kept);
                for (auto* bell : making->waiters) bell->ring();
                told.swap(making->told);
                if (const auto found = cache.makings_.find(wanted);
                    found != cache.makings_.end() && found->second == making)
                    cache.makings_.erase(found);
            }
            for (const auto& [who, tag] : told) tell_key(who, tag);
        }
    } ending{*this, wanted, making, std::nullopt};
    // Its decode begun, those who wait for it wait for the decode (a making not shared tells
    // no one, nor a making of this thread's that runs it).
    const DecodeWatch watch([&] {
        if (!making) return;
        std::lock_guard lock(makings_mutex_);
        making->decoding = true;
        for (auto* bell : making->waiters) bell->ring();
    });
    CachedRaster made = make();
    if (!made.for_now && made.stamp) {
        Key key{file.string(), *made.stamp, pw, ph, w, h};
        const std::size_t key_bytes = key.path.size();
        pictures_.keep(std::move(key), made.image, key_bytes);
        ending.kept = made;
    }
    return made;
}

std::size_t KeyPictureCache::size() const {
    return pictures_.size();
}

void KeyPictureCache::clear() {
    pictures_.clear();
}

KeyPictureCache& key_picture_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new KeyPictureCache;
    return *cache;
}

}  // namespace corvanel::render
