/*
 * Looks up, updates and writes out as JSON what is known of one OBS connection. References are
 * resolved in one shared helper that tries the uuid before the name, and the scene item lookup
 * builds on the scene lookup. The catalog writer turns the lists into two JSON pieces stamped with
 * a version drawn from a counter that all connections share. The remaining functions turn raw
 * samples and event names into levels, rates and flags, and keep no state between calls. Lookups
 * return pointers into the caller's own lists, so a result is good only until that list is changed
 * or replaced.
 */
#include "obs/live.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/ascii_text.h"
#include "json/writer.h"

namespace corvanel::obs {

namespace {

// The uuid a reference's text names, when it is uuid text as every comparison writes it
// (36 characters, lower-case): that text equals an entry's uuid text exactly when the
// bytes are the same.
std::optional<Uuid> canonical_uuid(std::string_view text) {
    auto uuid = parse_uuid(text);
    // Parsing accepts both letter cases but writing gives one, so text with upper-case digits
    // parses and still fails this round trip.
    if (!uuid || uuid_text(*uuid) != text) return std::nullopt;
    return uuid;
}

// A uuid that matches no entry isn't final: the search goes on by name, so a reference survives
// its target being recreated under the same name with a new uuid. With duplicate names the first
// entry in list order wins.
template <typename Entry>
Entry* find_by_ref(std::vector<Entry>& entries, const profiles::ObsRef& ref) {
    if (const auto uuid = ref.uuid.size() == 36 ? canonical_uuid(ref.uuid) : std::nullopt) {
        for (auto& entry : entries) {
            if (entry.uuid == *uuid) return &entry;
        }
    }
    if (ref.name.empty()) return nullptr;
    for (auto& entry : entries) {
        if (entry.name == ref.name) return &entry;
    }
    return nullptr;
}

}  // namespace

ObsLive new_obs_live() { return ObsLive{}; }

std::uint64_t new_obs_catalog_version() {
    // One atomic counter serves every caller, so two threads renewing at once still get different
    // versions. The first version handed out is 1.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid{};
    std::size_t byte = 0;
    // The index moves 1 past a hyphen and 2 past a digit pair. The groups have 8, 4, 4, 4 and 12
    // digits, all even, so the last pair starts at 34 and reading `i + 1` stays inside the 36
    // characters, filling exactly 16 bytes.
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = base::ascii_hex_digit(text[i]);
        const int low = base::ascii_hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "3f" gives 3 * 16 + 15 = 63.
        uuid[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

const ObsScene* find_obs_scene(const std::vector<ObsScene>& scenes, const profiles::ObsRef& ref) {
    // The cast only lets the const and non-const lookups share one template; the helper changes
    // nothing, and the result becomes a pointer to const again.
    return find_by_ref(const_cast<std::vector<ObsScene>&>(scenes), ref);
}

const ObsInput* find_obs_input(const std::vector<ObsInput>& inputs, const profiles::ObsRef& ref) {
    return find_by_ref(const_cast<std::vector<ObsInput>&>(inputs), ref);
}

ObsInput* find_obs_input(std::vector<ObsInput>& inputs, const profiles::ObsRef& ref) {
    return find_by_ref(inputs, ref);
}

std::uint8_t obs_named_state(const ObsLive& live, std::string_view source, std::string_view filter) {
    const auto entry = live.filters.find(std::string(source));
    if (entry == live.filters.end()) return 2;
    for (const auto& f : entry->second) {
        if (f.name == filter) return f.enabled ? 1 : 0;
    }
    return 2;
}

std::optional<FoundSceneItem> find_obs_scene_item(const ObsLive& live, const profiles::ObsRef& scene_ref,
                                                  std::int64_t id, std::string_view name) {
    const ObsScene* scene = find_obs_scene(live.scenes, scene_ref);
    if (scene == nullptr) return std::nullopt;
    // Items are keyed by the uuid text of the scene that was found, not by the reference's text,
    // so a scene resolved by name still reaches its items.
    const auto items = live.items.find(uuid_text(scene->uuid));
    if (items == live.items.end()) return std::nullopt;
    // The id is tried on the whole list before any name, so an earlier item that merely shares the
    // name can't win over the item with the right id.
    for (const auto& item : items->second) {
        if (item.id == id) return FoundSceneItem{scene, &item};
    }
    for (const auto& item : items->second) {
        if (item.name == name) return FoundSceneItem{scene, &item};
    }
    return std::nullopt;
}

std::vector<ObsScene> wanted_preview_scenes(const ObsLive& live) {
    std::vector<ObsScene> wanted;
    if (live.previews_wanted.empty()) return wanted;
    std::vector<Uuid> asked;
    for (const auto& [text, until] : live.previews_wanted) {
        // Demands whose text isn't a lower-case uuid are dropped here. The second part of a demand
        // isn't looked at: a demand counts as long as its entry is in the map.
        if (const auto uuid = canonical_uuid(text)) asked.push_back(*uuid);
    }
    // Sorting is what the binary search below depends on.
    std::sort(asked.begin(), asked.end());
    for (const auto& scene : live.scenes) {
        if (std::binary_search(asked.begin(), asked.end(), scene.uuid)) wanted.push_back(scene);
    }
    return wanted;
}

namespace {

// The last character written decides on the comma: it is '[' only before the first entry, because
// each entry ends in '}'. The same test in `append_lists` needs a `write` that appends something
// not ending in '['.
template <typename Entry>
void append_refs(std::string& out, const std::vector<Entry>& entries) {
    out += '[';
    for (const auto& entry : entries) {
        if (out.back() != '[') out += ',';
        out += R"({"name":)";
        json::append_quoted(out, entry.name);
        out += R"(,"uuid":")";
        out += uuid_text(entry.uuid);
        out += "\"}";
    }
    out += ']';
}

// A map of lists as an object of arrays, each entry written by `write`.
template <typename Map, typename Write>
void append_lists(std::string& out, const Map& map, Write&& write) {
    out += '{';
    for (const auto& [key, list] : map) {
        if (out.back() != '{') out += ',';
        json::append_quoted(out, key);
        out += ":[";
        for (const auto& entry : list) {
            if (out.back() != '[') out += ',';
            write(out, entry);
        }
        out += ']';
    }
    out += '}';
}

}  // namespace

// Neither piece has outer braces, and no comma joins them, so whoever puts them together must add
// both. Empty lists give `"scenes":[],"inputs":[],"items":{}` as the first piece.
ObsCatalogText obs_catalog_text(std::uint64_t version, const ObsLive& lists) {
    std::string before = R"("scenes":)";
    append_refs(before, lists.scenes);
    before += R"(,"inputs":)";
    append_refs(before, lists.inputs);
    before += R"(,"items":)";
    append_lists(before, lists.items, [](std::string& out, const ObsSceneItem& item) {
        out += R"({"id":)";
        out += std::to_string(item.id);
        out += R"(,"name":)";
        json::append_quoted(out, item.name);
        out += '}';
    });

    std::string after = R"("media":)";
    append_refs(after, lists.media);
    after += R"(,"filters":)";
    append_lists(after, lists.filters,
                 [](std::string& out, const ObsFilter& filter) { json::append_quoted(out, filter.name); });
    after += R"(,"hotkeys":[)";
    for (const auto& hotkey : lists.hotkeys) {
        if (after.back() != '[') after += ',';
        json::append_quoted(after, hotkey);
    }
    after += ']';
    // Shared pointers to constant text let copies of the result share the same bytes instead of
    // duplicating them.
    return {version, std::make_shared<const std::string>(std::move(before)),
            std::make_shared<const std::string>(std::move(after))};
}

void renew_obs_catalog_text(ObsLive& live) { live.catalog_text = obs_catalog_text(new_obs_catalog_version(), live); }

const ObsScene* scene_in_slot(const std::vector<ObsScene>& scenes, std::uint64_t slot) {
    // Zero must be refused first, since `slot - 1` would wrap to a huge index. Slot 1 is
    // `scenes[0]`.
    if (slot == 0 || slot > scenes.size()) return nullptr;
    return &scenes[slot - 1];
}

std::uint8_t meter_level(double peak) {
    // Written as a negation so that NaN also ends as 0.
    if (!(peak > 0)) return 0;
    // A peak of 1.0 gives 60 / 6 = 10, and 0.1 gives (-20 + 60) / 6 = 6.67, rounded to 7. Peaks
    // below 0.001 can come out negative and must be caught before the cast to an unsigned type;
    // peaks above 1.0 are capped at 10.
    const double level = std::round((20.0 * std::log10(peak) + 60.0) / 6.0);
    if (!(level > 0)) return 0;
    return static_cast<std::uint8_t>(std::min(level, 10.0));
}

double skipped_share(std::uint32_t total, std::uint32_t skipped, std::uint32_t previous_total,
                     std::uint32_t previous_skipped) {
    // This also covers a total that fell, as after a restarted count, and keeps the unsigned
    // subtraction below from wrapping.
    if (total <= previous_total) return 0;
    const double grown = skipped > previous_skipped ? double(skipped - previous_skipped) : 0.0;
    // The result is a percentage: a total going from 1000 to 1300 with skipped going from 10 to 25
    // gives 15 * 100 / 300 = 5.
    return grown * 100.0 / double(total - previous_total);
}

double stream_bitrate(std::uint64_t bytes, std::uint64_t previous_bytes, double seconds) {
    const double grown = bytes > previous_bytes ? double(bytes - previous_bytes) : 0.0;
    // 750000 new bytes in 1 second are 6000 kbit/s. Samples closer together than 0.1 seconds count
    // as 0.1 apart, which avoids dividing by zero and absurd peaks.
    return grown * 8.0 / 1000.0 / std::max(seconds, 0.1);
}

std::uint64_t duration_secs(double milliseconds) {
    if (!(milliseconds > 0) || !std::isfinite(milliseconds)) return 0;
    const double secs = milliseconds / 1000.0;
    // Converting a double beyond the range of the integer type is undefined, so values close to
    // 2^64 (about 1.845e19) are capped before the cast. Otherwise the fraction is cut off: 1999 ms
    // is 1 second.
    if (secs >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(secs);
}

void apply_output_state(ObsOutputState& state, std::string_view output_state) {
    // All three mean that output is flowing, so an earlier pause or warning is cleared too.
    if (output_state == "OBS_WEBSOCKET_OUTPUT_STARTED" || output_state == "OBS_WEBSOCKET_OUTPUT_RECONNECTED" ||
        output_state == "OBS_WEBSOCKET_OUTPUT_RESUMED") {
        state.active = true;
        state.paused = false;
        state.warning = false;
    } else if (output_state == "OBS_WEBSOCKET_OUTPUT_RECONNECTING") {
        // `active` is left alone, so an output that loses its connection stays active with a
        // warning until it reconnects or stops.
        state.warning = true;
    } else if (output_state == "OBS_WEBSOCKET_OUTPUT_PAUSED") {
        state.paused = true;
    } else if (output_state == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
        // Resets the whole record, not just the flags set above. State names not listed here
        // change nothing.
        state = ObsOutputState{};
    }
}

}  // namespace corvanel::obs
