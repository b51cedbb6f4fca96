/*
 * Loads OBS's scenes, inputs, filters, hotkeys and scene items into the live record, and keeps
 * that record current as events arrive. A load asks its questions one after another, checks each
 * answer through a reader that throws on a bad field, cuts the lists to the caps, and writes the
 * record under one lock at the very end, so a load that fails leaves it as it was. Events are
 * applied to the record in place and answer with what must follow: nothing, a new load, or a
 * request for the items of a scene just switched to. The record remembers which scenes the items
 * cap cut short, so that they can hold more while they are on air or in preview.
 */
#include "obs/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "obs/live.h"

namespace corvanel::obs {

namespace asio = boost::asio;

namespace {

// An answer that hasn't the form a step needs; caught where the step's request is handled.
struct BadAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A checked view of one JSON object: a field that is missing or of the wrong type throws BadAnswer
// naming the request, so readers can be written as if every answer were whole.
class Fields {
public:
    Fields(const Json& data, std::string_view request) : data_(data), request_(request) {}

    // `is` is the JSON type test the value must pass. Data that isn't an object is treated as an
    // object without the field, and the end check comes before the dereference, so both cases end
    // in the same complaint.
    const Json& at(std::string_view name, bool (Json::*is)() const noexcept) const {
        const auto found = data_.is_object() ? data_.find(name) : data_.end();
        if (found == data_.end() || !((*found).*is)()) {
            throw BadAnswer(fmt::format("OBS's answer to {} has no usable {}", request_, name));
        }
        return *found;
    }
    std::string text(std::string_view name) const { return at(name, &Json::is_string).get<std::string>(); }
    bool flag(std::string_view name) const { return at(name, &Json::is_boolean).get<bool>(); }
    double number(std::string_view name) const { return at(name, &Json::is_number).get<double>(); }
    std::int64_t integer(std::string_view name) const {
        const Json& v = at(name, &Json::is_number_integer);
        // The JSON library holds unsigned integers apart from signed ones. One above the signed
        // range is capped instead of wrapping to a negative number: 18446744073709551615 gives
        // 9223372036854775807.
        return v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX))
                                      : v.get<std::int64_t>();
    }
    const Json& list(std::string_view name) const { return at(name, &Json::is_array); }
    Uuid uuid(std::string_view name) const {
        const auto parsed = parse_uuid(text(name));
        if (!parsed) throw BadAnswer(fmt::format("OBS's answer to {} has no usable {}", request_, name));
        return *parsed;
    }
    // A uuid that may be absent or null: empty text then.
    std::string optional_uuid_text(std::string_view name) const {
        // Only an absent or null field gives empty text; a value that is there but isn't a uuid
        // still throws, through uuid().
        const auto found = data_.is_object() ? data_.find(name) : data_.end();
        if (found == data_.end() || found->is_null()) return {};
        return uuid_text(uuid(name));
    }
    // The element's view keeps the request's name, so a bad field deep in a list is still reported
    // against the request that was sent.
    Fields item(const Json& element) const { return Fields(element, request_); }

private:
    // Both members are borrowed: the JSON and the request's name must outlive the view and every
    // view made by item().
    const Json& data_;
    std::string_view request_;
};

// Runs a reader over an answer; the reader's complaint becomes the error.
template <typename T, typename Read>
tl::expected<T, std::string> read_answer(const Answer& answer, std::string_view request, Read&& read) {
    // A request that failed outright keeps its own error text; the reader isn't run.
    if (!answer) return tl::unexpected(answer.error());
    try {
        return read(Fields(*answer, request));
    } catch (const BadAnswer& bad) {
        return tl::unexpected(std::string(bad.what()));
    } catch (const Json::exception&) {
        // What the JSON library itself throws comes here, with a general text in place of the
        // library's own wording.
        return tl::unexpected(fmt::format("OBS's answer to {} isn't in a form Corvanel knows", request));
    }
}

// A scene with the index OBS gave it, which is needed for sorting and is left behind when the
// scene moves into the catalog.
struct SceneEntry {
    ObsScene scene;
    std::int64_t index = 0;
};

// An input with its kind, which decides whether its playback state is asked for and isn't kept in
// the catalog.
struct InputEntry {
    ObsInput input;
    std::string kind;
};

