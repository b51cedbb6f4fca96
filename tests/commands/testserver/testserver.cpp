// corvanel-editor-testserver: the editor's commands, events and page on loopback, for
// testing the editor page in a real browser against the real program code.
//
//   corvanel-editor-testserver [--data DIR] [--decks ID,ID...] [--fake-obs]
//
// It starts the program's subsystems on a data folder (a fresh temporary one unless
// --data names one) with simulated decks and fake desktop services, listens on
// 127.0.0.1 on a free port and prints "ready <port> <token>" as its first line. It serves
// the packed editor page at "/", the editor bridge as a WebSocket at "/bridge?token=<token>",
// and test controls under "/__test/" (token required too):
//
//   GET  /__test/log                 the command names called so far, in order (JSON)
//   POST /__test/deck?n=N            body: a control line for simulated deck N ("press 3")
//   POST /__test/deck-under-test     body: the deck model id the set-up guide tests ("" none)
//   POST /__test/close               the editor window's close path
//   POST /__test/release             lets one "__hold" call end
//   POST /__test/pick                body: the path the next file dialog answers ("" cancels it)
//   POST /__test/apps                body: the installed programs, [{"name":..,"path":..},...]
//   POST /__test/drives              body: the drives, [{"letter":..,"name":..,"free":N,"total":N},...]
//   POST /__test/audio               body: the sound system's listings, {"outputs":[{"id":..,"name":..},
//                                    ...],"inputs":[...],"programs":["vlc",...]} (a member left out: none)
//   POST /__test/input               body: desktop input for a running recording, [{"kind":"keyDown",
//                                    "vk":17},{"kind":"button","button":0,"x":..,"y":..},{"kind":"wheel",
//                                    "notches":-2},...] ("keyUp" too; 409 while none runs)
//   GET  /__test/obs                 the fake OBS: {"port":N,"password":"..."} (--fake-obs only)
//   POST /__test/keyring             body: "locked" makes the keyring wait as while its unlock
//                                    prompt is open, "silent" as one that doesn't answer (what
//                                    it held is then kept for this run only), "unlocked" lets
//                                    it answer again
//
// A deck id ending in ".json" is a deck model file of the simulated deck's own, so a deck
// the program doesn't know can be set up. With --fake-obs a fake OBS WebSocket 5 server
// (two scenes, a microphone, a media source; it asks for a password) runs on loopback as
// OBS on this computer: its WebSocket settings are written where OBS keeps them beside the
// data folder, the process list shows "obs", and the OBS client tasks run, looking for a
// wanted connection every 300 ms.
//
// One command exists only here, for testing the bridge itself: "__hold", a task that
// ends once released. It runs until standard input closes or SIGTERM arrives.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions/deck_actions.h"
#include "actions/executor.h"
#include "app/watch.h"
#include "log/log.h"
#include "app/startup.h"
#include "devices/deck_runtime.h"
#include "devices/deck_services.h"
#include "devices/sim/simulated_decks.h"
#include "commands/dispatcher.h"
#include "commands/events.h"
#include "commands/task_runtime.h"
#include "fake_obs_server.h"
#include "import/picture_store.h"
#include "json/reader.h"
#include "json/writer.h"
#include "live/key_faces.h"
#include "live/live_state.h"
#include "obs/connection.h"
#include "obs/deck_obs.h"
#include "obs/session.h"
#include "platform/audio/audio_fake.h"
#include "platform/base/environment.h"
#include "platform/window/file_picker.h"
#include "platform/base/files.h"
#include "platform/base/fonts.h"
#include "platform/desktop/installed_apps.h"
#include "platform/desktop/input_watch.h"
#include "platform/base/known_folders.h"
#include "platform/process/processes.h"
#include "platform/base/secrets.h"
#include "platform/base/system_stats.h"
#include "platform/window/window_bridge.h"
#include "programs/editor/ui/window_assets.h"
#include "render/icons/theme_list.h"
#include "render/svg/svg.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace corvanel::testserver {
namespace {

class Server;

// ---- the program's side -------------------------------------------------------------

class QuietFamily final : public actions::ActionFamily {
public:
    actions::ActionResult run(const profiles::Action&) override { return {}; }
};

class AwakeSession final : public devices::SessionState {
public:
    std::optional<platform::IdleTime> idle_time() override { return std::nullopt; }
    bool locked() override { return false; }
};

class NoUpdates final : public commands::UpdateLink {
public:
    void install_or_check_update() override {}
    std::optional<std::string> pending_update_version() override { return std::nullopt; }
};

class NoImports final : public commands::ImportSources {
public:
    bool stream_dock_found() override { return false; }
    bool elgato_found() override { return false; }
};

// The program's keyring, made to wait as one whose unlock prompt is open while the test says
// it is locked, or as one that takes the call and doesn't answer while the test says it is
// silent (/__test/keyring). What a silent keyring held ends as a keyring that didn't answer
// in time: a password it was to keep is kept for this run only.
class LockableSecrets final : public platform::SecretStore {
public:
    enum class State { unlocked, locked, silent };
    explicit LockableSecrets(std::shared_ptr<platform::SecretStore> keyring) : keyring_(std::move(keyring)) {}
    tl::expected<platform::SecretKept, std::string> store(const std::string& target, const std::string& secret) override {
        const bool was_silent = wait_answering();
        auto kept = keyring_->store(target, secret);
        if (kept && was_silent) return platform::SecretKept::ThisRunUnanswered;
        return kept;
    }
    std::optional<std::string> lookup(const std::string& target) override {
        wait_answering();
        return keyring_->lookup(target);
    }
    void remove(const std::string& target) override {
        wait_answering();
        keyring_->remove(target);
    }
    platform::SecretWait waiting() override {
        std::lock_guard lock(mutex_);
        if (waiting_ == 0) return keyring_->waiting();
        return state_ == State::locked ? platform::SecretWait::unlock : platform::SecretWait::answer;
    }
    void set_state(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        answered_.notify_all();
    }

private:
    // Waits until the keyring answers; gives whether it was silent meanwhile.
    bool wait_answering() {
        std::unique_lock lock(mutex_);
        bool silent = false;
        ++waiting_;
        answered_.wait(lock, [&] {
            silent = silent || state_ == State::silent;
            return state_ == State::unlocked;
        });
        --waiting_;
        return silent;
    }

