#pragma once

// The fonts installed on this computer, and the font the program draws key titles with
// when a key names none.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::platform {

class FontCatalog {
public:
    virtual ~FontCatalog() = default;

    // Font name (family and style, such as "DejaVu Sans Bold") to font file, in ascending
    // byte order of the names; TrueType and OpenType files only. Read afresh on every call.
    virtual std::map<std::string, std::filesystem::path> installed_fonts() const = 0;

    // The file of the desktop's sans-serif font in a semi-bold weight (or the nearest the
    // system has), or none when no TrueType or OpenType file is found.
    virtual std::optional<std::filesystem::path> system_font() const = 0;
};

// The fonts fontconfig knows.
std::unique_ptr<FontCatalog> make_fontconfig_catalog();

// A fixed list, for tests.
class FakeFontCatalog final : public FontCatalog {
public:
    std::map<std::string, std::filesystem::path> fonts;
    std::optional<std::filesystem::path> system;

    std::map<std::string, std::filesystem::path> installed_fonts() const override { return fonts; }
    std::optional<std::filesystem::path> system_font() const override { return system; }
};

// True for the extensions ttf, otf, ttc and otc in any letter case.
bool is_font_file_name(const std::filesystem::path& path);

}  // namespace corvanel::platform
