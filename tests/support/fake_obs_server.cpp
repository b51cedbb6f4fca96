/*
 * Runs a websocket server on a loopback port that plays OBS to a client, answers from a state held
 * in memory, and can be told to fail, delay, hold or garble its answers. One thread runs the
 * io_context and owns the connections; calls from a test either take the mutex or post work to
 * that thread. A single request goes from serve to answer, then to respond and handle, which read
 * or change the state under the mutex and queue events. The response is sent first and the events
 * after it, through an outbox per client that one write loop empties.
 */
#include "fake_obs_server.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "devices/quorbeck/images.h"
#include "obs/client.h"
#include "render/image.h"

namespace corvanel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using boost::system::error_code;

namespace {

// Awaited operations hand back their error code as part of the result and don't throw, so a peer
// that goes away ends a loop through a plain check.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Each value is one bit, so an event's intent is tested against a client's mask with a single
// bitwise and. General to Ui add up to 2047, which is 0x7FF, the default mask in serve;
// InputVolumeMeters lies outside it and has to be asked for.
enum Intent : std::uint32_t {
    General = 1, Config = 2, Scenes = 4, Inputs = 8, Transitions = 16, Filters = 32, Outputs = 64,
    SceneItems = 128, MediaInputs = 256, Vendors = 512, Ui = 1024, InputVolumeMeters = 65536,
};

// The length sodium gives counts the closing null, so the buffer starts too long and is cut back
// to the text: 3 bytes ask for 5 characters and leave 4.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// How requests of one type are refused. respond copies both members into the status and returns
// before it calls handle, so a refused request changes no state and queues no event.
struct Failure {
    int code;
    std::string comment;
};

}  // namespace

// The state each server starts with. Item ids 1 to 3 are unique across both scenes, the program
// scene is the second one listed, and Logo is a scene item without an entry among the inputs, so
// looking it up as an input finds nothing.
FakeObsState FakeObsState::sample() {
    FakeObsState s;
    s.scenes = {
        {"Live", "11111111-1111-4111-8111-111111111111", {{"Camera", 1, true}, {"Logo", 2, false}}, {{"Blur", false}}},
        {"Intro", "22222222-2222-4222-8222-222222222222", {{"Clip", 3, true}}, {}},
    };
    s.program = "Intro";
    s.inputs = {
        {"Mic", "33333333-3333-4333-8333-333333333333", "pulse_input_capture", true, false, "", {{"Noise", true}}},
        {"Clip", "44444444-4444-4444-8444-444444444444", "ffmpeg_source", true, false, "OBS_MEDIA_STATE_PLAYING", {}},
        {"Camera", "55555555-5555-4555-8555-555555555555", "v4l2_input", false, false, "", {}},
    };
    s.hotkeys = {"OBSBasic.StartRecording", "OBSBasic.Screenshot"};
    s.stats = {{"activeFps", 60.0},          {"cpuUsage", 12.5},       {"availableDiskSpace", 40960.0},
               {"renderTotalFrames", 1000},  {"renderSkippedFrames", 0}, {"outputTotalFrames", 1000},
               {"outputSkippedFrames", 0}};
    return s;
}

// What the server writes to a client: a message, the same cut into one-byte frames, pings,
// or frames written by hand (whole frames only, in chunks).
struct Outgoing {
    // The kind decides which member write_loop reads: text for Message and Fragments, count for
    // Pings, chunks for Frames. The others are left empty or zero.
    enum Kind { Message, Fragments, Pings, Frames } kind = Message;
    std::string text;
    int count = 0;
    std::vector<std::string> chunks;
};

// One unmasked frame as a server writes it: text (opcode 1) or continuation (0).
std::string frame(bool fin, bool continuation, std::string_view payload) {
    std::string out;
    // The top bit marks the last frame of a message. A text message in two frames thus starts with
    // 0x01 and then 0x80, and one in a single frame with 0x81.
    out += static_cast<char>((fin ? 0x80 : 0) | (continuation ? 0 : 1));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        // From 126 bytes on, the length byte holds the marker 126 and the length follows in two
        // bytes, high byte first: 300 is written as 126, 1, 44. The payload has to stay below
        // 65536 bytes to fit.
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    out += payload;
    return out;
}

// Frames gathered into chunks of about 64 KiB, each ending at a frame's end.
class FrameChunks {
public:
    void add(std::string frame) {
        // The size is tested before the frame is added, so a chunk may pass 64 KiB by less than
        // one frame. With frames of 3 bytes, a chunk of 65535 still takes one more and ends at
        // 65538.
        if (chunks_.empty() || chunks_.back().size() >= 64 * 1024) chunks_.emplace_back();
        chunks_.back() += frame;
    }
    std::vector<std::string> take() { return std::move(chunks_); }

private:
    std::vector<std::string> chunks_;
};

