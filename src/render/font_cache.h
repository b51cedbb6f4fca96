#pragma once

// The fonts keys name, loaded once per name and shared by every deck task and command.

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
    SharedFont font_by_name(const std::optional<std::string>& name);

    const SharedFont& default_font() const { return default_font_; }

private:
    std::shared_ptr<const platform::FontCatalog> catalog_;
    SharedFont default_font_;
    std::mutex mutex_;
    std::map<std::string, SharedFont, std::less<>> fonts_;
};

}  // namespace corvanel::render