// Gives 1 for playing, 2 for paused and 0 for everything else, states not known here included.
// Opening and buffering count as playing. The media events in apply_obs_event write the same three
// numbers.
std::uint8_t media_state(std::string_view state) {
    if (state == "OBS_MEDIA_STATE_PLAYING" || state == "OBS_MEDIA_STATE_OPENING" ||
        state == "OBS_MEDIA_STATE_BUFFERING") {
        return 1;
    }
    if (state == "OBS_MEDIA_STATE_PAUSED") return 2;
    return 0;
}

// One filter without a usable name or state throws and so rejects the source's whole list; the
// load then goes on as if that source had no filters.
std::vector<ObsFilter> read_filters(const Fields& f) {
    std::vector<ObsFilter> filters;
    for (const auto& element : f.list("filters")) {
        const auto e = f.item(element);
        filters.push_back({e.text("filterName"), e.flag("filterEnabled")});
    }
    return filters;
}

// The items kept of one scene, in OBS's order, and whether some were left out.
struct SceneItems {
    std::vector<ObsSceneItem> items;
    bool trimmed = false;  // the scene has more than `limit` items
};

// A scene's items (at most `limit` of them) with whether each is shown, all from its item
// list: OBS lists each item's enabled state with it. An item listed without one counts as
// shown.
asio::awaitable<tl::expected<SceneItems, std::string>> ask_scene_items(ObsRequester& client, const std::string& uuid,
                                                                       std::size_t limit) {
    Json by_scene = Json::object();
    by_scene["sceneUuid"] = uuid;
    auto listed = read_answer<SceneItems>(
        co_await client.request("GetSceneItemList", std::move(by_scene)), "GetSceneItemList", [&](const Fields& f) {
            SceneItems result;
            const Json& all = f.list("sceneItems");
            // Judged from the full list before anything is cut. With a limit of 0, a scene with
            // items gives an empty list marked as trimmed, while a scene without items isn't
            // trimmed.
            result.trimmed = all.size() > limit;
            for (const auto& element : all) {
                // Stopping before the element is read means that items past the limit aren't
                // checked and can't make the answer fail.
                if (result.items.size() == limit) break;
                const auto e = f.item(element);
                const auto enabled = element.find("sceneItemEnabled");
                result.items.push_back({e.text("sourceName"), e.integer("sceneItemId"),
                                        enabled == element.end() || !enabled->is_boolean() || enabled->get<bool>()});
            }
            return result;
        });
    if (!listed) co_return tl::unexpected(listed.error());
    co_return std::move(*listed);
}

}  // namespace

