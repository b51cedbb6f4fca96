/*
 * Answers font requests from a mutex-guarded map; a miss runs a key load that finds, parses and
 * records the font, and a recorded null becomes the default font only on return.
 */
#include "render/font_cache.h"

#include "render/key_loads.h"

namespace corvanel::render {

FontCache::FontCache(std::shared_ptr<const platform::FontCatalog> catalog, SharedFont default_font)
    : catalog_(std::move(catalog)), default_font_(std::move(default_font)) {}

SharedFont FontCache::font_by_name(const std::optional<std::string>& name, bool* for_now) {
    if (!name) return default_font_;
    {
        // Released before the load starts, because the load locks this same mutex to store its
        // result.
        std::lock_guard lock(kept_->mutex);
        if (const auto found = kept_->fonts.find(*name); found != kept_->fonts.end())
            return found->second ? found->second : default_font_;
    }
    // A load that throws (memory short) leaves the name unknown, and the next request loads it.
    const auto loaded = key_loads()->load<SharedFont>(
        "font " + *name, "font " + *name, [catalog = catalog_, kept = kept_, name = *name]() -> SharedFont {
            SharedFont font;
            if (catalog)
                if (const auto file = catalog->font_file(name))
                    if (auto read = Font::load_file(*file)) font = std::move(*read);
            std::lock_guard lock(kept->mutex);
            // An entry already there wins over the font just read, so callers share one Font per
            // name.
            return kept->fonts.try_emplace(name, font).first->second;
        });
    if (!loaded) {
        if (for_now != nullptr) *for_now = true;
        return default_font_;
    }
    // Null here means the load finished without a font, so for_now stays untouched.
    return *loaded ? *loaded : default_font_;
}

}  // namespace corvanel::render
