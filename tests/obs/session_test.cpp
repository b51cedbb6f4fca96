// The client session against the fake OBS server on loopback, with a manual clock for the
// session's own timings.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "allocation_meter.h"
#include "fake_obs_server.h"
#include "obs/catalog.h"
#include "obs/live.h"
#include "obs/faces.h"
#include "obs/link.h"
#include "obs/session.h"
#include "obs_fixture.h"

// Server options name only what a test changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvanel::obs {
namespace {

using corvanel::testing::FakeObsServer;
using corvanel::testing::FakeObsState;
using testing::obs_action_of;

constexpr auto kStep = std::chrono::milliseconds(100);
// The sample OBS's microphone.
constexpr std::string_view kMic = "33333333-3333-4333-8333-333333333333";

// `depth` arrays nested in one another: "[[[...]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Whether a client closed its connection with a close frame of that code.
bool closed_with(FakeObsServer& server, std::uint16_t code) {
    const auto codes = server.close_codes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string event_text(std::string_view type, std::string_view data) {
    return fmt::format(R"({{"op":5,"d":{{"eventType":"{}","eventIntent":4,"eventData":{}}}}})", type, data);
}

profiles::ObsKey key_of(std::string_view nested) {
    return *std::get<profiles::Action::Obs>(obs_action_of(nested).as_variant());
}

// A world with one connection, "studio", at the fake server, and keys that name it.
struct SessionWorld : testing::ObsWorld {
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();

    SessionWorld() {
        // Retry and tick run on the test's clock; the connect time-out is real time, so it
        // stays long enough for a handshake on a loaded machine.
        set_obs_timings({std::chrono::milliseconds(3000), std::chrono::milliseconds(500), std::chrono::milliseconds(2000)});
        shared->action().secrets = secrets;
    }
    ~SessionWorld() { testing::stop_obs_clients(*this); }

    void point_studio_at(std::uint16_t port, std::optional<std::string> password = std::nullopt) {
        auto list = shared->action().obs_connections.lock();
        (*list)[1] = new_obs_connection("studio", "127.0.0.1", port, shared->action().obs_signal);
        if (password) secrets->store(obs_credential_target("studio"), *password);
    }
    void use_studio() {
        auto value = json::parse_merged(
            R"({"name":"P","device":"d","pages":[{"name":"1","keys":{"0":{"action":{"type":"obs","on":"studio","do":"record"}}}}]})");
        shared->lock()->profile_list = {*profiles::profile_from_value(*value)};
    }
    void start() { spawn_obs_client(shared, studio()); }
    // "studio" at the server, named by a key, its client task started.
    void run_against(std::uint16_t port, std::optional<std::string> password = std::nullopt) {
        point_studio_at(port, std::move(password));
        use_studio();
        start();
    }

    std::string status() { return studio()->live.lock()->status_text; }
    // Whether the microphone is muted (1) or not (0) as "studio" has it; 2 when it has none.
    std::uint8_t mic() {
        auto live = studio()->live.lock();
        const auto* input = find_obs_input(live->inputs, {"", std::string(kMic)});
        return input ? input->state : 2;
    }
    bool connected() { return studio()->live.lock()->connected; }
    // Connected, with the client handed to the connection.
    bool ready() { return connected() && *studio()->client.lock() != nullptr; }

    // Moves the clock on in small steps until `done` holds (at most `limit` of clock time).
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        for (auto waited = std::chrono::milliseconds(0); waited <= limit; waited += kStep) {
            for (int i = 0; i < 20; ++i) {
                if (done()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            clock->advance(kStep);
        }
        return done();
    }
    // Waits (real time, at most `limit`) until `done` holds, leaving the clock where it is.
    bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::size_t count(FakeObsServer& server, const std::string& type) {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), type));
    }
    std::size_t logged(const std::string& line) {
        const auto log = this->log();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
    }
};