// Runs on the caller's task, one request at a time. Version, scene list, studio mode, video
// settings, record and stream status, input list and scene items are required: the first that
// fails ends the load with its error. Replay buffer, virtual camera, mute, media, filter and
// hotkey answers may fail, and the load goes on with a default or without the entry. The result
// tells whether a cap cut anything.
asio::awaitable<tl::expected<ObsCatalogKept, std::string>> refresh_obs_catalog(ObsRequester& client,
                                                                                ObsConnection& connection,
                                                                                const ObsCatalogCaps& caps) {
    using Fail = tl::unexpected<std::string>;
    ObsCatalogKept kept;
    // Returns the awaitable itself, so each use must be awaited; a request without parameters
    // sends an empty object.
    auto ask = [&](std::string type, Json data = Json::object()) { return client.request(std::move(type), std::move(data)); };

    const auto version = read_answer<std::string>(co_await ask("GetVersion"), "GetVersion",
                                                  [](const Fields& f) { return f.text("obsVersion"); });
    if (!version) co_return Fail(version.error());

    struct SceneList {
        std::vector<SceneEntry> scenes;
        std::string program, preview;
    };
    auto scene_list = read_answer<SceneList>(co_await ask("GetSceneList"), "GetSceneList", [](const Fields& f) {
        SceneList list;
        for (const auto& element : f.list("scenes")) {
            const auto e = f.item(element);
            list.scenes.push_back({{e.text("sceneName"), e.uuid("sceneUuid")}, e.integer("sceneIndex")});
        }
        list.program = f.optional_uuid_text("currentProgramSceneUuid");
        list.preview = f.optional_uuid_text("currentPreviewSceneUuid");
        return list;
    });
    if (!scene_list) co_return Fail(scene_list.error());
    // Highest index first: scenes with indexes 0, 1, 2 are listed as 2, 1, 0. The sort is stable,
    // so scenes with equal indexes keep the order OBS sent. It must come before the cap, which
    // keeps the front of the list.
    std::stable_sort(scene_list->scenes.begin(), scene_list->scenes.end(),
                     [](const SceneEntry& a, const SceneEntry& b) { return a.index > b.index; });
    if (scene_list->scenes.size() > caps.scenes) {
        // The scenes on air and in preview are kept wherever they stand: keys, the deck's
        // own display and screenshots show them.
        auto& all = scene_list->scenes;
        // The first `caps.scenes` entries aren't tested at all. With a cap of 2 and scenes A, B,
        // C, D where D is on air, C goes and the list is A, B, D, so the result may exceed the cap
        // by up to two scenes.
        const auto past = std::remove_if(all.begin() + static_cast<std::ptrdiff_t>(caps.scenes), all.end(),
                                         [&](const SceneEntry& entry) {
                                             const auto uuid = uuid_text(entry.scene.uuid);
                                             return uuid != scene_list->program && uuid != scene_list->preview;
                                         });
        all.erase(past, all.end());
        kept.trimmed = true;
    }
    ObsLive lists;  // the new catalog lists, gathered here and moved into the record at the end
    auto& scenes = lists.scenes;
    // The names are moved out here; the program and preview uuids stay in `scene_list`, which the
    // items loop and the final write still read.
    for (auto& entry : scene_list->scenes) scenes.push_back(std::move(entry.scene));

    const auto studio = read_answer<bool>(co_await ask("GetStudioModeEnabled"), "GetStudioModeEnabled",
                                          [](const Fields& f) { return f.flag("studioModeEnabled"); });
    if (!studio) co_return Fail(studio.error());

    const auto fps = read_answer<double>(co_await ask("GetVideoSettings"), "GetVideoSettings", [](const Fields& f) {
        const double numerator = f.number("fpsNumerator");
        const double denominator = f.number("fpsDenominator");
        // A zero denominator is taken as 1, so the rate is never a division by zero; 30000 over
        // 1001 gives about 29.97.
        return numerator / (denominator == 0 ? 1 : denominator);
    });
    if (!fps) co_return Fail(fps.error());

    const auto record = read_answer<ObsOutputState>(co_await ask("GetRecordStatus"), "GetRecordStatus", [](const Fields& f) {
        ObsOutputState s;
        s.active = f.flag("outputActive");
        s.paused = f.flag("outputPaused");
        s.secs = duration_secs(f.number("outputDuration"));
        return s;
    });
    if (!record) co_return Fail(record.error());

    const auto stream = read_answer<ObsOutputState>(co_await ask("GetStreamStatus"), "GetStreamStatus", [](const Fields& f) {
        ObsOutputState s;
        s.active = f.flag("outputActive");
        s.secs = duration_secs(f.number("outputDuration"));
        // The warning stands while the stream reconnects or when congestion is over one half;
        // exactly 0.5 doesn't raise it.
        s.warning = f.flag("outputReconnecting") || f.number("outputCongestion") > 0.5;
        return s;
    });
    if (!stream) co_return Fail(stream.error());

    auto active = [](const Fields& f) { return f.flag("outputActive"); };
    // A failed answer counts as off for this and for the virtual camera, and the load goes on.
    const bool replay =
        read_answer<bool>(co_await ask("GetReplayBufferStatus"), "GetReplayBufferStatus", active).value_or(false);
    const bool virtual_cam =
        read_answer<bool>(co_await ask("GetVirtualCamStatus"), "GetVirtualCamStatus", active).value_or(false);

    // The state starts as 0 and is only a placeholder: the loop below builds the final entries
    // with the states it asked for.
    auto input_list =
        read_answer<std::vector<InputEntry>>(co_await ask("GetInputList"), "GetInputList", [](const Fields& f) {
            std::vector<InputEntry> inputs;
            for (const auto& element : f.list("inputs")) {
                const auto e = f.item(element);
                inputs.push_back({{e.text("inputName"), e.uuid("inputUuid"), 0}, e.text("unversionedInputKind")});
            }
            return inputs;
        });
    if (!input_list) co_return Fail(input_list.error());
    if (input_list->size() > caps.inputs) {
        // The first inputs in OBS's order are kept. Cutting before the loops below also bounds the
        // number of requests, since each input kept costs one for mute, one for filters and, for
        // media, one more.
        input_list->resize(caps.inputs);
        kept.trimmed = true;
    }

    auto& inputs = lists.inputs;
    auto& media = lists.media;
    for (const auto& entry : *input_list) {
        Json by_uuid = Json::object();
        by_uuid["inputUuid"] = uuid_text(entry.input.uuid);
        const auto muted = read_answer<bool>(co_await ask("GetInputMute", by_uuid), "GetInputMute",
                                             [](const Fields& f) { return f.flag("inputMuted"); });
        // An input whose mute state can't be read is left out of this list; it can still enter the
        // media list below and have its filters asked.
        if (muted) inputs.push_back({entry.input.name, entry.input.uuid, static_cast<std::uint8_t>(*muted ? 1 : 0)});
        if (entry.kind == "ffmpeg_source" || entry.kind == "vlc_source") {
            const auto state = read_answer<std::uint8_t>(co_await ask("GetMediaInputStatus", by_uuid), "GetMediaInputStatus",
                                                         [](const Fields& f) { return media_state(f.text("mediaState")); });
            // Unlike the mute list, the media list keeps an input whose status failed, as stopped.
            media.push_back({entry.input.name, entry.input.uuid, state.value_or(0)});
        }
    }

    auto& filters = lists.filters;
    // Scenes are sources with filters of their own. They come first, so they have first claim on
    // the filter cap. Names are used because filters are asked for and stored by source name, as
    // filter events name them too.
    std::vector<std::string> sources;
    for (const auto& scene : scenes) sources.push_back(scene.name);
    for (const auto& entry : *input_list) sources.push_back(entry.input.name);
    std::size_t filters_kept = 0;
    for (const auto& source : sources) {
        if (filters_kept >= caps.filters) {
            kept.trimmed = true;  // the rest of the sources aren't asked
            break;
        }
        Json by_name = Json::object();
        by_name["sourceName"] = source;
        auto list = read_answer<std::vector<ObsFilter>>(co_await ask("GetSourceFilterList", std::move(by_name)),
                                                        "GetSourceFilterList", read_filters);
        // A source that failed or has no filters gets no entry, so a missing entry is normal for
        // readers of the map.
        if (!list || list->empty()) continue;
        // The check at the top of the loop ensures `filters_kept` is below the cap here, so the
        // subtraction can't wrap. With a cap of 10 and 8 kept, a list of 5 is cut to 2.
        if (list->size() > caps.filters - filters_kept) {
            list->resize(caps.filters - filters_kept);
            kept.trimmed = true;
        }
        filters_kept += list->size();
        filters[source] = std::move(*list);
    }

    auto hotkeys = read_answer<std::vector<std::string>>(co_await ask("GetHotkeyList"), "GetHotkeyList", [](const Fields& f) {
        std::vector<std::string> names;
        for (const auto& element : f.list("hotkeys")) {
            // list() only proves that the field is an array, so each element is checked here; one
            // that isn't text rejects the whole list, and the catalog then has no hotkeys.
            if (!element.is_string()) throw BadAnswer("OBS's answer to GetHotkeyList has no usable hotkeys");
            names.push_back(element.get<std::string>());
        }
        return names;
    });

    // The scenes on air and in preview are asked in their turn like the rest, but a cap
    // filled by the scenes above them never leaves them without their items.
    auto& items = lists.items;
    std::size_t items_kept = 0;
    for (const auto& scene : scenes) {
        const std::string uuid = uuid_text(scene.uuid);
        const bool shown = uuid == scene_list->program || uuid == scene_list->preview;
        // A shown scene may push `items_kept` past the cap, and the min keeps this unsigned
        // subtraction from wrapping. With a cap of 100, 50 for shown scenes and 90 kept, room is
        // 10; a shown scene may still take 50, making 140, and the next scene has room 0.
        const std::size_t room = caps.items - std::min(items_kept, caps.items);
        const std::size_t limit = shown ? std::max(room, caps.on_air_scene_items) : room;
        auto listed = co_await ask_scene_items(client, uuid, limit);
        // A scene that can't be listed fails the whole load, in contrast to a source whose filters
        // can't be read.
        if (!listed) co_return Fail(listed.error());
        kept.trimmed = kept.trimmed || listed->trimmed;
        // Put on air later, the scene is asked for as many items as a scene on air keeps.
        if (listed->trimmed && limit < caps.on_air_scene_items) lists.trimmed_items[uuid] = listed->items.size();
        items_kept += listed->items.size();
        // Each scene gets an entry, also an empty one when no room was left: it is asked even
        // then, which is how a cut is noticed.
        items[uuid] = std::move(listed->items);
    }

    lists.hotkeys = hotkeys ? std::move(*hotkeys) : std::vector<std::string>{};
    // Written out here, on the session's task: the editor's poll only hands the text over.
    auto text = obs_catalog_text(new_obs_catalog_version(), lists);
    {
        // All fields change under one lock, so a reader sees the old catalog or the new one, never
        // a mixture. No request is awaited while it is held.
        auto live = connection.live.lock();
        live->status_text = fmt::format("Connected to OBS {}", *version);
        live->connected = true;
        live->program_scene_uuid = std::move(scene_list->program);
        live->preview_scene_uuid = std::move(scene_list->preview);
        // `scenes`, `inputs`, `media`, `items` and `filters` are references into `lists`, so these
        // moves empty it; the catalog text has to be built from `lists` before this point.
        live->scenes = std::move(scenes);
        live->studio_mode = *studio;
        live->video_fps = *fps;
        live->record_state = *record;
        live->record_state.warning = false;
        live->stream_state = *stream;
        live->replay_buffer_active = replay;
        live->virtual_cam_active = virtual_cam;
        live->inputs = std::move(inputs);
        live->media = std::move(media);
        live->items = std::move(items);
        live->trimmed_items = std::move(lists.trimmed_items);
        live->filters = std::move(filters);
        live->hotkeys = std::move(lists.hotkeys);
        live->catalog_text = std::move(text);
    }
    // Signalled after the lock's scope has ended, so whoever wakes can take the lock at once.
    connection.signal->bump();
    co_return kept;
}

