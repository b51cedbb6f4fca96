#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>

#include "platform/base/fonts.h"

namespace corvanel::platform {
namespace {

struct ConfigDeleter {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetDeleter {
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};

std::optional<std::string> get_string(FcPattern* p, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || value == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(value));
}

// A configuration of its own for every call: fontconfig's shared default configuration is
// not safe to rebuild while other threads use it, and a fresh one sees newly installed fonts.
std::unique_ptr<FcConfig, ConfigDeleter> load_config() {
    return std::unique_ptr<FcConfig, ConfigDeleter>(FcInitLoadConfigAndFonts());
}

class FontconfigCatalog final : public FontCatalog {
public:
    std::map<std::string, std::filesystem::path> installed_fonts() const override {
        std::map<std::string, std::filesystem::path> fonts;
        auto config = load_config();
        if (!config) return fonts;
        std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
        std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(
            FcObjectSetBuild(FC_FULLNAME, FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, nullptr));
        if (!pattern || !objects) return fonts;
        std::unique_ptr<FcFontSet, FontSetDeleter> set(
            FcFontList(config.get(), pattern.get(), objects.get()));
        if (!set) return fonts;
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* font = set->fonts[i];
            const auto file = get_string(font, FC_FILE);
            if (!file || !is_font_file_name(*file)) continue;
            int index = 0;
            // Only the first face of a collection file is ever loaded.
            if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch && index != 0) continue;
            auto name = get_string(font, FC_FULLNAME);
            if (!name) {
                const auto family = get_string(font, FC_FAMILY);
                if (!family) continue;
                const auto style = get_string(font, FC_STYLE);
                name = (style && *style != "Regular") ? *family + " " + *style : *family;
            }
            fonts[*name] = *file;
        }
        return fonts;
    }

    std::optional<std::filesystem::path> system_font() const override {
        auto config = load_config();
        if (!config) return std::nullopt;
        std::unique_ptr<FcPattern, PatternDeleter> pattern(
            FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:weight=demibold")));
        if (!pattern) return std::nullopt;
        FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
        FcDefaultSubstitute(pattern.get());
        FcResult result = FcResultNoMatch;
        std::unique_ptr<FcPattern, PatternDeleter> match(FcFontMatch(config.get(), pattern.get(), &result));
        if (!match) return std::nullopt;
        const auto file = get_string(match.get(), FC_FILE);
        if (!file || !is_font_file_name(*file)) return std::nullopt;
        return std::filesystem::path(*file);
    }
};

}  // namespace

std::unique_ptr<FontCatalog> make_fontconfig_catalog() {
    return std::make_unique<FontconfigCatalog>();
}

bool is_font_file_name(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

}  // namespace corvanel::platform