    std::shared_ptr<platform::SecretStore> keyring_;
    std::mutex mutex_;
    std::condition_variable answered_;
    State state_ = State::unlocked;
    int waiting_ = 0;
};

// Calls of "__hold" wait here: each release lets one of them end, the one waiting or the
// next to come.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    std::uint64_t releases = 0;
    std::uint64_t taken = 0;
    void wait() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return releases > taken; });
        ++taken;
    }
    void release() {
        std::lock_guard lock(mutex);
        ++releases;
        opened.notify_all();
    }
};

std::vector<commands::Command> test_commands(std::shared_ptr<Gate> gate) {
    return {
        {"__hold", commands::Runs::Task,
         [gate](commands::EditorContext&, const commands::CommandArgs&) {
             gate->wait();
             return commands::json_result("\"held\"");
         }},
    };
}

std::string random_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        token += part;
    }
    return token;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};

Target split_target(std::string_view target) {
    Target out;
    const auto mark = target.find('?');
    out.path = std::string(target.substr(0, mark));
    if (mark == std::string_view::npos) return out;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out.query.emplace(std::string(pair.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return out;
}

using Members = std::map<std::string, const json::Value*, std::less<>>;

// The elements of a JSON array of objects, each made by `read` from its members by name;
// none when `value` isn't such an array or `read` refuses an element.
template <class Read>
auto objects_from(const json::Value& value, Read read)
    -> std::optional<std::vector<typename std::invoke_result_t<Read, const Members&>::value_type>> {
    if (!value.is_array()) return std::nullopt;
    std::vector<typename std::invoke_result_t<Read, const Members&>::value_type> out;
    for (const auto& item : value.as_array()) {
        if (!item.is_object()) return std::nullopt;
        Members members;
        for (const auto& member : item.as_object()) members[member.name] = &member.value;
        auto element = read(members);
        if (!element) return std::nullopt;
        out.push_back(std::move(*element));
    }
    return out;
}

// A member that must be text when given; "" when absent.
std::optional<std::string> text_member(const Members& members, std::string_view name) {
    const auto found = members.find(name);
    if (found == members.end()) return std::string();
    if (!found->second->is_string()) return std::nullopt;
    return found->second->as_string();
}

// The installed programs a test gives: a JSON array of objects with text members "name"
// and "path"; none when the text isn't one.
std::optional<std::vector<platform::InstalledApp>> installed_apps_from(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return objects_from(*parsed, [](const Members& members) -> std::optional<platform::InstalledApp> {
        auto name = text_member(members, "name");
        auto path = text_member(members, "path");
        if (!name || !path) return std::nullopt;
        return platform::InstalledApp{std::move(*name), std::move(*path)};
    });
}

// A member that must be an unsigned number when given; 0 when absent.
std::optional<std::uint64_t> count_member(const Members& members, std::string_view name) {
    const auto found = members.find(name);
    if (found == members.end()) return 0;
    if (found->second->kind() != json::Value::Kind::U64) return std::nullopt;
    return found->second->as_u64();
}

// The drives a test gives, in the form the "drives" command answers:
// [{"letter":..,"name":..,"free":..,"total":..},...]; none when the text isn't that.
std::optional<std::vector<platform::MountSpace>> drives_from(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return objects_from(*parsed, [](const Members& members) -> std::optional<platform::MountSpace> {
        auto letter = text_member(members, "letter");
        auto name = text_member(members, "name");
        auto free = count_member(members, "free");
        auto total = count_member(members, "total");
        if (!letter || !name || !free || !total) return std::nullopt;
        return platform::MountSpace{std::move(*letter), std::move(*name), *free, *total};
    });
}

// A member that must be a whole number in int32 range when given; 0 when absent.
std::optional<std::int32_t> int_member(const Members& members, std::string_view name) {
    const auto found = members.find(name);
    if (found == members.end()) return 0;
    const auto& value = *found->second;
    if (value.kind() == json::Value::Kind::U64 && value.as_u64() <= INT32_MAX)
        return static_cast<std::int32_t>(value.as_u64());
    if (value.kind() == json::Value::Kind::I64 && value.as_i64() >= INT32_MIN)
        return static_cast<std::int32_t>(value.as_i64());
    return std::nullopt;
}

// Desktop input a test plays to a running recording: [{"kind":"keyDown"|"keyUp","vk":..} |
// {"kind":"button","button":..,"x":..,"y":..} | {"kind":"wheel","notches":..},...], each with
// the members its kind needs and no others; none when the text isn't that.
std::optional<std::vector<platform::WatchedInput>> inputs_from(std::string_view text) {
    using Kind = platform::WatchedInput::Kind;
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return objects_from(*parsed, [](const Members& members) -> std::optional<platform::WatchedInput> {
        const auto kind = text_member(members, "kind");
        if (!kind) return std::nullopt;
        const auto has_exactly = [&](std::initializer_list<std::string_view> names) {
            if (members.size() != names.size() + 1) return false;
            return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return members.contains(n); });
        };
        platform::WatchedInput input;
        if ((*kind == "keyDown" || *kind == "keyUp") && has_exactly({"vk"})) {
            const auto vk = int_member(members, "vk");
            if (!vk || *vk < 0 || *vk > 0xFFFF) return std::nullopt;
            input.kind = *kind == "keyDown" ? Kind::KeyDown : Kind::KeyUp;
            input.vk = static_cast<std::uint16_t>(*vk);
        } else if (*kind == "button" && has_exactly({"button", "x", "y"})) {
            const auto button = int_member(members, "button");
            const auto x = int_member(members, "x");
            const auto y = int_member(members, "y");
            if (!button || !x || !y || *button < 0 || *button > 2) return std::nullopt;
            input.kind = Kind::Button;
            input.button = *button;
            input.x = *x;
            input.y = *y;
        } else if (*kind == "wheel" && has_exactly({"notches"})) {
            const auto notches = int_member(members, "notches");
            if (!notches) return std::nullopt;
            input.kind = Kind::Wheel;
            input.notches = *notches;
        } else {
            return std::nullopt;
        }
        return input;
    });
}