// One connection. The client set, the serve and write coroutines, answers under way and held
// requests share ownership, so it outlives its removal from the set for as long as one of them
// still uses it. Its members are touched on the io thread once serve has it, hence no lock.
struct Client : std::enable_shared_from_this<Client> {
    explicit Client(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<Outgoing> outbox;
    // True while a write_loop runs for this client. It keeps the loops to one at a time, since a
    // websocket stream takes one message write at a time.
    bool writing = false;
    bool identified = false;
    // Set when the server drops the connection and when serve ends. From then on send discards
    // messages, write_loop stops, and a failed read isn't counted as the client's doing.
    bool gone = false;
    std::uint32_t subscriptions = 0;
};

struct FakeObsServer::Impl : std::enable_shared_from_this<FakeObsServer::Impl> {
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // The lock isn't recursive: respond holds it all through handle, so nothing called from there
    // may take it again. It is released before anything is sent or awaited, or the io thread would
    // stall the test threads.
    std::mutex mutex;  // guards what follows
    FakeObsState state;
    // Request types in the order they were counted. Held, silenced and raw-answered requests are
    // added on arrival, a delayed one once its delay is over.
    std::vector<std::string> requests;
    // The data of the newest request of each type. Requests that were silenced or got a raw answer
    // appear in `requests` but leave this as it was.
    std::map<std::string, Json> last;
    std::map<std::string, Failure> failures;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::map<std::string, std::string> raw_answers;
    std::set<std::string> holding;
    bool silent = false;
    int accepted = 0;
    std::vector<std::uint16_t> close_codes;
    int ended_without_close = 0;
    // The mask of whichever client identified or changed its mask last, not a union over the
    // clients.
    std::uint32_t subscriptions = 0;

    std::set<std::shared_ptr<Client>> clients;  // io thread only
    // Requests taken while their type was held, waiting for `release` (io thread only).
    std::vector<std::pair<std::shared_ptr<Client>, Json>> held;

    void send(const std::shared_ptr<Client>& client, std::string text) {
        send(client, Outgoing{Outgoing::Message, std::move(text), 0, {}});
    }

    void send(const std::shared_ptr<Client>& client, Outgoing out) {
        if (client->gone) return;
        // The message is queued before the check for a running loop, which then picks it up
        // itself. That loses nothing, because write_loop has no co_await between finding the
        // outbox empty and clearing `writing`, and both run on the one io thread.
        client->outbox.push_back(std::move(out));
        if (client->writing) return;
        client->writing = true;
        asio::co_spawn(io, write_loop(client), asio::detached);
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Client> client) {
        while (!client->outbox.empty() && !client->gone) {
            // Moved into the coroutine's frame so that the bytes stay put until the asynchronous
            // write is done, whatever happens to the outbox meanwhile.
            const Outgoing out = std::move(client->outbox.front());
            client->outbox.pop_front();
            error_code ec;
            if (out.kind == Outgoing::Message) {
                std::tie(ec, std::ignore) = co_await client->ws.async_write(asio::buffer(out.text), kAwait);
            } else if (out.kind == Outgoing::Fragments) {
                // The final flag is true for the last byte alone: "abc" leaves as three frames
                // with false, false, true. An empty text sends nothing.
                for (std::size_t i = 0; i < out.text.size() && !ec; ++i) {
                    std::tie(ec, std::ignore) = co_await client->ws.async_write_some(
                        i + 1 == out.text.size(), asio::buffer(out.text.data() + i, 1), kAwait);
                }
            } else if (out.kind == Outgoing::Pings) {
                for (int i = 0; i < out.count && !ec; ++i) {
                    std::tie(ec) = co_await client->ws.async_ping({}, kAwait);
                }
            } else {
                // These bytes already carry their frame headers, so they go straight to the TCP
                // socket below the websocket stream. Checking `gone` before each chunk stops a
                // long run soon after the connection is dropped.
                for (std::size_t i = 0; i < out.chunks.size() && !ec && !client->gone; ++i) {
                    std::tie(ec, std::ignore) =
                        co_await asio::async_write(client->ws.next_layer(), asio::buffer(out.chunks[i]), kAwait);
                }
            }
            if (ec) break;
        }
        client->writing = false;
    }