TEST(ObsClient, RequestsReidentifyAndTheMessageCap) {
    FakeObsServer server;
    ConnectOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.max_message = 2048;
    auto connected = testing::run_sync(ObsClient::connect(options));
    ASSERT_TRUE(connected) << connected.error().text;
    auto client = *connected;
    const auto mute = testing::run_sync(client->request("GetInputMute", {{"inputName", "Mic"}}));
    ASSERT_TRUE(mute) << mute.error();
    EXPECT_EQ(*mute, (nlohmann::json{{"inputMuted", false}}));
    const auto missing = testing::run_sync(client->request("GetInputMute", {{"inputName", "Nobody"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No source was found by the name of `x`.");
    ASSERT_TRUE(testing::run_sync(client->reidentify(0xFFF | 0x10000)));
    EXPECT_EQ(server.subscriptions(), 0x10FFFu);
    // An answer over the cap ends the connection; what waits on it hears so.
    const auto big = testing::run_sync(client->request("GetSourceScreenshot", {{"imageWidth", 640}, {"imageHeight", 480}}));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "the connection to OBS was lost");
    EXPECT_EQ(testing::run_sync(client->next_event()), std::nullopt);
    EXPECT_FALSE(testing::run_sync(client->request("GetVersion", nlohmann::json::object())));
}

// The request's answer, asked on a thread of its own while the test moves the clock.
std::future<Answer> ask(const std::shared_ptr<ObsClient>& client, std::string type, Json data = Json::object()) {
    return std::async(std::launch::async, [client, type = std::move(type), data = std::move(data)] {
        return testing::run_sync(client->request(type, data));
    });
}

// Moves a manual clock on in small steps (each a little real time apart) until `done`.
bool advance_until(platform::ManualClock& clock, std::chrono::milliseconds total, const std::function<bool()>& done) {
    for (auto moved = std::chrono::milliseconds(0); moved < total; moved += kStep) {
        if (done()) return true;
        clock.advance(kStep);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

bool ready(const std::future<Answer>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(ObsClient, APluginsSlowAnswerFailsOnlyItsOwnRequest) {
    FakeObsServer server;
    constexpr auto kLate = std::chrono::seconds(10);  // real time: the plugin answers long after
    server.delay_requests("CallVendorRequest", kLate);
    const auto started = std::chrono::steady_clock::now();
    auto clock = std::make_shared<platform::ManualClock>();
    ConnectOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.clock = clock;
    auto connected = testing::run_sync(ObsClient::connect(options));
    ASSERT_TRUE(connected) << connected.error().text;
    auto client = *connected;
    auto vendor = ask(client, "CallVendorRequest", {{"vendorName", "slow-plugin"}, {"requestType", "work"}});
    // Past the time every other request has, the connection stays and OBS answers the rest.
    EXPECT_FALSE(advance_until(*clock, std::chrono::seconds(11), [&] { return ready(vendor) || client->closed(); }));
    EXPECT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    // At its own time the vendor request fails alone, with a sentence. (Its time counts from
    // when the request went out, which on a busy machine may be a little after the clock
    // started moving.)
    ASSERT_TRUE(advance_until(*clock, std::chrono::seconds(120), [&] { return ready(vendor); }));
    const auto answer = vendor.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no answer came within 60 s");
    EXPECT_FALSE(client->closed());
    // The plugin's late answer finds no one waiting and changes nothing.
    std::this_thread::sleep_until(started + kLate + std::chrono::milliseconds(500));
    EXPECT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    EXPECT_FALSE(client->closed());
}

TEST(ObsClient, KeepsItsClockForAsLongAsItLives) {
    FakeObsServer server;
    server.stop_answering(true);
    auto clock = std::make_shared<platform::ManualClock>();
    const std::weak_ptr<platform::ManualClock> kept = clock;
    ConnectOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.clock = std::move(clock);  // whoever connects may let go of the clock at once
    auto connected = testing::run_sync(ObsClient::connect(std::move(options)));
    ASSERT_TRUE(connected) << connected.error().text;
    auto client = std::move(*connected);
    ASSERT_FALSE(kept.expired());
    // A request nobody answers still times out on that clock. (Its time counts from when the
    // request went out, which on a busy machine may be well after the clock started moving.)
    auto waiting = ask(client, "GetVersion");
    ASSERT_TRUE(advance_until(*kept.lock(), std::chrono::seconds(120), [&] { return ready(waiting); }));
    EXPECT_EQ(waiting.get().error(), "no answer came within 10 s");
    // Once the client is gone, so is its hold on the clock.
    client.reset();
    for (int i = 0; i < 1500 && !kept.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(kept.expired());
}

TEST(ObsClient, SevenLargeEventsHoldFarLessThanTheirParsedForm) {
    if (!corvanel::testing::AllocationMeter::available()) GTEST_SKIP() << "no allocation meter in this build";
    constexpr std::size_t kGiB = 1024 * 1024 * 1024;
    constexpr std::size_t kSize = 16 * 1024 * 1024 - 4096;  // each message just under the 16 MiB cap
    struct Shape {
        std::string name;
        std::string data;  // the event's data, about kSize bytes of text
        bool kept;         // kept whole, or refused as too large to keep
    };
    std::string values;  // {"values":[[],[],...]}: the form that costs most once parsed
    values.reserve(kSize);
    values = R"({"values":[[])";
    while (values.size() + 5 < kSize) values += ",[]";
    values += "]}";
    const std::vector<Shape> shapes{
        {"long texts", fmt::format(R"({{"text":"{}"}})", std::string(kSize - 12, 'x')), true},
        {"tiny values", std::move(values), false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        FakeObsServer server;
        SessionWorld world;
        ConnectOptions options;
        options.host = "127.0.0.1";
        options.port = server.port();
        auto connected = testing::run_sync(ObsClient::connect(options));
        ASSERT_TRUE(connected) << connected.error().text;
        auto client = *connected;
        std::vector<ObsEvent> held;  // nothing is given back until the last one came
        {
            corvanel::testing::AllocationMeter meter;
            {
                const std::string text = event_text("Large", shape.data);
                for (int i = 0; i < 7; ++i) server.send_raw(text);
            }
            server.send_raw(event_text("Marker", "{}"));
            for (auto start = std::chrono::steady_clock::now();
                 std::chrono::steady_clock::now() - start < std::chrono::seconds(240);) {
                if (auto event = client->take_event()) {
                    held.push_back(std::move(*event));
                    if (held.back().type == "Marker") break;
                } else if (client->closed()) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            EXPECT_LE(meter.peak(), kGiB);
        }
        if (shape.kept) {
            ASSERT_EQ(held.size(), 8u);
            EXPECT_EQ(held[6].data["text"].get_ref<const std::string&>().size(), kSize - 12);
        } else {
            EXPECT_TRUE(held.empty());
            EXPECT_TRUE(client->closed());
            const auto line = fmt::format("OBS at 127.0.0.1:{} sent a message too large to keep; Corvanel closed the connection",
                                          server.port());
            EXPECT_TRUE(world.until([&] { return world.logged(line) == 1; }, std::chrono::seconds(1)));
        }
    }
}

// A client of the server with a queue of that count (of sources' states) and cost, on a clock that stands still:
// however long a busy machine takes to read the events, no request times out.
std::shared_ptr<ObsClient> queueing_client(FakeObsServer& server, std::size_t count, std::size_t cost,
                                           std::size_t source_states = ConnectOptions{}.source_states) {
    ConnectOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.event_queue = count;
    options.source_states = source_states;
    options.max_queued_cost = cost;
    options.clock = std::make_shared<platform::ManualClock>();
    auto connected = testing::run_sync(ObsClient::connect(options));
    if (!connected) ADD_FAILURE() << connected.error().text;
    return connected ? *connected : nullptr;
}

TEST(ObsClient, QueuedEventsGiveWayOnceTogetherTheyCostMoreThanTheBound) {
    FakeObsServer server;
    auto client = queueing_client(server, 100, 4 * 1024 * 1024);
    ASSERT_TRUE(client);
    // Twenty events of about 1 MiB each, every one well within what one message may cost,
    // and none taken until all have come.
    const std::string large = event_text("Large", fmt::format(R"({{"text":"{}"}})", std::string(1024 * 1024, 'x')));
    for (int i = 0; i < 20; ++i) server.send_raw(large);
    server.send_raw(event_text("Marker", "{}"));
    // The answer comes after every event sent before the request: then all are queued.
    ASSERT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    EXPECT_TRUE(client->take_dropped_events());
    std::vector<ObsEvent> held;
    while (auto event = client->take_event()) held.push_back(std::move(*event));
    // The oldest gave way: what stayed fits the bound, the newest last.
    EXPECT_GE(held.size(), 2u);
    EXPECT_LE(held.size(), 4u);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back().type, "Marker");
    EXPECT_FALSE(client->closed());
}

TEST(ObsClient, ASourcesKeyCountsTowardTheCostOfTheQueuedEvents) {
    FakeObsServer server;
    auto client = queueing_client(server, 100, 4 * 1024 * 1024);
    ASSERT_TRUE(client);
    // Twenty mute states of sources named by 128 KiB each: 2.5 MiB as events, three times
    // that with the key each is found by. None taken until all have come.
    for (int i = 0; i < 20; ++i) {
        server.send_raw(event_text("InputMuteStateChanged", fmt::format(R"({{"inputUuid":"{}{}","inputMuted":true}})",
                                                                        i, std::string(128 * 1024, 'x'))));
    }
    server.send_raw(event_text("Marker", "{}"));
    ASSERT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    EXPECT_TRUE(client->take_dropped_events());
    std::size_t held = 0;
    while (client->take_event()) ++held;
    EXPECT_LE(held, 12u);
}

TEST(ObsClient, ASceneSwitchIsKeptOnlyAsTheLatestAndNeverGivesWayToAFullQueue) {
    FakeObsServer server;
    auto client = queueing_client(server, 10, ConnectOptions{}.max_queued_cost);
    ASSERT_TRUE(client);
    const auto program = [](int i) {
        return event_text("CurrentProgramSceneChanged", fmt::format(R"({{"sceneName":"Scene {}"}})", i));
    };
    // Switches of the scene on air between other events, and far more of those than the
    // queue holds after the first switch of the scene in preview; none taken until all came.
    server.send_raw(event_text("CurrentPreviewSceneChanged", R"({"sceneName":"Preview"})"));
    for (int i = 0; i < 30; ++i) {
        server.send_raw(program(i));
        server.send_raw(event_text("Other", fmt::format(R"({{"n":{}}})", i)));
    }
    server.send_raw(program(30));
    server.send_raw(event_text("Marker", "{}"));
    ASSERT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    EXPECT_TRUE(client->take_dropped_events());  // the other events gave way
    std::vector<ObsEvent> held;
    while (auto event = client->take_event()) held.push_back(std::move(*event));
    ASSERT_EQ(held.size(), 10u);
    // The preview's switch stayed first, the latest switch on air kept its place in time, and
    // the newest of the other events fill the rest.
    EXPECT_EQ(held[0].type, "CurrentPreviewSceneChanged");
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(held[i].type, "Other");
        EXPECT_EQ(held[i].data.value("n", -1), 22 + i);
    }
    EXPECT_EQ(held[8].type, "CurrentProgramSceneChanged");
    EXPECT_EQ(held[8].data.value("sceneName", ""), "Scene 30");
    EXPECT_EQ(held[9].type, "Marker");
}

TEST(ObsClient, AStateOfASourceIsKeptOnlyAsItsLatestAndNothingIsLost) {
    FakeObsServer server;
    auto client = queueing_client(server, 10, ConnectOptions{}.max_queued_cost);
    ASSERT_TRUE(client);
    const auto input = [](int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", i); };
    // A storm of mute changes to three inputs, far more than the queue holds; then a media
    // source started and skipped to its next item, a source's two filters changed (one of
    // them twice), an item hidden and shown, an input's volume changed again and again.
    // None taken until all came.
    for (int i = 0; i < 3000; ++i) {
        server.send_raw(event_text("InputMuteStateChanged", fmt::format(R"({{"inputName":"In {}","inputUuid":"{}","inputMuted":{}}})",
                                                                        i % 3, input(i % 3), i % 2 == 0)));
    }
    const auto media = fmt::format(R"("inputName":"Clip","inputUuid":"{}")", input(7));
    server.send_raw(event_text("MediaInputPlaybackStarted", "{" + media + "}"));
    server.send_raw(event_text("MediaInputActionTriggered",
                               "{" + media + R"(,"mediaAction":"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NEXT"})"));
    for (const auto* filter : {R"("Noise","filterEnabled":false)", R"("Gate","filterEnabled":true)",
                               R"("Noise","filterEnabled":true)"}) {
        server.send_raw(event_text("SourceFilterEnableStateChanged", fmt::format(R"({{"sourceName":"Mic","filterName":{}}})", filter)));
    }
    for (const bool shown : {false, true}) {
        server.send_raw(event_text("SceneItemEnableStateChanged",
                                   fmt::format(R"({{"sceneUuid":"{}","sceneItemId":1,"sceneItemEnabled":{}}})", input(9), shown)));
    }
    for (int i = 0; i < 100; ++i) {
        server.send_raw(event_text("InputVolumeChanged", fmt::format(R"({{"inputUuid":"{}","inputVolumeMul":{}}})", input(0), i)));
    }
    server.send_raw(event_text("Marker", "{}"));
    ASSERT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    EXPECT_FALSE(client->take_dropped_events());  // each took the place of its source's last
    std::vector<std::string> held;
    while (auto event = client->take_event()) {
        const auto& d = event->data;
        std::string what = event->type;
        for (const auto* field : {"inputName", "mediaAction", "filterName", "inputMuted", "filterEnabled",
                                  "sceneItemEnabled", "inputVolumeMul"}) {
            if (d.contains(field)) what += " " + d[field].dump();
        }
        held.push_back(what);
    }
    EXPECT_EQ(held, (std::vector<std::string>{
                        R"(InputMuteStateChanged "In 0" false)",
                        R"(InputMuteStateChanged "In 1" true)",
                        R"(InputMuteStateChanged "In 2" false)",
                        R"(MediaInputPlaybackStarted "Clip")",
                        R"(MediaInputActionTriggered "Clip" "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NEXT")",
                        R"(SourceFilterEnableStateChanged "Gate" true)",
                        R"(SourceFilterEnableStateChanged "Noise" true)",
                        R"(SceneItemEnableStateChanged true)",
                        R"(InputVolumeChanged 99)",
                        "Marker",
                    }));
}

TEST(ObsClient, SourcesStatesWaitUnderABoundOfTheirOwnAndTheOtherEventsUnderTheQueuesCount) {
    FakeObsServer server;
    auto client = queueing_client(server, 10, ConnectOptions{}.max_queued_cost, 50);
    ASSERT_TRUE(client);
    const auto input = [](int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", i); };
    // Sixty inputs' mute states, each after another event; none taken until all came.
    for (int i = 0; i < 60; ++i) {
        server.send_raw(event_text("Other", fmt::format(R"({{"n":{}}})", i)));
        server.send_raw(event_text("InputMuteStateChanged", fmt::format(R"({{"inputUuid":"{}","inputMuted":true,"n":{}}})", input(i), i)));
    }
    server.send_raw(event_text("Marker", "{}"));
    ASSERT_TRUE(testing::run_sync(client->request("GetVersion", Json::object())));
    EXPECT_TRUE(client->take_dropped_events());
    std::vector<std::string> held;
    while (auto event = client->take_event()) held.push_back(fmt::format("{} {}", event->type, event->data.value("n", -1)));
    // The newest fifty states and the newest nine other events stayed, in the order they came.
    std::vector<std::string> wanted;
    for (int i = 10; i < 60; ++i) {
        if (i > 50) wanted.push_back(fmt::format("Other {}", i));
        wanted.push_back(fmt::format("InputMuteStateChanged {}", i));
    }
    wanted.emplace_back("Marker -1");
    EXPECT_EQ(held, wanted);
}

TEST(ObsSession, AHostilePeerIsLeftWithOneLogLineAndTriedAgain) {
    struct Case {
        std::string name;
        std::function<void(FakeObsServer&)> act;
        std::string said;
    };
    const std::string deep = "sent a message nested more than 64 deep";
    const std::vector<Case> cases{
        {"200,000 nested arrays", [](FakeObsServer& s) { s.send_raw(event_text("VendorEvent", "{\"a\":" + nested(200'000) + "}")); }, deep},
        {"2,000,000 nested arrays", [](FakeObsServer& s) { s.send_raw(event_text("VendorEvent", "{\"a\":" + nested(2'000'000) + "}")); }, deep},
        {"a ping flood", [](FakeObsServer& s) { s.send_pings(5000); }, "sent more than 32 pings a second"},
        {"one-byte fragments",
         [](FakeObsServer& s) { s.send_fragmented(event_text("VendorEvent", fmt::format(R"({{"a":"{}"}})", std::string(4000, 'x')))); },
         "sent a message in too many small pieces"},
        // Small valid messages, each in fewer one-byte frames than a message may come in.
        {"a stream of messages in one-byte frames", [](FakeObsServer& s) { s.send_in_tiny_frames(event_text("X", "{}"), 4000); },
         "sent more than 100000 frames a second"},
        {"empty continuation frames", [](FakeObsServer& s) { s.send_with_empty_frames(event_text("X", "{}"), 200'000); },
         "sent more than 100000 frames a second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObsServer server;
        SessionWorld world;
        world.run_against(server.port());
        ASSERT_TRUE(world.until([&] { return world.ready(); }));
        const int first = server.connections();
        c.act(server);
        const auto line = fmt::format("OBS at 127.0.0.1:{} {}; Corvanel closed the connection", server.port(), c.said);
        // The clock stands still meanwhile: a flood counts within one second, however slowly
        // this build reads it.
        ASSERT_TRUE(world.settle([&] { return world.logged(line) == 1; })) << c.name;
        // It closed with a close frame, and connects again once the peer behaves.
        EXPECT_TRUE(world.until([&] { return closed_with(server, 1008); }));
        ASSERT_TRUE(world.until([&] { return server.connections() > first && world.ready(); }));
        EXPECT_EQ(world.logged(line), 1u);
    }
}

TEST(ObsSession, ADeeplyNestedAnswerFailsTheCatalogLoadUntilOBSBehaves) {
    FakeObsServer server;
    server.answer_raw("GetVersion", R"({"obsVersion":"30.2.3","x":)" + nested(2'000'000) + "}");
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.status() == "OBS didn't answer: the connection to OBS was lost"; }))
        << world.status();
    const auto line = fmt::format("OBS at 127.0.0.1:{} sent a message nested more than 64 deep; Corvanel closed the connection",
                                  server.port());
    EXPECT_GE(world.logged(line), 1u);
    const int first = server.connections();
    ASSERT_TRUE(world.until([&] { return server.connections() > first; }));  // tried again
    server.answer_raw("GetVersion", "");
    ASSERT_TRUE(world.until([&] { return world.ready(); })) << world.status();
}

TEST(ObsSession, APeerWhoseMessagesAreRefusedIsTriedLessAndLessOftenUntilASessionGoesWell) {
    FakeObsServer server;
    const std::string deep = R"({"obsVersion":"30.2.3","x":)" + nested(100) + "}";
    server.answer_raw("GetVersion", deep);
    SessionWorld world;
    const auto line = fmt::format("OBS at 127.0.0.1:{} sent a message nested more than 64 deep; Corvanel closed the connection",
                                  server.port());
    std::size_t refusals = 0;
    // How much clock time passes, after the refusal just logged, before OBS is tried again.
    auto wait_after_refusal = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session ends
        const int before = server.connections();
        auto waited = std::chrono::milliseconds(0);
        constexpr auto kSmallStep = std::chrono::milliseconds(250);
        while (waited < std::chrono::seconds(120) &&
               !world.settle([&] { return server.connections() > before; }, std::chrono::milliseconds(20))) {
            world.clock->advance(kSmallStep);
            waited += kSmallStep;
        }
        return waited;
    };
    world.run_against(server.port());
    for (const auto expected : {6, 12, 24, 48}) {
        ++refusals;
        ASSERT_TRUE(world.settle([&] { return world.logged(line) == refusals; }));
        const auto waited = wait_after_refusal();
        EXPECT_GE(waited, std::chrono::seconds(expected) - std::chrono::milliseconds(250));
        EXPECT_LE(waited, std::chrono::seconds(expected) + std::chrono::seconds(1));
    }
    // Once OBS behaves, a session goes well (it loads and ends without a refusal), and the
    // waits after a refusal start afresh.
    server.answer_raw("GetVersion", "");
    ASSERT_TRUE(world.until([&] { return world.ready(); }, std::chrono::seconds(120))) << world.status();
    refusals = world.logged(line);
    server.answer_raw("GetVersion", deep);
    server.close_all(1001, "Server stopping.");
    ASSERT_TRUE(world.until([&] { return world.logged(line) == refusals + 1; }));
    EXPECT_LE(wait_after_refusal(), std::chrono::seconds(7));
}

TEST(ObsSession, AServerThatStopsAnsweringIsLeftAndTriedAgainAndRemovingItEndsTheTask) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));
    const int first = server.connections();
    server.stop_answering(true);
    server.emit("SceneCreated", {{"sceneName", "Outro"}}, 4);  // the catalog reload waits for ever
    const auto line = fmt::format("OBS at 127.0.0.1:{} didn't answer GetVersion within 10 s; Corvanel closed the connection",
                                  server.port());
    ASSERT_TRUE(world.until([&] { return world.logged(line) >= 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(world.until([&] { return closed_with(server, 1001); }));
    // Left and tried again within a minute; the new session's catalog load times out too.
    ASSERT_TRUE(world.until([&] { return server.connections() > first; }, std::chrono::seconds(20)));
    ASSERT_TRUE(world.until([&] { return world.status() == "OBS didn't answer: no answer came within 10 s"; },
                            std::chrono::seconds(30)))
        << world.status();

    // Removed while a request waits: the task ends within about a second.
    ASSERT_TRUE(world.until([&] { return server.connections() > first + 1; }, std::chrono::seconds(20)));
    remove_obs_connection(*world.shared, "studio");
    EXPECT_TRUE(world.until([&] { return running_obs_client_tasks() == 0; }, std::chrono::seconds(3)));
}

TEST(ObsSession, EveryCloseSendsAWebSocketCloseFrame) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));
    world.shared->lock()->profile_list.clear();  // no longer wanted: the session ends
    ASSERT_TRUE(world.until([&] { return server.close_codes() == std::vector<std::uint16_t>{1000}; }));
    EXPECT_EQ(server.ended_without_close(), 0);
}

TEST(ObsSession, ConnectsWithThePasswordLoadsTheCatalogAndFollowsEvents) {
    FakeObsServer server({.password = "hunter2"});
    SessionWorld world;
    world.run_against(server.port(), "hunter2");
    ASSERT_TRUE(world.until([&] { return world.ready(); })) << world.status();
    EXPECT_EQ(world.status(), "Connected to OBS 30.2.3");
    EXPECT_TRUE(*world.studio()->client.lock());
    EXPECT_EQ(server.subscriptions(), 0xFFFu);
    const auto line = fmt::format("Connected to OBS 30.2.3 at 127.0.0.1:{}", server.port());
    EXPECT_TRUE(world.until([&] {
        const auto log = world.log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }));

    // A key press goes to OBS; OBS's event changes the key's face.
    const auto record = key_of(R"({"type":"obs","on":"studio","action":{"do":"record"}})");
    EXPECT_EQ(obs_key_face(*world.shared, record).face_title, "Record");
    run_obs_action(*world.shared, world.studio(), record.action);
    ASSERT_TRUE(world.until([&] { return obs_key_face(*world.shared, record).face_title == "REC"; }));
    EXPECT_EQ(obs_key_face(*world.shared, record).value, "0:00");

    // The status poll keeps the running time.
    server.update([](FakeObsState& s) { s.record.duration_ms = 65'000; });
    ASSERT_TRUE(world.until([&] { return obs_key_face(*world.shared, record).value == "1:05"; }));

    // A change to the scene list reloads the catalog.
    const auto before = world.count(server, "GetSceneList");
    server.update([](FakeObsState& s) { s.scenes.push_back({"Outro", "66666666-6666-4666-8666-666666666666", {}, {}}); });
    server.emit("SceneCreated", {{"sceneName", "Outro"}}, 4);
    ASSERT_TRUE(world.until([&] { return world.studio()->live.lock()->scenes.size() == 3; }));
    EXPECT_EQ(world.count(server, "GetSceneList"), before + 1);

    // A refused request ends in the log.
    server.fail_requests("SaveReplayBuffer", 501, "The replay buffer is not active.");
    run_obs_action(*world.shared, world.studio(), key_of(R"({"type":"obs","on":"studio","action":{"do":"saveReplay"}})").action);
    ASSERT_TRUE(world.until([&] {
        const auto log = world.log();
        return std::find(log.begin(), log.end(), "SaveReplay: OBS said The replay buffer is not active.") != log.end();
    }));
}

// A keyring that keeps the password lookup waiting holds up no other OBS work: the lookup
// runs off the runtime's thread.
TEST(ObsSession, AKeyringThatKeepsTheLookupWaitingHoldsUpNoOtherObsWork) {
    FakeObsServer server({.password = "hunter2"});
    SessionWorld world;
    auto secrets = std::make_shared<testing::WaitingSecrets>();
    world.shared->action().secrets = secrets;
    world.run_against(server.port());
    ASSERT_TRUE(secrets->wait_for_a_lookup());

    // Another client of the runtime connects and is answered while the lookup waits.
    auto other = std::async(std::launch::async, [&] {
        ConnectOptions options;
        options.host = "127.0.0.1";
        options.port = server.port();
        options.password = "hunter2";
        auto connected = testing::run_sync(ObsClient::connect(options));
        if (!connected) return false;
        return static_cast<bool>(testing::run_sync((*connected)->request("GetVersion", Json::object())));
    });
    const bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    secrets->open();
    EXPECT_TRUE(answered) << "the other client waited on the keyring";
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(world.until([&] { return world.ready(); })) << world.status();
}

// A connection removed while the keyring keeps its password waiting isn't logged in to
// once the keyring answers: its task ends without a word to OBS.
TEST(ObsSession, AConnectionRemovedWhileTheKeyringWaitsIsNotLoggedInTo) {
    FakeObsServer server({.password = "hunter2"});
    SessionWorld world;
    auto secrets = std::make_shared<testing::WaitingSecrets>();
    world.shared->action().secrets = secrets;
    world.run_against(server.port());
    const auto studio = world.studio();
    ASSERT_TRUE(secrets->wait_for_a_lookup());

    remove_obs_connection(*world.shared, "studio");
    secrets->open();
    testing::stop_obs_clients(world, {studio});
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(studio->live.lock()->status_text, "Connects when a key uses this OBS");
}

TEST(ObsSession, AScreenshotKeyShowsSavedOnlyWhenOBSSavedIt) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));
    const auto shot = key_of(R"({"type":"obs","on":"studio","action":{"do":"screenshot","folder":"/shots"}})");

    server.fail_requests("SaveSourceScreenshot", 500, "The folder doesn't exist.");
    run_obs_action(*world.shared, world.studio(), shot.action);
    ASSERT_TRUE(world.until([&] {
        const auto log = world.log();
        return std::find(log.begin(), log.end(),
                         R"(Screenshot { source: "", folder: "/shots" }: OBS said The folder doesn't exist.)") != log.end();
    }));
    EXPECT_EQ(obs_key_face(*world.shared, shot).face_title, "Screenshot");

    server.answer_requests("SaveSourceScreenshot");
    run_obs_action(*world.shared, world.studio(), shot.action);
    ASSERT_TRUE(world.until([&] { return obs_key_face(*world.shared, shot).face_title == "Saved"; }, std::chrono::seconds(1)));
    EXPECT_EQ(server.last_request("SaveSourceScreenshot")["sourceName"], "Intro");  // the scene on air
}

TEST(ObsSession, TheThreeWaysConnectingFailsAndRetries) {
    FakeObsServer server({.password = "right"});
    SessionWorld world;
    world.run_against(server.port(), "wrong");
    const auto turned_away = fmt::format(
        "OBS at 127.0.0.1:{} turned Corvanel away. Check the password, and that OBS is 30.2 or newer", server.port());
    ASSERT_TRUE(world.until([&] { return world.status() == turned_away; })) << world.status();
    const int first = server.connections();
    ASSERT_TRUE(world.until([&] { return server.connections() > first; }));  // tried again after 3 s
    EXPECT_FALSE(world.connected());

    // Nothing listening.
    testing::stop_obs_clients(world);
    std::uint16_t closed_port = 0;
    {
        FakeObsServer gone;
        closed_port = gone.port();
    }
    SessionWorld second;
    second.run_against(closed_port);
    ASSERT_TRUE(second.until([&] { return second.status() == fmt::format("Couldn't reach OBS at 127.0.0.1:{}", closed_port); }))
        << second.status();
}

TEST(ObsSession, ASilentServerTimesOutAndAnOldOBSIsAnAnswerItCantUse) {
    FakeObsServer silent({.send_hello = false});
    {
        SessionWorld world;
        world.run_against(silent.port());
        ASSERT_TRUE(world.until([&] { return world.status() == fmt::format("Couldn't reach OBS at 127.0.0.1:{}", silent.port()); }))
            << world.status();
    }
    FakeObsServer old;
    old.update([](FakeObsState& s) {
        s.version = "29.0.2";
        s.with_uuids = false;
    });
    SessionWorld world;
    world.run_against(old.port());
    ASSERT_TRUE(world.until([&] {
        return world.status() == "OBS didn't answer: OBS's answer to GetSceneList has no usable sceneUuid";
    })) << world.status();
    const int first = old.connections();
    ASSERT_TRUE(world.until([&] { return old.connections() > first; }));
    EXPECT_FALSE(world.connected());
    // Each try ends with a close frame, never a dropped socket.
    EXPECT_TRUE(closed_with(old, 1000));
    EXPECT_EQ(old.ended_without_close(), 0);
}

TEST(ObsSession, AnUnwantedConnectionOpensNoSocketUntilAKeyNamesIt) {
    FakeObsServer server;
    SessionWorld world;
    world.point_studio_at(server.port());
    base::Subscription signal(world.shared->action().obs_signal);
    world.start();
    ASSERT_TRUE(world.until([&] { return world.status() == "Connects when a key uses this OBS"; }));
    // The status shown once (its signal comes just after the status is set); looking again
    // every few seconds changes nothing the decks show: no signal.
    ASSERT_TRUE(world.until([&] { return signal.take_change(); }));
    for (int i = 0; i < 3; ++i) {
        world.clock->advance(std::chrono::seconds(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(signal.take_change());
    world.use_studio();
    ASSERT_TRUE(world.until([&] { return world.ready(); }, std::chrono::seconds(4)));

    // No longer wanted: the session ends at its next status check.
    world.shared->lock()->profile_list.clear();
    ASSERT_TRUE(world.until([&] { return world.status() == "Connects when a key uses this OBS"; }, std::chrono::seconds(2)));
    EXPECT_FALSE(world.connected());
}

TEST(ObsSession, LosingOBSLogsItAndForgetsEverything) {
    struct Ending {
        std::string name;
        std::function<void(FakeObsServer&)> end;
    };
    for (const auto& ending : std::vector<Ending>{
             {"dropped", [](FakeObsServer& s) { s.drop_all(); }},
             {"closed", [](FakeObsServer& s) { s.close_all(1001, "Server stopping."); }},
             {"exit", [](FakeObsServer& s) { s.emit("ExitStarted", nlohmann::json::object(), 1); }},
             {"malformed", [](FakeObsServer& s) { s.send_raw("{this isn't JSON"); }},
         }) {
        SCOPED_TRACE(ending.name);
        FakeObsServer server;
        SessionWorld world;
        world.run_against(server.port());
        ASSERT_TRUE(world.until([&] { return world.ready(); }));
        ending.end(server);
        ASSERT_TRUE(world.until([&] { return !world.connected(); }));
        EXPECT_EQ(world.status(), "");
        EXPECT_FALSE(*world.studio()->client.lock());
        EXPECT_TRUE(world.studio()->live.lock()->scenes.empty());
        EXPECT_TRUE(obs_status_snapshot(*world.shared, "studio").starts_with(R"({"status":"Looking for OBS…",)"));
        ASSERT_TRUE(world.until([&] {
            const auto log = world.log();
            return std::find(log.begin(), log.end(), "Lost OBS studio") != log.end();
        }));
    }
}

TEST(ObsSession, AParkedActionRunsOnceConnectedWithinItsDeadline) {
    FakeObsServer server;
    SessionWorld world;
    world.point_studio_at(server.port());
    *world.studio()->queued_action.lock() =
        QueuedObsAction{key_of(R"({"type":"obs","action":{"do":"stream","mode":"on"}})").action,
                        world.clock->monotonic_now() + std::chrono::seconds(60)};
    world.start();
    ASSERT_TRUE(world.until([&] { return world.count(server, "StartStream") == 1; }));
    EXPECT_FALSE(*world.studio()->queued_action.lock());
    testing::stop_obs_clients(world);

    // Parked too long ago: dropped without a word.
    FakeObsServer late;
    SessionWorld other;
    other.point_studio_at(late.port());
    other.use_studio();
    *other.studio()->queued_action.lock() =
        QueuedObsAction{key_of(R"({"type":"obs","action":{"do":"stream","mode":"on"}})").action,
                        other.clock->monotonic_now()};
    other.start();
    ASSERT_TRUE(other.until([&] { return other.ready(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(other.count(late, "StartStream"), 0u);
    EXPECT_FALSE(*other.studio()->queued_action.lock());
}

TEST(ObsSession, PreviewsMetersAndStatisticsComeWhileFacesAskForThem) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));

    const auto scene = key_of(R"({"type":"obs","on":"studio","action":{"do":"scene","scene":{"name":"Live"}}})");
    const auto mic = key_of(R"({"type":"obs","on":"studio","action":{"do":"mute","input":{"name":"Mic"}}})");
    const auto fps = key_of(R"({"type":"obs","on":"studio","action":{"do":"stats","metric":"fps"}})");
    const auto dropped = key_of(R"({"type":"obs","on":"studio","action":{"do":"stats","metric":"dropped"}})");
    auto build_faces = [&] {
        for (const auto* key : {&scene, &mic, &fps}) {
            mark_obs_wanted(*world.shared, *key);
            obs_key_face(*world.shared, *key);
        }
    };
    ASSERT_TRUE(world.until([&] {
        build_faces();
        return obs_key_face(*world.shared, scene).face_picture != nullptr;
    }));
    const auto picture = obs_key_face(*world.shared, scene).face_picture;
    EXPECT_EQ(picture->width(), 192u);
    EXPECT_EQ(picture->height(), 108u);
    const auto shot = server.last_request("GetSourceScreenshot");
    EXPECT_EQ(shot, (nlohmann::json{{"sourceUuid", "11111111-1111-4111-8111-111111111111"}, {"imageFormat", "jpg"},
                                    {"imageWidth", 192}, {"imageHeight", 108}, {"imageCompressionQuality", 80}}));

    // Meters: OBS is asked for them, and their levels reach the mute key.
    ASSERT_TRUE(world.until([&] {
        build_faces();
        return server.subscriptions() == 69631u;
    }));
    server.emit("InputVolumeMeters", {{"inputs", {{{"inputName", "Mic"}, {"inputLevelsMul", {{0.4, 0.5, 0.4}}}}}}}, 65536);
    ASSERT_TRUE(world.until([&] {
        build_faces();
        return obs_key_face(*world.shared, mic).meter == 9;
    }));

    // Statistics every 2 s; dropped frames from the growth of the counters.
    ASSERT_TRUE(world.until([&] {
        build_faces();
        return obs_key_face(*world.shared, fps).value == "60";
    }));
    server.update([](FakeObsState& s) {
        s.stats["renderTotalFrames"] = 1100;
        s.stats["renderSkippedFrames"] = 3;
    });
    ASSERT_TRUE(world.until([&] {
        build_faces();
        mark_obs_wanted(*world.shared, dropped);
        return obs_key_face(*world.shared, dropped).value == "3.0%";
    }));

    // Nobody asks any more: the meters are given up and emptied.
    ASSERT_TRUE(world.until(
        [&] { return server.subscriptions() == 0xFFFu && world.studio()->live.lock()->meters.empty(); },
        std::chrono::seconds(5)));
}

TEST(ObsSession, AStormOfMuteChangesNeverOverflowsTheQueueIntoACatalogLoad) {
    FakeObsServer server;
    // The storm comes while the first catalog load is busy, so that it all waits in the queue.
    server.delay_requests("GetHotkeyList", std::chrono::milliseconds(500));
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.settle([&] { return world.count(server, "GetVersion") == 1; }));
    for (int i = 0; i < 1000; ++i) {
        server.emit("InputMuteStateChanged", {{"inputName", "Mic"}, {"inputUuid", kMic}, {"inputMuted", i % 2 == 1}}, 8);
    }
    ASSERT_TRUE(world.until([&] { return world.ready() && world.mic() == 1; }));  // the last change
    // Nothing was lost, so nothing is loaded again, however long the session goes on.
    world.until([] { return false; }, std::chrono::seconds(12));
    EXPECT_EQ(world.count(server, "GetSceneList"), 1u);
    EXPECT_TRUE(world.connected());
}

TEST(ObsSession, AStormOverMoreInputsThanTheQueueHoldsLosesNoLatestStateAndLoadsNoCatalog) {
    FakeObsServer server;
    constexpr int kInputs = 300;
    const auto uuid = [](int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", i + 0x100); };
    // Muted at the end of the storm: every other input.
    const auto muted_at_last = [](int i) { return i % 2 == 1; };
    server.update([&](FakeObsState& s) {
        for (int i = 0; i < kInputs; ++i) s.inputs.push_back({fmt::format("Input {}", i), uuid(i)});
    });
    // The storm comes while the first catalog load is busy, so that it all waits in the queue.
    server.delay_requests("GetHotkeyList", std::chrono::milliseconds(500));
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.settle([&] { return world.count(server, "GetVersion") == 1; }));
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kInputs; ++i) {
            server.emit("InputMuteStateChanged", {{"inputName", fmt::format("Input {}", i)}, {"inputUuid", uuid(i)},
                                                  {"inputMuted", (round + i) % 2 == 0}}, 8);
        }
    }
    const auto states = [&] {
        std::vector<int> held;
        auto live = world.studio()->live.lock();
        for (int i = 0; i < kInputs; ++i) {
            const auto* input = find_obs_input(live->inputs, {"", uuid(i)});
            held.push_back(input ? input->state : 2);
        }
        return held;
    };
    std::vector<int> wanted;
    for (int i = 0; i < kInputs; ++i) wanted.push_back(muted_at_last(i) ? 1 : 0);
    // The last input's last change (the catalog has it unmuted) tells when the session has
    // followed the storm.
    ASSERT_TRUE(world.until([&] { return world.ready() && states().back() == wanted.back(); }));
    EXPECT_EQ(states(), wanted);
    // OBS holds what it last said, as a load would find it.
    server.update([&](FakeObsState& s) {
        for (int i = 0; i < kInputs; ++i) s.inputs[s.inputs.size() - kInputs + i].muted = muted_at_last(i);
    });
    // Nothing was lost, so nothing is loaded again, however long the session goes on.
    world.until([] { return false; }, std::chrono::seconds(12));
    EXPECT_EQ(world.count(server, "GetSceneList"), 1u);
    EXPECT_EQ(states(), wanted);
    EXPECT_TRUE(world.connected());
}

TEST(ObsSession, TheDecksLookAtWhatAStormOfEventsChangedOnceAtFirstThenOnceAGap) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));
    // The clock stands still while two hundred changes come and are followed.
    const auto& signal = *world.studio()->signal;
    const auto before = signal.generation();
    for (int i = 0; i < 200; ++i) {
        server.emit("InputMuteStateChanged", {{"inputUuid", kMic}, {"inputMuted", i % 2 == 0}}, 8);
    }
    server.emit("ReplayBufferSaved", Json::object(), 64);  // the last to come
    ASSERT_TRUE(world.settle([&] { return world.studio()->live.lock()->replay_saved_at.has_value(); }));
    EXPECT_EQ(world.mic(), 0);
    EXPECT_EQ(signal.generation() - before, 1u);  // the first change, at once
    // The rest, once the gap has passed.
    world.clock->advance(std::chrono::milliseconds(20));
    EXPECT_TRUE(world.settle([&] { return signal.generation() - before == 2; }));
}

TEST(ObsSession, EventsLostToAFullQueueLoadTheCatalogAgainAtMostOnceInTenSeconds) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));
    // While a load waits for OBS's answer, changes to the settings of many inputs come, one
    // each: more than the queue holds, so some are lost. Then a saved replay, which no load
    // touches: once the session has it, it has read all of them. OBS answers the load only
    // after sending them all, so they are in the queue whatever the machine's speed.
    std::optional<Instant> saved;
    const auto overflow_during_the_load = [&] {
        for (int i = 0; i < 500; ++i) {
            server.emit("InputSettingsChanged",
                        {{"inputUuid", fmt::format("{:08x}-0000-4000-8000-000000000000", i + 0x100)}, {"inputSettings", Json::object()}}, 8);
        }
        server.emit("ReplayBufferSaved", {{"savedReplayPath", "/tmp/replay.mkv"}}, 64);
        server.release_requests("GetSceneList");
        const auto before = saved;
        ASSERT_TRUE(world.settle([&] {
            saved = world.studio()->live.lock()->replay_saved_at;
            return saved.has_value() && saved != before;
        }));
    };
    server.hold_requests("GetSceneList");
    server.emit("SceneCreated", {{"sceneName", "Outro"}}, 4);
    ASSERT_TRUE(world.settle([&] { return world.count(server, "GetSceneList") == 2; }));
    overflow_during_the_load();
    // The load came to an end just now: the one the lost events ask for waits 10 s from then.
    server.hold_requests("GetSceneList");
    EXPECT_FALSE(world.until([&] { return world.count(server, "GetSceneList") > 2; }, std::chrono::milliseconds(9500)));
    ASSERT_TRUE(world.until([&] { return world.count(server, "GetSceneList") == 3; }, std::chrono::seconds(2)));
    // Lost again during that load: again 10 s after it.
    overflow_during_the_load();
    EXPECT_FALSE(world.until([&] { return world.count(server, "GetSceneList") > 3; }, std::chrono::milliseconds(9000)));
    ASSERT_TRUE(world.until([&] { return world.count(server, "GetSceneList") == 4; }, std::chrono::seconds(3)));
    EXPECT_TRUE(world.connected());
}

TEST(ObsSession, EventsThatAskForANewCatalogWaitingTogetherAreAnsweredByOneLoad) {
    constexpr int kRemoved = 50;
    const auto uuid = [](int i) { return fmt::format("{:08x}-0000-4000-8000-000000000000", i + 0x100); };
    struct Burst {
        std::string name;
        std::function<void(FakeObsState&)> change;  // what OBS has after the burst
        std::vector<std::pair<std::string, Json>> events;
        std::function<bool(const ObsLive&)> loaded;  // the catalog as a load finds it then
    };
    std::vector<std::pair<std::string, Json>> removals;
    for (int i = 0; i < kRemoved; ++i) {
        removals.emplace_back("InputRemoved", Json{{"inputName", fmt::format("Input {}", i)}, {"inputUuid", uuid(i)}});
    }
    // Studio mode turned off and on, ending on: each "on" asks for a new catalog.
    std::vector<std::pair<std::string, Json>> studio;
    for (int i = 0; i < kRemoved; ++i) {
        studio.emplace_back("StudioModeStateChanged", Json{{"studioModeEnabled", i % 2 == 1}});
    }
    const std::vector<Burst> bursts{
        {"fifty inputs removed", [](FakeObsState& s) { s.inputs.resize(s.inputs.size() - kRemoved); },
         removals,
         [&](const ObsLive& live) {
             return find_obs_input(live.inputs, {"", uuid(0)}) == nullptr && live.inputs.size() == 2;
         }},
        {"studio mode turned on and off",
         [](FakeObsState& s) {
             s.studio_mode = true;
             s.preview = "Live";
         },
         studio,
         [](const ObsLive& live) {
             return live.studio_mode && live.preview_scene_uuid == testing::uuids::kOne;
         }},
    };
    for (const auto& burst : bursts) {
        SCOPED_TRACE(burst.name);
        FakeObsServer server;
        server.update([&](FakeObsState& s) {
            for (int i = 0; i < kRemoved; ++i) s.inputs.push_back({fmt::format("Input {}", i), uuid(i)});
        });
        // The burst comes while the connection's own load waits for OBS's last answer (after
        // OBS was asked for its inputs and studio mode): every event of it waits in the queue.
        server.hold_requests("GetSceneItemList");
        SessionWorld world;
        world.run_against(server.port());
        ASSERT_TRUE(world.settle([&] { return world.count(server, "GetSceneItemList") == 1; }));
        server.update(burst.change);
        for (const auto& [type, data] : burst.events) server.emit(type, data, 0xFFFFFFFF);
        // After the burst, a saved replay: once the session has it, it has read the burst.
        server.emit("ReplayBufferSaved", {{"savedReplayPath", "/tmp/replay.mkv"}}, 64);
        server.release_requests("GetSceneItemList");
        ASSERT_TRUE(world.settle([&] {
            auto live = world.studio()->live.lock();
            return live->replay_saved_at.has_value() && live->connected && burst.loaded(*live);
        }));
        // However long the session goes on, that was the one load after the connection's own.
        world.until([] { return false; }, std::chrono::seconds(3));
        EXPECT_EQ(world.count(server, "GetSceneList"), 2u);
        EXPECT_EQ(world.count(server, "GetInputList"), 2u);
        auto live = world.studio()->live.lock();
        EXPECT_TRUE(burst.loaded(*live));
    }
}

TEST(ObsSession, EventsThatKeepAskingForANewCatalogCostOneLoadPerGap) {
    FakeObsServer server;
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }));
    server.update([](FakeObsState& s) {
        s.studio_mode = true;
        s.preview = "Live";
    });
    // For a minute, OBS says 20 times a second that studio mode is on: each asks for a new
    // catalog. Every half second of the clock, a saved replay after the ten: once the session
    // has it (at that time), it has read them. The clock then moves on.
    constexpr auto kTurn = std::chrono::milliseconds(500);
    const auto start = world.clock->monotonic_now();
    std::vector<Instant> reloads;  // when each load after the connection's own was seen
    for (int turn = 0; turn < 120; ++turn) {
        for (int i = 0; i < 10; ++i)
            server.emit("StudioModeStateChanged", {{"studioModeEnabled", true}}, 1024);
        server.emit("ReplayBufferSaved", {{"savedReplayPath", "/tmp/replay.mkv"}}, 64);
        const auto now = world.clock->monotonic_now();
        ASSERT_TRUE(world.settle([&] { return world.studio()->live.lock()->replay_saved_at == now; }));
        while (1 + reloads.size() < world.count(server, "GetSceneList")) reloads.push_back(now);
        world.clock->advance(kTurn);
    }
    // The first at once (seen a turn later at the latest), then one per gap of 10 s.
    ASSERT_FALSE(reloads.empty());
    EXPECT_LE(reloads.front() - start, kTurn);
    auto shortest = std::chrono::steady_clock::duration::max();
    for (std::size_t i = 1; i < reloads.size(); ++i)
        shortest = std::min(shortest, reloads[i] - reloads[i - 1]);
    EXPECT_GE(shortest, std::chrono::seconds(10) - kTurn);
    EXPECT_GE(reloads.size(), 5u);
    EXPECT_LE(reloads.size(), 6u);
    // The last events' load is only put off: it comes once its gap has passed.
    const auto loaded = world.count(server, "GetSceneList");
    EXPECT_TRUE(
        world.until([&] { return world.count(server, "GetSceneList") > loaded; }, std::chrono::seconds(10)));
}

TEST(ObsSession, AnOnAirSceneChurningPastTheCapIsAskedForItsItemsAFewTimesASecondAndOnlyOnceTheQueueIsRead) {
    FakeObsServer server;
    constexpr std::string_view kLive = "11111111-1111-4111-8111-111111111111";
    constexpr std::string_view kIntro = "22222222-2222-4222-8222-222222222222";
    server.update([](FakeObsState& s) {
        // A thousand scenes above the sample's two fill the scenes kept; those two hold
        // thousands of items each.
        std::vector<corvanel::testing::FakeObsScene> above;
        for (int i = 0; i < 1'000; ++i) {
            above.push_back({fmt::format("Extra {}", i), fmt::format("{:08x}-0000-4000-8000-000000000000", i + 0x100), {}, {}});
        }
        s.scenes.insert(s.scenes.begin(), above.begin(), above.end());
        for (auto& scene : s.scenes) {
            if (scene.name != "Live" && scene.name != "Intro") continue;
            scene.items.clear();
            for (std::int64_t id = 1; id <= 3'000; ++id) scene.items.push_back({"Camera", id, id % 3 != 0});
        }
    });
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }, std::chrono::seconds(120))) << world.status();
    const auto lists = world.count(server, "GetSceneItemList");

    // OBS switches between the two on and on, faster than the session asks for their items.
    server.delay_requests("GetSceneItemList", std::chrono::milliseconds(100));
    constexpr int kSwitches = 400;
    for (int i = 0; i < kSwitches; ++i) {
        const bool live = i % 2 == 1;
        server.emit("CurrentProgramSceneChanged",
                    {{"sceneName", live ? "Live" : "Intro"}, {"sceneUuid", live ? kLive : kIntro}}, 4);
    }
    // An event after the switches tells when the session has followed them all.
    server.update([](FakeObsState& s) {
        s.program = "Live";
        s.inputs[0].muted = true;
    });
    server.emit("InputMuteStateChanged", {{"inputUuid", kMic}, {"inputMuted", true}}, 8);
    const auto followed = [&] {
        auto live = world.studio()->live.lock();
        const auto items = live->items.find(std::string(kLive));
        const auto* mic = find_obs_input(live->inputs, {"", std::string(kMic)});
        return mic != nullptr && mic->state == 1 && live->program_scene_uuid == kLive && items != live->items.end() &&
               items->second.size() == kObsCatalogCaps.on_air_scene_items;
    };
    ASSERT_TRUE(world.until(followed, std::chrono::seconds(120)));
    {
        auto live = world.studio()->live.lock();
        const auto& items = live->items.at(std::string(kLive));
        EXPECT_TRUE(items[0].enabled);
        EXPECT_FALSE(items[2].enabled);  // as the item list says
    }
    EXPECT_TRUE(world.connected());
    EXPECT_EQ(world.count(server, "GetSceneList"), 1u);  // the catalog loaded once
    EXPECT_EQ(world.count(server, "GetSceneItemEnabled"), 0u);
    // Switches that came while the session was busy count only as the latest.
    EXPECT_LT(world.count(server, "GetSceneItemList") - lists, static_cast<std::size_t>(kSwitches / 10));

    // Switches one at a time, 50 ms of the clock apart, each followed at once: the items are
    // asked for the scene shown then, at most four times a second, not for every switch.
    server.delay_requests("GetSceneItemList", std::chrono::milliseconds(0));
    const auto asked = world.count(server, "GetSceneItemList");
    constexpr int kPaced = 40;  // two seconds
    for (int i = 0; i < kPaced; ++i) {
        const bool live = i % 2 == 1;
        server.emit("CurrentProgramSceneChanged",
                    {{"sceneName", live ? "Live" : "Intro"}, {"sceneUuid", live ? kLive : kIntro}}, 4);
        ASSERT_TRUE(world.settle([&] { return world.studio()->live.lock()->program_scene_uuid == (live ? kLive : kIntro); }));
        world.clock->advance(std::chrono::milliseconds(50));
    }
    EXPECT_LE(world.count(server, "GetSceneItemList") - asked, 10u);
    // The scene left on air gets its items.
    ASSERT_TRUE(world.until(followed, std::chrono::seconds(5)));
    EXPECT_EQ(server.last_request("GetSceneItemList").value("sceneUuid", ""), kLive);
    EXPECT_EQ(world.count(server, "GetSceneList"), 1u);
}

