/*
 * Declares the data a deck profile is made of and ties each piece to its JSON form at compile
 * time. A Profile holds pages and triggers, a Page holds keys by position, and keys, triggers and
 * multi actions hold Actions, so reading a file walks down that tree from
 * json_record(Tag<Profile>). The functions taking a Tag serve as lookup by type: json_enum_names
 * for enumerations, json_record for member tables and json_tagged for variants. A variant's
 * alternatives and its array of names are matched by position, so both have to change together.
 */
#pragma once

// The profile records: Profile, Page, Key, Trigger, When and Action with everything an
// action holds. Each record is a plain struct with value semantics; its JSON form (member
// names, order, defaults, omissions) is its field table below, read and written by the
// generic field-table layer of src/json.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"

namespace corvanel::profiles {

using json::Emit;
using json::Tag;

// ----------------------------------------------------------------------------------------
// Enumerations, each with its JSON texts in declared order.

enum class ToggleMode { Toggle, On, Off };
// The Tag argument carries no data, only the type whose texts are wanted; overload resolution
// picks the table. Position links the two lists: ToggleMode::Off has value 2 and its text is
// element 2, "off". A new enumerator therefore needs its text at the same place and a larger array
// size.
constexpr auto json_enum_names(Tag<ToggleMode>) {
    return std::array<std::string_view, 3>{"toggle", "on", "off"};
}

// The one-byte base keeps std::optional<TitlePos> in Key as small as the uint8_t options beside
// it; with the default int base it would take eight bytes on usual platforms.
enum class TitlePos : std::uint8_t { Top, Middle, Bottom };
constexpr auto json_enum_names(Tag<TitlePos>) {
    return std::array<std::string_view, 3>{"top", "middle", "bottom"};
}

enum class MediaKey { PlayPause, Next, Previous, Stop, Mute, VolumeUp, VolumeDown };
constexpr auto json_enum_names(Tag<MediaKey>) {
    return std::array<std::string_view, 7>{"playPause", "next",     "previous",  "stop",
                                           "mute",      "volumeUp", "volumeDown"};
}

enum class WindowOp { SnapLeft, SnapRight, Maximize, Minimize, NextMonitor, OnTop };
// NextMonitor is value 4 and takes "nextMonitor"; exchanging two texts without their enumerators
// would compile and change the meaning of files already saved.
constexpr auto json_enum_names(Tag<WindowOp>) {
    return std::array<std::string_view, 6>{"snapLeft", "snapRight",   "maximize",
                                           "minimize", "nextMonitor", "onTop"};
}

enum class MouseButton { Left, Right, Middle };
constexpr auto json_enum_names(Tag<MouseButton>) {
    return std::array<std::string_view, 3>{"left", "right", "middle"};
}

enum class StatMetric {
    Cpu,
    CpuClock,
    CpuPower,
    CpuTemp,
    Memory,
    Gpu,
    GpuTemp,
    GpuClock,
    GpuMemClock,
    Vram,
    Network,
    Disk
};
constexpr auto json_enum_names(Tag<StatMetric>) {
    return std::array<std::string_view, 12>{"cpu",         "cpuClock", "cpuPower", "cpuTemp",
                                            "memory",      "gpu",      "gpuTemp",  "gpuClock",
                                            "gpuMemClock", "vram",     "network",  "disk"};
}

enum class CounterChange { Add, Subtract, Reset };
constexpr auto json_enum_names(Tag<CounterChange>) {
    return std::array<std::string_view, 3>{"add", "subtract", "reset"};
}

enum class UsageWindow { FiveHour, SevenDay };
constexpr auto json_enum_names(Tag<UsageWindow>) {
    return std::array<std::string_view, 2>{"fiveHour", "sevenDay"};
}

enum class SoundMode { PlayStop, Overlap, Restart, Loop, Hold };
constexpr auto json_enum_names(Tag<SoundMode>) {
    return std::array<std::string_view, 5>{"playStop", "overlap", "restart", "loop", "hold"};
}

enum class VolumeChange { Mute, Up, Down };
constexpr auto json_enum_names(Tag<VolumeChange>) {
    return std::array<std::string_view, 3>{"mute", "up", "down"};
}

enum class ObsMediaControl { PlayPause, Restart, Stop, Next, Previous };
constexpr auto json_enum_names(Tag<ObsMediaControl>) {
    return std::array<std::string_view, 5>{"playPause", "restart", "stop", "next", "previous"};
}

enum class ObsStat { Fps, Dropped, Cpu, Disk, Bitrate, RecordTime, StreamTime };
constexpr auto json_enum_names(Tag<ObsStat>) {
    return std::array<std::string_view, 7>{"fps",     "dropped",    "cpu",       "disk",
                                           "bitrate", "recordTime", "streamTime"};
}

enum class ObsEvent { RecordingStarted, RecordingStopped, StreamStarted, StreamStopped, SceneChanged };
constexpr auto json_enum_names(Tag<ObsEvent>) {
    return std::array<std::string_view, 5>{"recordingStarted", "recordingStopped", "streamStarted",
                                           "streamStopped", "sceneChanged"};
}

// ----------------------------------------------------------------------------------------
// Member codecs that differ from their type's usual wording.

// A 32-bit float that must stay finite so that a saved profile reads back: a number beyond
// the 32-bit range is refused as out of range.
struct FiniteF32 {
    static json::Result<float> read(const json::Value& v, const json::Context& ctx);
    static void write(json::Writer& w, float f) { w.f32(f); }
};

// A file path, held as its text.
struct PathText {
    // Differs from an ordinary string member in its complaint: a number or null is reported
    // against "path string". The text is not checked for UTF-8 here; profile_to_text does that for
    // pictures and icons before saving.
    static json::Result<std::string> read(const json::Value& v, const json::Context& ctx);
    static void write(json::Writer& w, const std::string& s) { w.string(s); }
};

// ----------------------------------------------------------------------------------------
// Records inside actions.

struct AudioDevice {
    // JSON must give the id, while name may be missing and then stays empty. Equality compares
    // both, so the same id under a new name counts as a different value.
    std::string id;
    std::string name;
    bool operator==(const AudioDevice&) const = default;
};
constexpr auto json_record(Tag<AudioDevice>) {
    return json::record<AudioDevice>("struct AudioDevice", json::required("id", &AudioDevice::id),
                                     json::defaulted("name", &AudioDevice::name));
}

struct SoundKey {
    std::string file;
    SoundMode mode = SoundMode::PlayStop;
    std::uint8_t volume = 100;
    // output, also and duck are optional so that absent differs from an empty device or a duck of
    // 0: an absent one is left out of the JSON, while a duck of 0 is written.
    std::optional<AudioDevice> output;
    std::optional<AudioDevice> also;
    std::optional<std::uint8_t> duck;
    bool operator==(const SoundKey&) const = default;
};
// mode and volume carry no omission flag, so a sound with only a file set is written as file, mode
// "playStop" and volume 100.
constexpr auto json_record(Tag<SoundKey>) {
    return json::record<SoundKey>("struct SoundKey",                             //
                                  json::required("file", &SoundKey::file),       //
                                  json::defaulted("mode", &SoundKey::mode),      //
                                  json::defaulted("volume", &SoundKey::volume),  //
                                  json::defaulted("output", &SoundKey::output, Emit::UnlessDefault),
                                  json::defaulted("also", &SoundKey::also, Emit::UnlessDefault),
                                  json::defaulted("duck", &SoundKey::duck, Emit::UnlessDefault));
}

// A scene or input of OBS, by name and uuid.
struct ObsRef {
    std::string name;
    std::string uuid;
    bool operator==(const ObsRef&) const = default;
};
constexpr auto json_record(Tag<ObsRef>) {
    return json::record<ObsRef>("struct ObsRef", json::defaulted("name", &ObsRef::name),
                                json::defaulted("uuid", &ObsRef::uuid));
}

// The OBS operations, tagged by "do".
struct ObsActionKinds {
    struct Scene {
        ObsRef scene;
        std::optional<std::uint64_t> slot;
        bool preview = true;
        bool operator==(const Scene&) const = default;
    };
    // Kinds without members still define equality, because comparing a std::variant needs it from
    // every alternative; two values of such a kind are equal. They have no field table, as their
    // text under "do" says everything.
    struct Transition {
        bool operator==(const Transition&) const = default;
    };
    struct StudioMode {
        bool operator==(const StudioMode&) const = default;
    };
    struct Record {
        ToggleMode mode = ToggleMode::Toggle;
        bool hold = true;
        // An absent hold_secs is kept apart from a given 0, so the code carrying out the action
        // can tell that no time was set.
        std::optional<float> hold_secs;
        bool operator==(const Record&) const = default;
    };
    struct PauseRecord {
        bool operator==(const PauseRecord&) const = default;
    };
    struct Stream {
        ToggleMode mode = ToggleMode::Toggle;
        bool hold = true;
        std::optional<float> hold_secs;
        bool operator==(const Stream&) const = default;
    };
    struct ReplayBuffer {
        ToggleMode mode = ToggleMode::Toggle;
        bool operator==(const ReplayBuffer&) const = default;
    };
    struct SaveReplay {
        bool operator==(const SaveReplay&) const = default;
    };
    struct VirtualCam {
        ToggleMode mode = ToggleMode::Toggle;
        bool operator==(const VirtualCam&) const = default;
    };
    struct Mute {
        ObsRef input;
        ToggleMode mode = ToggleMode::Toggle;
        bool operator==(const Mute&) const = default;
    };
    struct Hotkey {
        std::string name;
        bool operator==(const Hotkey&) const = default;
    };
    struct Filter {
        std::string source;
        std::string filter;
        ToggleMode mode = ToggleMode::Toggle;
        bool operator==(const Filter&) const = default;
    };
    struct Media {
        ObsRef input;
        ObsMediaControl control = ObsMediaControl::PlayPause;
        bool operator==(const Media&) const = default;
    };
    struct Screenshot {
        std::string source;
        std::string folder;
        bool operator==(const Screenshot&) const = default;
    };
    struct Vendor {
        std::string vendor;
        std::string request;
        std::string data;
        bool operator==(const Vendor&) const = default;
    };
    struct Stats {
        ObsStat metric = ObsStat::Fps;
        bool operator==(const Stats&) const = default;
    };
    struct Source {
        ObsRef scene;
        std::int64_t item = 0;
        std::string name;
        ToggleMode mode = ToggleMode::Toggle;
        bool operator==(const Source&) const = default;
    };
};

// Inheriting from ObsActionKinds lets callers write ObsAction::Mute, and inheriting from
// std::variant gives the storage. The order of the alternatives is the order of obs_action_names:
// Mute is alternative 9 and element 9 is "mute". Inserting a kind in the middle means inserting
// its name at the same index.
struct ObsAction : ObsActionKinds,
                   std::variant<ObsActionKinds::Scene, ObsActionKinds::Transition, ObsActionKinds::StudioMode,
                                ObsActionKinds::Record, ObsActionKinds::PauseRecord, ObsActionKinds::Stream,
                                ObsActionKinds::ReplayBuffer, ObsActionKinds::SaveReplay,
                                ObsActionKinds::VirtualCam, ObsActionKinds::Mute, ObsActionKinds::Hotkey,
                                ObsActionKinds::Filter, ObsActionKinds::Media, ObsActionKinds::Screenshot,
                                ObsActionKinds::Vendor, ObsActionKinds::Stats, ObsActionKinds::Source> {
    using variant::variant;
    ObsAction() : variant(Scene{}) {}
    // Compares the base variants explicitly. Writing *this == o here would choose this same
    // operator again and recurse without end.
    bool operator==(const ObsAction& o) const { return as_variant() == o.as_variant(); }
    const variant& as_variant() const { return *this; }
};

inline constexpr std::array<std::string_view, 17> obs_action_names{
    "scene",        "transition", "studioMode", "record", "pauseRecord", "stream",
    "replayBuffer", "saveReplay", "virtualCam", "mute",   "hotkey",      "filter",
    "media",        "screenshot", "vendor",     "stats",  "source"};
// Gives the member that holds the kind, the description for errors and the accepted texts. The tag
// is "do" because an obs action's members share one object with the outer "type", and the two must
// not collide.
constexpr json::TagRules json_tagged(Tag<ObsAction>) {
    return {"do", "internally tagged enum ObsAction", obs_action_names};
}

// slot names its codec so that the number inside the optional is handled by UsizeCodec instead of
// the usual one for uint64_t. All three members may be missing: {"do": "scene"} reads as an empty
// reference, no slot and preview true.
constexpr auto json_record(Tag<ObsActionKinds::Scene>) {
    using S = ObsActionKinds::Scene;
    return json::record<S>("struct variant ObsAction::Scene", json::defaulted("scene", &S::scene),
                           json::defaulted<json::OptionalOf<std::uint64_t, json::UsizeCodec>>(
                               "slot", &S::slot, Emit::UnlessDefault),
                           json::defaulted("preview", &S::preview, Emit::UnlessDefault));
}
// mode is written even when it is toggle, but hold appears only as false and holdSecs only when
// given, so a default record operation is just "do" and "mode".
constexpr auto json_record(Tag<ObsActionKinds::Record>) {
    using R = ObsActionKinds::Record;
    return json::record<R>("struct variant ObsAction::Record", json::defaulted("mode", &R::mode),
                           json::defaulted("hold", &R::hold, Emit::UnlessDefault),
                           json::defaulted("holdSecs", &R::hold_secs, Emit::UnlessDefault));
}
constexpr auto json_record(Tag<ObsActionKinds::Stream>) {
    using R = ObsActionKinds::Stream;
    return json::record<R>("struct variant ObsAction::Stream", json::defaulted("mode", &R::mode),
                           json::defaulted("hold", &R::hold, Emit::UnlessDefault),
                           json::defaulted("holdSecs", &R::hold_secs, Emit::UnlessDefault));
}
constexpr auto json_record(Tag<ObsActionKinds::ReplayBuffer>) {
    using R = ObsActionKinds::ReplayBuffer;
    return json::record<R>("struct variant ObsAction::ReplayBuffer", json::defaulted("mode", &R::mode));
}
constexpr auto json_record(Tag<ObsActionKinds::VirtualCam>) {
    using R = ObsActionKinds::VirtualCam;
    return json::record<R>("struct variant ObsAction::VirtualCam", json::defaulted("mode", &R::mode));
}
// With only "do" given this reads as a toggle on an empty input reference; no member of an OBS
// operation is marked as required.
constexpr auto json_record(Tag<ObsActionKinds::Mute>) {
    using R = ObsActionKinds::Mute;
    return json::record<R>("struct variant ObsAction::Mute", json::defaulted("input", &R::input),
                           json::defaulted("mode", &R::mode));
}
constexpr auto json_record(Tag<ObsActionKinds::Hotkey>) {
    using R = ObsActionKinds::Hotkey;
    return json::record<R>("struct variant ObsAction::Hotkey", json::defaulted("name", &R::name));
}
constexpr auto json_record(Tag<ObsActionKinds::Filter>) {
    using R = ObsActionKinds::Filter;
    return json::record<R>("struct variant ObsAction::Filter", json::defaulted("source", &R::source),
                           json::defaulted("filter", &R::filter), json::defaulted("mode", &R::mode));
}
constexpr auto json_record(Tag<ObsActionKinds::Media>) {
    using R = ObsActionKinds::Media;
    return json::record<R>("struct variant ObsAction::Media", json::defaulted("input", &R::input),
                           json::defaulted("control", &R::control));
}
constexpr auto json_record(Tag<ObsActionKinds::Screenshot>) {
    using R = ObsActionKinds::Screenshot;
    return json::record<R>("struct variant ObsAction::Screenshot", json::defaulted("source", &R::source),
                           json::defaulted("folder", &R::folder));
}
constexpr auto json_record(Tag<ObsActionKinds::Vendor>) {
    using R = ObsActionKinds::Vendor;
    return json::record<R>("struct variant ObsAction::Vendor", json::defaulted("vendor", &R::vendor),
                           json::defaulted("request", &R::request), json::defaulted("data", &R::data));
}
constexpr auto json_record(Tag<ObsActionKinds::Stats>) {
    using R = ObsActionKinds::Stats;
    return json::record<R>("struct variant ObsAction::Stats", json::defaulted("metric", &R::metric));
}
constexpr auto json_record(Tag<ObsActionKinds::Source>) {
    using R = ObsActionKinds::Source;
    return json::record<R>("struct variant ObsAction::Source", json::defaulted("scene", &R::scene),
                           json::defaulted("item", &R::item), json::defaulted("name", &R::name),
                           json::defaulted("mode", &R::mode));
}

// The payload of an obs action: its members stand in the action object itself, beside
// "type", with the operation's "do" and members among them.
struct ObsKey {
    // Its JSON name "on" belongs to ObsKey, so an operation cannot have a member called "on": in
    // the shared object the head table would take it first.
    std::string on;
    bool start_obs = false;
    ObsAction action;
    bool operator==(const ObsKey&) const = default;
};
// The two body functions stand in for a single field table, as the members of ObsKey and of its
// operation lie in one object. From {"type": "obs", "on": "studio", "do": "record", "hold": false}
// the head takes on, while do and hold go to ObsAction.
json::Result<ObsKey> json_read_body(Tag<ObsKey>, const json::Value& rest, const json::Context& ctx);
void json_write_body(json::Writer& w, const ObsKey& key);

// ----------------------------------------------------------------------------------------
// Actions, tagged by "type".

struct Action;

// The payloads of the larger action kinds, which an action holds through a pointer so that
// every action stays small (a profile holds many, nested in multi actions as deep as their
// steps go).
struct AppLaunch {
    std::string path;
    std::string args;
    bool focus = false;
    bool operator==(const AppLaunch&) const = default;
};
struct CounterStep {
    std::string name;
    CounterChange change = CounterChange::Add;
    std::int64_t step = 1;
    bool operator==(const CounterStep&) const = default;
};
struct VoicemeeterStep {
    std::string target;
    std::string control;
    // Stays 0 when JSON omits it. FiniteF32 reads it, so neither infinity nor NaN comes in from a
    // file; NaN would make an action unequal to itself.
    float step = 0;
    bool operator==(const VoicemeeterStep&) const = default;
};
struct ScriptCommand {
    std::string command;
    std::vector<std::string> args;
    std::uint64_t every = 10;
    std::uint64_t timeout = 5;
    bool operator==(const ScriptCommand&) const = default;
};

// The payload of a run action.
struct RunCommand {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    bool hidden = false;
    bool operator==(const RunCommand&) const = default;
};

// Groups the payload types so that Action can inherit their names, as in Action::Click. Smaller
// kinds are structs held in the variant directly; App, Run, Counter, Voicemeeter, Script, Obs and
// Sound are json::Indirect wrappers around payloads declared outside. The largest direct kind sets
// the size of every Action, so a bulky new payload belongs behind Indirect too.
struct ActionKinds {
    struct Hotkey {
        // Two levels: the outer list holds the chords in order and each inner list the texts of
        // one chord, so [["ctrl", "k"], ["c"]] is two chords.
        std::vector<std::vector<std::string>> chords;
        bool operator==(const Hotkey&) const = default;
    };
    struct Website {
        std::string url;
        bool operator==(const Website&) const = default;
    };
    using App = json::Indirect<AppLaunch>;
    struct Open {
        std::string path;
        bool operator==(const Open&) const = default;
    };
    using Run = json::Indirect<RunCommand>;
    struct Media {
        MediaKey key = MediaKey::PlayPause;
        bool operator==(const Media&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Multi {
        // A vector may be declared with the still incomplete Action, which makes the nesting
        // possible: a step may itself be a multi action.
        std::vector<Action> steps;
        bool operator==(const Multi&) const;
    };
    struct Wait {
        std::uint64_t ms = 0;
        bool operator==(const Wait&) const = default;
    };
    struct Click {
        std::int32_t x = 0;
        std::int32_t y = 0;
        MouseButton button = MouseButton::Left;
        bool operator==(const Click&) const = default;
    };
    struct Scroll {
        std::int32_t amount = 0;
        bool operator==(const Scroll&) const = default;
    };
    // Inside Action the name Page means this payload, not the Page record; write profiles::Page
    // for the record there. to is a page name or "next" or "previous", resolved by
    // find_page_index.
    struct Page {
        std::string to;
        bool operator==(const Page&) const = default;
    };
    // Same shape as Page but a separate type, so that std::get_if and the variant number can tell
    // the two kinds apart.
    struct Layer {
        std::string to;
        bool operator==(const Layer&) const = default;
    };
    struct PageIndicator {
        bool operator==(const PageIndicator&) const = default;
    };
    struct Brightness {
        bool operator==(const Brightness&) const = default;
    };
    struct Profile {
        std::string name;
        bool operator==(const Profile&) const = default;
    };
    struct Clock {
        std::string label;
        bool twelve_hour = false;
        bool operator==(const Clock&) const = default;
    };
    // The drive first: an action has no room to spare after the metric.
    struct Stat {
        // The layout is independent of the JSON, where the table puts metric before drive.
        // Positional initialisation follows the struct, so drive comes first there.
        std::string drive;
        StatMetric metric = StatMetric::Cpu;
        bool graph = false;
        bool operator==(const Stat&) const = default;
    };
    using Counter = json::Indirect<CounterStep>;
    struct AudioOutput {
        std::vector<AudioDevice> devices;
        bool operator==(const AudioOutput&) const = default;
    };
    struct AudioInput {
        std::vector<AudioDevice> devices;
        bool operator==(const AudioInput&) const = default;
    };
    struct MicMute {
        ToggleMode mode = ToggleMode::Toggle;
        bool operator==(const MicMute&) const = default;
    };
    struct PushToTalk {
        bool operator==(const PushToTalk&) const = default;
    };
    struct NowPlaying {
        bool operator==(const NowPlaying&) const = default;
    };
    struct Volume {
        std::string app;
        VolumeChange change = VolumeChange::Mute;
        std::uint8_t step = 5;
        bool operator==(const Volume&) const = default;
    };
    struct Window {
        // The JSON name is "do"; the field needs another name because do is a C++ keyword.
        WindowOp act = WindowOp::SnapLeft;
        bool operator==(const Window&) const = default;
    };
    struct Kill {
        std::string program;
        bool restart = false;
        bool operator==(const Kill&) const = default;
    };
    struct Clip {
        std::string slot;
        bool save = false;
        bool operator==(const Clip&) const = default;
    };
    using Voicemeeter = json::Indirect<VoicemeeterStep>;
    using Script = json::Indirect<ScriptCommand>;
    using Obs = json::Indirect<ObsKey>;
    using Sound = json::Indirect<SoundKey>;
    struct StopSounds {
        bool operator==(const StopSounds&) const = default;
    };
    struct ClaudeStatus {
        bool operator==(const ClaudeStatus&) const = default;
    };
    struct ClaudeUsage {
        UsageWindow window = UsageWindow::FiveHour;
        bool operator==(const ClaudeUsage&) const = default;
    };
    // An ordinary kind as far as JSON goes: it has its own "type" text and a required from, so it
    // survives reading and writing again.
    struct Unsupported {
        std::string from;
        bool operator==(const Unsupported&) const = default;
    };
};

// What a key press, a trigger or one step of a multi action does: one of 36 kinds, in the
// order of their variant numbers.
struct Action
    : ActionKinds,
      std::variant<ActionKinds::Hotkey, ActionKinds::Website, ActionKinds::App, ActionKinds::Open,
                   ActionKinds::Run, ActionKinds::Media, ActionKinds::Text, ActionKinds::Multi,
                   ActionKinds::Wait, ActionKinds::Click, ActionKinds::Scroll, ActionKinds::Page,
                   ActionKinds::Layer, ActionKinds::PageIndicator, ActionKinds::Brightness,
                   ActionKinds::Profile, ActionKinds::Clock, ActionKinds::Stat, ActionKinds::Counter,
                   ActionKinds::AudioOutput, ActionKinds::AudioInput, ActionKinds::MicMute,
                   ActionKinds::PushToTalk, ActionKinds::NowPlaying, ActionKinds::Volume, ActionKinds::Window,
                   ActionKinds::Kill, ActionKinds::Clip, ActionKinds::Voicemeeter, ActionKinds::Script,
                   ActionKinds::Obs, ActionKinds::Sound, ActionKinds::StopSounds, ActionKinds::ClaudeStatus,
                   ActionKinds::ClaudeUsage, ActionKinds::Unsupported> {
    using variant::variant;
    // A default action is PageIndicator, which has no members to fill in. Without this constructor
    // the variant would start as its first alternative, a Hotkey with no chords.
    Action() : variant(PageIndicator{}) {}
    // Goes through as_variant for the same reason as in ObsAction: the plain operator would call
    // itself.
    bool operator==(const Action& o) const { return as_variant() == o.as_variant(); }
    const variant& as_variant() const { return *this; }
    variant& as_variant() { return *this; }
};

// Defined here because comparing the steps needs the complete Action. The vectors compare their
// lengths and then each step by Action's operator, so nested multi actions are compared to their
// full depth.
inline bool ActionKinds::Multi::operator==(const Multi& o) const {
    return steps == o.steps;
}

// Element i names alternative i of Action: 7 is "multi", 30 is "obs", 35 is "unsupported". A new
// kind needs the array size, its name and its variant position changed together; a swap of two
// names compiles and makes saved actions read as the wrong kind.
inline constexpr std::array<std::string_view, 36> action_type_names{
    "hotkey",  "website",       "app",        "open",         "run",         "media",
    "text",    "multi",         "wait",       "click",        "scroll",      "page",
    "layer",   "pageIndicator", "brightness", "profile",      "clock",       "stat",
    "counter", "audioOutput",   "audioInput", "micMute",      "pushToTalk",  "nowPlaying",
    "volume",  "window",        "kill",       "clip",         "voicemeeter", "script",
    "obs",     "sound",         "stopSounds", "claudeStatus", "claudeUsage", "unsupported"};
constexpr json::TagRules json_tagged(Tag<Action>) {
    return {"type", "internally tagged enum Action", action_type_names};
}

// The payload of an action of kind K, or null when the action is of another kind; for the
// kinds held through a pointer (app, run, counter, voicemeeter, script, obs, sound) what they
// hold. `action` points to an Action
// or its variant, const or not.
template <class K, class V>
auto* get_kind(V* action) {
    // std::get_if yields null for another kind, and for a null action pointer too, so one test by
    // the caller covers both.
    auto* kind = std::get_if<K>(action);
    // Decided at compile time, since the two branches return different pointer types and auto
    // allows one return type per instance.
    if constexpr (json::is_indirect<K>) {
        // The first * gives the Indirect and the second what it holds; & then takes the payload's
        // address, so the caller sees AppLaunch rather than the wrapper. The pointer is good only
        // while the action keeps this payload.
        return kind ? &**kind : nullptr;
    } else {
        return kind;
    }
}

// The variant number of a "type" text, or the unlisted-name text listing all 36.
tl::expected<std::size_t, std::string> action_tag_from_str(std::string_view text);

// Field tables of the action kinds with members.
constexpr auto json_record(Tag<ActionKinds::Hotkey>) {
    using A = ActionKinds::Hotkey;
    // required makes a missing member an error even though the field has an initial value in C++;
    // defaulted keeps that initial value instead. An empty list still satisfies required.
    return json::record<A>("struct variant Action::Hotkey", json::required("chords", &A::chords));
}
constexpr auto json_record(Tag<ActionKinds::Website>) {
    using A = ActionKinds::Website;
    return json::record<A>("struct variant Action::Website", json::required("url", &A::url));
}
// The table hangs on AppLaunch, the type behind the pointer, but its text names Action::App so
// that messages speak of the kind.
constexpr auto json_record(Tag<AppLaunch>) {
    using A = AppLaunch;
    return json::record<A>("struct variant Action::App", json::required("path", &A::path),
                           json::defaulted("args", &A::args),
                           json::defaulted("focus", &A::focus, Emit::UnlessDefault));
}
constexpr auto json_record(Tag<ActionKinds::Open>) {
    using A = ActionKinds::Open;
    return json::record<A>("struct variant Action::Open", json::required("path", &A::path));
}
constexpr auto json_record(Tag<RunCommand>) {
    using A = RunCommand;
    return json::record<A>("struct variant Action::Run", json::required("command", &A::command),
                           json::defaulted("args", &A::args), json::defaulted("cwd", &A::cwd),
                           json::defaulted("hidden", &A::hidden));
}
constexpr auto json_record(Tag<ActionKinds::Media>) {
    using A = ActionKinds::Media;
    return json::record<A>("struct variant Action::Media", json::required("key", &A::key));
}
constexpr auto json_record(Tag<ActionKinds::Text>) {
    using A = ActionKinds::Text;
    return json::record<A>("struct variant Action::Text", json::required("text", &A::text));
}
// The recursion of the format: each element of steps is read by the tagged rules for Action, so a
// step may be any kind, multi included.
constexpr auto json_record(Tag<ActionKinds::Multi>) {
    using A = ActionKinds::Multi;
    return json::record<A>("struct variant Action::Multi", json::required("steps", &A::steps));
}
constexpr auto json_record(Tag<ActionKinds::Wait>) {
    using A = ActionKinds::Wait;
    return json::record<A>("struct variant Action::Wait", json::required("ms", &A::ms));
}
// x and y start at 0 in C++ but are required here: a click without coordinates is an error instead
// of a click at 0, 0. A missing button reads as left.
constexpr auto json_record(Tag<ActionKinds::Click>) {
    using A = ActionKinds::Click;
    return json::record<A>("struct variant Action::Click", json::required("x", &A::x),
                           json::required("y", &A::y), json::defaulted("button", &A::button));
}
constexpr auto json_record(Tag<ActionKinds::Scroll>) {
    using A = ActionKinds::Scroll;
    return json::record<A>("struct variant Action::Scroll", json::required("amount", &A::amount));
}
constexpr auto json_record(Tag<ActionKinds::Page>) {
    using A = ActionKinds::Page;
    return json::record<A>("struct variant Action::Page", json::required("to", &A::to));
}
constexpr auto json_record(Tag<ActionKinds::Layer>) {
    using A = ActionKinds::Layer;
    return json::record<A>("struct variant Action::Layer", json::required("to", &A::to));
}
constexpr auto json_record(Tag<ActionKinds::Profile>) {
    using A = ActionKinds::Profile;
    return json::record<A>("struct variant Action::Profile", json::required("name", &A::name));
}
constexpr auto json_record(Tag<ActionKinds::Clock>) {
    using A = ActionKinds::Clock;
    return json::record<A>("struct variant Action::Clock", json::defaulted("label", &A::label),
                           json::defaulted("twelveHour", &A::twelve_hour));
}
constexpr auto json_record(Tag<ActionKinds::Stat>) {
    using A = ActionKinds::Stat;
    return json::record<A>("struct variant Action::Stat", json::required("metric", &A::metric),
                           json::defaulted("drive", &A::drive, Emit::UnlessDefault),
                           json::defaulted("graph", &A::graph, Emit::UnlessDefault));
}
// {"type": "counter", "name": "runs"} reads as add 1; written back it shows change and step as
// well.
constexpr auto json_record(Tag<CounterStep>) {
    using A = CounterStep;
    return json::record<A>("struct variant Action::Counter", json::required("name", &A::name),
                           json::defaulted("change", &A::change), json::defaulted("step", &A::step));
}
constexpr auto json_record(Tag<ActionKinds::AudioOutput>) {
    using A = ActionKinds::AudioOutput;
    return json::record<A>("struct variant Action::AudioOutput", json::defaulted("devices", &A::devices));
}
constexpr auto json_record(Tag<ActionKinds::AudioInput>) {
    using A = ActionKinds::AudioInput;
    return json::record<A>("struct variant Action::AudioInput", json::defaulted("devices", &A::devices));
}
// mode is left out while it is toggle, unlike in the OBS kinds, which write it; a plain microphone
// toggle is just its "type".
constexpr auto json_record(Tag<ActionKinds::MicMute>) {
    using A = ActionKinds::MicMute;
    return json::record<A>("struct variant Action::MicMute",
                           json::defaulted("mode", &A::mode, Emit::UnlessDefault));
}
constexpr auto json_record(Tag<ActionKinds::Volume>) {
    using A = ActionKinds::Volume;
    return json::record<A>("struct variant Action::Volume", json::defaulted("app", &A::app),
                           json::defaulted("change", &A::change), json::defaulted("step", &A::step));
}
constexpr auto json_record(Tag<ActionKinds::Window>) {
    using A = ActionKinds::Window;
    return json::record<A>("struct variant Action::Window", json::required("do", &A::act));
}
constexpr auto json_record(Tag<ActionKinds::Kill>) {
    using A = ActionKinds::Kill;
    return json::record<A>("struct variant Action::Kill", json::required("program", &A::program),
                           json::defaulted("restart", &A::restart, Emit::UnlessDefault));
}
constexpr auto json_record(Tag<ActionKinds::Clip>) {
    using A = ActionKinds::Clip;
    return json::record<A>("struct variant Action::Clip", json::required("slot", &A::slot),
                           json::defaulted("save", &A::save, Emit::UnlessDefault));
}
// step goes through FiniteF32, named as the template argument; its default of 0 is written out as
// well.
constexpr auto json_record(Tag<VoicemeeterStep>) {
    using A = VoicemeeterStep;
    return json::record<A>("struct variant Action::Voicemeeter", json::required("target", &A::target),
                           json::required("control", &A::control),
                           json::defaulted<FiniteF32>("step", &A::step));
}
constexpr auto json_record(Tag<ScriptCommand>) {
    using A = ScriptCommand;
    return json::record<A>("struct variant Action::Script", json::required("command", &A::command),
                           json::defaulted("args", &A::args), json::defaulted("every", &A::every),
                           json::defaulted("timeout", &A::timeout));
}
constexpr auto json_record(Tag<ActionKinds::ClaudeUsage>) {
    using A = ActionKinds::ClaudeUsage;
    return json::record<A>("struct variant Action::ClaudeUsage", json::defaulted("window", &A::window));
}
constexpr auto json_record(Tag<ActionKinds::Unsupported>) {
    using A = ActionKinds::Unsupported;
    return json::record<A>("struct variant Action::Unsupported", json::required("from", &A::from));
}

// ----------------------------------------------------------------------------------------
// Keys, pages, triggers and profiles.

struct Key {
    std::string title;
    std::optional<TitlePos> title_pos;
    std::optional<std::uint8_t> title_size;
    std::optional<std::uint8_t> title_margin;
    // The look's texts are mostly absent: each costs a pointer until it is given.
    json::Boxed<std::string> font;
    json::Boxed<std::string> text_color;
    json::Boxed<std::string> glyph;
    json::Boxed<std::string> icon_color;
    json::Boxed<std::string> color;
    json::Boxed<std::string> icon;
    std::optional<std::uint16_t> picture_scale;
    // action is stored in the key itself and adds the size of an Action to it, used or not;
    // hold_action costs a pointer until set.
    std::optional<Action> action;
    json::Boxed<Action> hold_action;
    // A Key cannot contain a Key by value, so the box is needed for more than size. The second
    // state may carry a toggle of its own; key_paths_valid follows that chain.
    json::Boxed<Key> toggle;  // the key's second state
    bool operator==(const Key&) const = default;
};
constexpr auto json_record(Tag<Key>) {
    // Used for all 14 members, so an untouched key is written as an empty object and reads back
    // the same.
    constexpr auto u = Emit::UnlessDefault;
    // icon is the one member with its own codec: PathText inside the box makes a value of the
    // wrong type complain about a path string.
    return json::record<Key>(
        "struct Key", json::defaulted("title", &Key::title, u),
        json::defaulted("titlePos", &Key::title_pos, u), json::defaulted("titleSize", &Key::title_size, u),
        json::defaulted("titleMargin", &Key::title_margin, u), json::defaulted("font", &Key::font, u),
        json::defaulted("textColor", &Key::text_color, u), json::defaulted("glyph", &Key::glyph, u),
        json::defaulted("iconColor", &Key::icon_color, u), json::defaulted("color", &Key::color, u),
        json::defaulted<json::BoxedOf<std::string, PathText>>("icon", &Key::icon, u),
        json::defaulted("pictureScale", &Key::picture_scale, u), json::defaulted("action", &Key::action, u),
        json::defaulted("holdAction", &Key::hold_action, u), json::defaulted("toggle", &Key::toggle, u));
}

// Key positions: keys of a deck from 0, knob k at 100 + 3k (left), 101 + 3k (press) and
// 102 + 3k (right).
using KeyMap = json::IndexMap<Key>;

struct Page {
    std::string name;
    // Stepping with "next" and "previous" passes over folder pages; a page or layer action reaches
    // one by its name.
    bool folder = false;
    std::optional<std::string> picture;
    // By the numbering above, knob 2 has position 106 for left, 107 for press and 108 for right.
    KeyMap keys;
    bool operator==(const Page&) const = default;
};
constexpr auto json_record(Tag<Page>) {
    return json::record<Page>("struct Page", json::required("name", &Page::name),
                              json::defaulted("folder", &Page::folder, Emit::UnlessDefault),
                              json::defaulted("picture", &Page::picture, Emit::UnlessDefault),
                              json::defaulted("keys", &Page::keys));
}

struct WhenKinds {
    struct Time {
        std::string at;  // "HH:MM"
        bool operator==(const Time&) const = default;
    };
    struct Shown {
        bool operator==(const Shown&) const = default;
    };
    struct Obs {
        std::string obs;  // connection name; empty: OBS on this computer
        ObsEvent event = ObsEvent::RecordingStarted;
        std::string scene;
        bool operator==(const Obs&) const = default;
    };
};

// Built like Action: a variant whose order Time, Shown, Obs matches when_names, so "shown" is
// alternative 1.
struct When : WhenKinds, std::variant<WhenKinds::Time, WhenKinds::Shown, WhenKinds::Obs> {
    using variant::variant;
    // Shown needs no data, so a default condition is complete as it stands; the first alternative,
    // Time, would start with an empty time.
    When() : variant(Shown{}) {}
    bool operator==(const When& o) const { return as_variant() == o.as_variant(); }
    const variant& as_variant() const { return *this; }
};
inline constexpr std::array<std::string_view, 3> when_names{"time", "shown", "obs"};
// The tag is "on", so a condition cannot use that name for a member of its own: one object holds
// both.
constexpr json::TagRules json_tagged(Tag<When>) {
    return {"on", "internally tagged enum When", when_names};
}
constexpr auto json_record(Tag<WhenKinds::Time>) {
    // A trigger's condition given as an array takes no surplus elements in a file.
    return json::surplus_is_trailing(json::record<WhenKinds::Time>(
        "struct variant When::Time", json::required("at", &WhenKinds::Time::at)));
}
// {"on": "obs", "event": "streamStarted"} is complete: obs and scene start empty and are left out
// again on writing. event is required in spite of its initial value in C++.
constexpr auto json_record(Tag<WhenKinds::Obs>) {
    using O = WhenKinds::Obs;
    return json::surplus_is_trailing(json::record<O>(
        "struct variant When::Obs", json::defaulted("obs", &O::obs, Emit::UnlessDefault),
        json::required("event", &O::event), json::defaulted("scene", &O::scene, Emit::UnlessDefault)));
}

struct Trigger {
    When when;
    Action action;
    bool operator==(const Trigger&) const = default;
};
// Neither member may be missing: a trigger without a condition would otherwise silently become
// Shown, and one without an action PageIndicator, the defaults of the two types.
constexpr auto json_record(Tag<Trigger>) {
    return json::record<Trigger>("struct Trigger", json::required("when", &Trigger::when),
                                 json::required("action", &Trigger::action));
}

struct Profile {
    std::string name;
    std::string device;               // id of the deck model
    std::optional<std::string> pack;  // theme; absent: Dark
    std::vector<std::string> apps;    // programs that bring the profile up
    std::vector<Trigger> triggers;
    // Order matters: page numbers are indexes into this list, and find_page_index steps through it
    // and returns the first page of a given name.
    std::vector<Page> pages;
    std::string file;  // in memory only: the file in the profiles folder, empty until saved
    // In memory only: the content_stamp (storage.h) of the file text this copy was read
    // from or written as; empty for a copy made otherwise.
    std::string stamp;
    // Includes file and stamp, so a profile just read, with an empty file, differs from the same
    // content that has been given its file name.
    bool operator==(const Profile&) const = default;
};
// file and stamp are not in the table, so they stay out of both JSON forms and have to be set
// separately after a read. pages is required but may be empty, while pack, apps and triggers are
// left out when absent or empty.
constexpr auto json_record(Tag<Profile>) {
    return json::record<Profile>("struct Profile", json::required("name", &Profile::name),
                                 json::required("device", &Profile::device),
                                 json::defaulted("pack", &Profile::pack, Emit::UnlessDefault),
                                 json::defaulted("apps", &Profile::apps, Emit::UnlessDefault),
                                 json::defaulted("triggers", &Profile::triggers, Emit::UnlessDefault),
                                 json::required("pages", &Profile::pages));
}

// Deep copies, for taking records out of the shared profile list.
inline Action clone_action(const Action& a) {
    // Returning by value runs the copy constructor, which copies the steps of a multi action and
    // the payload behind an Indirect, so the result can change or outlive the original.
    return a;
}
// Takes the whole tree of pages, keys and triggers, and file and stamp with it, so the copy still
// says which file text it came from.
inline Profile clone_profile(const Profile& p) {
    return p;
}

}  // namespace corvanel::profiles
