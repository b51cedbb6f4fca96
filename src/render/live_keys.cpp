/*
 * Compares key faces, steps through the live keys of a page, and joins an hour and a minute text
 * into one time text. The walk keeps its place in the caller's LiveKeyWalk, so each call goes on
 * where the last one stopped. For each position the toggle set first picks the key's current
 * state, and that state's action then decides whether it is live. No lock is taken here, and the
 * iterator kept between calls is valid only while the key it stands on remains in the page.
 */
#include "render/live_keys.h"

#include <fmt/format.h>

#include <variant>

namespace corvanel::render {

namespace {

bool same_floats(const std::optional<float>& a, const std::optional<float>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;  // IEEE comparison: NaN differs from everything
}

// Two nulls, or one shared object, match without reading pixels; a null never matches a picture.
bool same_pictures(const SharedImage& a, const SharedImage& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

std::optional<std::uint8_t> read_u8_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value never passes 2559 (255 * 10 + 9) and a long text
        // can't overflow it. "007" reads as 7, while "+" alone and "256" give none.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

bool key_face_eq(const KeyFace& a, const KeyFace& b) {
    // Sizes are compared first, since the loop indexes both graphs by the length of the first.
    if (a.graph.size() != b.graph.size()) return false;
    for (std::size_t i = 0; i < a.graph.size(); ++i)
        if (!(a.graph[i] == b.graph[i])) return false;
    return a.value == b.value && a.face_title == b.face_title && a.face_svg == b.face_svg &&
           same_floats(a.ring_progress, b.ring_progress) && same_pictures(a.face_picture, b.face_picture) &&
           a.face_glyph == b.face_glyph && a.stripe == b.stripe && a.face_background == b.face_background &&
           a.border == b.border && a.ring_colour == b.ring_colour && a.meter == b.meter &&
           a.dimmed == b.dimmed;
}

bool is_live_kind(const profiles::Action& action) {
    using A = profiles::Action;
    return std::visit(
        [](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            return std::is_same_v<T, A::Clock> || std::is_same_v<T, A::Stat> ||
                   std::is_same_v<T, A::Counter> || std::is_same_v<T, A::AudioOutput> ||
                   std::is_same_v<T, A::AudioInput> || std::is_same_v<T, A::MicMute> ||
                   std::is_same_v<T, A::PushToTalk> || std::is_same_v<T, A::NowPlaying> ||
                   std::is_same_v<T, A::Volume> || std::is_same_v<T, A::Clip> ||
                   std::is_same_v<T, A::Voicemeeter> || std::is_same_v<T, A::Script> ||
                   std::is_same_v<T, A::Obs> || std::is_same_v<T, A::Sound> ||
                   std::is_same_v<T, A::ClaudeStatus> || std::is_same_v<T, A::ClaudeUsage>;
        },
        action.as_variant());
}

const profiles::Key* toggled_key(const profiles::Page& page, std::size_t page_index, const ToggleSet& toggled,
                                 std::uint64_t position) {
    const auto found = page.keys.find(position);
    if (found == page.keys.end()) return nullptr;
    const profiles::Key& key = found->second;
    // A toggle entry for a key without a second state has no effect. The pointer returned leads
    // into the page, so it lasts no longer than that key does.
    if (key.toggle && toggled.contains({page_index, position})) return &*key.toggle;
    return &key;
}

std::optional<LiveKey> next_live_key(LiveKeyWalk& walk) {
    if (walk.page == nullptr) return std::nullopt;
    if (!walk.started) {
        walk.at = walk.page->keys.begin();
        walk.started = true;
    }
    // Never destroyed: the deck workers may walk a page while the process ends.
    static const auto& none = *new ToggleSet;
    const ToggleSet& toggled = walk.toggled != nullptr ? *walk.toggled : none;
    while (walk.at != walk.page->keys.end()) {
        const std::uint64_t position = walk.at->first;
        // Stepped on before the checks, so that neither a skipped key nor the one returned is met
        // again.
        ++walk.at;
        if (position >= walk.screen_keys) continue;
        const profiles::Key* key = toggled_key(*walk.page, walk.page_index, toggled, position);
        // Only the current state counts: a live key toggled to a second state without an action is
        // passed over.
        if (key == nullptr || !key->action || !is_live_kind(*key->action)) continue;
        return LiveKey{position, *key->action};
    }
    return std::nullopt;
}

std::optional<std::string> format_time_of_day(std::string_view hour, std::string_view minute) {
    const auto h = read_u8_decimal(hour);
    const auto m = read_u8_decimal(minute);
    if (!h || !m) return std::nullopt;
    // "7" and "+5" give "07:05"; an hour of 200 keeps its three digits.
    return fmt::format("{:02}:{:02}", *h, *m);
}

}  // namespace corvanel::render
