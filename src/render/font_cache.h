#pragma once

// The fonts keys name, loaded once per name and shared by every deck task and command.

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
    // A font is looked up and loaded as a key load of its own name (render/key_loads.h), never
    // by the thread that asks: a request for a font loaded before, or for another name, never
    // waits for it, and one for the same name waits for that load rather than loading the font
    // again. One whose load doesn't answer within the asking thread's wait gives the default
    // font for now and sets `for_now`, when given; what the load throws is thrown here.
    SharedFont font_by_name(const std::optional<std::string>& name, bool* for_now = nullptr);

    const SharedFont& default_font() const { return default_font_; }

private:
    struct Kept {
        std::mutex mutex;
        // By name: the font, or null for none.
        std::map<std::string, SharedFont, std::less<>> fonts;
    };

    std::shared_ptr<const platform::FontCatalog> catalog_;
    SharedFont default_font_;
    // Shared with the loads, which keep what they load also when nobody waits for it any more.
    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace corvanel::render
