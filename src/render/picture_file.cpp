/*
 * Turns a picture file's path into pixels, choosing by the extension alone between drawing an SVG
 * into the asked box and decoding a raster at its own size. SVG bytes pass through a cache checked
 * against the file's stamp, while raster bytes come straight from the key loads and large decodes
 * first take a share of the decode budget. Each result tells a passing failure (`for_now`) from a
 * lasting one, which carries the file's stamp where it is known, so that a caller can remember the
 * lasting kind for that version.
 */
#include "render/picture_file.h"

#include <algorithm>

#include "platform/base/read_file.h"
#include "render/codec.h"
#include "render/key_loads.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // The last dot of ".." is at index 1, so the test below would let it through with an empty
    // extension. A name such as "photo." does give one: an empty string, not none.
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

namespace {
bool is_svg_extension(const std::string& ext) {
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ext[0]) == 's' && lower(ext[1]) == 'v' && lower(ext[2]) == 'g';
}
}  // namespace

std::optional<Image> load_icon_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    return load_picture_file(path, w, h).picture;
}

base::ThreadHook<DecodeWatch>*& DecodeWatch::slot() {
    thread_local ThreadHook* innermost = nullptr;
    return innermost;
}

LoadedPicture load_picture_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    const auto ext = file_extension(path);
    if (ext && is_svg_extension(*ext)) {
        bool for_now = false;
        std::optional<platform::FileStamp> stamp;
        const auto bytes = svg_file_cache().bytes(path, &for_now, &stamp);
        LoadedPicture loaded(std::nullopt, for_now);
        if (bytes) {
            auto drawing = rasterize_svg(*bytes, w, h, SvgPlacement::cover);
            loaded = LoadedPicture(std::move(drawing.picture), drawing.for_now());
        }
        // A result for now goes without a stamp, since it says nothing lasting about this version
        // of the file.
        if (!loaded.for_now) loaded.stamp = stamp;
        return loaded;
    }
    if (!ext) return {};
    const auto format = raster_format_for_extension(*ext);
    if (!format) return {};
    const auto file = key_loads()->bytes(path, max_picture_file_bytes);
    if (!file) return {std::nullopt, true};  // its read hasn't answered
    // Contents that can't be read or decoded still carry the stamp, so `KeyPictureCache` can
    // remember that this version gives no picture.
    LoadedPicture none;
    none.stamp = file->stamp;
    if (!file->bytes) return none;
    DecodeBudget::Lease budget;
    bool refused = false;
    // Once the decode may go ahead, a key picture made of it is told so (those waiting for it
    // wait for the decode).
    const DecodeLimit limit(max_decoded_bytes, [&](std::uint64_t need) {
        if (need > DecodeBudget::large_decode_bytes) {
            auto taken = decode_budget().take(need, svg_wait_allowed().value_or(std::chrono::milliseconds::zero()));
            if (!taken) {
                refused = true;
                return false;
            }
            // Moved out of the callback so that the lease outlasts the decode and can go along
            // with the picture.
            budget = std::move(*taken);
        }
        DecodeWatch::decoding();
        return true;
    });
    auto image = decode_raster(*format, *file->bytes, limit);
    // Tested before the missing image: a refusal taken for a failed decode would return `none`
    // with its stamp and be remembered as a file without a picture.
    if (refused) return {std::nullopt, true};
    if (!image) return none;
    LoadedPicture loaded(std::optional<Image>(std::move(*image)));
    loaded.budget = std::move(budget);
    loaded.stamp = file->stamp;
    return loaded;
}

SvgFileCache::Bytes SvgFileCache::bytes(const std::filesystem::path& path, bool* for_now,
                                        std::optional<platform::FileStamp>* stamp) {
    const auto loads = key_loads();
    const auto later = [&] {
        if (for_now != nullptr) *for_now = true;
        return nullptr;
    };
    const std::string name = path.string();
    // Two levels of optional: the outer one empty means the stamp isn't known yet and the file
    // must be loaded, the inner one empty means there is no file to read.
    if (const auto known = loads->known_stamp(path)) {
        if (stamp != nullptr) *stamp = *known;
        if (!*known || (*known)->size > max_picture_file_bytes) return nullptr;
        std::lock_guard lock(mutex_);
        if (const auto found = files_.find(name); found != files_.end() && found->second.stamp == **known)
            return found->second.bytes;
    }
    {
        // Whatever is still kept under this name has another stamp or one that can't be confirmed,
        // so it goes before the read. `reads_` counts the attempt even if the load doesn't answer.
        std::lock_guard lock(mutex_);
        if (const auto found = files_.find(name); found != files_.end()) {
            bytes_ -= std::min(bytes_, found->second.bytes->size());
            files_.erase(found);
        }
        ++reads_;
    }
    // Read without the lock: two callers that miss the same file at once both have it read,
    // once, by the same load.
    const auto file = loads->bytes(path, max_picture_file_bytes);
    if (!file) return later();
    if (stamp != nullptr) *stamp = file->stamp;
    if (!file->bytes) return nullptr;
    Bytes made = file->bytes;
    // A file that changed while it was read is not kept as any version of it.
    if (!file->stamp || made->size() > max_bytes) return made;
    std::lock_guard lock(mutex_);
    // Another caller may have kept the file during the unlocked read. Going on would add its size
    // to `bytes_` a second time, as `emplace` leaves an existing entry alone.
    if (files_.contains(name)) return made;
    // With 30 MiB kept, a new 5 MiB file would make 35, over the bound of 32, so the oldest go
    // until at most 27 remain. The loop can always make room, as larger files returned above.
    while (!files_.empty() && (files_.size() >= max_entries || bytes_ + made->size() > max_bytes)) {
        // Ages are given when an entry is added and a hit doesn't renew them, so a file in
        // constant use can still be the oldest.
        const auto oldest = std::min_element(files_.begin(), files_.end(), [](const auto& a, const auto& b) {
            return a.second.age < b.second.age;
        });
        bytes_ -= std::min(bytes_, oldest->second.bytes->size());
        files_.erase(oldest);
    }
    files_.emplace(name, Entry{*file->stamp, made, next_age_++});
    bytes_ += made->size();
    return made;
}

std::uint64_t SvgFileCache::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// Bytes already handed out live on through their shared pointers; the read count and the ages
// carry on.
void SvgFileCache::clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
    bytes_ = 0;
}

SvgFileCache& svg_file_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use it while the process ends.
    static auto* cache = new SvgFileCache;
    return *cache;
}

}  // namespace corvanel::render