TEST(ObsSession, AnOBSWithMoreThanIsKeptIsLoggedOncePerSession) {
    FakeObsServer server;
    server.update([](FakeObsState& s) {
        for (int i = 0; i < 1'500; ++i) {
            corvanel::testing::FakeObsScene scene;
            scene.name = fmt::format("Extra {}", i);
            scene.uuid = fmt::format("{:08x}-0000-4000-8000-000000000000", i + 0x100);
            s.scenes.push_back(std::move(scene));
        }
    });
    SessionWorld world;
    world.run_against(server.port());
    ASSERT_TRUE(world.until([&] { return world.ready(); }, std::chrono::seconds(60))) << world.status();
    const auto line = fmt::format(
        "OBS at 127.0.0.1:{} has more than Corvanel keeps; it uses the first 1000 scenes, 1000 inputs, "
        "10000 scene items and 10000 filters",
        server.port());
    EXPECT_EQ(world.logged(line), 1u);
    EXPECT_EQ(world.studio()->live.lock()->scenes.size(), 1000u);
    // A reload keeps as much again, without another line.
    const auto before = world.count(server, "GetHotkeyList");
    server.emit("SceneCreated", {{"sceneName", "Outro"}}, 4);
    ASSERT_TRUE(world.until([&] { return world.count(server, "GetHotkeyList") > before; }, std::chrono::seconds(60)));
    ASSERT_TRUE(world.until([&] { return world.count(server, "GetSceneItemList") >= 2000; }, std::chrono::seconds(60)));
    EXPECT_EQ(world.count(server, "GetSceneItemList"), 2000u);
    EXPECT_EQ(world.logged(line), 1u);
}

