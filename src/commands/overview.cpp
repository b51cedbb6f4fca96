/*
 * Answers the editor with one JSON object, in two stages. take_snapshot gathers the state while it
 * holds the main lock and copies it into a Snapshot; overview_text then writes the JSON from that
 * copy with the main lock released, handing each deck to write_deck. New data therefore needs a
 * Snapshot field filled in the first stage, since the second doesn't go back to the shared state.
 */
#include "commands/overview.h"

#include <optional>
#include <utility>
#include <vector>

#include "devices/device_def.h"
#include "json/writer.h"
#include "render/icons/theme_json.h"
#include "render/icons/theme_list.h"

namespace corvanel::commands {

namespace {

constexpr std::string_view kVersion = "1.5.0";

struct DeckRow {
    // Not null in a row that take_snapshot made, as it skips null models; write_deck dereferences
    // it without a check.
    devices::SharedDeviceDef model;
    std::optional<std::string> connected_name;  // the first connected deck of the model
};

// Everything the answer holds, copied under the locks.
struct Snapshot {
    std::vector<DeckRow> decks;
    std::vector<std::string> packs;
    std::vector<icons::ThemePtr> themes;
    // Either "Dark" or "Light".
    std::string auto_theme = "Dark";
    std::vector<std::pair<std::string, std::string>> profiles_and_devices;
    // Runs parallel to profiles_and_devices: entry i counts the pages of profile i, so both must
    // be filled together.
    std::vector<std::size_t> page_counts;
    std::vector<std::pair<std::string, std::string>> showing;  // model id -> profile name
    std::uint8_t brightness = 0;
    std::optional<std::string> stream_dock;
    bool can_import = false;
    bool can_import_elgato = false;
    std::vector<std::string> errors;
    std::optional<std::string> update_ready;
    std::optional<std::string> update_note;
    bool auto_update = false;
};

// The number of positions of a model's grid, held to kMaxOverviewKeys.
std::uint64_t grid_positions(const devices::DeviceDef& model) {
    // The limit is tested by division, so the product is formed only when it is at most 1024 and
    // can't overflow. With 5 columns 1024 / 5 is 204: 3 rows give 15 positions, 300 rows give
    // 1024. With 2000 columns the quotient is 0, so a single row already gets the limit. The zero
    // test has to come first, as it also guards the division.
    const auto rows = model.layout.rows;
    const auto cols = model.layout.cols;
    if (rows == 0 || cols == 0) return 0;
    if (rows > kMaxOverviewKeys / cols) return kMaxOverviewKeys;
    return rows * cols;
}

Snapshot take_snapshot(EditorContext& context) {
    Snapshot s;
    auto& shared = *context.shared;
    // Held until the function returns, so models, profiles and settings belong to one moment. The
    // calls to the themes, imports and updates below run under it as well.
    auto main = shared.lock();
    for (const auto& model : main->device_models) {
        if (!model) continue;
        DeckRow row{model, std::nullopt};
        // Keys of connected_decks start with the model id and a colon. lower_bound lands on the
        // first key not below that prefix, which is the model's first deck if it has one. The
        // colon keeps ids apart: "ab:" doesn't match the key "abc:1", which a bare "ab" would.
        const std::string prefix = model->id + ":";
        const auto first = main->connected_decks.lower_bound(prefix);
        if (first != main->connected_decks.end() && first->first.starts_with(prefix)) row.connected_name = first->second;
        s.decks.push_back(std::move(row));
    }
    auto& themes = themes_of(context);
    s.packs = themes.names();
    s.themes = themes.themes();
    // A missing theme, or one with another name, leaves the default "Dark".
    if (auto automatic = themes.find("Auto"); automatic && automatic->name == "Light") s.auto_theme = "Light";
    for (const auto& profile : main->profile_list) {
        s.profiles_and_devices.emplace_back(profile.name, profile.device);
        s.page_counts.push_back(profile.pages.size());
    }
    // One entry per model id, in byte order of the ids.
    std::map<std::string, std::string> showing;
    // emplace keeps the first entry when two models share an id, so the JSON object gets no name
    // twice. A model with no shown profile gets no entry.
    for (const auto& model : main->device_models) {
        if (!model) continue;
        if (const auto* shown = main->shown_profile(model->id)) showing.emplace(model->id, shown->name);
    }
    s.showing.assign(showing.begin(), showing.end());
    s.brightness = main->brightness;
    s.stream_dock = main->stream_dock_exe;
    s.auto_update = main->auto_update;
    if (context.imports) {
        s.can_import = context.imports->stream_dock_found();
        s.can_import_elgato = context.imports->elgato_found();
    }
    s.errors = main->model_errors;
    s.errors.insert(s.errors.end(), main->profile_messages.begin(), main->profile_messages.end());
    if (context.updates) s.update_ready = context.updates->pending_update_version();
    // The note has a lock of its own, taken while the main lock is held and released at the end of
    // this statement.
    s.update_note = *shared.update().note.lock();
    return s;
}

void optional_string(json::Writer& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

void write_deck(json::Writer& w, const DeckRow& row) {
    const auto& model = *row.model;
    w.begin_object();
    w.name("id");
    w.string(model.id);
    w.name("name");
    // A connected deck's own name goes before the model's.
    w.string(row.connected_name ? *row.connected_name : model.name);
    w.name("rows");
    w.u64(model.layout.rows);
    w.name("cols");
    w.u64(model.layout.cols);
    w.name("displayOnly");
    w.begin_array();
    for (const auto position : model.display_only) w.u64(position);
    w.end_array();
    w.name("buttons");
    w.begin_array();
    for (const auto& [code, position] : model.buttons) w.u64(position);
    w.end_array();
    w.name("knobs");
    w.u64(model.knobs.size());
    w.name("holds");
    w.boolean(model.protocol >= 3);
    w.name("sizes");
    w.begin_array();
    // One entry per position, counted from 0, holding the first of the two image dimensions: the
    // position's override if it has one, else the model's common size. Since rows and cols above
    // are written unlimited, this array is shorter than their product once the limit applies.
    const auto positions = grid_positions(model);
    for (std::uint64_t p = 0; p < positions; ++p) {
        const auto override_size = model.image_overrides.find(p);
        w.u64(override_size != model.image_overrides.end() ? override_size->second.size[0] : model.image.size[0]);
    }
    w.end_array();
    w.name("connected");
    w.boolean(row.connected_name.has_value());
    w.end_object();
}

}  // namespace

std::string overview_text(EditorContext& context) {
    const Snapshot s = take_snapshot(context);
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    w.name("devices");
    w.begin_array();
    for (const auto& row : s.decks) write_deck(w, row);
    w.end_array();
    w.name("profiles");
    w.begin_array();
    for (std::size_t i = 0; i < s.profiles_and_devices.size(); ++i) {
        w.begin_object();
        w.name("name");
        w.string(s.profiles_and_devices[i].first);
        w.name("device");
        w.string(s.profiles_and_devices[i].second);
        w.name("pages");
        w.u64(s.page_counts[i]);
        w.end_object();
    }
    w.end_array();
    w.name("showing");
    w.begin_object();
    for (const auto& [model, profile] : s.showing) {
        w.name(model);
        w.string(profile);
    }
    w.end_object();
    w.name("brightness");
    w.u64(s.brightness);
    w.name("streamDock");
    optional_string(w, s.stream_dock);
    w.name("canImport");
    w.boolean(s.can_import);
    w.name("canImportElgato");
    w.boolean(s.can_import_elgato);
    w.name("errors");
    w.begin_array();
    for (const auto& error : s.errors) w.string(error);
    w.end_array();
    w.name("version");
    w.string(kVersion);
    w.name("updateReady");
    optional_string(w, s.update_ready);
    w.name("updateNote");
    optional_string(w, s.update_note);
    w.name("autoUpdate");
    w.boolean(s.auto_update);
    w.name("packs");
    w.begin_array();
    for (const auto& name : s.packs) w.string(name);
    w.end_array();
    icons::write_themes_compact(w, s.themes);
    w.name("autoTheme");
    w.string(s.auto_theme);
    w.end_object();
    return w.take();
}

}  // namespace corvanel::commands
