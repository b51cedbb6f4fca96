/*
 * Turns one key of another deck app's page manifest into a profile key with a picture, a title and
 * an action. map_stream_dock_action chooses the action by the key's "UUID" and hands ids it
 * doesn't list to map_plugin; multi-actions call it again for their steps. Each mapping also
 * carries a label for the report, a ready flag and perhaps a note for the user.
 * convert_foreign_key adds the picture and title, and convert_imported_key counts the outcome in
 * the import summary. Settings come from outside, so members are looked up as possibly missing or
 * of another kind.
 */
#include "import/key_mapping.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "import/foreign_json.h"
#include "import/picture_store.h"
#include "import/plugin_actions.h"
#include "keynames/key_names.h"
#include "render/icons/text.h"
#include "render/live_keys.h"

namespace corvanel::import {

namespace fs = std::filesystem;
using profiles::Action;

namespace {

// Stands in for "Settings" that are missing or not an object. The first_ helpers call as_object()
// without checking the kind, so they rely on this.
const json::Value kEmptyObject{json::Value::Object{}};

// A ready action may still carry a note: it counts as converted, but the user is told what to
// check.
MappedAction ready(Action action, std::string label, std::optional<std::string> note = std::nullopt) {
    return {std::move(note), std::move(action), std::move(label), true};
}

// Keeps the foreign id inside the action, but none of its settings. The false flag makes
// convert_imported_key count the key as kept and map_multi leave it out as a step.
MappedAction kept(std::string_view id, std::string label, std::optional<std::string> note = std::nullopt) {
    return {std::move(note), Action::Unsupported{std::string(id)}, std::move(label), false};
}

// The value of the first member holding a non-negative integer, whatever its name.
std::optional<std::uint64_t> first_number(const json::Value& settings) {
    // Members are tried in the object's order: {"a": "x", "b": 3, "c": 7} gives 3. Negative
    // numbers, fractions and numbers written as text are passed over.
    for (const auto& m : settings.as_object()) {
        if (auto n = non_negative(&m.value)) return n;
    }
    return std::nullopt;
}

// The first text member whose name, lower-cased, contains one of `parts`.
template <class... Parts>
std::optional<std::string_view> first_text_named(const json::Value& settings, Parts... parts) {
    // The member order decides, not the order of `parts`: with "path" and "file", a "fileName"
    // standing before "path" wins. Only the member's name is lower-cased, so `parts` must be given
    // in lower case.
    for (const auto& m : settings.as_object()) {
        if (!m.value.is_string()) continue;
        const std::string key = ascii_lower(m.name);
        if (((key.find(parts) != std::string::npos) || ...)) return std::string_view(m.value.as_string());
    }
    return std::nullopt;
}

// A key whose path is a link or lies elsewhere: kept, with a note quoting the path.
MappedAction unsupported_open_key(std::string_view id, std::string_view path) {
    return kept(
        id, "Opens something not on this PC",
        fmt::format("\"{}\" is a link or isn't on this PC, so this key won't open it; pick what it opens in "
                    "the editor",
                    path));
}

// The key stays ready even when its text is no web address, so the text isn't lost; the note then
// quotes it as given, before trimming.
MappedAction map_website(const json::Value& settings) {
    const std::string_view given = text_member(&settings, "path").value_or("");
    const std::string_view trimmed = trim(given);
    const std::string url = (trimmed.size() > 3 && trimmed.starts_with("www."))
                                ? fmt::format("https://{}", trimmed)
                                : std::string(trimmed);
    std::optional<std::string> note;
    if (!(url.starts_with("http://") || url.starts_with("https://")) ||
        url.find_first_of(" ,") != std::string::npos) {
        note = fmt::format(
            "\"{}\" isn't a web address, so this key won't open it; fix it in the profile file", given);
    }
    return ready(Action::Website{url}, "Website", std::move(note));
}

// A missing or empty path means nothing was chosen. A path of blanks or quotes alone gets past
// that test, but clean_local_path refuses it and the key is kept with a note.
MappedAction map_open(std::string_view id, const json::Value& settings) {
    const auto path = text_member(&settings, "path");
    if (!path || path->empty()) return kept(id, "Open file, with no file chosen");
    auto clean = clean_local_path(*path);
    if (!clean) return unsupported_open_key(id, *path);
    return ready(Action::Open{std::move(*clean)}, "Open file or folder");
}

// "appId" is an index into "applications". An index past the end, or an entry without a text path,
// is treated as no app chosen.
MappedAction map_open_app(std::string_view id, const json::Value& settings) {
    const auto app_id = non_negative(member(&settings, "appId"));
    const json::Value* apps = member(&settings, "applications");
    std::optional<std::string_view> path;
    if (app_id && apps != nullptr && apps->is_array() && *app_id < apps->as_array().size()) {
        path = text_member(&apps->as_array()[*app_id], "path");
    }
    if (!path || path->empty()) return kept(id, "Open app, with no app chosen");
    std::string program(*path);
    for (char& c : program) {
        if (c == '/') c = '\\';
    }
    // Text without a drive is taken as an app id: "Vendor.App!Main" becomes
    // "shell:AppsFolder\Vendor.App!Main", which clean_local_path accepts for its "shell:" start.
    // Text that begins with a separator ends up with two backslashes in a row here and is refused.
    if (program.size() < 2 || program[1] != ':') program = fmt::format("shell:AppsFolder\\{}", program);
    auto clean = clean_local_path(program);
    // The note quotes the path from the manifest, not the form with the prefix added above.
    if (!clean) return unsupported_open_key(id, *path);
    return ready(Action::App{std::move(*clean), "", false}, "Open app");
}

MappedAction map_play_sound(std::string_view id, const json::Value& settings) {
    const auto file = first_text_named(settings, "path", "file");
    if (!file || file->empty()) return kept(id, "Play sound, with no sound chosen");
    auto clean = clean_local_path(*file);
    if (!clean) return unsupported_open_key(id, *file);
    profiles::SoundKey sound;
    sound.file = std::move(*clean);
    const auto volume = non_negative(member(&settings, "volume"));
    // A volume that is missing, not a whole number or above 100 becomes 100. The test comes before
    // the cast, which would otherwise turn 300 into 44.
    sound.volume = static_cast<std::uint8_t>(volume && *volume <= 100 ? *volume : 100);
    sound.duck = 0;
    return ready(Action(std::move(sound)), "Play sound");
}

// Without a "select" text the device list stays empty and the key is still ready. Otherwise the
// list holds that one device, with an empty name if "devices" doesn't mention it.
MappedAction map_switch_audio(const json::Value& settings) {
    Action::AudioOutput output;
    const auto select = text_member(&settings, "select");
    if (select && !select->empty()) {
        std::string name;
        const json::Value* devices = member(&settings, "devices");
        if (devices != nullptr && devices->is_array()) {
            for (const auto& device : devices->as_array()) {
                // Both sides are optionals, and `select` has a value here, so a device without a
                // text "deviceId" can't match.
                if (text_member(&device, "deviceId") == select) {
                    name = text_member(&device, "deviceName").value_or("");
                    break;
                }
            }
        }
        output.devices.push_back({std::string(*select), std::move(name)});
    }
    return ready(std::move(output), "Switch audio output");
}

// Looks the id up with map_plugin_action and, for an OBS scene action, fills in the scene from the
// settings. An id without an action there is kept as unsupported.
MappedAction map_plugin(std::string_view id, const json::Value& settings) {
    auto action = map_plugin_action(id);
    if (!action) {
        // This chooses the report label and nothing else. The dots around "obs" keep it from
        // matching inside a longer word such as "jobs".
        const bool obs =
            id.find("obsstudio") != std::string_view::npos || id.find(".obs.") != std::string_view::npos;
        return kept(id, obs ? "OBS" : "Other Stream Dock plugins");
    }
    // The key does get its stat action, but with the ready flag off: the report counts it as kept,
    // and a multi-action leaves it out.
    if (const auto* stat = std::get_if<Action::Stat>(&action->as_variant());
        stat != nullptr && stat->metric == profiles::StatMetric::CpuTemp) {
        return {std::nullopt, std::move(*action), "CPU temperature (no driver-free reading; shows —)", false};
    }
    if (auto* obs = profiles::get_kind<Action::Obs>(&action->as_variant())) {
        if (const auto* scene = std::get_if<profiles::ObsAction::Scene>(&obs->action.as_variant())) {
            if (auto name = first_text_named(settings, "scene")) {
                // Changed in a copy, because `scene` points into the very variant that the
                // assignment to obs->action replaces.
                auto named = *scene;
                named.scene.name = std::string(*name);
                obs->action = std::move(named);
            }
        }
        return ready(std::move(*action), "OBS");
    }
    return ready(std::move(*action), "CPU, GPU, memory and network stats");
}

// Maps each step like a key of its own and keeps the ready ones in their order. The whole `object`
// is needed because the steps lie in "Actions", beside "Settings".
MappedAction map_multi(std::string_view id, const json::Value& object) {
    const json::Value* steps = member(&object, "Actions");
    if (steps != nullptr && steps->is_array() && !steps->as_array().empty()) {
        // The steps may lie one level deeper. In [{"Actions": [a, b]}] the first element has no
        // "UUID", so it is a wrapper and a and b are the steps; in [a, b] the list is used as it
        // is. A wrapper without "Actions" sets `steps` to null, which the test before the loop
        // catches.
        const json::Value& first = steps->as_array().front();
        const json::Value* uuid = member(&first, "UUID");
        if (uuid == nullptr || uuid->is_null()) steps = member(&first, "Actions");
    }
    Action::Multi multi;
    std::vector<std::string> step_notes;
    std::uint64_t left_out = 0;
    if (steps != nullptr && steps->is_array()) {
        for (const auto& step : steps->as_array()) {
            MappedAction mapped = map_stream_dock_action(step);
            // Taken before the ready test, so a step that is left out still gets its note into the
            // report.
            if (mapped.note) step_notes.push_back(std::move(*mapped.note));
            if (mapped.ready) {
                multi.steps.push_back(std::move(mapped.action));
            } else {
                ++left_out;
            }
        }
    }
    std::string note;
    if (left_out > 0)
        note =
            fmt::format("{} of its multi-action steps aren't supported yet, so they were left out", left_out);
    // The count of left-out steps comes first, then the steps' own notes, joined with "; ". With
    // nothing left out, the first step note starts the text without a separator.
    for (const auto& step_note : step_notes) note += (note.empty() ? "" : "; ") + step_note;
    std::optional<std::string> maybe_note;
    if (!note.empty()) maybe_note = std::move(note);
    // A multi-action without a single usable step is kept under its id instead of becoming a ready
    // key that does nothing. Its notes go along and say why.
    if (multi.steps.empty())
        return kept(id, "Multi-action, with no steps Corvanel runs", std::move(maybe_note));
    return ready(std::move(multi), "Multi-action", std::move(maybe_note));
}

// The parts of a picture path from a key state: plain names only, "." parts inside
// dropped. None for an empty path, a drive, a leading separator or "." part, or "..".
std::optional<fs::path> plain_relative_path(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
    if (text.size() >= 2 && text[1] == ':') return std::nullopt;
    fs::path out;
    bool first = true;
    std::size_t start = 0;
    // The parts between separators are checked one by one: "a//./b" splits into "a", "", "." and
    // "b" and gives a/b. The last part sets `end` to the text's size, so `start` goes one past it
    // and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (part == "." && first) return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        first = false;
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// `candidate` when it is a regular file that really lies inside `base` (no link leads
// out of it).
bool is_file_inside(const fs::path& base, const fs::path& candidate) {
    // canonical() resolves the links in both paths, so real places are compared. With base /p, a
    // link /p/x.png to /q/x.png gives the relative path ../q/x.png, whose first part ".." refuses
    // it. A path that can't be resolved is refused as well.
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return false;
    const fs::path real_base = fs::canonical(base, ec);
    if (ec) return false;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) return false;
    const auto rel = real.lexically_relative(real_base);
    return !rel.empty() && *rel.begin() != "..";
}

// Looks in the page's own folder first, under "Images" and then directly, and after that in the
// folders found directly under each plugin folder. The first hit wins; directory order is
// unspecified, so which of two plugins with the same picture path is used isn't fixed.
std::optional<fs::path> find_picture(const fs::path& image, const fs::path& page_folder,
                                     const std::vector<fs::path>& plugin_folders) {
    for (const fs::path& candidate : {page_folder / "Images" / image, page_folder / image}) {
        if (is_file_inside(page_folder, candidate)) return candidate;
    }
    for (const auto& plugins : plugin_folders) {
        std::error_code ec;
        fs::directory_iterator it(plugins, ec);
        // A plugin folder that can't be opened sets `ec` and is skipped. An error while moving on
        // ends the search of that folder, and the next one is tried.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            const std::string base = (entry / image).string();
            // The name is tried as written first, then with an extension. The suffix is added to
            // the text, so a dot already in the name stays: "icon.v2" is also tried as
            // "icon.v2.png".
            for (const char* suffix : {"", ".png", ".jpg", ".gif"}) {
                const fs::path candidate = base + suffix;
                if (is_file_inside(plugins, candidate)) return candidate;
            }
        }
    }
    return std::nullopt;
}

// Reads an unsigned decimal number: an optional "+", then digits only, with any Unicode
// white space around it (a no-break space included).
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    text = icons::trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign for an unsigned type, so "+-3" fails. A number past 64 bits sets
    // `ec`, and "3x" stops short of `end`.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

// Brings a path to one form and checks its text without touching the disk: "C:/Music/a.wav" in
// quotes becomes C:\Music\a.wav without them. What passes starts with a drive and a backslash, or
// with "shell:" in either case.
std::optional<std::string> clean_local_path(std::string_view text) {
    text = trim(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    // Trimmed again for white space that stood inside the quotes.
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::string path(text);
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    // The drive test below reads the first three characters, so shorter text must be gone by here.
    if (path.size() < 3) return std::nullopt;
    const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    const bool drive = letter && path[1] == ':' && path[2] == '\\';
    const bool shell = path.size() >= 6 && ascii_lower(std::string_view(path).substr(0, 6)) == "shell:";
    if (!drive && !shell) return std::nullopt;
    if (path.find("\\\\") != std::string::npos) return std::nullopt;
    return path;
}

// Gives one chord per element of the array: modifiers in the fixed order of the table, then the
// key. {"KeyCtrl": true, "VKeyCode": 67} gives "Ctrl" followed by the name vk_key_name has for 67.
std::vector<std::vector<std::string>> convert_hotkey_settings(const json::Value* hotkeys) {
    std::vector<std::vector<std::string>> chords;
    if (hotkeys == nullptr || !hotkeys->is_array()) return chords;
    static constexpr std::pair<std::string_view, std::string_view> kModifiers[] = {
        {"KeyCtrl", "Ctrl"}, {"KeyShift", "Shift"}, {"KeyOption", "Alt"}, {"KeyCmd", "Win"}};
    for (const auto& element : hotkeys->as_array()) {
        std::vector<std::string> chord;
        for (const auto& [member_name, key] : kModifiers) {
            // The member with "R" in front is folded into the same name; with both set, the
            // modifier still appears once in the chord.
            if (is_true(&element, member_name) || is_true(&element, "R" + std::string(member_name)))
                chord.emplace_back(key);
        }
        if (auto code = non_negative(member(&element, "VKeyCode")); code && *code > 0) {
            chord.push_back(keynames::vk_key_name(static_cast<keynames::KeyCode>(*code & 0xFFFF)));
        }
        // Modifiers alone make a chord. An element with neither modifier nor key adds nothing, so
        // callers can take an empty result to mean that no keys are set.
        if (!chord.empty()) chords.push_back(std::move(chord));
    }
    return chords;
}

// The text is "column,row", both counted from 0, and positions run along the rows. With 3 rows and
// 5 columns "2,1" gives 2 + 5 * 1 = 7. Malformed text and a place past the edge both give none, so
// a caller can't tell them apart; a returned position is below rows * cols.
std::optional<std::uint64_t> parse_key_position(std::string_view text, std::uint64_t rows,
                                                std::uint64_t cols) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto column = read_unsigned(text.substr(0, comma));
    // A second comma falls into this part and makes the number unreadable, so "1,2,3" is refused.
    const auto row = read_unsigned(text.substr(comma + 1));
    if (!column || !row || *column >= cols || *row >= rows) return std::nullopt;
    return *column + cols * *row;
}

// Compares the id with the known ones from top to bottom; the first match returns. Plugin ids are
// left to map_plugin at the end, so an id that needs its own handling must be tested before that.
MappedAction map_stream_dock_action(const json::Value& object) {
    const auto uuid = text_member(&object, "UUID");
    const std::string_view id = uuid.value_or("");
    const json::Value* settings_member = member(&object, "Settings");
    const json::Value& settings =
        (settings_member != nullptr && settings_member->is_object()) ? *settings_member : kEmptyObject;
    if (!uuid) return map_plugin(id, settings);
    if (id.starts_with("com.elgato.streamdeck.multiactions.routine")) return map_multi(id, object);

    using Page = Action::Page;
    if (id == "com.elgato.streamdeck.page.goto") {
        // The number is the first one found in the settings, whatever its member is called, hence
        // the note asking the user to check. Missing and 0 both become "Page 1".
        std::uint64_t n = first_number(settings).value_or(1);
        if (n == 0) n = 1;
        return ready(Page{fmt::format("Page {}", n)}, "Pages",
                     fmt::format("a Go to page key, set to page {}: check it goes where it should", n));
    }
    if (id == "com.elgato.streamdeck.page.next" || id == "com.hotspot.streamdock.page.next")
        return ready(Page{"next"}, "Pages");
    if (id == "com.elgato.streamdeck.page.previous" || id == "com.hotspot.streamdock.page.previous")
        return ready(Page{"previous"}, "Pages");
    if (id == "com.elgato.streamdeck.page.indicator" || id == "com.hotspot.streamdock.page.indicator")
        return ready(Action::PageIndicator{}, "Pages");
    // The foreign UUID goes in as it stands, in the field that otherwise holds a page name or
    // "next", "previous" and "back". Nothing here turns it into a name.
    if (id == "com.elgato.streamdeck.profile.openchild")
        return ready(Page{std::string(text_member(&settings, "ProfileUUID").value_or(""))}, "Folders");
    if (id == "com.elgato.streamdeck.profile.backtoparent") return ready(Page{"back"}, "Folders");
    if (id == "com.elgato.streamdeck.profile.switchprofile")
        return ready(Action::Profile{std::string(text_member(&settings, "ProfileUUID").value_or(""))},
                     "Switch profile");
    if (id == "com.elgato.streamdeck.system.text") {
        std::string text(text_member(&settings, "pastedText").value_or(""));
        // Added before the test for empty text, so a key that just sends Enter is still converted.
        if (is_true(&settings, "isSendingEnter")) text += '\n';
        if (text.empty()) return kept(id, "Type text, with no text");
        return ready(Action::Text{std::move(text)}, "Type text");
    }
    if (id == "com.elgato.streamdeck.system.hotkey" || id == "com.hotspot.streamdock.system.hotkey" ||
        id == "com.elgato.streamdeck.system.hotkeyswitch") {
        auto chords = convert_hotkey_settings(member(&settings, "Hotkeys"));
        if (chords.empty()) return kept(id, "Hotkey, with no keys set");
        return ready(Action::Hotkey{std::move(chords)}, "Hotkey");
    }
    if (id == "com.elgato.streamdeck.system.website" || id == "com.hotspot.streamdock.system.website")
        return map_website(settings);
    if (id == "com.elgato.streamdeck.system.open" || id == "com.hotspot.streamdock.system.open")
        return map_open(id, settings);
    if (id == "com.hotspot.streamdock.system.openApps") return map_open_app(id, settings);
    // The first whole number in the settings is the wait, 0 included; 500 is used when there is
    // none.
    if (id == "com.elgato.streamdeck.system.delay" || id == "com.elgato.streamdeck.multiactions.delay")
        return ready(Action::Wait{first_number(settings).value_or(500)}, "Wait");
    if (id == "com.elgato.streamdeck.soundboard.playaudio") return map_play_sound(id, settings);
    if (id == "com.elgato.streamdeck.soundboard.stopaudio")
        return ready(Action::StopSounds{}, "Stop all sounds");
    if (id == "com.hotspot.streamdock.device.brightness")
        return ready(Action::Brightness{}, "Deck brightness");
    using profiles::MediaKey;
    if (id == "com.mirabox.streamdock.spotify.playpause")
        return ready(Action::Media{MediaKey::PlayPause}, "Spotify (now media keys)");
    if (id == "com.mirabox.streamdock.spotify.next")
        return ready(Action::Media{MediaKey::Next}, "Spotify (now media keys)");
    if (id == "com.mirabox.streamdock.spotify.previous")
        return ready(Action::Media{MediaKey::Previous}, "Spotify (now media keys)");
    if (id == "com.elgato.streamdeck.system.multimedia" || id == "com.hotspot.streamdock.system.multimedia")
        return kept(id, "Media key (which one isn't known yet)");
    // Matched anywhere in the id and with this exact spelling, unlike the full ids above.
    if (id.find("switchAudio") != std::string_view::npos) return map_switch_audio(settings);
    if (id.starts_with("com.mirabox.streamdock.time."))
        return ready(Action::Clock{std::string(text_member(&settings, "title").value_or("")), false},
                     "Clock");
    return map_plugin(id, settings);
}

// The picture and title come from the key's chosen state, the action from the key itself. A key
// whose action isn't supported still keeps its picture and title.
ConvertedKey convert_foreign_key(const json::Value& key, const fs::path& page_folder,
                                 const std::vector<fs::path>& plugin_folders, const fs::path& data_folder) {
    ConvertedKey converted;
    profiles::Key& out = converted.key;
    const json::Value* state = nullptr;
    if (const json::Value* states = member(&key, "States");
        states != nullptr && states->is_array() && !states->as_array().empty()) {
        // A missing or out-of-range "State" falls back to the first state, which exists because an
        // empty list was ruled out above. Without states the pointer stays null, and text_member
        // gives none for it.
        std::uint64_t index = non_negative(member(&key, "State")).value_or(0);
        if (index >= states->as_array().size()) index = 0;
        state = &states->as_array()[index];
    }
    if (auto image = text_member(state, "Image")) {
        const auto relative = plain_relative_path(*image);
        // A picture that is an SVG, has a path that isn't plain or can't be found leaves the icon
        // unset. That isn't reported, and the title rule below then treats the key as having no
        // picture.
        if (relative && !ascii_lower(*image).ends_with(".svg")) {
            if (auto file = find_picture(*relative, page_folder, plugin_folders)) {
                out.icon = store_key_picture(*file, data_folder);
            }
        }
    }
    out.title = std::string(text_member(state, "Title").value_or(""));
    // An alignment other than these words leaves the key's default title position.
    if (auto align = text_member(state, "TitleAlignment")) {
        if (*align == "top") out.title_pos = profiles::TitlePos::Top;
        if (*align == "middle" || *align == "center") out.title_pos = profiles::TitlePos::Middle;
        if (*align == "bottom") out.title_pos = profiles::TitlePos::Bottom;
    }
    MappedAction mapped = map_stream_dock_action(key);
    // A live key draws its own face, so it takes no title from the action's name.
    if (!out.icon && out.title.empty() && !render::is_live_kind(mapped.action)) {
        out.title = std::string(text_member(&key, "Name").value_or(""));
    }
    // Moved out only now, because is_live_kind above still had to look at the action.
    out.action = std::move(mapped.action);
    converted.label = std::move(mapped.label);
    converted.ready = mapped.ready;
    converted.note = std::move(mapped.note);
    return converted;
}

// Converts one key and enters it in `summary`, which the caller shares between keys: one count
// under the action's label, and the note, if there is one, with `note_prefix` in front to say
// where the key is.
profiles::Key convert_imported_key(const json::Value& key, const fs::path& page_folder,
                                   const std::vector<fs::path>& plugin_folders, const fs::path& data_folder,
                                   ImportSummary& summary, std::string_view note_prefix) {
    ConvertedKey converted = convert_foreign_key(key, page_folder, plugin_folders, data_folder);
    // Picks the ready or the kept table, then adds one under the label; a label met for the first
    // time starts at 0.
    ++(converted.ready ? summary.ready : summary.kept)[converted.label];
    if (converted.note) summary.notes.add(fmt::format("{}: {}", note_prefix, *converted.note));
    // A member of a local isn't moved on return by itself, so without the explicit move the key
    // would be copied.
    return std::move(converted.key);
}

}  // namespace corvanel::import