TEST(ObsSession, OBSOnThisComputerIsFoundThroughItsOwnSettings) {
    FakeObsServer server({.password = "local"});
    SessionWorld world;
    auto value = json::parse_merged(
        R"({"name":"P","device":"d","pages":[{"name":"1","keys":{"0":{"action":{"type":"obs","do":"record"}}}}]})");
    world.shared->lock()->profile_list = {*profiles::profile_from_value(*value)};
    spawn_obs_client(world.shared, world.local());
    auto status = [&] { return world.local()->live.lock()->status_text; };
    ASSERT_TRUE(world.until([&] { return status() == "OBS isn't running"; }));
    world.processes->set_running({{42, "obs"}});
    ASSERT_TRUE(world.until([&] { return status() == "Couldn't find OBS's WebSocket settings"; }));
    const auto path = obs_websocket_settings_path(*world.shared);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << fmt::format(
        R"({{"server_enabled":true,"server_port":{},"auth_required":true,"server_password":"local"}})", server.port());
    ASSERT_TRUE(world.until([&] { return world.local()->live.lock()->connected; })) << status();
    const auto line = fmt::format("Connected to OBS 30.2.3 at 127.0.0.1:{}", server.port());
    EXPECT_TRUE(world.until([&] {
        const auto log = world.log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }));
}

}  // namespace
}  // namespace corvanel::obs
