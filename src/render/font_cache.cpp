#include "render/font_cache.h"

namespace corvanel::render {

FontCache::FontCache(std::shared_ptr<const platform::FontCatalog> catalog, SharedFont default_font)
    : catalog_(std::move(catalog)), default_font_(std::move(default_font)) {}

SharedFont FontCache::load(const std::string& name) const {
    if (!catalog_) return nullptr;
    const auto file = catalog_->font_file(name);
    if (!file) return nullptr;
    auto loaded = Font::load_file(*file);
    return loaded ? std::move(*loaded) : nullptr;
}

SharedFont FontCache::font_by_name(const std::optional<std::string>& name) {
    if (!name) return default_font_;
    std::unique_lock lock(mutex_);
    for (auto found = fonts_.find(*name); found != fonts_.end(); found = fonts_.find(*name)) {
        if (found->second) return *found->second ? *found->second : default_font_;
        // Another request loads it: its font is this one's. A load that ended in an exception
        // (memory short) leaves the name unknown, and the next request loads it.
        ++waiting_;
        loaded_.wait(lock);
        --waiting_;
    }
    fonts_.emplace(*name, std::nullopt);
    lock.unlock();
    SharedFont font;
    try {
        font = load(*name);
    } catch (...) {
        lock.lock();
        fonts_.erase(*name);
        loaded_.notify_all();
        throw;
    }
    lock.lock();
    fonts_.find(*name)->second = font;
    loaded_.notify_all();
    return font ? font : default_font_;
}

}  // namespace corvanel::render