// What the sound system lists: output and input devices and the programs playing sound.
struct AudioListing {
    std::vector<platform::AudioEndpoint> outputs;
    std::vector<platform::AudioEndpoint> inputs;
    std::vector<std::string> programs;
};

// The sound system a test gives: {"outputs":[{"id":..,"name":..},...],"inputs":[...],
// "programs":["vlc",...]}, each member optional (absent: none); none when the text isn't that.
std::optional<AudioListing> audio_listing_from(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto endpoint = [](const Members& members) -> std::optional<platform::AudioEndpoint> {
        auto id = text_member(members, "id");
        auto name = text_member(members, "name");
        if (!id || !name) return std::nullopt;
        return platform::AudioEndpoint{std::move(*id), std::move(*name)};
    };
    AudioListing listing;
    for (const auto& member : parsed->as_object()) {
        if (member.name == "outputs" || member.name == "inputs") {
            auto endpoints = objects_from(member.value, endpoint);
            if (!endpoints) return std::nullopt;
            (member.name == "outputs" ? listing.outputs : listing.inputs) = std::move(*endpoints);
        } else if (member.name == "programs" && member.value.is_array()) {
            for (const auto& program : member.value.as_array()) {
                if (!program.is_string()) return std::nullopt;
                listing.programs.push_back(program.as_string());
            }
        } else {
            return std::nullopt;
        }
    }
    return listing;
}

