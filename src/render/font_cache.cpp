#include "render/font_cache.h"

namespace corvanel::render {

FontCache::FontCache(std::shared_ptr<const platform::FontCatalog> catalog, SharedFont default_font)
    : catalog_(std::move(catalog)), default_font_(std::move(default_font)) {}

SharedFont FontCache::font_by_name(const std::optional<std::string>& name) {
    if (!name) return default_font_;
    // Held while the list is read and the file is loaded: two requests for a new name load
    // it once.
    std::lock_guard lock(mutex_);
    auto found = fonts_.find(*name);
    if (found == fonts_.end()) {
        SharedFont font;
        if (catalog_) {
            const auto installed = catalog_->installed_fonts();
            if (const auto file = installed.find(*name); file != installed.end()) {
                if (auto loaded = Font::load_file(file->second)) font = std::move(*loaded);
            }
        }
        found = fonts_.emplace(*name, std::move(font)).first;
    }
    return found->second ? found->second : default_font_;
}

}  // namespace corvanel::render