namespace {

// A scene OBS switched to that a capped catalog left out is kept from the event: keys on
// the scene on air must work without a reload. Scenes past the cap that are neither on air
// nor in preview any more go, so at most two are kept past it. True if the scene was added.
bool keep_switched_scene(ObsLive& live, std::string name, const Uuid& uuid, const ObsCatalogCaps& caps) {
    // A scene already listed is left untouched, its place and name included.
    const auto known = std::find_if(live.scenes.begin(), live.scenes.end(),
                                    [&](const ObsScene& scene) { return scene.uuid == uuid; });
    if (known != live.scenes.end()) return false;
    // The caller must have stored the new program or preview uuid first. The scene lands at the
    // end, past a full cap, and would otherwise be removed again just below.
    live.scenes.push_back({std::move(name), uuid});
    if (live.scenes.size() <= caps.scenes) return true;
    // Only entries past the cap are tested. If X was added past a full cap and the program then
    // switches to Y, Y is appended and X, no longer shown, is dropped.
    const auto past = std::remove_if(live.scenes.begin() + static_cast<std::ptrdiff_t>(caps.scenes), live.scenes.end(),
                                     [&](const ObsScene& scene) {
                                         const auto text = uuid_text(scene.uuid);
                                         if (text == live.program_scene_uuid || text == live.preview_scene_uuid) {
                                             return false;
                                         }
                                         // The test also drops the scene's items and its trimmed
                                         // mark, so nothing stays behind under a uuid the scene
                                         // list no longer has. This relies on each entry being
                                         // tested once, which remove_if does.
                                         live.items.erase(text);
                                         live.trimmed_items.erase(text);
                                         return true;
                                     });
    live.scenes.erase(past, live.scenes.end());
    return true;
}

// The input of that uuid: compared as bytes, as an event names it, so that a storm of
// events costs no text per input.
ObsInput* input_with(std::vector<ObsInput>& inputs, const Uuid& uuid) {
    // The pointer is into the vector and holds only until that changes; null means the uuid isn't
    // listed.
    const auto found = std::find_if(inputs.begin(), inputs.end(), [&](const ObsInput& input) { return input.uuid == uuid; });
    return found == inputs.end() ? nullptr : &*found;
}

// True for the scene on air and the one in preview, by uuid text; it reads the record as it
// stands, so callers must mind whether they ask before or after a switch.
bool shown(const ObsLive& live, const std::string& uuid) {
    return uuid == live.program_scene_uuid || uuid == live.preview_scene_uuid;
}

// A scene whose items the cap cut short and that is neither on air nor in preview any more
// goes back to the items the load kept, so that at most two such scenes hold more.
void release_trimmed_items(ObsLive& live, const std::string& uuid) {
    // The map holds how many items the load kept for each scene it cut. A scene not in it was kept
    // whole and is never shortened here.
    const auto trimmed = live.trimmed_items.find(uuid);
    if (trimmed == live.trimmed_items.end() || shown(live, uuid)) return;
    const auto items = live.items.find(uuid);
    if (items != live.items.end() && items->second.size() > trimmed->second) {
        // If the load kept 10 items and 50 were fetched when the scene was shown, it goes back to
        // 10. The mark in `trimmed_items` stays, so the next switch to the scene asks again.
        items->second.resize(trimmed->second);
        items->second.shrink_to_fit();
    }
}

}  // namespace

