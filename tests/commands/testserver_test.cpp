// The editor test server driven over its WebSocket and HTTP controls, as the page's
// browser tests drive it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "render/codec.h"
#include "temp_dir.h"

namespace corvanel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The server as a child process: its standard input is a pipe it watches.
class ServerProcess {
public:
    // Blocks until the child has printed its first line, so the port and token are set once the
    // object exists. The parent and child share two pipes: the child reads from `in` and writes to
    // `out`.
    ServerProcess() {
        int in[2];
        int out[2];
        // With O_CLOEXEC the child keeps only the copies dup2 makes, which don't carry the flag.
        // Otherwise it would inherit the write end of its own input pipe and never see that input
        // close.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        // In the child execl returns only when it fails, and _exit then leaves without running the
        // test program's exit handlers.
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(CORVANEL_TESTSERVER, CORVANEL_TESTSERVER, "--decks", "ajazz-akp153e-rev2",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Held open for as long as the object lives. The parent's copy of out[1] is closed by now,
        // so the read loop below ends if the child dies early instead of waiting forever.
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // One byte more than the 127 characters the format lets through, for the closing NUL.
        char token[128] = {};
        unsigned port = 0;
        // A line that doesn't match at all leaves the port at 0, which the first test asserts
        // against.
        EXPECT_EQ(std::sscanf(line.c_str(), "ready %u %127s", &port, token), 2) << line;
        port_ = static_cast<std::uint16_t>(port);
        token_ = token;
    }
    ~ServerProcess() {
        ::close(stdin_);  // the server ends when its input closes
        // The wait has to follow the close: with the pipe still open the child would keep running
        // and this would block.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    // Empty when the answer has no such header.
    std::string csp;
};

// Sends one request on a connection of its own and reads the whole answer. A refusal comes back as
// a status, while a failed connection throws.
HttpAnswer http_call(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body = "") {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    // Sets Content-Length from the body, so it must come after the body is filled in.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), response.body(), std::string(response["Content-Security-Policy"])};
}

// One bridge connection; a thread reads every message into a queue.
class Bridge {
public:
    // A refused handshake throws before the reader thread starts, so no running thread is left
    // behind. The tests of the token rely on that exception.
    Bridge(std::uint16_t port, const std::string& target) : ws_(io_) {
        asio::connect(ws_.next_layer(), std::vector{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)});
        ws_.handshake("127.0.0.1:" + std::to_string(port), target);
        // The loop has no exit of its own: a read that fails, as when the destructor shuts the
        // socket down, throws out of it. The catch keeps that exception inside the thread, where
        // it would otherwise end the whole test program.
        reader_ = std::thread([this] {
            try {
                for (;;) {
                    // A new buffer for each message, since read appends to what the buffer already
                    // holds.
                    beast::flat_buffer buffer;
                    ws_.read(buffer);
                    // Binary frames get the mark "bin:" so that tests can tell them from text in
                    // the one queue. It shifts a frame's own bytes by 4.
                    std::string text = (ws_.got_binary() ? "bin:" : "") + beast::buffers_to_string(buffer.data());
                    // Locked only after the read has returned, so next() can take messages while
                    // this thread waits for more.
                    std::lock_guard lock(mutex_);
                    messages_.push_back(std::move(text));
                    arrived_.notify_all();
                }
            } catch (...) {
            }
        });
    }
    // Shutting the socket down wakes the blocked read, which lets the join return. The error code
    // overload keeps a connection that is already gone from throwing here.
    ~Bridge() {
        beast::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        reader_.join();
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    // The next message that starts with `prefix`, skipping others; "" after `limit`.
    std::string next(std::string_view prefix = "", std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // Fixed once, so messages that are skipped don't extend the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Messages that don't match are dropped for good, so a test must ask for replies and
            // events in the order they arrive.
            while (!messages_.empty()) {
                std::string message = std::move(messages_.front());
                messages_.pop_front();
                if (message.starts_with(prefix)) return message;
            }
            // The wait lets go of the lock so the reader can add messages. One that arrives just
            // as time runs out is still looked at, because the queue must be empty too before
            // giving up.
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && messages_.empty()) return "";
        }
    }

private:
    // Declared before the stream that is built on it, so it is also destroyed after it.
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> messages_;
};

