/*
 * Decides which glyph a key action shows and finds the SVG text behind a glyph name. An action is
 * reduced to an ActionGlyphKey of a kind, one detail and a restart flag, and small constant tables
 * turn that key into a name. glyph_svg turns a name into text, asking the theme before the sorted
 * built-in table, and theme_glyphs applies the same precedence to a whole list. Names and SVG
 * texts are handed out as views, so a theme's texts must not be used after the theme is gone.
 */
#include "render/icons/glyphs.h"

#include <algorithm>
#include <array>
#include <utility>

#include "json/reader.h"
#include "profiles/records.h"
#include "render/icons/theme.h"

namespace corvanel::icons {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Looks a member value up in a short table; an unknown value gives none.
template <std::size_t N>
std::optional<std::string_view> pick(const std::array<Row, N>& table, std::string_view key) {
    // A plain scan is enough for tables this short, and it leaves the rows free to stand in any
    // order, unlike the built-in glyph table, which is searched by halves.
    for (const auto& [k, glyph] : table) {
        if (k == key) return glyph;
    }
    return std::nullopt;
}

// The media, window and OBS tables stay apart because the same word can mean different pictures:
// "mute" gives "volume-x" for a media key but "volume-2" for an OBS key.
constexpr std::array<Row, 7> kMediaGlyphs{{
    {"playPause", "play"},
    {"next", "skip-forward"},
    {"previous", "skip-back"},
    {"stop", "square"},
    {"mute", "volume-x"},
    {"volumeUp", "volume-2"},
    {"volumeDown", "volume-1"},
}};

constexpr std::array<Row, 6> kWindowGlyphs{{
    {"snapLeft", "columns-2"},
    {"snapRight", "columns-2"},
    {"maximize", "maximize"},
    {"minimize", "minimize"},
    {"nextMonitor", "monitor"},
    {"onTop", "map-pin"},
}};

constexpr std::array<Row, 17> kObsGlyphs{{
    {"scene", "clapperboard"},
    {"transition", "arrow-right-left"},
    {"studioMode", "columns-2"},
    {"record", "circle-dot"},
    {"pauseRecord", "pause"},
    {"stream", "radio"},
    {"replayBuffer", "history"},
    {"saveReplay", "save"},
    {"virtualCam", "video"},
    {"mute", "volume-2"},
    {"hotkey", "keyboard"},
    {"filter", "sparkles"},
    {"media", "play"},
    {"screenshot", "camera"},
    {"vendor", "puzzle"},
    {"stats", ""},  // the empty name: finds no glyph, so the key shows none
    {"source", "eye"},
}};

// Kinds whose default glyph depends on nothing but the kind. Kinds that show live data or
// nothing at all (wait, pageIndicator, clock, stat, counter, script, claudeStatus,
// claudeUsage, unsupported) are absent on purpose.
constexpr std::array<Row, 22> kKindGlyphs{{
    {"hotkey", "keyboard"},     {"website", "globe"},
    {"app", "app-window"},      {"open", "folder-open"},
    {"run", "terminal"},        {"text", "type"},
    {"multi", "list-checks"},   {"click", "mouse-pointer-click"},
    {"scroll", "mouse"},        {"layer", "layers"},
    {"brightness", "sun"},      {"profile", "layers"},
    {"audioOutput", "speaker"}, {"audioInput", "mic-vocal"},
    {"micMute", "mic"},         {"pushToTalk", "mic"},
    {"nowPlaying", "music"},    {"volume", "volume-2"},
    {"clip", "clipboard"},      {"voicemeeter", "sliders-horizontal"},
    {"sound", "audio-lines"},   {"stopSounds", "volume-x"},
}};

}  // namespace

std::optional<std::string_view> builtin_glyph(std::string_view name) noexcept {
    const auto table = glyphs();
    // The halving search relies on glyphs() being in ascending byte order; a name out of place
    // could be missed. It stops at the first name not less than the one wanted, so the equality
    // test below is needed: "mic-v" would stop at a later name such as "mic-vocal" and must give
    // none.
    const auto it = std::lower_bound(table.begin(), table.end(), name,
                                     [](const Glyph& g, std::string_view n) { return g.name < n; });
    if (it != table.end() && it->name == name) return it->svg;
    return std::nullopt;
}