// Follows an AskSceneItems outcome. The uuid is held by value because the coroutine outlives the
// event it came from; the client, the connection and the caps must outlive the wait.
asio::awaitable<void> ask_switched_scene_items(ObsRequester& client, ObsConnection& connection, std::string uuid,
                                               const ObsCatalogCaps& caps) {
    auto listed = co_await ask_scene_items(client, uuid, caps.on_air_scene_items);
    if (!listed) co_return;  // the scene shows no items until the next load
    {
        auto live = connection.live.lock();
        // The record wasn't locked during the request, so a load or another switch may have
        // removed the scene or taken it off the air meanwhile; the answer is then discarded
        // without a signal.
        const bool kept = std::any_of(live->scenes.begin(), live->scenes.end(),
                                      [&](const ObsScene& scene) { return uuid_text(scene.uuid) == uuid; });
        // A scene the items cap cut short keeps more only while it is shown.
        if (!kept || (live->trimmed_items.contains(uuid) && !shown(*live, uuid))) co_return;
        live->items[uuid] = std::move(listed->items);
    }
    connection.signal->bump();
}

// Changes the record it is given without locking, signalling or sending anything; those are left
// to the caller, who learns from the outcome whether to reload or to ask for items. Events of
// other types, and those about unknown inputs, sources or items, come back as Applied.
EventOutcome apply_obs_event(ObsLive& live, const ObsEvent& event, Instant now, const ObsCatalogCaps& caps) {
    // These change which scenes, inputs, items or filters exist, or their names. They are answered
    // with a fresh load, without reading the event's data or patching the lists.
    static const std::array<std::string_view, 13> kReloads{
        "CurrentSceneCollectionChanged", "SceneListChanged",   "SceneCreated",          "SceneRemoved",
        "SceneNameChanged",              "InputCreated",       "InputRemoved",          "InputNameChanged",
        "SceneItemCreated",              "SceneItemRemoved",   "SourceFilterCreated",   "SourceFilterRemoved",
        "SourceFilterNameChanged"};
    const std::string& type = event.type;
    if (std::find(kReloads.begin(), kReloads.end(), type) != kReloads.end()) return EventOutcome::ReloadCatalog;

    const Fields f(event.data, type);
    try {
        if (type == "CurrentProgramSceneChanged" || type == "CurrentPreviewSceneChanged") {
            // Parsed before anything is changed, so an event with a bad uuid leaves the scene on
            // air or in preview as it was.
            const Uuid uuid = f.uuid("sceneUuid");
            const std::string text = uuid_text(uuid);
            // Must be read before the exchange, after which the scene always counts as shown. A
            // scene going from preview to program was shown already and needn't be asked for
            // again.
            const bool was_shown = shown(live, text);
            const std::string left = std::exchange(
                type == "CurrentProgramSceneChanged" ? live.program_scene_uuid : live.preview_scene_uuid, text);
            // Comes after the exchange because it tests whether the scene is still shown: one that
            // left the program but stands in preview keeps its items.
            release_trimmed_items(live, left);
            if (keep_switched_scene(live, f.text("sceneName"), uuid, caps)) return EventOutcome::AskSceneItems;
            // A scene the items cap cut short is asked for its items when it comes to be shown.
            if (!was_shown && live.trimmed_items.contains(text)) return EventOutcome::AskSceneItems;
        } else if (type == "StudioModeStateChanged") {
            live.studio_mode = f.flag("studioModeEnabled");
            // Turning studio mode on brings a preview scene the event doesn't name, so a load
            // fetches it; turning it off only changes the flag.
            if (live.studio_mode) return EventOutcome::ReloadCatalog;
        } else if (type == "InputMuteStateChanged") {
            if (auto* input = input_with(live.inputs, f.uuid("inputUuid"))) {
                input->state = f.flag("inputMuted") ? 1 : 0;
            }
        } else if (type == "MediaInputPlaybackStarted" || type == "MediaInputPlaybackEnded" ||
                   type == "MediaInputActionTriggered") {
            // Looked up in the media list, not the input list: an input can be in both, and its
            // state means playback here and mute there.
            ObsInput* input = input_with(live.media, f.uuid("inputUuid"));
            if (input == nullptr) return EventOutcome::Applied;
            if (type == "MediaInputPlaybackStarted") {
                input->state = 1;
            } else if (type == "MediaInputPlaybackEnded") {
                input->state = 0;
            } else {
                // An action other than these four leaves the state as it is.
                const std::string action = f.text("mediaAction");
                if (action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY" ||
                    action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART") {
                    input->state = 1;
                } else if (action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE") {
                    input->state = 2;
                } else if (action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP") {
                    input->state = 0;
                }
            }
        } else if (type == "SourceFilterEnableStateChanged") {
            // A source without an entry is passed over. Within one, the first filter of that name
            // is changed.
            const auto entry = live.filters.find(f.text("sourceName"));
            if (entry != live.filters.end()) {
                const std::string name = f.text("filterName");
                for (auto& filter : entry->second) {
                    if (filter.name == name) {
                        filter.enabled = f.flag("filterEnabled");
                        break;
                    }
                }
            }
        } else if (type == "SceneItemEnableStateChanged") {
            // Items the cap left out aren't found and change nothing; they are read with their
            // current state if the scene is asked for again.
            const auto entry = live.items.find(uuid_text(f.uuid("sceneUuid")));
            if (entry != live.items.end()) {
                const std::int64_t id = f.integer("sceneItemId");
                for (auto& item : entry->second) {
                    if (item.id == id) {
                        item.enabled = f.flag("sceneItemEnabled");
                        break;
                    }
                }
            }
        } else if (type == "RecordStateChanged") {
            apply_output_state(live.record_state, f.text("outputState"));
        } else if (type == "StreamStateChanged") {
            apply_output_state(live.stream_state, f.text("outputState"));
        } else if (type == "ReplayBufferStateChanged") {
            live.replay_buffer_active = f.flag("outputActive");
        } else if (type == "VirtualcamStateChanged") {
            live.virtual_cam_active = f.flag("outputActive");
        } else if (type == "ReplayBufferSaved") {
            // Only the moment is stored, taken from the caller's clock reading.
            live.replay_saved_at = now;
        }
    } catch (const BadAnswer&) {
        // An event without the fields it should carry changes nothing.
    } catch (const Json::exception&) {
    }
    return EventOutcome::Applied;
}