    void broadcast_event(const std::string& type, const Json& data, std::uint32_t intent) {
        const std::string text =
            Json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", intent}, {"eventData", data}}}}.dump();
        for (const auto& client : clients) {
            // A client with mask 4 gets an event of intent 4 but not one of intent 8, as 4 & 8 is
            // 0. An intent of 0 would reach nobody.
            if (client->identified && (client->subscriptions & intent) != 0) send(client, text);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kAwait);
            // Closing the acceptor in the destructor makes the pending accept fail, which ends
            // this loop and lets run() return.
            if (ec) co_return;
            // Each message goes out as it is sent, as from a peer that writes one at a time.
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            {
                std::lock_guard lock(mutex);
                // Counted at the TCP accept, so a peer that fails the websocket handshake
                // afterwards counts too.
                ++accepted;
            }
            asio::co_spawn(io, serve(std::make_shared<Client>(std::move(socket))), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Client> client) {
        // Keeps the Impl alive for as long as this connection's coroutine runs.
        auto self = shared_from_this();
        // The subprotocol is put in the handshake response, so the decorator has to be set before
        // async_accept.
        client->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
        }));
        auto [aec] = co_await client->ws.async_accept(kAwait);
        if (aec) co_return;
        client->ws.text(true);
        // Added only after the handshake, so whatever is sent to the set finds an open websocket
        // stream.
        clients.insert(client);
        const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA==";
        const std::string challenge = "Y2hhbGxlbmdlY2hhbGxlbmdl";
        // With send_hello off the connection opens and the server just reads on, as a peer that
        // stays quiet after the handshake. Without a password the hello has no authentication
        // member, and Identify is then taken without one.
        if (options.send_hello) {
            Json hello = {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.5.2"}, {"rpcVersion", 1}}}};
            if (options.password) hello["d"]["authentication"] = {{"challenge", challenge}, {"salt", salt}};
            send(client, hello.dump());
        }
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await client->ws.async_read(buffer, kAwait);
            if (ec) {
                std::lock_guard lock(mutex);
                // `closed` means the client's close frame came, and its code is kept. Other read
                // errors count as an end without one, unless the server dropped the connection
                // itself. After a refusal below, the loop is left without another read, so that
                // connection shows up in neither record.
                if (ec == websocket::error::closed) {
                    close_codes.push_back(static_cast<std::uint16_t>(client->ws.reason().code));
                } else if (!client->gone) {
                    ++ended_without_close;
                }
                break;
            }
            // The last argument turns exceptions off: text that isn't JSON gives a discarded
            // value, which is no object and so closes with 4002 like a message without a
            // whole-number op.
            const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (!message.is_object() || !message.contains("op") || !message["op"].is_number_integer()) {
                co_await close(client, 4002, "Message decoding failed");
                break;
            }
            const int op = message["op"].get<int>();
            const Json d = message.value("d", Json::object());
            // Identify is handled ahead of the check for identified clients because it is the one
            // message a new client may send; anything else from it closes with 4007. An op without
            // a branch here, from an identified client, is read and left unanswered.
            if (op == 1) {
                if (client->identified) {
                    co_await close(client, 4008, "Already identified");
                    break;
                }
                if (options.password) {
                    // A missing authentication becomes null and fails the string test, so it ends
                    // in the same 4009 as a wrong one.
                    const Json given = d.value("authentication", Json());
                    if (!given.is_string() ||
                        given.get<std::string>() != obs::obs_auth_response(*options.password, salt, challenge)) {
                        co_await close(client, 4009, "Authentication failed.");
                        break;
                    }
                }
                client->identified = true;
                client->subscriptions = d.value("eventSubscriptions", 0x7FFu);
                {
                    std::lock_guard lock(mutex);
                    subscriptions = client->subscriptions;
                }
                send(client, Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
            } else if (!client->identified) {
                co_await close(client, 4007, "Not identified");
                break;
            } else if (op == 3) {
                // A message without a mask keeps the one the client has.
                client->subscriptions = d.value("eventSubscriptions", client->subscriptions);
                {
                    std::lock_guard lock(mutex);
                    subscriptions = client->subscriptions;
                }
                send(client, Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
            } else if (op == 6) {
                // Runs on its own so that a delayed answer doesn't stop the reading. A later
                // request may therefore be answered before an earlier, delayed one.
                asio::co_spawn(io, answer(client, d), asio::detached);
            } else if (op == 8) {
                Json results = Json::array();
                // The batch is answered in order within this coroutine and straight through
                // respond: refusals set by fail_requests apply to its requests, while silence,
                // holds, delays and raw answers, which live in answer, don't.
                for (const auto& request : d.value("requests", Json::array())) {
                    results.push_back(respond(request));
                }
                send(client, Json{{"op", 9}, {"d", {{"requestId", d.value("requestId", "")}, {"results", results}}}}.dump());
            }
        }
        // A write loop or a delayed answer may still hold this client; the flag makes them let go
        // of it without writing more.
        client->gone = true;
        clients.erase(client);
    }

    asio::awaitable<void> close(std::shared_ptr<Client> client, std::uint16_t code, std::string reason) {
        // The result is dropped because a close that fails finds the connection already over.
        auto [ec] = co_await client->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), kAwait);
        (void)ec;
    }

    // Decides what becomes of a single request, first match first: silence, then a hold, then a
    // raw answer, then a delay. A type with both a raw answer and a delay is thus answered at
    // once, and a raw answer also passes over refusals and the state.
    asio::awaitable<void> answer(std::shared_ptr<Client> client, Json d) {
        std::optional<std::chrono::milliseconds> delay;
        std::optional<std::string> raw;
        {
            // The settings are copied out under the lock, which can then be released before the
            // coroutine waits.
            std::lock_guard lock(mutex);
            const std::string type = d.value("requestType", "");
            if (silent) {
                requests.push_back(type);
                co_return;
            }
            if (holding.contains(type)) {
                requests.push_back(type);
                last[type] = d.value("requestData", Json::object());
                // Already counted here, so release later asks respond not to count it again.
                held.emplace_back(client, std::move(d));
                co_return;
            }
            const auto found = delays.find(type);
            if (found != delays.end()) delay = found->second;
            const auto written = raw_answers.find(type);
            if (written != raw_answers.end()) {
                // Put together as text because the test's part goes in unparsed and reaches the
                // client byte for byte, valid JSON or not. The type and the id go through dump()
                // to be quoted and escaped.
                raw = R"({"op":7,"d":{"requestType":)" + Json(type).dump() + R"(,"requestId":)" +
                      d.value("requestId", Json("")).dump() +
                      R"(,"requestStatus":{"result":true,"code":100},"responseData":)" + written->second + "}}";
                requests.push_back(type);
            }
        }
        if (raw) {
            send(client, std::move(*raw));
            co_return;
        }
        if (delay) {
            // The state and the refusals are read after the wait, so the answer shows changes a
            // test made in the meantime.
            asio::steady_timer timer(io, *delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        Json response = respond(d);
        send(client, Json{{"op", 7}, {"d", std::move(response)}}.dump());
        // Called after the response is in the outbox, so the client that asked gets its answer
        // before the event it caused.
        flush_events();
    }

    // Answers the requests of that type held so far, after everything sent before.
    void release(const std::string& type) {
        std::vector<std::pair<std::shared_ptr<Client>, Json>> due;
        // Matching requests move to `due` in the order they came; those of other types stay held
        // in their order.
        std::erase_if(held, [&](auto& request) {
            if (request.second.value("requestType", "") != type) return false;
            due.push_back(std::move(request));
            return true;
        });
        for (auto& [client, d] : due) {
            // Handled against the state as it is at release, not at arrival. If the client has
            // left by then, send discards the response, but the change and its events still take
            // place.
            Json response = respond(d, false);
            send(client, Json{{"op", 7}, {"d", std::move(response)}}.dump());
        }
        flush_events();
    }

    std::vector<std::tuple<std::string, Json, std::uint32_t>> pending_events;  // under mutex

    // Called from handle and set_output, both under the lock that respond took, so it takes none
    // itself.
    void queue(std::string type, Json data, std::uint32_t intent) {
        pending_events.emplace_back(std::move(type), std::move(data), intent);
    }

    void flush_events() {
        std::vector<std::tuple<std::string, Json, std::uint32_t>> events;
        {
            std::lock_guard lock(mutex);
            // Swapping the list out keeps the lock short: the events are broadcast after it is
            // released, and the list is left empty, so none goes out twice.
            events.swap(pending_events);
        }
        for (const auto& [type, data, intent] : events) broadcast_event(type, data, intent);
    }

    // The text of a string member, or nothing (a peer of a hundred thousand scenes is looked
    // through with plain text comparisons, not one JSON comparison per scene).
    static std::optional<std::string> text_member(const Json& d, const char* name) {
        const auto found = d.find(name);
        // A member of another type, null included, counts as missing, so a lookup by it simply
        // finds nothing.
        if (found == d.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    }
    FakeObsScene* scene(const Json& d) {
        const auto uuid = text_member(d, "sceneUuid");
        const auto name = text_member(d, "sceneName");
        for (auto& s : state.scenes) {
            // Either key is enough, and the first scene in the list that matches one of them wins.
            // The pointer leads into the state, so it holds good only under the lock.
            if ((uuid && *uuid == s.uuid) || (name && *name == s.name)) return &s;
        }
        return nullptr;
    }
    FakeObsInput* input(const Json& d) {
        const auto uuid = text_member(d, "inputUuid");
        const auto name = text_member(d, "inputName");
        for (auto& i : state.inputs) {
            if ((uuid && *uuid == i.uuid) || (name && *name == i.name)) return &i;
        }
        return nullptr;
    }
    std::vector<FakeObsFilter>* filters_of(const std::string& source) {
        // Scenes are searched first, so a scene hides the filters of an input with the same name.
        for (auto& s : state.scenes) {
            if (s.name == source) return &s.filters;
        }
        for (auto& i : state.inputs) {
            if (i.name == source) return &i.filters;
        }
        return nullptr;
    }
    Json scene_uuid(const std::string& name) {
        for (const auto& s : state.scenes) {
            // Null stands for an unknown or empty name as well as for a state without uuids.
            if (s.name == name) return state.with_uuids ? Json(s.uuid) : Json();
        }
        return Json();
    }

    // The response of one request (its "d"), with its events queued; `count` is false for a
    // request counted when it was held.
    Json respond(const Json& d, bool count = true) {
        // Held until the return, so a test's update can't fall between the reading and the
        // changing of the state within one request.
        std::lock_guard lock(mutex);
        const std::string type = d.value("requestType", "");
        const Json data = d.value("requestData", Json::object());
        if (count) {
            requests.push_back(type);
            last[type] = data;
        }
        Json out = {{"requestType", type}};
        // The id goes back exactly as it came, and is left out when the request had none.
        if (d.contains("requestId")) out["requestId"] = d["requestId"];
        auto fail = [&](int code, std::string comment) {
            out["requestStatus"] = {{"result", false}, {"code", code}, {"comment", std::move(comment)}};
            return out;
        };
        if (const auto found = failures.find(type); found != failures.end()) {
            return fail(found->second.code, found->second.comment);
        }
        auto result = handle(type, data);
        // An empty optional is handle's single way to refuse: an unknown source, a recording
        // already running and an unknown request type all come out as code 600 with the same
        // comment.
        if (!result) return fail(600, "No source was found by the name of `x`.");
        out["requestStatus"] = {{"result", true}, {"code", 100}};
        // An empty object means success with nothing to tell, and the response then has no
        // responseData member at all.
        if (!result->empty()) out["responseData"] = *result;
        return out;
    }

    Json output_status(const FakeObsOutput& o, bool stream) {
        Json j = {{"outputActive", o.active}, {"outputDuration", o.duration_ms}, {"outputBytes", o.bytes}};
        if (stream) {
            j["outputReconnecting"] = o.reconnecting;
            j["outputCongestion"] = o.congestion;
        } else {
            j["outputPaused"] = o.paused;
        }
        return j;
    }

    void set_output(FakeObsOutput& o, bool on, const char* event) {
        o.active = on;
        // Cleared on start and stop alike, so an output that was stopped while paused doesn't
        // start paused the next time.
        o.paused = false;
        queue(event, {{"outputActive", on}, {"outputState", on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"}},
              Outputs);
    }

    // Needs the mutex held by the caller. Returns an object with the response data, an empty
    // object for a plain success, or nothing for a refusal.
    std::optional<Json> handle(const std::string& type, const Json& data) {
        auto& s = state;
        if (type == "GetVersion") {
            return Json{{"obsVersion", s.version}, {"obsWebSocketVersion", "5.5.2"}, {"rpcVersion", 1}};
        }
        if (type == "GetSceneList") {
            Json scenes = Json::array();
            for (std::size_t i = 0; i < s.scenes.size(); ++i) {
                // The state lists scenes top first while the index counts from the bottom. Of the
                // two sample scenes Live gets 1 and Intro 0, and after the reversal below the list
                // runs Intro 0, Live 1.
                Json entry = {{"sceneName", s.scenes[i].name}, {"sceneIndex", s.scenes.size() - 1 - i}};
                if (s.with_uuids) entry["sceneUuid"] = s.scenes[i].uuid;
                scenes.push_back(entry);
            }
            // OBS lists scenes bottom first.
            std::reverse(scenes.begin(), scenes.end());
            Json out = {{"scenes", scenes},
                        {"currentProgramSceneName", s.program.empty() ? Json() : Json(s.program)},
                        {"currentPreviewSceneName", s.studio_mode && !s.preview.empty() ? Json(s.preview) : Json()}};
            if (s.with_uuids) {
                // Looked up by name, so a program name that matches no scene gives a null uuid
                // beside it.
                out["currentProgramSceneUuid"] = scene_uuid(s.program);
                out["currentPreviewSceneUuid"] = s.studio_mode ? scene_uuid(s.preview) : Json();
            }
            return out;
        }
        if (type == "GetStudioModeEnabled") return Json{{"studioModeEnabled", s.studio_mode}};
        if (type == "GetVideoSettings") {
            return Json{{"fpsNumerator", s.fps_numerator}, {"fpsDenominator", s.fps_denominator}, {"baseWidth", 1920}};
        }
        if (type == "GetRecordStatus") return output_status(s.record, false);
        if (type == "GetStreamStatus") return output_status(s.stream, true);
        if (type == "GetReplayBufferStatus") return Json{{"outputActive", s.replay_buffer}};
        if (type == "GetVirtualCamStatus") return Json{{"outputActive", s.virtual_cam}};
        if (type == "GetInputList") {
            Json inputs = Json::array();
            for (const auto& i : s.inputs) {
                Json entry = {{"inputName", i.name}, {"inputKind", i.kind}, {"unversionedInputKind", i.kind}};
                if (s.with_uuids) entry["inputUuid"] = i.uuid;
                inputs.push_back(entry);
            }
            return Json{{"inputs", inputs}};
        }
        if (type == "GetInputMute") {
            auto* i = input(data);
            // An input without audio is refused just like an unknown one.
            if (!i || !i->audio) return std::nullopt;
            return Json{{"inputMuted", i->muted}};
        }
        if (type == "SetInputMute") {
            auto* i = input(data);
            if (!i || !i->audio) return std::nullopt;
            i->muted = data.value("inputMuted", false);
            // Queued even when the input already had that mute state, so a client may see an event
            // without a change.
            queue("InputMuteStateChanged", {{"inputName", i->name}, {"inputUuid", i->uuid}, {"inputMuted", i->muted}},
                  Inputs);
            return Json::object();
        }
        if (type == "GetMediaInputStatus") {
            auto* i = input(data);
            if (!i) return std::nullopt;
            return Json{{"mediaState", i->media_state}, {"mediaDuration", 1000}, {"mediaCursor", 10}};
        }
        if (type == "TriggerMediaInputAction") {
            auto* i = input(data);
            if (!i) return std::nullopt;
            const std::string action = data.value("mediaAction", "");
            // The action is passed on in the event and nothing more; media_state stays until a
            // test updates it.
            queue("MediaInputActionTriggered", {{"inputName", i->name}, {"inputUuid", i->uuid}, {"mediaAction", action}},
                  MediaInputs);
            return Json::object();
        }
        if (type == "GetSourceFilterList") {
            auto* filters = filters_of(data.value("sourceName", ""));
            if (!filters) return std::nullopt;
            Json list = Json::array();
            for (const auto& f : *filters) {
                list.push_back({{"filterName", f.name}, {"filterEnabled", f.enabled}, {"filterKind", "x"}});
            }
            return Json{{"filters", list}};
        }
        if (type == "SetSourceFilterEnabled") {
            auto* filters = filters_of(data.value("sourceName", ""));
            if (!filters) return std::nullopt;
            for (auto& f : *filters) {
                if (f.name == data.value("filterName", "")) {
                    // A request that leaves the flag out enables the filter.
                    f.enabled = data.value("filterEnabled", true);
                    queue("SourceFilterEnableStateChanged",
                          {{"sourceName", data["sourceName"]}, {"filterName", f.name}, {"filterEnabled", f.enabled}},
                          Filters);
                    return Json::object();
                }
            }
            return std::nullopt;
        }
        if (type == "GetHotkeyList") return Json{{"hotkeys", s.hotkeys}};
        if (type == "GetSceneItemList") {
            auto* sc = scene(data);
            if (!sc) return std::nullopt;
            Json items = Json::array();
            for (const auto& item : sc->items) {
                items.push_back({{"sourceName", item.source}, {"sceneItemId", item.id}, {"sceneItemEnabled", item.enabled}});
            }
            return Json{{"sceneItems", items}};
        }
        if (type == "GetSceneItemEnabled" || type == "SetSceneItemEnabled") {
            auto* sc = scene(data);
            if (!sc) return std::nullopt;
            for (auto& item : sc->items) {
                // Reading and setting share this search and part ways once the item is found. A
                // request without an id looks for -1, which none of the sample items has.
                if (item.id != data.value("sceneItemId", -1)) continue;
                if (type == "GetSceneItemEnabled") return Json{{"sceneItemEnabled", item.enabled}};
                item.enabled = data.value("sceneItemEnabled", true);
                queue("SceneItemEnableStateChanged",
                      {{"sceneName", sc->name}, {"sceneUuid", sc->uuid}, {"sceneItemId", item.id},
                       {"sceneItemEnabled", item.enabled}},
                      SceneItems);
                return Json::object();
            }
            return std::nullopt;
        }
        if (type == "SetCurrentProgramScene" || type == "SetCurrentPreviewScene") {
            auto* sc = scene(data);
            if (!sc) return std::nullopt;
            // The preview scene can be set with studio mode off: it is stored and announced, but
            // GetSceneList gives null for it until studio mode is on.
            const bool program = type == "SetCurrentProgramScene";
            (program ? s.program : s.preview) = sc->name;
            queue(program ? "CurrentProgramSceneChanged" : "CurrentPreviewSceneChanged",
                  {{"sceneName", sc->name}, {"sceneUuid", sc->uuid}}, Scenes);
            return Json::object();
        }
        if (type == "SetStudioModeEnabled") {
            s.studio_mode = data.value("studioModeEnabled", false);
            queue("StudioModeStateChanged", {{"studioModeEnabled", s.studio_mode}}, Ui);
            return Json::object();
        }
        if (type == "StartRecord" || type == "StopRecord") {
            // Refuses a change to the state the output is already in: StartRecord while active
            // compares true with true, StopRecord while idle false with false. The stream requests
            // below do the same.
            if (s.record.active == (type == "StartRecord")) return std::nullopt;
            set_output(s.record, type == "StartRecord", "RecordStateChanged");
            return type == "StopRecord" ? Json{{"outputPath", "/tmp/x.mkv"}} : Json::object();
        }
        if (type == "StartStream" || type == "StopStream") {
            if (s.stream.active == (type == "StartStream")) return std::nullopt;
            set_output(s.stream, type == "StartStream", "StreamStateChanged");
            return Json::object();
        }
        if (type == "StartReplayBuffer" || type == "StopReplayBuffer") {
            // Unlike recording and streaming, starting what already runs succeeds again and queues
            // another event; the virtual camera below behaves alike.
            s.replay_buffer = type == "StartReplayBuffer";
            queue("ReplayBufferStateChanged", {{"outputActive", s.replay_buffer}}, Outputs);
            return Json::object();
        }
        if (type == "SaveReplayBuffer") {
            if (!s.replay_buffer) return std::nullopt;
            queue("ReplayBufferSaved", {{"savedReplayPath", "/tmp/replay.mkv"}}, Outputs);
            return Json::object();
        }
        if (type == "StartVirtualCam" || type == "StopVirtualCam") {
            s.virtual_cam = type == "StartVirtualCam";
            queue("VirtualcamStateChanged", {{"outputActive", s.virtual_cam}}, Outputs);
            return Json::object();
        }
        if (type == "ToggleRecordPause") {
            s.record.paused = !s.record.paused;
            queue("RecordStateChanged",
                  {{"outputActive", true},
                   {"outputState", s.record.paused ? "OBS_WEBSOCKET_OUTPUT_PAUSED" : "OBS_WEBSOCKET_OUTPUT_RESUMED"}},
                  Outputs);
            return Json::object();
        }
        if (type == "GetSourceScreenshot") {
            const int w = data.value("imageWidth", 192);
            const int h = data.value("imageHeight", 108);
            // The picture is freshly encoded in the size asked for, so the client's base64 and
            // JPEG decoding have real data to work on. Without a size it is 192 by 108.
            return Json{{"imageData", "data:image/jpg;base64," + base64(fake_jpeg(w, h))}};
        }
        if (type == "GetStats") return s.stats;
        // Accepted without any effect on the state and without an event; a test sees them through
        // requests() and last_request().
        if (type == "TriggerHotkeyByName" || type == "TriggerStudioModeTransition" || type == "SaveSourceScreenshot" ||
            type == "CallVendorRequest") {
            return Json::object();
        }
        return std::nullopt;
    }
};

FakeObsServer::FakeObsServer(Options options) : impl_(std::make_shared<Impl>()) {
    // sodium_init returns 0 the first time and 1 when it was done before, so only a negative
    // result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium didn't start");
    impl_->options = std::move(options);
    impl_->state = FakeObsState::sample();
    // Port 0 lets the system choose a free port, which port() then reads back, so servers running
    // side by side don't collide.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Spawned before the thread starts, because run() returns at once when it finds no work. The
    // socket already listens by now, so a client may connect as soon as the constructor is done.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeObsServer::~FakeObsServer() {
    // Posted, since the acceptor and the clients belong to the io thread. A delayed answer still
    // waiting on its timer keeps run() going, so the join below lasts until that delay is over.
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        for (const auto& client : impl->clients) {
            // Marked before the socket closes, so that the read that fails as a result isn't
            // counted as ended without a close.
            client->gone = true;
            client->ws.next_layer().close(ignored);
        }
        impl->clients.clear();
    });
    // With the acceptor and every connection closed, the server's tasks end and run()
    // returns, so nothing of them outlives the server.
    impl_->thread.join();
}

std::uint16_t FakeObsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeObsServer::update(const std::function<void(FakeObsState&)>& change) {
    std::lock_guard lock(impl_->mutex);
    // Runs under the lock, so `change` must not call back into the server: a method that locks, or
    // waits for the io thread, could hang. No event is sent for the change; use emit for that.
    change(impl_->state);
}

FakeObsState FakeObsServer::state() {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void FakeObsServer::emit(const std::string& type, Json data, std::uint32_t intent) {
    // Sent to subscribed clients without touching the state, and possibly after emit has returned.
    asio::post(impl_->io, [impl = impl_, type, data = std::move(data), intent] { impl->broadcast_event(type, data, intent); });
}

void FakeObsServer::emit_burst(const std::string& type, const Json& data, int count) {
    asio::post(impl_->io, [impl = impl_, type, data, count] {
        // With all bits set, the intent matches any mask but 0. The whole burst is one task, so
        // every event is in the outboxes before the io thread turns to anything else.
        for (int i = 0; i < count; ++i) impl->broadcast_event(type, data, 0xFFFFFFFF);
    });
}

void FakeObsServer::fail_requests(const std::string& type, int code, std::string comment) {
    std::lock_guard lock(impl_->mutex);
    // Stays in force until answer_requests removes it; a second call for the type replaces the
    // first.
    impl_->failures[type] = {code, std::move(comment)};
}

void FakeObsServer::answer_requests(const std::string& type) {
    std::lock_guard lock(impl_->mutex);
    impl_->failures.erase(type);
}

void FakeObsServer::delay_requests(const std::string& type, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->delays[type] = delay;
}

void FakeObsServer::hold_requests(const std::string& type) {
    std::lock_guard lock(impl_->mutex);
    impl_->holding.insert(type);
}

void FakeObsServer::release_requests(const std::string& type) {
    {
        std::lock_guard lock(impl_->mutex);
        // The hold ends before the release is posted. The other way round, a request could be held
        // just after release had run and would stay there unanswered.
        impl_->holding.erase(type);
    }
    asio::post(impl_->io, [impl = impl_, type] { impl->release(type); });
}

void FakeObsServer::stop_answering(bool silent) {
    std::lock_guard lock(impl_->mutex);
    // Concerns single requests only: hello, Identify and batches still get their replies. Requests
    // swallowed meanwhile are listed but not kept, so turning silence off doesn't answer them.
    impl_->silent = silent;
}

void FakeObsServer::answer_raw(const std::string& type, std::string response_data) {
    std::lock_guard lock(impl_->mutex);
    // An empty text takes the raw answer away and brings back the normal one.
    if (response_data.empty()) {
        impl_->raw_answers.erase(type);
    } else {
        impl_->raw_answers[type] = std::move(response_data);
    }
}

void FakeObsServer::send_fragmented(const std::string& text) {
    asio::post(impl_->io, [impl = impl_, text] {
        // Goes to each open connection, identified or not, as do the other calls below that send
        // to the whole client set.
        for (const auto& client : impl->clients) impl->send(client, Outgoing{Outgoing::Fragments, text, 0, {}});
    });
}

void FakeObsServer::send_in_tiny_frames(const std::string& text, int count) {
    FrameChunks chunks;
    for (int n = 0; n < count; ++n) {
        // "ab" with a count of 2 makes four frames: a, b with the final flag, a, b with the final
        // flag, which is two messages. They are built on the caller's thread, so the io thread
        // just has to write them.
        for (std::size_t i = 0; i < text.size(); ++i) chunks.add(frame(i + 1 == text.size(), i > 0, text.substr(i, 1)));
    }
    asio::post(impl_->io, [impl = impl_, chunks = chunks.take()] {
        for (const auto& client : impl->clients) impl->send(client, Outgoing{Outgoing::Frames, {}, 0, chunks});
    });
}

void FakeObsServer::send_with_empty_frames(const std::string& text, int count) {
    FrameChunks chunks;
    // The text must have at least one character, since substr(1) throws on an empty string. "abc"
    // with a count of 3 becomes "a", three empty continuations and a final "bc": one message in
    // five frames.
    chunks.add(frame(false, false, text.substr(0, 1)));
    for (int n = 0; n < count; ++n) chunks.add(frame(false, true, {}));
    chunks.add(frame(true, true, text.substr(1)));
    asio::post(impl_->io, [impl = impl_, chunks = chunks.take()] {
        for (const auto& client : impl->clients) impl->send(client, Outgoing{Outgoing::Frames, {}, 0, chunks});
    });
}

void FakeObsServer::send_pings(int count) {
    asio::post(impl_->io, [impl = impl_, count] {
        for (const auto& client : impl->clients) impl->send(client, Outgoing{Outgoing::Pings, {}, count, {}});
    });
}

std::vector<std::uint16_t> FakeObsServer::close_codes() {
    std::lock_guard lock(impl_->mutex);
    return impl_->close_codes;
}

int FakeObsServer::ended_without_close() {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended_without_close;
}

void FakeObsServer::send_raw(const std::string& text) {
    asio::post(impl_->io, [impl = impl_, text] {
        // The text goes out as one message without being checked, so it need not be valid JSON.
        for (const auto& client : impl->clients) impl->send(client, text);
    });
}

void FakeObsServer::close_all(std::uint16_t code, const std::string& reason) {
    asio::post(impl_->io, [impl = impl_, code, reason] {
        for (const auto& client : impl->clients) asio::co_spawn(impl->io, impl->close(client, code, reason), asio::detached);
    });
}

void FakeObsServer::drop_all() {
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        for (const auto& client : impl->clients) {
            // Cuts the TCP connection without a close frame. The set isn't changed here; each
            // serve coroutine removes its own client when its read fails.
            client->gone = true;
            client->ws.next_layer().close(ignored);
        }
    });
}

std::vector<std::string> FakeObsServer::requests() {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

Json FakeObsServer::last_request(const std::string& type) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->last.find(type);
    // Null when no request of that type was recorded, which differs from the empty object kept for
    // one that came without data.
    return found == impl_->last.end() ? Json() : found->second;
}

int FakeObsServer::connections() {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

int FakeObsServer::identified() {
    std::promise<int> count;
    // The clients may be read on the io thread alone, so the count is made there while the caller
    // waits. That wait is what lets the task capture locals by reference, and why this must not be
    // called from the io thread itself.
    asio::post(impl_->io, [&] {
        int n = 0;
        for (const auto& client : impl_->clients) n += client->identified ? 1 : 0;
        count.set_value(n);
    });
    return count.get_future().get();
}

std::uint32_t FakeObsServer::subscriptions() {
    std::lock_guard lock(impl_->mutex);
    return impl_->subscriptions;
}

std::string fake_jpeg(int width, int height) {
    render::Image image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3);
    image.fill(0x20, 0x80, 0xC0);
    const auto bytes = devices::quorbeck::encode_key_jpeg(image);
    // An encoder failure gives an empty string and no exception.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace corvanel::testing