std::map<std::string, std::vector<std::string>, std::less<>> glyph_tags() {
    std::map<std::string, std::vector<std::string>, std::less<>> tags;
    // Every call parses the index again and builds a new map, so a caller that needs it often
    // should keep the result.
    const auto index = json::parse(glyph_tag_index());
    if (!index || !index->is_object()) return {};
    for (const auto& member : index->as_object()) {
        // One malformed entry throws away the whole map, including the entries already read, so a
        // caller gets either the full index or an empty map.
        if (!member.value.is_array()) return {};
        // The entry is made before its words are read, so a glyph with an empty array still
        // appears in the map, with no words.
        auto& list = tags[member.name];
        for (const auto& tag : member.value.as_array()) {
            if (!tag.is_string()) return {};
            list.push_back(tag.as_string());
        }
    }
    return tags;
}

std::optional<std::string_view> glyph_svg(const Theme* theme, std::string_view name) noexcept {
    if (theme != nullptr) {
        // The test is on the pointer, not on the text: a theme icon whose SVG text is empty still
        // hides the built-in glyph of that name.
        if (const auto* svg = theme->icon_svg(name)) return std::string_view(*svg);
    }
    return builtin_glyph(name);
}

std::vector<Glyph> theme_glyphs(const Theme* theme) {
    std::vector<Glyph> list;
    const auto table = glyphs();
    // This is an upper bound, since a built-in glyph that the theme replaces is counted here but
    // skipped below.
    list.reserve(table.size() + (theme != nullptr ? theme->icons.size() : 0));
    if (theme != nullptr) {
        // The icons are held in an ordered map, so they come out in byte order of their names.
        for (const auto& [name, svg] : theme->icons) list.push_back({name, svg});
    }
    for (const auto& glyph : table) {
        // Skipping names the theme defines keeps each name in the list once, with the same text
        // glyph_svg would give for it.
        if (theme == nullptr || theme->icon_svg(glyph.name) == nullptr) list.push_back(glyph);
    }
    return list;
}

// An unknown detail gives none for media, window and OBS actions, while a page action falls back
// to "file". The restart flag counts for "kill" alone. A kind without a branch of its own goes to
// kKindGlyphs, and one missing there has no default glyph.
std::optional<std::string_view> default_glyph(const ActionGlyphKey& action) noexcept {
    const auto type = action.type;
    if (type == "media") return pick(kMediaGlyphs, action.detail);
    if (type == "page") {
        // Compared exactly: "Next" is a page name, not the next page.
        if (action.detail == "previous") return "chevron-left";
        if (action.detail == "next") return "chevron-right";
        if (action.detail == "back") return "undo-2";
        return "file";
    }
    if (type == "window") return pick(kWindowGlyphs, action.detail);
    if (type == "kill") return action.restart ? "repeat" : "x";
    if (type == "obs") return pick(kObsGlyphs, action.detail);
    return pick(kKindGlyphs, type);
}

std::optional<std::string_view> default_glyph(const profiles::Action& action) noexcept {
    using Kinds = profiles::ActionKinds;
    const auto& kind = action.as_variant();
    // The kind's name is picked by the variant's index, so action_type_names must list the names
    // in the order of the variant's alternatives. A kind with no branch below keeps an empty
    // detail.
    ActionGlyphKey key{profiles::action_type_names[kind.index()]};
    if (const auto* media = std::get_if<Kinds::Media>(&kind)) {
        // The enumerator's value is used as an index without a range check, so the names must
        // stand in enumerator order and the value must be a declared one.
        key.detail = json_enum_names(json::Tag<profiles::MediaKey>{})[static_cast<std::size_t>(media->key)];
    } else if (const auto* page = std::get_if<Kinds::Page>(&kind)) {
        // The detail borrows the page text from the action. That is enough, because the glyph name
        // returned in the end is a view of a constant and doesn't depend on the action.
        key.detail = page->to;
    } else if (const auto* window = std::get_if<Kinds::Window>(&kind)) {
        key.detail = json_enum_names(json::Tag<profiles::WindowOp>{})[static_cast<std::size_t>(window->act)];
    } else if (const auto* kill = std::get_if<Kinds::Kill>(&kind)) {
        key.restart = kill->restart;
    } else if (const auto* obs = profiles::get_kind<Kinds::Obs>(&kind)) {
        // An OBS action is itself a variant, so its detail is the name at the inner variant's
        // index, again relying on matching order.
        key.detail = profiles::obs_action_names[obs->action.as_variant().index()];
    }
    return default_glyph(key);
}

}  // namespace corvanel::icons
