#pragma once

// The fonts installed on this computer, and the font the program draws key titles with
// when a key names none.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::platform {

class FontCatalog {
public:
    virtual ~FontCatalog() = default;

    // Font name (family and style, such as "DejaVu Sans Bold") to font file, in ascending
    // byte order of the names; TrueType and OpenType files only.
    virtual std::map<std::string, std::filesystem::path> installed_fonts() const = 0;

    // The file listed under exactly this name in `installed_fonts`, or none.
    virtual std::optional<std::filesystem::path> font_file(std::string_view name) const;

    // The file of the desktop's sans-serif font in a semi-bold weight (or the nearest the
    // system has), or none when no TrueType or OpenType file is found.
    virtual std::optional<std::filesystem::path> system_font() const = 0;
};

// The fonts fontconfig knows. The list is read once and kept; it is read again only when
// fontconfig's configuration or one of its font folders changed since (each is looked at
// when the list is asked for: a few `stat` calls, no thread and no polling), so a font
// installed while the program runs is listed from then on. One caller at a time looks, and
// reads the list again, outside every lock; a caller meanwhile gets the list as last read,
// and only the first reading is waited for.
class FontconfigCatalog final : public FontCatalog {
public:
    // `config_file`: fontconfig's configuration is read from this file alone instead of the
    // system's and the user's (for tests).
    explicit FontconfigCatalog(std::optional<std::filesystem::path> config_file = std::nullopt);
    ~FontconfigCatalog() override;
    FontconfigCatalog(const FontconfigCatalog&) = delete;
    FontconfigCatalog& operator=(const FontconfigCatalog&) = delete;

    std::map<std::string, std::filesystem::path> installed_fonts() const override;
    std::optional<std::filesystem::path> font_file(std::string_view name) const override;
    std::optional<std::filesystem::path> system_font() const override;

    // How many times the list was read.
    std::uint64_t reads() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::unique_ptr<FontCatalog> make_fontconfig_catalog();

// A fixed list, for tests: read afresh on every call.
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
