#pragma once

// A fake OBS WebSocket 5 server for tests: in-process, on 127.0.0.1 with a free port,
// holding a small scriptable OBS (scenes, inputs, filters, items, outputs, studio mode).
// Requests that change something answer and then send the events OBS sends. Faults can
// be injected: no Hello, close codes, malformed JSON, slow, failing or unanswered requests,
// a dropped connection, an event burst, and what a hostile peer sends (answers written
// by hand, floods of pings, messages cut into one-byte or empty frames).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::testing {

struct FakeObsFilter {
    std::string name;
    bool enabled = true;
};

struct FakeObsItem {
    std::string source;
    std::int64_t id = 0;
    bool enabled = true;
};

struct FakeObsScene {
    std::string name;
    std::string uuid;
    std::vector<FakeObsItem> items;
    std::vector<FakeObsFilter> filters;
};

struct FakeObsInput {
    std::string name;
    std::string uuid;
    std::string kind = "wasapi_input_capture";
    bool audio = true;
    bool muted = false;
    std::string media_state = "OBS_MEDIA_STATE_STOPPED";
    std::vector<FakeObsFilter> filters;
};

struct FakeObsOutput {
    bool active = false;
    bool paused = false;
    bool reconnecting = false;
    double congestion = 0;
    double duration_ms = 0;
    std::uint64_t bytes = 0;
};

struct FakeObsState {
    std::string version = "30.2.3";
    bool with_uuids = true;  // OBS before 30.2 answers without scene and input uuids
    std::vector<FakeObsScene> scenes;  // in OBS's list order, top first
    std::string program;               // scene name; empty: none
    std::string preview;
    bool studio_mode = false;
    std::vector<FakeObsInput> inputs;
    std::vector<std::string> hotkeys;
    int fps_numerator = 60;
    int fps_denominator = 1;
    FakeObsOutput record;
    FakeObsOutput stream;
    bool replay_buffer = false;
    bool virtual_cam = false;
    nlohmann::json stats = nlohmann::json::object();

    // Two scenes with an item each, a microphone, a media source with a filter.
    static FakeObsState sample();
};

class FakeObsServer {
public:
    struct Options {
        std::optional<std::string> password;
        bool send_hello = true;
    };
    explicit FakeObsServer(Options options);
    FakeObsServer() : FakeObsServer(Options{}) {}
    ~FakeObsServer();
    FakeObsServer(const FakeObsServer&) = delete;
    FakeObsServer& operator=(const FakeObsServer&) = delete;

    std::uint16_t port() const;

    // Changes the scripted OBS (under the server's lock).
    void update(const std::function<void(FakeObsState&)>& change);
    FakeObsState state();
    // Sends an event to every identified client whose subscriptions include `intent`.
    void emit(const std::string& type, nlohmann::json data, std::uint32_t intent = 1);
    // `count` events of one type sent at once.
    void emit_burst(const std::string& type, const nlohmann::json& data, int count);

    void fail_requests(const std::string& type, int code, std::string comment);
    void answer_requests(const std::string& type);  // undoes fail_requests
    void delay_requests(const std::string& type, std::chrono::milliseconds delay);
    // Requests of that type are taken (and counted in `requests`) but not answered until
    // `release_requests`, which answers them after everything sent to the clients before
    // it, events emitted meanwhile included: a test holds a client busy until they are in.
    void hold_requests(const std::string& type);
    void release_requests(const std::string& type);
    // Requests are taken but never answered (until switched back).
    void stop_answering(bool silent);
    // Answers requests of that type with this text as their response data, as it stands
    // (an empty text answers them normally again).
    void answer_raw(const std::string& type, std::string response_data);
    // Sends the text as it stands to every client.
    void send_raw(const std::string& text);
    // Sends the text to every client as one message cut into one-byte frames.
    void send_fragmented(const std::string& text);
    // Sends `count` pings to every client.
    void send_pings(int count);
    // Sends `count` copies of the message to every client, each cut into one-byte frames,
    // written straight to the socket so that they come as fast as the client takes them.
    void send_in_tiny_frames(const std::string& text, int count);
    // Sends the message to every client with `count` empty continuation frames after its
    // first byte, written straight to the socket.
    void send_with_empty_frames(const std::string& text, int count);
    // Closes every connection with a close frame, or drops them without one.
    void close_all(std::uint16_t code, const std::string& reason);
    void drop_all();

    // Request types received, in order (identified clients only).
    std::vector<std::string> requests();
    // The data of the last request of that type, or null.
    nlohmann::json last_request(const std::string& type);
    int connections();  // accepted so far
    // The codes of the close frames clients sent, in order, and how many connections
    // clients ended without one.
    std::vector<std::uint16_t> close_codes();
    int ended_without_close();
    int identified();   // currently identified
    std::uint32_t subscriptions();  // of the last Identify or Reidentify

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A small JPEG of the given size (for screenshots).
std::string fake_jpeg(int width, int height);

}  // namespace corvanel::testing