// Replaces everything the fake sound system lists with `listing`.
void set_audio_listing(platform::FakeAudioSystem& audio, const AudioListing& listing) {
    for (const auto& [flow, endpoints] : {std::pair{platform::AudioFlow::Playback, &listing.outputs},
                                          std::pair{platform::AudioFlow::Recording, &listing.inputs}}) {
        for (const auto& old : audio.endpoints(flow)) audio.remove_endpoint(flow, old.id);
        for (const auto& endpoint : *endpoints) audio.add_endpoint(flow, endpoint);
    }
    for (const auto& stream : audio.program_streams()) audio.remove_stream(stream.index);
    for (const auto& program : listing.programs) audio.add_stream(program, {});
}

// ---- the bridge ---------------------------------------------------------------------

class BridgeSession;

class Server {
public:
    Server(asio::io_context& io, std::shared_ptr<commands::EditorContext> context,
           std::vector<commands::Command> table, std::string token,
           std::shared_ptr<devices::sim::SimulatedDecks> decks, std::shared_ptr<Gate> gate,
           std::optional<std::string> fake_obs)
        : io_(io),
          acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          dispatcher_(std::move(context), std::move(table)),
          token_(std::move(token)),
          decks_(std::move(decks)),
          gate_(std::move(gate)),
          fake_obs_(std::move(fake_obs)) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void start() { accept(); }

    asio::io_context& io() { return io_; }
    const commands::Dispatcher& dispatcher() const { return dispatcher_; }
    bool token_ok(const Target& target) const {
        const auto token = target.query.find("token");
        return token != target.query.end() && same_text(token->second, token_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

    void log_command(const std::string& name) {
        std::lock_guard lock(log_mutex_);
        log_.push_back(name);
    }

    // On the I/O thread.
    void add(const std::shared_ptr<BridgeSession>& session) { sessions_.insert(session); }
    void remove(const std::shared_ptr<BridgeSession>& session) { sessions_.erase(session); }
    void broadcast(std::string text);

    http::response<http::string_body> respond(const http::request<http::string_body>& request);

private:
    void accept();
    http::response<http::string_body> control(const Target& target, const http::request<http::string_body>& request);
    http::response<http::string_body> file(const Target& target, const http::request<http::string_body>& request);

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    commands::Dispatcher dispatcher_;
    std::string token_;
    std::shared_ptr<devices::sim::SimulatedDecks> decks_;
    std::shared_ptr<Gate> gate_;
    std::optional<std::string> fake_obs_;  // the answer of /__test/obs
    std::set<std::shared_ptr<BridgeSession>> sessions_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// One page's WebSocket. Everything but `send` runs on the I/O thread.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
public:
    BridgeSession(Server& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

    void start(http::request<http::string_body> request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(64u << 20);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->server_.add(self);
            self->read();
        });
    }

    // From any thread.
    void send(bool binary, std::string data) {
        asio::post(server_.io(), [self = shared_from_this(), binary, data = std::move(data)]() mutable {
            self->queue_.emplace_back(binary, std::move(data));
            if (self->queue_.size() == 1) self->write();
        });
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->server_.remove(self);
                return;
            }
            const bool text = self->ws_.got_text();
            std::string message = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->on_message(text, std::move(message));
            self->read();
        });
    }

    void write() {
        ws_.binary(queue_.front().first);
        ws_.async_write(asio::buffer(queue_.front().second),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->queue_.pop_front();
                            if (ec) {
                                self->queue_.clear();
                                return;
                            }
                            if (!self->queue_.empty()) self->write();
                        });
    }

    void on_message(bool text, std::string message);

    Server& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::string>> queue_;
};

std::string error_message(std::optional<std::uint64_t> id, std::string_view sentence) {
    std::string out = "{\"id\":";
    out += id ? std::to_string(*id) : "null";
    out += ",\"err\":";
    json::append_quoted(out, sentence);
    return out + "}";
}

