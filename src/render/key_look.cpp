#include "render/key_look.h"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <optional>
#include <variant>

#include "platform/desktop/desktop_icons.h"
#include "platform/base/environment.h"
#include "render/icons/app_icon.h"
#include "render/icons/glyphs.h"
#include "render/icons/text.h"
#include "render/icons/theme_list.h"
#include "render/key_loads.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {
namespace {

using profiles::Action;
using profiles::Key;

icons::ThemePtr theme_named(const icons::ThemeList& themes, const std::optional<std::string>& name) {
    return themes.find(name ? std::string_view(*name) : std::string_view("Dark"));
}

std::optional<std::uint8_t> theme_byte(std::optional<std::uint16_t> value) {
    if (value && *value < 256) return static_cast<std::uint8_t>(*value);
    return std::nullopt;
}

// What a key starts, for the program icon: the path of an app or open action, the command
// of a run action; none for every other action and for an empty target.
std::optional<std::string> program_target(const std::optional<Action>& action) {
    if (!action) return std::nullopt;
    const std::string* target = nullptr;
    if (const auto* app = profiles::get_kind<Action::App>(&action->as_variant())) target = &app->path;
    if (const auto* open = std::get_if<Action::Open>(&action->as_variant())) target = &open->path;
    if (const auto* run = profiles::get_kind<Action::Run>(&action->as_variant())) target = &run->command;
    if (target == nullptr || target->empty()) return std::nullopt;
    return *target;
}

std::optional<std::string_view> default_glyph_of(const Key& key) {
    if (!key.action) return std::nullopt;
    return icons::default_glyph(*key.action);
}

// Every "currentColor" of the SVG text replaced by the colour as "#rrggbb".
std::string recolour(std::string_view svg, Rgb colour) {
    const std::string hex = fmt::format("#{:02x}{:02x}{:02x}", colour.r, colour.g, colour.b);
    constexpr std::string_view marker = "currentColor";
    std::string out;
    out.reserve(svg.size());
    std::size_t from = 0;
    for (auto at = svg.find(marker); at != std::string_view::npos; at = svg.find(marker, from)) {
        out.append(svg.substr(from, at - from));
        out.append(hex);
        from = at + marker.size();
    }
    out.append(svg.substr(from));
    return out;
}

}  // namespace

std::optional<Rgb> parse_key_colour(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto rgb = icons::parse_hex_colour(*text);
    if (!rgb) return std::nullopt;
    return Rgb{(*rgb)[0], (*rgb)[1], (*rgb)[2]};
}

SharedImage AppIconCache::icon(const std::string& target, bool* for_now) {
    try {
        auto [image, kept] = icons_->get_keepable(target, [&]() -> std::pair<SharedImage, bool> {
            // The system is asked as a key load of its own, so that whatever the look-up leaves
            // behind in its thread's state never reaches a deck task or a command thread, and a
            // look-up that never answers holds no thread that composes. The thread that asked
            // may wait for an SVG icon, and so may the load; its drawings are asked for by
            // whoever asked, in its round, and what is said of whether they can come soon is
            // said to it. So each asker's key has a load of its own.
            const auto wait = svg_wait_allowed();
            const SvgRequestScope* const asking = svg_request_scope();
            std::shared_ptr<SvgRequester> requester;
            std::uint64_t tag = 0;
            std::uint64_t round = 0;
            std::chrono::nanoseconds soon{0};
            if (asking != nullptr && asking->requester) {
                requester = asking->requester;
                tag = asking->tag;
                round = asking->round();
                soon = asking->soon;
            }
            struct Found {
                SharedImage image;
                bool passing = false;
                SvgRequestScope::Said said;
            };
            const std::string what = requester ? fmt::format("icon {} {} {}", requester->id(), tag, target)
                                               : fmt::format("icon {}", target);
            const auto found = key_loads()->load<Found>(
                what, "program icons",
                [loader = loader_, icons = icons_, target, wait, requester, tag, round, soon]() noexcept {
                    // Another key's look-up of the same target (another deck's, asked at the same
                    // time) found it while this one waited its turn: the system isn't asked again.
                    if (auto kept = icons->find(target)) {
                        Found made;
                        made.image = std::move(*kept);
                        return made;
                    }
                    std::optional<SvgWaitAllowed> waiting;
                    if (wait) waiting.emplace(*wait);
                    std::optional<SvgRequestScope> scope;
                    if (requester) {
                        scope.emplace(requester, tag, round);
                        scope->soon = soon;
                    }
                    Found made;
                    try {
                        auto loaded = loader(target);
                        made.passing = loaded.for_now;
                        if (loaded.picture) made.image = share(std::move(*loaded.picture));
                    } catch (const std::bad_alloc&) {
                        made.passing = true;  // memory short
                    } catch (const std::exception&) {
                        made.image = nullptr;
                    }
                    if (scope) made.said = scope->said();
                    // Kept also when the asker stopped waiting: it asks again once told.
                    if (!made.passing) {
                        try {
                            icons->keep(target, made.image);
                        } catch (const std::bad_alloc&) {
                            // Not kept: looked up again next time.
                        }
                    }
                    return made;
                },
                // What was found for now (its drawing not at hand) is looked up again when the
                // key asks once that has come, never taken from what the loads keep.
                [](const Found& found) {
                    return found.passing ? KeyLoads::kNotKept
                                         : sizeof found + (found.image ? found.image->bytes().size() : 0);
                });
            if (!found) return {nullptr, false};  // the look-up hasn't answered: none kept
            if (asking != nullptr) asking->heard(found->said);
            if (found->passing) return {nullptr, false};  // leaves the cache as it was
            return {found->image, true};
        });
        if (!kept && for_now != nullptr) *for_now = true;
        return image;
    } catch (const std::bad_alloc&) {
        // No icon this time, and none kept: a later request asks again.
        if (for_now != nullptr) *for_now = true;
        return nullptr;
    }
}

