#pragma once

// The fonts keys name, loaded once per name and shared by every deck task and command.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/fonts.h"
#include "render/font.h"

namespace corvanel::render {

class FontCache {
public:
    // `default_font` is the system font start-up loaded, or null when it found none.
    FontCache(std::shared_ptr<const platform::FontCatalog> catalog, SharedFont default_font);

    // The font installed under exactly this name (case counts), loaded on the first request
    // for the name and kept; the default font when no name is given or none is installed,
    // readable and parseable under it. Every name asked for is remembered, also when no font
    // came of it, so a font installed later shows only under a name not asked for before.
    // A font is looked up and loaded without the cache's lock: a request for a font loaded
    // before, or for another name, never waits for it; one for the same name waits for that
    // load instead of loading the font again.
    SharedFont font_by_name(const std::optional<std::string>& name);

    const SharedFont& default_font() const { return default_font_; }

    // How many requests wait for a font another request is loading.
    std::size_t waiting() const { return waiting_.load(); }

private:
    SharedFont load(const std::string& name) const;

    std::shared_ptr<const platform::FontCatalog> catalog_;
    SharedFont default_font_;
    mutable std::mutex mutex_;
    std::condition_variable loaded_;
    // By name: none while the font is being loaded, then the font or null for none.
    std::map<std::string, std::optional<SharedFont>, std::less<>> fonts_;
    std::atomic<std::size_t> waiting_ = 0;
};

}  // namespace corvanel::render