// The reply of one call, sent on the session it came from; dropped unanswered, it
// answers with a sentence.
class BridgeReply final : public platform::ShellReplyHandle {
public:
    BridgeReply(std::weak_ptr<BridgeSession> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
    ~BridgeReply() override {
        if (!answered_) send(platform::ShellReply::error("The program dropped this call"));
    }
    void answer(platform::ShellReply reply) override {
        if (answered_) return;
        answered_ = true;
        send(std::move(reply));
    }

private:
    void send(platform::ShellReply reply) {
        auto session = session_.lock();
        if (!session) return;
        switch (reply.form) {
            case platform::ShellReply::Form::Json:
                session->send(false, "{\"id\":" + std::to_string(id_) + ",\"ok\":" + reply.body + "}");
                break;
            case platform::ShellReply::Form::Error: session->send(false, error_message(id_, reply.body)); break;
            case platform::ShellReply::Form::Bytes: {
                // A picture lacking a layer for now goes as the window's text form, which
                // says so; the others as one binary frame.
                if (reply.for_now) {
                    session->send(false, platform::bridge_reply_text(std::to_string(id_), reply));
                    break;
                }
                std::string frame(8, '\0');
                for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>((id_ >> (56 - 8 * i)) & 0xff);
                session->send(true, frame + reply.body);
                break;
            }
        }
    }

    std::weak_ptr<BridgeSession> session_;
    std::uint64_t id_;
    bool answered_ = false;
};

void BridgeSession::on_message(bool text, std::string message) {
    tl::expected<json::Value, std::string> parsed = tl::unexpected(std::string("binary"));
    if (text) parsed = json::parse_merged(message);
    std::optional<std::uint64_t> id;
    const json::Value* cmd = nullptr;
    const json::Value* args = nullptr;
    if (parsed && parsed->is_object()) {
        for (const auto& member : parsed->as_object()) {
            if (member.name == "id" && member.value.kind() == json::Value::Kind::U64) id = member.value.as_u64();
            if (member.name == "cmd" && member.value.is_string()) cmd = &member.value;
            if (member.name == "args") args = &member.value;
        }
    }
    if (!id || !cmd) {
        send(false, error_message(id, "That message isn't a call the program understands"));
        return;
    }
    platform::ShellCall call;
    call.name = cmd->as_string();
    call.args_json = args ? json::to_compact(*args) : std::string("{}");
    call.reply = std::make_unique<BridgeReply>(weak_from_this(), *id);
    server_.log_command(call.name);
    if (!server_.dispatcher().dispatch(call)) {
        const std::string sentence = "Command " + call.name + " not found";
        call.reply->answer(platform::ShellReply::error(sentence));
    }
}

void Server::broadcast(std::string text) {
    asio::post(io_, [this, text = std::move(text)] {
        for (const auto& session : sessions_) session->send(false, text);
    });
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
    void start() { read(); }

private:
    void read() {
        request_ = {};
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->handle();
        });
    }

    void handle() {
        const auto target = split_target(request_.target());
        if (websocket::is_upgrade(request_)) {
            const auto origin = request_.find(http::field::origin);
            const bool origin_ok = origin == request_.end() || std::string_view(origin->value()) == server_.origin();
            if (target.path == "/bridge" && server_.token_ok(target) && origin_ok) {
                stream_.expires_never();
                std::make_shared<BridgeSession>(server_, stream_.release_socket())->start(std::move(request_));
                return;
            }
            http::response<http::string_body> refused{http::status::forbidden, request_.version()};
            refused.body() = "The bridge needs the right token";
            refused.prepare_payload();
            reply(std::move(refused));
            return;
        }
        reply(server_.respond(request_));
    }

    void reply(http::response<http::string_body> response) {
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
        shared->keep_alive(request_.keep_alive());
        http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
            if (!ec && shared->keep_alive()) {
                self->read();
            } else {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
    }

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

void Server::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<HttpSession>(*this, std::move(socket))->start();
        if (acceptor_.is_open()) accept();
    });
}