// Gives one level for each named input, from the loudest of its channels. Missing or misshapen
// parts are passed over instead of failing the whole event; without an inputs list the result is
// empty.
std::map<std::string, std::uint8_t> meter_levels(const Json& event_data) {
    std::map<std::string, std::uint8_t> levels;
    const auto inputs = event_data.find("inputs");
    if (inputs == event_data.end() || !inputs->is_array()) return levels;
    for (const auto& input : *inputs) {
        if (!input.is_object()) continue;
        const auto name = input.find("inputName");
        if (name == input.end() || !name->is_string()) continue;
        // An input without usable channels keeps a peak of 0 and still gets an entry, so it reads
        // as silent and isn't missing.
        double peak = 0;
        const auto channels = input.find("inputLevelsMul");
        if (channels != input.end() && channels->is_array()) {
            for (const auto& channel : *channels) {
                if (channel.is_array() && channel.size() >= 2 && channel[1].is_number()) {
                    // The second number of each channel counts: channels (0.1, 0.4, 0.5) and (0.2,
                    // 0.3, 0.3) give a peak of 0.4.
                    peak = std::max(peak, channel[1].get<double>());
                }
            }
        }
        levels[name->get<std::string>()] = meter_level(peak);
    }
    return levels;
}

}  // namespace corvanel::obs
