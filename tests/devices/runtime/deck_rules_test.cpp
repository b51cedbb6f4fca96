// The rules a deck task follows that need no device.
#include "devices/deck_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "devices/deck_discovery.h"
#include "devices/device_models.h"
#include "render/live_keys.h"

namespace corvanel::devices {
namespace {

using profiles::Action;

// Looks a model up by its id and hands back the shared pointer. An unknown id records a failure
// without ending the test, so the caller then gets null.
SharedDeviceDef builtin(const std::string& id) {
    for (auto& model : builtin_device_models())
        if (model->id == id) return model;
    ADD_FAILURE() << id;
    return nullptr;
}

// The knob positions in the table fit 100 + 3 × knob, plus 0 for a left turn, 1 for a press and 2
// for a right turn: pressing knob 1 gives 100 + 3 + 1 = 104.
TEST(DeckRules, InputCodesMapToPositionsKnobsFirst) {
    const auto n3 = builtin("mirabox-n3-v3");
    const auto akp = builtin("ajazz-akp153e-rev2");
    // The cases hold plain pointers into `n3` and `akp`, so those two shared pointers have to
    // outlive the table.
    struct Case {
        const DeviceDef* model;
        std::uint8_t code;
        std::optional<std::uint64_t> position;
        bool turn;
    };
    // A screen key's code is its device key plus one, and its position is where that device key
    // stands in the model's key order. On the second model code 13 means device key 12, first in
    // the order, so position 0; code 7 means device key 6, third, so position 2. Code 0 has no
    // device key below it and gives nothing.
    const Case cases[] = {
        {n3.get(), 0x91, 102, true},            // knob 0 turned right
        {n3.get(), 0x90, 100, true},            // knob 0 turned left
        {n3.get(), 0x35, 104, false},           // knob 1 pressed
        {n3.get(), 0x25, 6, false},             // plain button
        {n3.get(), 1, 0, false},                // screen key 0
        {n3.get(), 0x77, std::nullopt, false},  // nothing uses it
        {akp.get(), 13, 0, false},              // key order starts [12, 9, 6]
        {akp.get(), 7, 2, false},
        {akp.get(), 16, std::nullopt, false},  // device key 15 is position 5: display only
        {akp.get(), 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto target = input_target(*c.model, c.code);
        // Compares presence before value: a mismatch ends the test here, so the reads of `target`
        // and `c.position` below happen when both hold something.
        ASSERT_EQ(target.has_value(), c.position.has_value()) << c.model->id << " code " << int(c.code);
        if (!target) continue;
        EXPECT_EQ(target->position, *c.position) << int(c.code);
        EXPECT_EQ(target->turn, c.turn) << int(c.code);
    }
}

// The codes are texts in the model, and reading them is lenient about a repeated "0x" and a
// leading plus, but a text that gives no number within a byte matches no input.
TEST(DeckRules, ButtonCodesReadAsHexadecimalTexts) {
    DeviceDef model;
    model.buttons = {{"0x0x25", 7}, {"+30", 8}, {"0x", 9}, {"1ff", 10}, {"zz", 11}};
    EXPECT_EQ(key_position(model, 0x25), 7u);
    EXPECT_EQ(key_position(model, 0x30), 8u);
    // Neither "0x", which has no digits left after its prefix, nor "zz" may be read as code 0.
    EXPECT_EQ(key_position(model, 0), std::nullopt);
    // "1ff" is 511, too large for a byte. Cutting it down to its low eight bits would give 0xFF
    // and make position 10 answer to a code the model doesn't name.
    EXPECT_EQ(key_position(model, 0xFF), std::nullopt);
}

TEST(DeckRules, TimeTriggersCompareHourAndMinuteAsNumbers) {
    struct Case {
        const char* at;
        const char* now;
        bool due;
    };
    // Leading zeros, a plus sign and outer spaces don't matter, so "7:5" is due at "07:05". A
    // minus sign, another separator or a seconds part makes the trigger not due. "256:00" is
    // checked against "00:00" because 256 wrapped into a byte would be 0 and would match.
    const Case cases[] = {
        {"7:05", "07:05", true},   {" 07:05 ", "07:05", true}, {"7:5", "07:05", true},
        {"+7:05", "07:05", true},  {"7h05", "07:05", false},   {"07:05:00", "07:05", false},
        {"07:06", "07:05", false}, {"-7:05", "07:05", false},  {"256:00", "00:00", false},
        {"", "07:05", false},
    };
    for (const auto& c : cases) EXPECT_EQ(time_trigger_due(c.at, c.now), c.due) << c.at;
}

// Each part is padded to at least two digits and may be as large as a byte holds. There is no
// check against the clock's own range, so 99:99 passes while 256 gives no text.
TEST(DeckRules, FormatTimeOfDayReadsSmallDecimalNumbers) {
    using render::format_time_of_day;
    EXPECT_EQ(format_time_of_day("7", "5"), "07:05");
    EXPECT_EQ(format_time_of_day("+7", "05"), "07:05");
    EXPECT_EQ(format_time_of_day("123", "4"), "123:04");
    EXPECT_EQ(format_time_of_day("99", "99"), "99:99");
    for (const auto& [h, m] : std::vector<std::pair<std::string, std::string>>{
             {"-1", "0"}, {"", "0"}, {"256", "0"}, {"5", "5a"}, {"+", "1"}, {"++1", "1"}})
        EXPECT_EQ(format_time_of_day(h, m), std::nullopt) << h << ":" << m;
}

TEST(DeckRules, ObsTriggersFireOnTheChangeTheyNameOnly) {
    using profiles::ObsEvent;
    // Each trigger's action is a text holding its event's number, so the returned actions tell
    // which triggers fired.
    auto trigger = [](ObsEvent event, std::string scene, std::string connection) {
        profiles::Trigger t;
        t.when = profiles::WhenKinds::Obs{std::move(connection), event, std::move(scene)};
        t.action = Action::Text{std::to_string(static_cast<int>(event))};
        return t;
    };
    profiles::Profile profile;
    profile.triggers = {trigger(ObsEvent::RecordingStarted, "", ""),
                        trigger(ObsEvent::RecordingStopped, "", ""),
                        trigger(ObsEvent::StreamStarted, "", "studio"),
                        trigger(ObsEvent::SceneChanged, "GAME", ""), trigger(ObsEvent::SceneChanged, "", "")};
    // The snapshot's members are recording, streaming and the current scene; each pair compared
    // below is the state before and the state after.
    const ObsSnapshot idle{false, false, "Game"};
    const ObsSnapshot recording{true, false, "Game"};
    const ObsSnapshot chatting{false, false, "Chat"};
    EXPECT_EQ(obs_trigger_actions(profile, "", idle, recording), std::vector<Action>{Action::Text{"0"}});
    EXPECT_EQ(obs_trigger_actions(profile, "", recording, idle), std::vector<Action>{Action::Text{"1"}});
    // With no difference between the two snapshots nothing fires, even though the scene is one
    // that a trigger names.
    EXPECT_TRUE(obs_trigger_actions(profile, "", idle, idle).empty());
    EXPECT_TRUE(obs_trigger_actions(profile, "", idle, ObsSnapshot{false, true, "Game"})
                    .empty());  // other connection
    EXPECT_EQ(obs_trigger_actions(profile, "studio", idle, ObsSnapshot{false, true, "Game"}),
              std::vector<Action>{Action::Text{"2"}});
    // Any scene change fires the unnamed one; the named one only for its scene, in any case.
    EXPECT_EQ(obs_trigger_actions(profile, "", idle, chatting), std::vector<Action>{Action::Text{"4"}});
    // Going back to "Game" satisfies both the "GAME" trigger and the unnamed one. Both carry the
    // same text, so it is the length of two that shows that each fired.
    EXPECT_EQ(obs_trigger_actions(profile, "", chatting, idle),
              (std::vector<Action>{Action::Text{"4"}, Action::Text{"4"}}));
}

// The next step is the first multiple of 25 strictly above the current value, so 49 gives 50 but
// 50 would give 75. From 100 upwards it starts again at 25, so stepping doesn't turn the display
// dark.
TEST(DeckRules, BrightnessStepsAndThePageHistory) {
    const std::pair<int, int> steps[] = {{0, 25},   {5, 25},   {25, 50},  {49, 50}, {60, 75},
                                         {75, 100}, {99, 100}, {100, 25}, {250, 25}};
    for (const auto& [from, to] : steps)
        EXPECT_EQ(next_brightness(static_cast<std::uint8_t>(from)), to) << from;

    // The page history keeps the newest 32 entries and drops from the front: after pushing 0 to
    // 39, the first 40 - 32 = 8 are gone and 8 is the oldest left.
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < 40; ++i) push_back_stack(stack, i);
    ASSERT_EQ(stack.size(), 32u);
    EXPECT_EQ(stack.front(), 8u);
    EXPECT_EQ(stack.back(), 39u);
}

TEST(DeckRules, ObsHoldTimeOnlyForRunningOutputsAndClamped) {
    class Obs final : public DeckObs {
    public:
        std::optional<ObsSnapshot> snapshot(const std::string&) override { return std::nullopt; }
        // Just the recording on the unnamed connection counts as running, which is why the same
        // request for a stream gets no hold time further down.
        bool output_active(const std::string& name, bool record) override { return name == "" && record; }
    } obs;
    auto key = [](profiles::ObsAction action) {
        profiles::Key k;
        k.action = Action::Obs{"", false, std::move(action)};
        return k;
    };
    using R = profiles::ObsActionKinds::Record;
    using S = profiles::ObsActionKinds::Stream;
    const auto held = [&](const profiles::Key& k) { return obs_hold_time(&k, obs); };
    using std::chrono::milliseconds;
    // Dereferences the optional, so it is meant for keys that do get a hold time; the others are
    // tested with EXPECT_FALSE.
    const auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(*d).count(); };
    // Without a time of its own the key gets the default of 600 ms. A given time is in seconds and
    // is kept between 200 and 5000 ms: 0.05 is 50 ms and is raised to 200, 9.0 is 9000 ms and is
    // lowered to 5000.
    const auto k1 = key(R{profiles::ToggleMode::Toggle, true, std::nullopt});
    EXPECT_EQ(ms(held(k1)), 600);
    const auto k2 = key(R{profiles::ToggleMode::Toggle, true, 0.05f});
    EXPECT_EQ(ms(held(k2)), 200);
    const auto k3 = key(R{profiles::ToggleMode::Off, true, 9.0f});
    EXPECT_EQ(ms(held(k3)), 5000);
    EXPECT_FALSE(held(key(R{profiles::ToggleMode::On, true, std::nullopt})));       // "on" never stops
    EXPECT_FALSE(held(key(R{profiles::ToggleMode::Toggle, false, std::nullopt})));  // no holding asked
    EXPECT_FALSE(held(key(S{profiles::ToggleMode::Toggle, true, std::nullopt})));   // stream not running
    // A hold time that isn't a finite number is the default, not a bound.
    for (const float odd : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        // Clamping alone would turn positive infinity into 5000 and negative infinity into 200, so
        // the check for a finite number has to come before the bounds.
        EXPECT_EQ(ms(held(key(R{profiles::ToggleMode::Toggle, true, odd}))), 600) << odd;
    }
}

TEST(DeckDiscovery, QueriesMatchingAndDeckKeys) {
    const auto models = builtin_device_models();
    EXPECT_TRUE(deck_queries({}).empty());
    const auto queries = deck_queries(models);
    EXPECT_EQ(queries.front(), (HidQuery{0xFFA0, 1, 0x0300, 0x3010}));

    platform::HidDeviceRecord record;
    record.vendor_id = 0x0300;
    record.product_id = 0x3011;
    const auto match = match_deck(models, record);
    ASSERT_TRUE(match);
    // The deck key is the model's id, a colon and the serial. The colon stays when there is no
    // serial, so two such decks of one model have the same key.
    EXPECT_EQ(match->deck_key, "ajazz-akp153e-rev2:");  // no serial
    EXPECT_EQ(match->display_name, "Ajazz AKP153R (rev. 2)");

    // Two models with one identity: the first wins; an identity without a name gives the
    // model's name even when a later identity of that model has one.
    auto first = std::make_shared<DeviceDef>(*models.front());
    first->id = "mine";
    first->name = "My deck";
    first->match = {{0x0300, 0x3011, std::nullopt}, {0x0300, 0x3011, "Named"}};
    record.serial = "S1";
    const auto mine = match_deck({first, models.front()}, record);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->deck_key, "mine:S1");
    EXPECT_EQ(mine->display_name, "My deck");