http::response<http::string_body> plain(http::status status, unsigned version, std::string body,
                                        std::string type = "text/plain; charset=utf-8") {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

http::response<http::string_body> Server::respond(const http::request<http::string_body>& request) {
    const auto target = split_target(request.target());
    if (target.path.starts_with("/__test/")) {
        if (!token_ok(target)) return plain(http::status::forbidden, request.version(), "The test controls need the token");
        return control(target, request);
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        return plain(http::status::method_not_allowed, request.version(), "Only GET");
    }
    return file(target, request);
}

http::response<http::string_body> Server::control(const Target& target,
                                                  const http::request<http::string_body>& request) {
    const auto version = request.version();
    if (target.path == "/__test/log") {
        json::Writer w(json::Writer::Style::Compact);
        w.begin_array();
        {
            std::lock_guard lock(log_mutex_);
            for (const auto& name : log_) w.string(name);
        }
        w.end_array();
        return plain(http::status::ok, version, w.take(), "application/json");
    }
    if (target.path == "/__test/obs") {
        if (!fake_obs_) return plain(http::status::not_found, version, "There's no fake OBS: start with --fake-obs");
        return plain(http::status::ok, version, *fake_obs_, "application/json");
    }
    if (request.method() != http::verb::post) return plain(http::status::method_not_allowed, version, "Only POST");
    if (target.path == "/__test/deck") {
        const auto n = target.query.find("n");
        const std::size_t index = n == target.query.end() ? 0 : std::strtoull(n->second.c_str(), nullptr, 10);
        if (!decks_ || index >= decks_->decks().size()) {
            return plain(http::status::not_found, version, "There's no simulated deck " + std::to_string(index));
        }
        // A line the deck refuses ("There's no key or button at position 5") is no success.
        auto answer = decks_->control(index, request.body());
        const auto status = answer == "ok" ? http::status::ok : http::status::bad_request;
        return plain(status, version, std::move(answer));
    }
    auto& context = dispatcher_.context();
    if (target.path == "/__test/deck-under-test") {
        {
            auto main = context.shared->lock();
            if (request.body().empty()) {
                main->deck_test_target.reset();
            } else {
                main->deck_test_target = request.body();
            }
        }
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/close") {
        commands::editor_window_closed(context);
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/release") {
        gate_->release();
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/keyring") {
        auto keyring = std::dynamic_pointer_cast<LockableSecrets>(context.shared->action().secrets);
        using State = LockableSecrets::State;
        const std::map<std::string, State, std::less<>> states{
            {"unlocked", State::unlocked}, {"locked", State::locked}, {"silent", State::silent}};
        const auto state = states.find(request.body());
        if (!keyring || state == states.end()) {
            return plain(http::status::bad_request, version, "The keyring is locked, unlocked or silent");
        }
        keyring->set_state(state->second);
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/pick") {
        auto picker = std::dynamic_pointer_cast<platform::FakeFilePicker>(context.picker);
        if (!picker) return plain(http::status::not_found, version, "There's no test file dialog");
        std::optional<fs::path> answer;
        if (!request.body().empty()) answer = fs::path(request.body());
        picker->queue(platform::FakeFilePicker::Answer(std::move(answer)));
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/apps") {
        auto apps = std::dynamic_pointer_cast<platform::FakeInstalledApps>(context.apps);
        auto list = installed_apps_from(request.body());
        if (!apps || !list) return plain(http::status::bad_request, version, R"(Give [{"name":...,"path":...}])");
        // Inline commands and these controls both run on the one I/O thread.
        apps->apps = std::move(*list);
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/drives") {
        auto stats = std::dynamic_pointer_cast<platform::FakeSystemStats>(context.stats);
        auto list = drives_from(request.body());
        if (!stats || !list)
            return plain(http::status::bad_request, version, R"(Give [{"letter":...,"name":...,"free":...,"total":...}])");
        stats->drive_list = std::move(*list);  // "drives" runs inline, on this thread too
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/audio") {
        auto audio = std::dynamic_pointer_cast<platform::FakeAudioSystem>(context.audio);
        auto listing = audio_listing_from(request.body());
        if (!audio || !listing)
            return plain(http::status::bad_request, version,
                         R"(Give {"outputs":[{"id":...,"name":...}],"inputs":[...],"programs":[...]})");
        set_audio_listing(*audio, *listing);
        return plain(http::status::ok, version, "ok");
    }
    if (target.path == "/__test/input") {
        auto watch = std::dynamic_pointer_cast<platform::ScriptedInputWatch>(context.shared->action().desktop.watch);
        auto inputs = inputs_from(request.body());
        if (!watch || !inputs)
            return plain(http::status::bad_request, version,
                         R"(Give [{"kind":"keyDown"|"keyUp","vk":...} or {"kind":"button","button":...,"x":...,"y":...} or {"kind":"wheel","notches":...}])");
        if (!watch->running()) return plain(http::status::conflict, version, "No recording runs");
        for (const auto& input : *inputs) {
            if (!watch->feed(input)) return plain(http::status::conflict, version, "No recording runs");
        }
        return plain(http::status::ok, version, "ok");
    }
    return plain(http::status::not_found, version, "No such control");
}

// A file of the packed page, through the window's own decode path and policy; the policy
// lets the page reach this server's WebSocket besides its own origin.
http::response<http::string_body> Server::file(const Target& target, const http::request<http::string_body>& request) {
    const auto version = request.version();
    const auto asset = platform::editor_asset(target.path);
    if (!asset) return plain(http::status::not_found, version, "Not found");
    auto response = plain(http::status::ok, version, asset->bytes, asset->content_type);
    std::string policy(platform::editor_content_security_policy());
    const std::string own = "connect-src 'self'";
    if (const auto at = policy.find(own); at != std::string::npos)
        policy.insert(at + own.size(), " ws://127.0.0.1:" + std::to_string(port()));
    response.set("Content-Security-Policy", policy);
    response.set("X-Content-Type-Options", "nosniff");
    return response;
}

// The page's events, sent to every open bridge.
class BridgeEvents final : public platform::ShellEvents {
public:
    void attach(Server* server) {
        std::lock_guard lock(mutex_);
        server_ = server;
    }
    void emit(const std::string& event, const std::string& payload_json) override {
        std::string text = "{\"event\":";
        json::append_quoted(text, event);
        text += ",\"payload\":" + payload_json + "}";
        std::lock_guard lock(mutex_);
        if (server_) server_->broadcast(std::move(text));
    }

private:
    std::mutex mutex_;
    Server* server_ = nullptr;
};

// A fake OBS as OBS on this computer (see the top of this file). Gives the answer of
// /__test/obs, or the sentence why it couldn't be set up.
tl::expected<std::string, std::string> start_fake_obs(const std::shared_ptr<core::Shared>& shared,
                                                      std::unique_ptr<testing::FakeObsServer>& server) {
    const std::string password = random_token();
    server = std::make_unique<testing::FakeObsServer>(testing::FakeObsServer::Options{.password = password});
    json::Writer settings(json::Writer::Style::Pretty);
    settings.begin_object();
    settings.name("server_enabled");
    settings.boolean(true);
    settings.name("server_port");
    settings.u64(server->port());
    settings.name("auth_required");
    settings.boolean(true);
    settings.name("server_password");
    settings.string(password);
    settings.end_object();
    const auto path = obs::obs_websocket_settings_path(*shared);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (auto written = platform::write_file_atomically(path, settings.take()); !written) return tl::unexpected(written.error());
    auto processes = std::make_shared<platform::FakeProcesses>();
    processes->set_running({{.pid = 4242, .name = "obs"}});
    shared->action().processes = processes;
    obs::set_obs_timings({.retry = std::chrono::milliseconds(300)});
    json::Writer answer(json::Writer::Style::Compact);
    answer.begin_object();
    answer.name("port");
    answer.u64(server->port());
    answer.name("password");
    answer.string(password);
    answer.end_object();
    return answer.take();
}

struct Options {
    std::optional<fs::path> data;
    std::optional<std::string> decks;
    bool fake_obs = false;
};

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--fake-obs") {
            options.fake_obs = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const char* value = argv[++i];
        if (arg == "--data") {
            options.data = value;
        } else if (arg == "--decks") {
            options.decks = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

int run(int argc, char** argv) {
    // The program draws SVG documents in its helper process; this server draws them itself.
    render::install_svg_rasterizer(render::in_process_svg_rasterizer());
    const auto options = read_options(argc, argv);
    if (!options) {
        std::cerr << "usage: corvanel-editor-testserver [--data DIR] [--decks ID,ID...] [--fake-obs]\n";
        return 2;
    }
    // Everything the program would keep in the home folder goes into a folder of its own.
    char pattern[] = "/tmp/corvanel-testserver-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::cerr << "Couldn't make a temporary folder\n";
        return 1;
    }
    const fs::path root = pattern;
    for (const auto& [name, folder] : std::initializer_list<std::pair<const char*, const char*>>{
             {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
             {"XDG_DATA_HOME", "share"}, {"XDG_CACHE_HOME", "cache"}}) {
        fs::create_directories(root / folder);
        ::setenv(name, (root / folder).c_str(), 1);
    }
    const fs::path data = options->data.value_or(root / "data");

    auto events = std::make_shared<BridgeEvents>();
    const platform::FixedKnownFolders folders(data, root / "logs");
    // The installed fonts, so that key titles draw as they do in the program.
    std::shared_ptr<const platform::FontCatalog> fonts = platform::make_fontconfig_catalog();
    auto started = app::start_up(folders, {fonts, std::make_shared<commands::EditorChangeOutlet>(events), nullptr, nullptr});
    if (!started) {
        std::cerr << started.error() << "\n";
        return 1;
    }
    const auto& shared = started->shared;
    shared->action().secrets = std::make_shared<LockableSecrets>(shared->action().secrets);
    std::unique_ptr<testing::FakeObsServer> fake_obs;
    std::optional<std::string> fake_obs_answer;
    if (options->fake_obs) {
        auto answer = start_fake_obs(shared, fake_obs);
        if (!answer) {
            std::cerr << "Couldn't set up the fake OBS: " << answer.error() << "\n";
            return 1;
        }
        fake_obs_answer = std::move(*answer);
    }
    obs::install_obs_connections(*shared);
    if (options->fake_obs) obs::spawn_obs_clients(shared);
    live::install_live_state(*shared);
    shared->action().desktop.watch = std::make_shared<platform::ScriptedInputWatch>();
    const auto quiet = std::make_shared<QuietFamily>();
    actions::start_action_threads(*shared, actions::ActionFamilies{quiet, quiet, quiet, quiet, quiet, quiet});
    icons::reload_themes_and_log(data / "packs");

    const char* deck_list = std::getenv("CORVANEL_SIMULATED_DECKS");
    const auto ids = devices::sim::simulated_deck_ids(options->decks.value_or(deck_list ? deck_list : "ajazz-akp153e-rev2"));
    std::shared_ptr<devices::sim::SimulatedDecks> decks =
        devices::sim::SimulatedDecks::start(ids, started->device_models, root / "simulated");

    devices::DeckServices services;
    services.hid = decks->backend();
    services.clock = std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
    services.session = std::make_shared<AwakeSession>();
    services.actions = std::make_shared<actions::ExecutorDeckActions>(shared);
    services.faces = std::make_shared<live::LiveKeyFaces>(shared);
    services.obs = std::make_shared<obs::ObsDeckLink>(shared);
    services.editor = std::make_shared<commands::EditorDeckEvents>(events);
    services.fonts = started->fonts;
    devices::start_deck_watch(shared, services);
    // The program's own one-second watcher, so profiles changed on disk reach the page as
    // "changed". No Stream Dock app is ever found, and the desktop is always dark.
    app::start_watcher_thread(shared, app::WatchServices{}, services.clock);

    auto tasks = std::make_shared<commands::TaskRuntime>(4);
    auto context = std::make_shared<commands::EditorContext>();
    context->shared = shared;
    context->events = events;
    context->spawn_task = commands::task_spawner(tasks);
    auto environment = std::make_shared<platform::FakeEnvironment>();
    environment->set("CLAUDE_CONFIG_DIR", (root / "claude").string());
    context->environment = environment;
    context->updates = std::make_shared<NoUpdates>();
    context->imports = std::make_shared<NoImports>();
    // The decks and faces the previews and the set-up guide see, and the test's own file
    // dialog and installed programs.
    context->hid = services.hid;
    context->faces = services.faces;
    context->fonts = services.fonts;
    context->font_catalog = fonts;
    context->picker = std::make_shared<platform::FakeFilePicker>();
    context->store_key_picture = import::store_key_picture;
    context->apps = std::make_shared<platform::FakeInstalledApps>();
    context->stats = std::make_shared<platform::FakeSystemStats>();
    context->audio = std::make_shared<platform::FakeAudioSystem>();

    auto gate = std::make_shared<Gate>();
    auto table = commands::command_table();
    for (auto& command : test_commands(gate)) table.push_back(std::move(command));

    asio::io_context io(1);
    const std::string token = random_token();
    Server server(io, context, std::move(table), token, decks, gate, std::move(fake_obs_answer));
    events->attach(&server);
    server.start();

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    // Standard input closing ends the server too.
    std::thread stdin_watch([&io] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        io.stop();
    });
    stdin_watch.detach();

    std::cout << "ready " << server.port() << " " << token << std::endl;
    io.run();

    // Quitting as the program does: the decks end cleared and dark.
    events->attach(nullptr);
    devices::stop_decks(*shared, std::chrono::milliseconds(2000));
    (void)decks->wait_for_pictures(std::chrono::seconds(10));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::fflush(stdout);
    // Worker threads and the standard input watch run for the life of the process.
    std::_Exit(0);
}

}  // namespace
}  // namespace corvanel::testserver

int main(int argc, char** argv) { return corvanel::testserver::run(argc, argv); }