// The tests of this suite share one server process, so what one test sets or logs is still there
// for the next. Connections aren't shared: a test opens its own Bridge.
class TestServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ServerProcess();
    }
    static void TearDownTestSuite() {
        delete server_;
    }
    static std::string bridge_target() { return "/bridge?token=" + server_->token(); }
    // The token is the first query parameter, so callers add more with "&", as in "&n=0".
    static std::string control(std::string_view path) {
        return std::string(path) + "?token=" + server_->token();
    }
    static inline ServerProcess* server_ = nullptr;
};

TEST_F(TestServer, RefusesTheBridgeAndControlsWithoutTheToken) {
    const auto port = server_->port();
    ASSERT_NE(port, 0);
    EXPECT_THROW(Bridge(port, "/bridge"), beast::system_error);
    // As long as the real token, so a check of the length alone would not pass this test.
    EXPECT_THROW(Bridge(port, "/bridge?token=" + std::string(server_->token().size(), '0')), beast::system_error);
    EXPECT_EQ(http_call(port, http::verb::get, "/__test/log").status, 403u);
    EXPECT_EQ(http_call(port, http::verb::get, control("/__test/log")).status, 200u);
}

TEST_F(TestServer, ServesThePageWithItsPolicyAndNothingOutsideIt) {
    const auto index = http_call(server_->port(), http::verb::get, "/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_NE(index.body.find(R"(<div id="root">)"), std::string::npos) << index.body;
    // The window's policy, which also lets the page reach this server's WebSocket.
    EXPECT_TRUE(index.csp.starts_with("default-src 'self'")) << index.csp;
    EXPECT_NE(index.csp.find("connect-src 'self' ws://127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
        << index.csp;
    // Both ways of climbing out of the page's folder, plain and percent-encoded: %2e is a dot.
    EXPECT_EQ(http_call(server_->port(), http::verb::get, "/../index.html").status, 404u);
    EXPECT_EQ(http_call(server_->port(), http::verb::get, "/%2e%2e/x").status, 404u);
}

TEST_F(TestServer, AnswersFileDialogsAndListsProgramsAsTheTestSays) {
    const auto port = server_->port();
    // Must not queue an answer: if it did, the second pick below would get this path instead of
    // null.
    EXPECT_EQ(http_call(port, http::verb::post, "/__test/pick", "/music/beep.wav").status, 403u) << "token needed";
    EXPECT_EQ(http_call(port, http::verb::post, control("/__test/pick"), "/music/beep.wav").status, 200u);
    // An empty body queues a cancelled dialog behind the first answer.
    EXPECT_EQ(http_call(port, http::verb::post, control("/__test/pick"), "").status, 200u);
    EXPECT_EQ(http_call(port, http::verb::post, control("/__test/apps"), R"([{"name":"Editor","path":"/e.desktop"}])").status,
              200u);
    // An object in place of a list is refused, and the list set just before stays, as call 3
    // shows.
    EXPECT_EQ(http_call(port, http::verb::post, control("/__test/apps"), R"({"name":"x"})").status, 400u);

    Bridge bridge(port, bridge_target());
    bridge.send(R"({"id":1,"cmd":"pick","args":{"kind":"sound"}})");
    EXPECT_EQ(bridge.next(R"({"id":1,)"), R"({"id":1,"ok":"/music/beep.wav"})");
    bridge.send(R"({"id":2,"cmd":"pick","args":{"kind":"sound"}})");
    EXPECT_EQ(bridge.next(R"({"id":2,)"), R"({"id":2,"ok":null})") << "the second answer cancels";
    bridge.send(R"({"id":3,"cmd":"installed_apps","args":{}})");
    EXPECT_EQ(bridge.next(R"({"id":3,)"), R"({"id":3,"ok":[{"name":"Editor","path":"/e.desktop"}]})");
}

TEST_F(TestServer, ListsTheDrivesAndSoundSystemTheTestSets) {
    const auto port = server_->port();
    const auto post = [&](std::string_view path, const std::string& body) {
        return http_call(port, http::verb::post, control(path), body).status;
    };
    // Compared below as exact text, so the order of the fields and the lack of spaces matter.
    const std::string drives = R"([{"letter":"/","name":"","free":1000,"total":5000},)"
                               R"({"letter":"/media/me/STICK","name":"STICK","free":7,"total":8}])";
    EXPECT_EQ(post("/__test/drives", drives), 200u);
    EXPECT_EQ(post("/__test/audio", R"({"outputs":[{"id":"sink.b","name":"Speakers"},{"id":"sink.a","name":"Phones"}],)"
                                    R"("inputs":[{"id":"mic","name":"Microphone"}],)"
                                    R"("programs":["vlc","Firefox","VLC","aplay"]})"),
              200u);
    // Bodies the controls can't read change nothing.
    for (const char* body : {R"([{"letter":"/","free":-1}])", R"({"letter":"/"})", R"([{"name":3}])", "not json"})
        EXPECT_EQ(post("/__test/drives", body), 400u) << body;
    for (const char* body : {R"({"outputs":[{"id":1}]})", R"({"speakers":[]})", R"({"programs":[3]})", "[]"})
        EXPECT_EQ(post("/__test/audio", body), 400u) << body;

    Bridge bridge(port, bridge_target());
    const auto answer = [&](int id, const std::string& cmd, const std::string& args = "{}") {
        const std::string head = R"({"id":)" + std::to_string(id) + ",";
        bridge.send(head + R"("cmd":")" + cmd + R"(","args":)" + args + "}");
        const auto reply = bridge.next(head);
        // Cuts the value out of a good reply: 5 characters for "ok": and 1 for the closing brace.
        // {"id":36,"ok":[]} has 17 characters and a head of 9, which leaves 17 - 9 - 6 = 2, the
        // "[]". Any other reply is returned whole, so a failure shows the error.
        return reply.starts_with(head + R"("ok":)") ? reply.substr(head.size() + 5, reply.size() - head.size() - 6)
                                                    : reply;
    };
    EXPECT_EQ(answer(30, "drives"), drives);
    EXPECT_EQ(answer(31, "audio_devices", R"({"capture":false})"),
              R"([{"id":"sink.b","name":"Speakers"},{"id":"sink.a","name":"Phones"}])");
    EXPECT_EQ(answer(32, "audio_devices", R"({"capture":true})"), R"([{"id":"mic","name":"Microphone"}])");
    // Names that differ only in case are listed once, with the first spelling, and sorted without
    // regard to case: by plain byte order "Firefox" would come before "aplay".
    EXPECT_EQ(answer(33, "audio_apps"), R"(["aplay","Firefox","vlc"])");

    // A new listing replaces the old one whole.
    EXPECT_EQ(post("/__test/audio", R"({"programs":["mpv"]})"), 200u);
    EXPECT_EQ(post("/__test/drives", "[]"), 200u);
    // The last body named no outputs, so the earlier ones are gone rather than kept.
    EXPECT_EQ(answer(34, "audio_devices", R"({"capture":false})"), "[]");
    EXPECT_EQ(answer(35, "audio_apps"), R"(["mpv"])");
    EXPECT_EQ(answer(36, "drives"), "[]");
}

TEST_F(TestServer, CarriesCallsAndReplies) {
    Bridge bridge(server_->port(), bridge_target());
    bridge.send(R"({"id":1,"cmd":"overview","args":{}})");
    EXPECT_TRUE(bridge.next(R"({"id":1,)").starts_with(R"({"id":1,"ok":{"devices":[{"id":")"));
    // An unknown profile is answered with null, not an error. The extra argument is there for the
    // log check below.
    bridge.send(R"({"id":2,"cmd":"profile","args":{"name":"No such profile","password":"hunter2"}})");
    EXPECT_EQ(bridge.next(R"({"id":2,)"), R"({"id":2,"ok":null})");
    // Command names are matched by case, so this one isn't "overview".
    bridge.send(R"({"id":3,"cmd":"Overview","args":{}})");
    EXPECT_EQ(bridge.next(R"({"id":3,)"), R"({"id":3,"err":"Command Overview not found"})");

    const auto log = http_call(server_->port(), http::verb::get, control("/__test/log")).body;
    // The closing bracket ties the three names to the end of the list, whatever earlier tests have
    // logged. The unknown command is logged too.
    EXPECT_NE(log.find(R"("overview","profile","Overview"])"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

// The key preview answers with one binary frame: the call's id as 8 bytes, big-endian,
// then the PNG of the key as the deck draws it, at the model's size for that position.
TEST_F(TestServer, SendsKeyPreviewsAsPngFrames) {
    Bridge bridge(server_->port(), bridge_target());
    struct Case {
        std::uint64_t id;
        unsigned pos;
        unsigned page;
        std::uint32_t size;
    };
    std::vector<render::Image> pictures;
    // The ids need two bytes, so a wrong byte order would show: 258 is 0x0102, sent as 1 then 2.
    // The first two cases differ only in their page, and position 5 has a smaller picture than
    // position 0.
    for (const Case& c : {Case{258, 0, 0, 95}, Case{259, 0, 1, 95}, Case{260, 5, 0, 82}}) {
        bridge.send(R"({"id":)" + std::to_string(c.id) +
                    R"(,"cmd":"render_key","args":{"device":"ajazz-akp153e-rev2","pos":)" + std::to_string(c.pos) +
                    R"(,"key":{"title":"Hi","color":"#336699","action":{"type":"pageIndicator"}},"page":)" +
                    std::to_string(c.page) + R"(,"pages":3,"pack":null,"picture":null}})");
        std::string frame;
        // Events may arrive ahead of the frame. A timeout gives "", which ends the loop and fails
        // the assertion.
        do {
            frame = bridge.next();
        } while (frame.starts_with(R"({"event")"));
        ASSERT_TRUE(frame.starts_with("bin:")) << frame;
        // The upper six bytes stay zero, as these ids fit in 16 bits.
        std::string id(8, '\0');
        id[6] = static_cast<char>(c.id >> 8);
        id[7] = static_cast<char>(c.id & 0xff);
        EXPECT_EQ(frame.substr(4, 8), id);
        // Skips the 4 characters of "bin:" and the 8 bytes of the id. The view points into
        // `frame`, which outlives it.
        const auto png = std::string_view(frame).substr(12);
        auto image = render::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->channels(), render::Image::rgb);
        EXPECT_EQ(image->width(), c.size);
        EXPECT_EQ(image->height(), c.size);
        const auto bytes = image->bytes();
        bool one_colour = true;
        // Compares each byte with the same channel of the first pixel, so byte 4 with byte 1, and
        // stops at the first difference.
        for (std::size_t i = 3; i < bytes.size() && one_colour; ++i) one_colour = bytes[i] == bytes[i % 3];
        EXPECT_FALSE(one_colour) << "the title and the page number are drawn";
        pictures.push_back(std::move(*image));
    }
    // The page number comes from the key's action, drawn afresh for each page.
    EXPECT_FALSE(std::ranges::equal(pictures[0].bytes(), pictures[1].bytes()));
}

TEST_F(TestServer, MalformedFramesGetAnErrorAndTheNextCallIsServed) {
    Bridge bridge(server_->port(), bridge_target());
    bridge.send("not json at all");
    // No id can be read from this text, so the error carries null. The next message has an id but
    // no command, and its id is repeated.
    EXPECT_EQ(bridge.next(R"({"id":null)"), R"({"id":null,"err":"That message isn't a call the program understands"})");
    bridge.send(R"({"id":5,"args":{}})");
    EXPECT_EQ(bridge.next(R"({"id":5,)"), R"({"id":5,"err":"That message isn't a call the program understands"})");
    bridge.send(R"({"id":6,"cmd":"set_brightness","args":{"level":"x"}})");
    EXPECT_TRUE(bridge.next(R"({"id":6,)").starts_with(R"({"id":6,"err":"invalid args `level`)"));
    bridge.send(R"({"id":7,"cmd":"profile","args":{"name":"x"}})");
    EXPECT_EQ(bridge.next(R"({"id":7,)"), R"({"id":7,"ok":null})");
}

TEST_F(TestServer, TaskCommandsAnswerWhenTheyEnd) {
    Bridge bridge(server_->port(), bridge_target());
    bridge.send(R"({"id":10,"cmd":"__hold","args":{}})");
    bridge.send(R"({"id":11,"cmd":"profile","args":{"name":"x"}})");
    // The prefix has no comma, so it matches both 10 and 11. Whichever reply comes first is
    // returned, which shows that the held call doesn't keep back the one sent after it.
    EXPECT_EQ(bridge.next(R"({"id":1)"), R"({"id":11,"ok":null})");
    EXPECT_EQ(http_call(server_->port(), http::verb::post, control("/__test/release")).status, 200u);
    EXPECT_EQ(bridge.next(R"({"id":1)"), R"({"id":10,"ok":"held"})");
}

TEST_F(TestServer, SendsEventsToThePage) {
    Bridge bridge(server_->port(), bridge_target());
    bridge.send(R"({"id":20,"cmd":"set_brightness","args":{"level":50}})");
    EXPECT_EQ(bridge.next(R"({"event":"changed")"), R"({"event":"changed","payload":null})");

    EXPECT_EQ(http_call(server_->port(), http::verb::post, control("/__test/deck-under-test"), "ajazz-akp153e-rev2")
                  .status,
              200u);
    // The simulated deck may still be connecting: press until the page hears of it.
    std::string press;
    // Ends with the first press the page hears of, or after 20 attempts of about 1.25 seconds
    // each.
    for (int attempt = 0; attempt < 20 && press.empty(); ++attempt) {
        const auto answer = http_call(server_->port(), http::verb::post, control("/__test/deck") + "&n=0", "press 0");
        EXPECT_EQ(answer.body, "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Released on every attempt, so the next one starts with the key up.
        http_call(server_->port(), http::verb::post, control("/__test/deck") + "&n=0", "release 0");
        press = bridge.next(R"({"event":"deck-press")", std::chrono::seconds(1));
    }
    EXPECT_TRUE(press.starts_with(R"({"event":"deck-press","payload":[)")) << press;
    EXPECT_TRUE(press.ends_with(",1]}")) << press;
    // A screen with no button under it can't be pressed, and the control says so.
    const auto refused = http_call(server_->port(), http::verb::post, control("/__test/deck") + "&n=0", "press 5");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "There's no key or button at position 5");

    // Input is played only to a running recording, and only in the shape the control reads.
    const auto key = R"([{"kind":"keyDown","vk":65}])";
    // Well-formed input, even an empty list, gets 409 while nothing is recording.
    for (const std::string body : {key, "[]"})
        EXPECT_EQ(http_call(server_->port(), http::verb::post, control("/__test/input"), body).status, 409u) << body;
    // These get 400 although nothing is recording either, so the shape is checked before the
    // recording. The last one fails for its extra field.
    for (const std::string body : {R"([{"kind":"jump"}])", R"([{"kind":"button"}])", R"([{"kind":"keyUp","vk":1,"x":2}])"})
        EXPECT_EQ(http_call(server_->port(), http::verb::post, control("/__test/input"), body).status, 400u) << body;
    bridge.send(R"({"id":21,"cmd":"record_start","args":{}})");
    // Waiting for this reply makes sure the recording runs before input is posted.
    EXPECT_EQ(bridge.next(R"({"id":21,)"), R"({"id":21,"ok":null})");
    EXPECT_EQ(http_call(server_->port(), http::verb::post, control("/__test/input"), key).status, 200u);
    // Closing ends the recording, and the page hears of it over the bridge, which stays connected.
    EXPECT_EQ(http_call(server_->port(), http::verb::post, control("/__test/close")).status, 200u);
    EXPECT_EQ(bridge.next(R"({"event":"record-stopped")"), R"({"event":"record-stopped","payload":null})");
}

}  // namespace
}  // namespace corvanel::testing