    record.usage_page = 0xFF00;
    EXPECT_FALSE(matches(queries.front(), record));
}

TEST(LiveKeys, FacesCompareMemberByMemberAndNaNNeverMatches) {
    render::KeyFace a;
    a.value = "12";
    a.graph = {0.5f, 0.0f};
    render::KeyFace b = a;
    EXPECT_TRUE(render::key_face_eq(a, b));
    // Negative zero equals zero as a number though its bytes differ, so the graph can't be
    // compared as raw memory.
    b.graph[1] = -0.0f;
    EXPECT_TRUE(render::key_face_eq(a, b));
    b.graph[0] = std::numeric_limits<float>::quiet_NaN();
    // Both faces now hold NaN at the same place and still differ, since NaN is unequal even to
    // itself. A face with NaN in its graph therefore counts as changed at each comparison.
    a.graph[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(render::key_face_eq(a, b));
    render::KeyFace c = a;
    // Replaces the NaN copied from `a`; otherwise the checks below would come out unequal whatever
    // the other members held.
    c.graph = {0.5f, 0.0f};
    render::KeyFace d = c;
    d.dimmed = true;
    EXPECT_FALSE(render::key_face_eq(c, d));
    d = c;
    d.face_picture = render::share(render::Image(2, 2, 3));
    EXPECT_FALSE(render::key_face_eq(c, d));
    c.face_picture = render::share(render::Image(2, 2, 3));
    EXPECT_TRUE(render::key_face_eq(c, d));  // equal pixels, different objects
}

// Guards the hand-written list of compared members: a member left out of the comparison makes its
// own entry below fail by name. A new member of the face needs a value in `base` and an entry in
// `changes`.
TEST(LiveKeys, FacesThatDifferInAnyOneMemberAreUnequal) {
    const auto image = render::share(render::Image(2, 2, 3));
    // The optional members get values here so that the entries that reset one make a real
    // difference.
    render::KeyFace base;
    base.value = "1";
    base.face_title = "t";
    base.graph = {0.1f, 0.2f};
    base.face_svg = "<svg/>";
    base.ring_progress = 0.5f;
    base.face_picture = image;
    base.face_glyph = "mic";
    base.stripe = render::Rgb{1, 2, 3};
    base.face_background = render::Rgb{1, 2, 3};
    base.border = render::Rgb{1, 2, 3};
    base.ring_colour = render::Rgb{1, 2, 3};
    base.meter = 4;
    const std::vector<std::pair<const char*, std::function<void(render::KeyFace&)>>> changes = {
        {"value", [](auto& f) { f.value = "2"; }},
        {"no value", [](auto& f) { f.value.reset(); }},
        {"title", [](auto& f) { f.face_title = "u"; }},
        {"graph point", [](auto& f) { f.graph[1] = 0.3f; }},
        {"graph length", [](auto& f) { f.graph.push_back(0.3f); }},
        {"svg", [](auto& f) { f.face_svg = "<svg></svg>"; }},
        {"progress", [](auto& f) { f.ring_progress = 0.6f; }},
        {"no progress", [](auto& f) { f.ring_progress.reset(); }},
        {"picture", [](auto& f) { f.face_picture = render::share(render::Image(2, 3, 3)); }},
        {"no picture", [](auto& f) { f.face_picture = nullptr; }},
        {"glyph", [](auto& f) { f.face_glyph = "mic-off"; }},
        {"stripe",
         [](auto& f) {
             // The stripe, background and progress colour entries change the third, first and
             // second channel in turn, so between them each channel is covered.
             f.stripe = render::Rgb{1, 2, 4};
         }},
        {"background",
         [](auto& f) {
             f.face_background = render::Rgb{0, 2, 3};
         }},
        {"border", [](auto& f) { f.border.reset(); }},
        {"progress colour",
         [](auto& f) {
             f.ring_colour = render::Rgb{1, 9, 3};
         }},
        {"meter", [](auto& f) { f.meter = 5; }},
        {"no meter", [](auto& f) { f.meter.reset(); }},
        {"dimmed", [](auto& f) { f.dimmed = true; }},
    };
    // Without this check, a comparison that called everything unequal would pass the whole loop.
    EXPECT_TRUE(render::key_face_eq(base, base));
    for (const auto& [what, change] : changes) {
        render::KeyFace other = base;
        change(other);
        EXPECT_FALSE(render::key_face_eq(base, other)) << what;
        // Asked in both directions because a missing value or a shorter graph can be missed when
        // just one side's members are looked at.
        EXPECT_FALSE(render::key_face_eq(other, base)) << what;
    }
}

TEST(LiveKeys, ExactlyTheKindsThatShowDataAreLive) {
    // Kinds not listed here are expected not to be live, so a new kind that shows data has to be
    // added to this set.
    const std::set<std::string_view> live = {"clock",      "stat",    "counter",      "audioOutput",
                                             "audioInput", "micMute", "pushToTalk",   "nowPlaying",
                                             "volume",     "clip",    "voicemeeter",  "script",
                                             "obs",        "sound",   "claudeStatus", "claudeUsage"};
    // One action of every kind, in the order of the kind names.
    const auto every_kind = []<std::size_t... I>(std::index_sequence<I...>) {
        // Expands to one default-made action for each alternative of the variant, in the variant's
        // order, so index i here belongs to name i in `action_type_names`. A new kind joins by
        // itself, provided it can be made without arguments.
        return std::vector<Action>{Action{std::variant_alternative_t<I, Action::variant>{}}...};
    }
    (std::make_index_sequence<std::variant_size_v<Action::variant>>{});
    // Has to stop the test on a mismatch, since the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(every_kind.size(), profiles::action_type_names.size());
    for (std::size_t i = 0; i < every_kind.size(); ++i)
        EXPECT_EQ(render::is_live_kind(every_kind[i]), live.contains(profiles::action_type_names[i]))
            << profiles::action_type_names[i];
}

TEST(LiveKeys, TheWalkYieldsLiveScreenKeysByTheirShownState) {
    profiles::Page page;
    profiles::Key clock_key;
    clock_key.action = Action::Clock{};
    profiles::Key hotkey;
    hotkey.action = Action::Hotkey{{{"A"}}};
    profiles::Key toggled = hotkey;
    // Position 2 shows a hotkey, which isn't live, until it is toggled; then it shows the clock.
    toggled.toggle = clock_key;
    page.keys = {{0, hotkey},          {1, clock_key}, {2, toggled},
                 {3, profiles::Key{}}, {6, clock_key}, {101, clock_key}};
    render::ToggleSet on{{0, 2}};
    // The walk covers page 0 with position 2 toggled and stops before position 6. Of 0 to 3, the
    // hotkey and the empty key are passed over, which leaves 1 and 2.
    render::LiveKeyWalk walk{&page, 0, &on, 6};
    std::vector<std::uint64_t> positions;
    while (auto key = render::next_live_key(walk)) positions.push_back(key->position);
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{1, 2}));

    // A null toggle set means nothing is toggled, so position 2 drops out as a hotkey, while the
    // higher limit of 200 lets in 6 and the knob position 101. It is a fresh walk because
    // `next_live_key` moves the one it is given forward.
    render::LiveKeyWalk untoggled{&page, 0, nullptr, 200};
    positions.clear();
    while (auto key = render::next_live_key(untoggled)) positions.push_back(key->position);
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{1, 6, 101}));
}

}  // namespace
}  // namespace corvanel::devices