AppIconCache& app_icon_cache() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still use them while the process ends.
    static auto& cache = *new AppIconCache([](std::string_view target) -> LoadedPicture {
        static const auto& env = *new platform::ProcessEnvironment;
        static const auto& locations = *new platform::XdgDesktopIconLocations(env);
        return icons::app_icon_picture(locations, target);
    });
    return cache;
}

Key themed_style(const icons::ThemeList& themes, const std::optional<std::string>& theme_name,
                 const Key& key) {
    Key out = key;
    const auto theme = theme_named(themes, theme_name);
    if (!theme) return out;
    if (!out.font) out.font = theme->font;
    if (!out.title_size) out.title_size = theme_byte(theme->title_size);
    if (!out.title_margin) out.title_margin = theme_byte(theme->title_margin);
    if (!out.title_pos) out.title_pos = theme->title_pos;
    return out;
}

KeyIcon resolve_key_icon(const icons::ThemeList& themes, AppIconCache& app_icons,
                         const std::optional<std::string>& theme_name, const Key& key, const KeyFace& face) {
    const auto theme = theme_named(themes, theme_name);
    KeyIcon icon;

    // Which icon: a glyph name, the program icon, or nothing.
    std::optional<std::string> glyph;
    const auto program_icon = [&]() -> SharedImage {
        const auto target = program_target(key.action);
        return target ? app_icons.icon(*target, &icon.for_now) : nullptr;
    };
    if (key.glyph) {
        if (key.glyph->empty()) {
            // No icon.
        } else if (*key.glyph == "@app") {
            icon.program_icon = program_icon();
            if (!icon.program_icon) {
                if (const auto name = default_glyph_of(key)) glyph = std::string(*name);
            }
        } else {
            glyph = *key.glyph;
        }
    } else if (theme) {
        icon.program_icon = program_icon();
        if (!icon.program_icon) {
            if (face.face_glyph) {
                glyph = *face.face_glyph;
            } else if (const auto name = default_glyph_of(key)) {
                glyph = std::string(*name);
            }
        }
    }

    if (glyph) {
        Rgb colour{0xF0, 0xF2, 0xF5};
        if (const auto own = parse_key_colour(key.icon_color)) {
            colour = *own;
        } else if (theme) {
            if (const auto themed = parse_key_colour(theme->icon)) colour = *themed;
        }
        // A theme's own icon may hold colours of its own; a built-in glyph is one colour
        // throughout, so its drawing is made once and shown in any, and a theme or a colour
        // changed needs no new drawing.
        if (const std::string* own = theme ? theme->icon_svg(*glyph) : nullptr) {
            icon.svg = recolour(*own, colour);
        } else if (const auto builtin = icons::builtin_glyph(*glyph)) {
            icon.svg = std::string(*builtin);
            icon.svg_colour = colour;
        }
    }

    if (theme) {
        icon.icon_size = theme->icon_size;
        icon.theme_background = parse_key_colour(theme->background);
        icon.theme_text = parse_key_colour(theme->text);
    }
    return icon;
}

Key themed_style(const std::optional<std::string>& theme_name, const Key& key) {
    return themed_style(icons::theme_list(), theme_name, key);
}

KeyIcon resolve_key_icon(const std::optional<std::string>& theme_name, const Key& key, const KeyFace& face) {
    return resolve_key_icon(icons::theme_list(), app_icon_cache(), theme_name, key, face);
}

}  // namespace corvanel::render
