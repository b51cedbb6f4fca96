#include "obs/client.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "obs/runtime.h"

namespace corvanel::obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubprotocol = "obswebsocket.json";
constexpr std::string_view kLost = "the connection to OBS was lost";
constexpr std::string_view kIdentifiedId = "#identified";
constexpr std::string_view kPluginRequest = "CallVendorRequest";

// Reading: a message comes in pieces of at most this many bytes. After its first
// kFreeReads pieces, a message must average kMinPiece bytes a piece, which a sender of
// whole frames always does and a sender of one-byte fragments never does.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFreeReads = 64;
constexpr std::size_t kMinPiece = 256;
// Pings and pongs: more than this many within a second end the connection.
constexpr std::size_t kMaxControlFrames = 32;
// Frames of every kind: more than this many within a second end the connection. OBS sends
// each message in one frame, and even a catalog load of a huge scene collection, one
// answer per request, stays far below.
constexpr std::size_t kMaxFrames = 100'000;
// Closing: how long the peer has to answer our close frame before the socket is shut.
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr auto kRefusalGrace = std::chrono::milliseconds(200);
// A waiting request looks this often whether its owner still wants the connection.
constexpr auto kAbandonCheck = std::chrono::seconds(1);
// While no answer is awaited, the socket is read at most this often when there is nothing
// to read yet: a peer that sends one event on another's heels wakes the runtime once a
// pace for all that came meanwhile, not once an event.
constexpr auto kReadPace = std::chrono::milliseconds(10);

std::string sha256_base64(std::string_view text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out(sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// What the client refuses of a peer; each ends the connection with one log line.
enum class Refusal { TooDeep, TooLarge, TooBig, Fragments, ControlFrames, Frames, NoAnswer };

// Counts within windows of one second.
struct RateWindow {
    platform::Clock::MonotonicPoint start{};
    std::size_t count = 0;

    // Adds `n`; true when this takes the window's count past `limit`.
    bool passes(platform::Clock::MonotonicPoint now, std::size_t n, std::size_t limit) {
        if (now - start >= std::chrono::seconds(1)) {
            start = now;
            count = 0;
        }
        const bool within = count <= limit;
        count += n;
        return within && count > limit;
    }
};

// Follows the WebSocket frames in the bytes read from OBS (after the HTTP answer that opens
// the connection), so that every frame counts whatever its kind or size: the WebSocket
// layer passes empty continuation frames by without a word to its reader.
class FrameTally {
public:
    // How many frames begin in these bytes.
    std::size_t feed(std::span<const unsigned char> bytes) {
        std::size_t frames = 0;
        for (std::size_t i = 0; i < bytes.size();) {
            const unsigned char b = bytes[i];
            switch (part_) {
                case Part::HttpHead: {
                    static constexpr std::string_view kEnd = "\r\n\r\n";
                    matched_ = b == kEnd[matched_] ? matched_ + 1 : (b == '\r' ? 1 : 0);
                    if (matched_ == kEnd.size()) part_ = Part::Start;
                    ++i;
                    break;
                }
                case Part::Start:
                    ++frames;
                    part_ = Part::Length;
                    ++i;
                    break;
                case Part::Length: {
                    masked_ = (b & 0x80) != 0;
                    const unsigned length = b & 0x7F;
                    left_ = length == 126 ? 2 : length == 127 ? 8 : 0;
                    payload_ = left_ ? 0 : length;
                    part_ = left_ ? Part::LongLength : after_length();
                    ++i;
                    break;
                }
                case Part::LongLength:
                    payload_ = (payload_ << 8) | b;
                    if (--left_ == 0) part_ = after_length();
                    ++i;
                    break;
                case Part::MaskKey:
                    if (--left_ == 0) part_ = payload_ ? Part::Payload : Part::Start;
                    ++i;
                    break;
                case Part::Payload: {
                    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, bytes.size() - i));
                    payload_ -= skip;
                    i += skip;
                    if (payload_ == 0) part_ = Part::Start;
                    break;
                }
            }
        }
        return frames;
    }

private:
    enum class Part { HttpHead, Start, Length, LongLength, MaskKey, Payload };

    Part after_length() {
        if (masked_) {
            left_ = 4;
            return Part::MaskKey;
        }
        return payload_ ? Part::Payload : Part::Start;
    }

    Part part_ = Part::HttpHead;
    std::size_t matched_ = 0;   // bytes of the HTTP head's end seen so far
    unsigned left_ = 0;         // bytes of a long length or of a mask key still to come
    bool masked_ = false;
    std::uint64_t payload_ = 0;  // payload bytes still to come
};

// The TCP socket under the WebSocket, telling `on_frames` how many frames each read brought,
// and pacing its reads while `may_pace` says no answer is awaited.
class CountingSocket {
public:
    using executor_type = tcp::socket::executor_type;

    template <class Executor>
    explicit CountingSocket(const Executor& executor) : socket_(executor), pacer_(executor) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    const tcp::socket& next_layer() const noexcept { return socket_; }

    std::function<void(std::size_t)> on_frames;
    std::function<bool()> may_pace;

    // Ends a paced wait for the next read at once. On the socket's executor.
    void read_now() { pacer_.cancel(); }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                using Handler = std::decay_t<decltype(handler)>;
                Read<Buffers, Handler>(std::move(handler), *this, into);
            },
            token, buffers);
    }

private:
    template <class Buffers, class Handler>
    class Read : public beast::async_base<Handler, executor_type> {
    public:
        Read(Handler&& handler, CountingSocket& owner, const Buffers& buffers)
            : beast::async_base<Handler, executor_type>(std::move(handler), owner.get_executor()),
              owner_(owner),
              buffers_(buffers) {
            if (const auto until = owner_.paced_until()) {
                owner_.pacer_.expires_at(*until);
                owner_.pacer_.async_wait(std::move(*this));
                return;
            }
            owner_.socket_.async_read_some(buffers_, std::move(*this));
        }

        // The paced wait is over, or was cut short: the read begins.
        void operator()(error_code) { owner_.socket_.async_read_some(buffers_, std::move(*this)); }

        void operator()(error_code ec, std::size_t n) {
            if (n > 0) owner_.last_read_ = std::chrono::steady_clock::now();
            std::size_t frames = 0;
            const auto read = beast::buffers_prefix(n, buffers_);
            for (const auto piece : beast::buffers_range_ref(read)) {
                frames += owner_.tally_.feed({static_cast<const unsigned char*>(piece.data()), piece.size()});
            }
            if (frames && owner_.on_frames) owner_.on_frames(frames);
            this->complete_now(ec, n);
        }

    private:
        CountingSocket& owner_;
        Buffers buffers_;
    };

    // When the next read may begin: none for at once (an answer is awaited, something is
    // there to read already, or the last read that brought anything lies a pace back).
    std::optional<std::chrono::steady_clock::time_point> paced_until() {
        if (!may_pace || !may_pace()) return std::nullopt;
        const auto at = last_read_ + kReadPace;
        if (std::chrono::steady_clock::now() >= at) return std::nullopt;
        error_code ec;
        if (socket_.available(ec) > 0 || ec) return std::nullopt;
        return at;
    }

    tcp::socket socket_;
    asio::steady_timer pacer_;
    std::chrono::steady_clock::time_point last_read_{};
    FrameTally tally_;
};

// Closing the WebSocket tears down the TCP socket beneath.
template <class Handler>
void async_teardown(beast::role_type role, CountingSocket& socket, Handler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

websocket::close_code close_code_of(Refusal why) {
    switch (why) {
        case Refusal::TooLarge:
        case Refusal::TooBig:
            return websocket::close_code::too_big;
        case Refusal::NoAnswer:
            return websocket::close_code::going_away;
        default:
            return websocket::close_code::policy_error;
    }
}

Json request_message(std::string type, const std::string& id, Json data) {
    Json d = {{"requestType", std::move(type)}, {"requestId", id}};
    if (!data.is_null()) d["requestData"] = std::move(data);
    return {{"op", kOpRequest}, {"d", std::move(d)}};
}

Json reidentify_message(std::uint32_t event_subscriptions) {
    return {{"op", kOpReidentify}, {"d", {{"eventSubscriptions", event_subscriptions}}}};
}

Json identify_message(std::uint32_t event_subscriptions) {
    return {{"op", kOpIdentify}, {"d", {{"rpcVersion", 1}, {"eventSubscriptions", event_subscriptions}}}};
}

// The events waiting to be taken, in the order they came, in one lane per `EventLane`:
// each lane is bounded on its own, and a keyed event is found by its key at once, however
// many sources' states wait.
class EventQueue {
public:
    struct Bounds {
        std::size_t events = 0;         // those as they came and the latest of each kind
        std::size_t source_states = 0;  // the latest state of each source
        std::size_t cost = 0;           // all together
    };

    explicit EventQueue(Bounds bounds) : bounds_(bounds) {}

    // Queues the event, in the place of the one with its key still queued. While a bound is
    // passed, the oldest of a lane that gives way go into `gone` (the new one stays whatever
    // it costs); returns whether any did.
    bool push(ObsEvent event, std::size_t cost, EventSlot slot, std::vector<ObsEvent>& gone) {
        auto& lane = lanes_[index(slot.lane)];
        // The key is held twice (by the entry and by the index), and a peer makes it as long
        // as the names it sends: it costs as much as the event does.
        cost += 2 * slot.key.size();
        if (!slot.key.empty()) {
            if (const auto same = keyed_.find(slot.key); same != keyed_.end()) {
                gone.push_back(remove(lane, same->second));
            }
        }
        lane.push_back({std::move(event), cost, std::move(slot.key), next_order_++});
        cost_ += cost;
        if (!lane.back().key.empty()) keyed_[lane.back().key] = std::prev(lane.end());
        const auto newest = std::prev(lane.end());
        bool lost = false;
        while (Lane* from = giving_way(newest)) {
            gone.push_back(remove(*from, from->begin()));
            lost = true;
        }
        return lost;
    }

    std::optional<ObsEvent> take() {
        Lane* first = nullptr;
        for (auto& lane : lanes_) {
            if (!lane.empty() && (first == nullptr || lane.front().order < first->front().order)) first = &lane;
        }
        if (first == nullptr) return std::nullopt;
        return remove(*first, first->begin());
    }

    bool empty() const {
        return std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.empty(); });
    }

private:
    struct Entry {
        ObsEvent event;
        std::size_t cost = 0;
        std::string key;
        std::uint64_t order = 0;  // when it came, among all lanes
    };
    using Lane = std::list<Entry>;

    static std::size_t index(EventLane lane) { return static_cast<std::size_t>(lane); }

    // The lane whose first event gives way to a bound passed: none when no bound is passed,
    // or when only the newest event could.
    Lane* giving_way(Lane::iterator newest) {
        auto& as_it_came = lanes_[index(EventLane::AsItCame)];
        auto& states = lanes_[index(EventLane::SourceState)];
        const auto may = [&](Lane& lane) { return !lane.empty() && lane.begin() != newest; };
        if (as_it_came.size() + lanes_[index(EventLane::LatestOfKind)].size() > bounds_.events && may(as_it_came)) {
            return &as_it_came;
        }
        if (states.size() > bounds_.source_states && may(states)) return &states;
        if (cost_ <= bounds_.cost) return nullptr;
        // Past the cost, the one that came first of either lane.
        if (!may(as_it_came)) return may(states) ? &states : nullptr;
        if (!may(states)) return &as_it_came;
        return as_it_came.front().order < states.front().order ? &as_it_came : &states;
    }

    ObsEvent remove(Lane& lane, Lane::iterator at) {
        cost_ -= at->cost;
        if (!at->key.empty()) keyed_.erase(at->key);
        ObsEvent event = std::move(at->event);
        lane.erase(at);
        return event;
    }

    Bounds bounds_;
    std::array<Lane, 3> lanes_;
    std::unordered_map<std::string, Lane::iterator> keyed_;
    std::uint64_t next_order_ = 0;
    std::size_t cost_ = 0;
};

}  // namespace

struct ObsClient::Impl : std::enable_shared_from_this<ObsClient::Impl> {
    using Channel = asio::experimental::concurrent_channel<void(error_code, Answer)>;
    using Notify = asio::experimental::concurrent_channel<void(error_code)>;

    // One message's text, or why reading it stopped.
    struct ReadOutcome {
        error_code ec;
        std::optional<Refusal> refusal;
    };

    explicit Impl(ConnectOptions given)
        : options(std::move(given)), events({options.event_queue, options.source_states, options.max_queued_cost}) {}

    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(detail::app_runtime())};
    websocket::stream<CountingSocket> ws{strand};
    ConnectOptions options;

    // Touched on the strand only.
    std::deque<std::string> outbox;
    bool writing = false;
    bool handshake_over = false;  // the handshake is over: the connect time-out no longer applies
    RateWindow control_frames;
    RateWindow frames;

    std::mutex mutex;  // guards what follows
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::string, std::shared_ptr<Channel>, std::less<>> pending;
    EventQueue events;
    bool dropped = false;
    bool refused = false;  // the connection ended over something OBS sent
    Notify notify{strand, 1};

    platform::Clock& clock() const { return options.clock ? *options.clock : platform::system_clock(); }
    static long long seconds_of(std::chrono::milliseconds time) {
        return std::chrono::ceil<std::chrono::seconds>(time).count();
    }

    void send(std::string text) {
        asio::post(strand, [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->closed_now()) return;
            self->outbox.push_back(std::move(text));
            if (self->writing) return;
            self->writing = true;
            asio::co_spawn(self->strand, self->write_loop(), asio::detached);
        });
    }

    bool closed_now() {
        std::lock_guard lock(mutex);
        return closed;
    }

    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        while (!outbox.empty() && !closed_now()) {
            auto [ec, n] = co_await ws.async_write(asio::buffer(outbox.front()), kAwait);
            outbox.pop_front();
            if (ec) {
                finish();
                break;
            }
        }
        outbox.clear();
        writing = false;
    }

    // Fails every waiting request, ends the event stream and closes the connection with a
    // close frame, giving OBS a moment to answer it before the socket is shut. Runs on
    // the strand.
    void finish(websocket::close_code code = websocket::close_code::normal,
                std::chrono::milliseconds grace = kCloseGrace) {
        std::map<std::string, std::shared_ptr<Channel>, std::less<>> waiting;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            waiting.swap(pending);
        }
        for (auto& [id, channel] : waiting) channel->try_send(error_code{}, tl::unexpected(std::string(kLost)));
        notify.try_send(error_code{});
        if (!handshake_over) {
            shut();
            return;
        }
        say_goodbye(code, grace);
    }

    // Sends a close frame and shuts the socket once OBS answers it, or after `grace`.
    void say_goodbye(websocket::close_code code, std::chrono::milliseconds grace) {
        if (!ws.is_open()) {
            shut();
            return;
        }
        auto self = shared_from_this();
        auto timer = std::make_shared<asio::steady_timer>(strand, grace);
        ws.async_close(websocket::close_reason(code), [self, timer](error_code) {
            timer->cancel();
            self->shut();
        });
        timer->async_wait([self, timer](error_code ec) {
            if (!ec) self->shut();
        });
    }

    void shut() {
        ws.next_layer().read_now();
        error_code ignored;
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close(ignored);
    }

    // Ends the connection over something the peer did, with one log line. Runs on the strand.
    void refuse(Refusal why, std::string_view request = {}) {
        if (closed_now()) return;
        if (why != Refusal::NoAnswer) mark_refused();
        const auto where = fmt::format("OBS at {}:{}", options.host, options.port);
        std::string line;
        switch (why) {
            case Refusal::TooDeep:
                line = fmt::format("{} sent a message nested more than {} deep", where, options.limits.max_depth);
                break;
            case Refusal::TooLarge:
                line = fmt::format("{} sent a message too large to keep", where);
                break;
            case Refusal::TooBig:
                line = fmt::format("{} sent a message over {} bytes", where, options.max_message);
                break;
            case Refusal::Fragments:
                line = fmt::format("{} sent a message in too many small pieces", where);
                break;
            case Refusal::ControlFrames:
                line = fmt::format("{} sent more than {} pings a second", where, kMaxControlFrames);
                break;
            case Refusal::Frames:
                line = fmt::format("{} sent more than {} frames a second", where, kMaxFrames);
                break;
            case Refusal::NoAnswer:
                line = fmt::format("{} didn't answer {} within {} s", where, request, seconds_of(options.request_timeout));
                break;
        }
        log::write_log_line(line + "; Corvanel closed the connection");
        if (!handshake_over) {
            shut();  // the handshake's own read fails and reports it
            return;
        }
        finish(close_code_of(why), why == Refusal::NoAnswer ? std::chrono::milliseconds(kCloseGrace) : kRefusalGrace);
    }

    // Notes that OBS sent something the client can't take (a slow OBS sends nothing wrong).
    void mark_refused() {
        std::lock_guard lock(mutex);
        refused = true;
    }
    bool refused_now() {
        std::lock_guard lock(mutex);
        return refused;
    }

    void deliver(std::string_view id, Answer answer) {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard lock(mutex);
            const auto found = pending.find(id);
            if (found == pending.end()) return;
            channel = std::move(found->second);
            pending.erase(found);
        }
        channel->try_send(error_code{}, std::move(answer));
    }

    // Queues the event; those that give way to make room count as lost.
    void queue_event(ObsEvent event, std::size_t cost) {
        EventSlot slot = obs_event_slot(event);
        std::vector<ObsEvent> gone;  // freed after the lock is let go
        {
            std::lock_guard lock(mutex);
            if (events.push(std::move(event), cost, std::move(slot), gone)) dropped = true;
        }
        notify.try_send(error_code{});
    }

    std::optional<ObsEvent> take_event() {
        std::lock_guard lock(mutex);
        return events.take();
    }

    // Handles one message after identification; false when the connection must end.
    bool handle(std::string_view text) {
        auto read = read_obs_message(text, options.limits);
        if (!read) {
            if (read.error() == MessageFault::NotJson) {
                mark_refused();
                finish(websocket::close_code::bad_payload, kRefusalGrace);
            } else {
                refuse(read.error() == MessageFault::TooDeep ? Refusal::TooDeep : Refusal::TooLarge);
            }
            return false;
        }
        const std::size_t cost = read->cost;
        auto incoming = decode_obs_message(std::move(read->json));
        if (!incoming) {
            mark_refused();
            finish(websocket::close_code::bad_payload, kRefusalGrace);
            return false;
        }
        if (auto* answer = std::get_if<ObsAnswerMessage>(&*incoming)) {
            deliver(answer->request_id, std::move(answer->answer));
        } else if (std::holds_alternative<ObsIdentifiedMessage>(*incoming)) {
            deliver(kIdentifiedId, Json::object());
        } else if (auto* event = std::get_if<ObsEvent>(&*incoming)) {
            queue_event(std::move(*event), cost);
        }
        return true;
    }

    // Counts pings and pongs; too many in a second end the connection. Runs inside a read.
    void on_control_frame(websocket::frame_type kind) {
        if (kind == websocket::frame_type::close) return;
        if (!control_frames.passes(clock().monotonic_now(), 1, kMaxControlFrames)) return;
        asio::post(strand, [self = shared_from_this()] { self->refuse(Refusal::ControlFrames); });
    }

    // Counts every frame read; too many in a second end the connection. Runs inside a read.
    void on_frames(std::size_t count) {
        if (!frames.passes(clock().monotonic_now(), count, kMaxFrames)) return;
        asio::post(strand, [self = shared_from_this()] { self->refuse(Refusal::Frames); });
    }

    // Reads one whole message into `buffer`, piece by piece, so that a message cut into
    // tiny fragments is noticed.
    asio::awaitable<ReadOutcome> read_text(beast::flat_buffer& buffer) {
        buffer.clear();
        std::size_t reads = 0;
        do {
            auto [ec, n] = co_await ws.async_read_some(buffer, kReadChunk, kAwait);
            if (ec == websocket::error::message_too_big) co_return ReadOutcome{ec, Refusal::TooBig};
            if (ec) co_return ReadOutcome{ec, std::nullopt};
            if (++reads > kFreeReads && buffer.size() < reads * kMinPiece) {
                co_return ReadOutcome{{}, Refusal::Fragments};
            }
        } while (!ws.is_message_done());
        co_return ReadOutcome{};
    }

    static std::string_view text_of(const beast::flat_buffer& buffer) {
        return {static_cast<const char*>(buffer.data().data()), buffer.size()};
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        for (;;) {
            const auto outcome = co_await read_text(buffer);
            if (outcome.refusal) refuse(*outcome.refusal);
            if (outcome.refusal || outcome.ec) break;
            if (!handle(text_of(buffer))) break;
        }
        finish();
    }

    // Ends when the request has waited its whole time (true) or the connection's owner no
    // longer wants it (false).
    asio::awaitable<bool> expiry(std::chrono::milliseconds timeout) {
        auto& time = clock();
        const auto deadline = time.monotonic_now() + timeout;
        for (;;) {
            if (options.abandoned && options.abandoned()) co_return false;
            const auto now = time.monotonic_now();
            if (now >= deadline) co_return true;
            co_await detail::wait_until(time, std::min<platform::Clock::MonotonicPoint>(deadline, now + kAbandonCheck));
        }
    }

    asio::awaitable<Answer> call(std::string id, Json message, std::string what) {
        auto self = shared_from_this();
        auto channel = std::make_shared<Channel>(strand, 1);
        {
            std::lock_guard lock(mutex);
            if (closed) co_return tl::unexpected(std::string(kLost));
            pending.emplace(id, channel);
        }
        // The answer is read as soon as it comes.
        asio::post(strand, [self] { self->ws.next_layer().read_now(); });
        send(message.dump(-1, ' ', false, Json::error_handler_t::replace));
        const bool plugin = what == kPluginRequest;
        const auto timeout = plugin ? options.plugin_request_timeout : options.request_timeout;
        auto got = co_await (channel->async_receive(kAwait) || expiry(timeout));
        if (got.index() == 1) {
            const bool timed_out = std::get<1>(got);
            if (timed_out && plugin) {
                // A slow plugin says nothing about OBS: only this request gives up, and an
                // answer that comes later finds no one waiting.
                std::lock_guard lock(mutex);
                pending.erase(id);
                co_return tl::unexpected(fmt::format("no answer came within {} s", seconds_of(timeout)));
            }
            asio::post(strand, [self, timed_out, what = std::move(what)] {
                if (timed_out) {
                    self->refuse(Refusal::NoAnswer, what);
                } else {
                    self->finish(websocket::close_code::going_away);
                }
            });
            if (!timed_out) co_return tl::unexpected(std::string(kLost));
            co_return tl::unexpected(fmt::format("no answer came within {} s", seconds_of(timeout)));
        }
        auto [ec, answer] = std::get<0>(std::move(got));
        if (ec) co_return tl::unexpected(std::string(kLost));
        co_return std::move(answer);
    }

    // Reads one text message during the handshake: null when it isn't a message OBS
    // would send, none when the connection failed.
    asio::awaitable<std::optional<Json>> read_json(beast::flat_buffer& buffer, error_code& ec) {
        const auto outcome = co_await read_text(buffer);
        if (outcome.refusal) {
            refuse(*outcome.refusal);
            co_return Json();
        }
        ec = outcome.ec;
        if (ec) co_return std::nullopt;
        auto read = read_obs_message(text_of(buffer), options.limits);
        if (!read) {
            mark_refused();
            if (read.error() != MessageFault::NotJson) {
                refuse(read.error() == MessageFault::TooDeep ? Refusal::TooDeep : Refusal::TooLarge);
            }
            co_return Json();
        }
        co_return std::move(read->json);
    }
    asio::awaitable<tl::expected<void, ConnectFailure>> handshake(bool& timed_out) {
        using K = ConnectFailureKind;
        const auto where = fmt::format("{}:{}", options.host, options.port);
        auto unreachable = [&](const error_code& ec) {
            return tl::unexpected(ConnectFailure{K::Unreachable, timed_out ? "the time-out passed" : ec.message()});
        };
        tcp::resolver resolver(strand);
        auto [rec, endpoints] = co_await resolver.async_resolve(options.host, std::to_string(options.port), kAwait);
        if (rec) co_return unreachable(rec);
        ws.next_layer().on_frames = [this](std::size_t count) { on_frames(count); };
        ws.next_layer().may_pace = [this] {
            std::lock_guard lock(mutex);
            return handshake_over && pending.empty();
        };
        auto [cec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kAwait);
        if (cec) co_return unreachable(cec);

        ws.read_message_max(options.max_message);
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
        }));
        websocket::response_type response;
        auto [hec] = co_await ws.async_handshake(response, where, "/", kAwait);
        if (hec) {
            if (timed_out) co_return unreachable(hec);
            co_return tl::unexpected(ConnectFailure{K::Other, fmt::format("the WebSocket handshake failed: {}", hec.message())});
        }
        ws.text(true);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control_frame(kind); });

        auto turned_away = [&](const error_code& ec) {
            if (timed_out) return tl::unexpected(ConnectFailure{K::Unreachable, "the time-out passed"});
            const auto& reason = ws.reason();
            if (ec == websocket::error::closed && reason.code != websocket::close_code::none) {
                return tl::unexpected(ConnectFailure{
                    K::TurnedAway, fmt::format("OBS closed the connection ({} {})", static_cast<unsigned>(reason.code),
                                               std::string(reason.reason.c_str()))});
            }
            return tl::unexpected(ConnectFailure{K::TurnedAway, ec.message()});
        };

        beast::flat_buffer buffer;
        error_code ec;
        const auto hello = co_await read_json(buffer, ec);
        if (!hello) co_return turned_away(ec);
        const Json* op = json_member(*hello, "op");
        const Json* d = json_member(*hello, "d");
        if (!op || !op->is_number_integer() || op->get<long long>() != kOpHello || !d || !d->is_object()) {
            co_return tl::unexpected(ConnectFailure{K::Other, "OBS's greeting wasn't understood"});
        }
        Json identify = identify_message(options.event_subscriptions);
        if (const Json* auth = json_member(*d, "authentication")) {
            const Json* challenge = json_member(*auth, "challenge");
            const Json* salt = json_member(*auth, "salt");
            if (!challenge || !challenge->is_string() || !salt || !salt->is_string()) {
                co_return tl::unexpected(ConnectFailure{K::Other, "OBS's greeting wasn't understood"});
            }
            if (options.password) {
                identify["d"]["authentication"] =
                    obs_auth_response(*options.password, salt->get<std::string>(), challenge->get<std::string>());
            }
        }
        auto [wec, wn] = co_await ws.async_write(asio::buffer(identify.dump()), kAwait);
        if (wec) co_return turned_away(wec);
        const auto identified = co_await read_json(buffer, ec);
        if (!identified) co_return turned_away(ec);
        const Json* iop = json_member(*identified, "op");
        if (!iop || !iop->is_number_integer() || iop->get<long long>() != kOpIdentified) {
            co_return tl::unexpected(ConnectFailure{K::TurnedAway, "OBS didn't confirm the identification"});
        }
        if (timed_out) co_return unreachable(ec);
        handshake_over = true;
        // From now on the only handshake is the closing one, which OBS answers at once.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kCloseGrace;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        co_return tl::expected<void, ConnectFailure>{};
    }
};

ObsClient::ObsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ObsClient::~ObsClient() { close(); }

asio::awaitable<tl::expected<std::shared_ptr<ObsClient>, ConnectFailure>> ObsClient::connect(ConnectOptions options) {
    if (sodium_init() < 0) {
        co_return tl::unexpected(ConnectFailure{ConnectFailureKind::Other, "the password library didn't start"});
    }
    auto impl = std::make_shared<Impl>(std::move(options));
    // The whole handshake runs on the client's strand; the time-out closes the socket there.
    auto timed_out = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(impl->strand, impl->options.timeout);
    timer->async_wait([impl, timed_out](error_code ec) {
        // Both this and the handshake run on the strand: a time-out that comes due just
        // after OBS confirmed the identification leaves the new connection alone.
        if (ec || impl->handshake_over) return;
        *timed_out = true;
        error_code ignored;
        beast::get_lowest_layer(impl->ws).close(ignored);
    });
    // Named, not a temporary of the co_await expression (not safe with every compiler).
    auto handshake = impl->handshake(*timed_out);
    auto result = co_await asio::co_spawn(impl->strand, std::move(handshake), asio::use_awaitable);
    asio::post(impl->strand, [timer] { timer->cancel(); });
    if (!result) {
        // A WebSocket that opened is closed with a close frame, as OBS expects.
        asio::post(impl->strand, [impl] { impl->say_goodbye(websocket::close_code::normal, kRefusalGrace); });
        result.error().refused = impl->refused_now();
        co_return tl::unexpected(std::move(result.error()));
    }
    asio::co_spawn(impl->strand, impl->read_loop(), asio::detached);
    co_return std::make_shared<ObsClient>(impl);
}

asio::awaitable<Answer> ObsClient::request(std::string type, Json data) {
    std::string id;
    {
        std::lock_guard lock(impl_->mutex);
        id = std::to_string(++impl_->next_id);
    }
    std::string what = type;
    Json message = request_message(std::move(type), id, std::move(data));
    co_return co_await impl_->call(std::move(id), std::move(message), std::move(what));
}

asio::awaitable<tl::expected<void, std::string>> ObsClient::reidentify(std::uint32_t event_subscriptions) {
    Json message = reidentify_message(event_subscriptions);
    auto answer = co_await impl_->call(std::string(kIdentifiedId), std::move(message), "Reidentify");
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<std::optional<ObsEvent>> ObsClient::next_event() {
    for (;;) {
        if (auto event = take_event()) co_return event;
        if (closed()) co_return std::nullopt;
        auto [ec] = co_await impl_->notify.async_receive(kAwait);
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
    }
}

asio::awaitable<void> ObsClient::event_ready() {
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            if (!impl_->events.empty() || impl_->closed) co_return;
        }
        auto [ec] = co_await impl_->notify.async_receive(kAwait);
        if (ec == asio::error::operation_aborted) co_return;
    }
}

std::optional<ObsEvent> ObsClient::take_event() { return impl_->take_event(); }

bool ObsClient::closed() { return impl_->closed_now(); }

bool ObsClient::refused() { return impl_->refused_now(); }

bool ObsClient::take_dropped_events() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->dropped, false);
}

bool ObsClient::events_waiting() {
    std::lock_guard lock(impl_->mutex);
    return !impl_->events.empty();
}

void ObsClient::close() {
    asio::post(impl_->strand, [impl = impl_] { impl->finish(); });
}

namespace {

// A key made of its parts, each after its length, so that no two lists of parts share one.
std::string slot_key(std::initializer_list<std::string_view> parts) {
    std::string key;
    for (const auto part : parts) fmt::format_to(std::back_inserter(key), "{}:{}", part.size(), part);
    return key;
}

// The text or whole number of a member as text; none when it is neither.
std::optional<std::string> member_text(const Json& data, std::string_view name) {
    const Json* value = json_member(data, name);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return std::nullopt;
}

// The source an event names: by its uuid, else by its name.
std::optional<std::string> source_of(const Json& data, std::string_view uuid, std::string_view name) {
    if (auto by_uuid = member_text(data, uuid)) return by_uuid;
    return member_text(data, name);
}

}  // namespace

EventSlot obs_event_slot(const ObsEvent& event) {
    const std::string& type = event.type;
    const Json& data = event.data;
    if (type == "CurrentProgramSceneChanged" || type == "CurrentPreviewSceneChanged" || type == "InputVolumeMeters") {
        return {type, EventLane::LatestOfKind};
    }
    if (type == "InputMuteStateChanged" || type == "InputVolumeChanged") {
        if (auto input = source_of(data, "inputUuid", "inputName")) return {slot_key({type, *input}), EventLane::SourceState};
        return {};
    }
    if (type == "MediaInputPlaybackStarted" || type == "MediaInputPlaybackEnded" || type == "MediaInputActionTriggered") {
        auto input = source_of(data, "inputUuid", "inputName");
        if (!input) return {};
        // The actions that set the playing state share one key with the starts and ends;
        // the others (next, previous, none) set nothing and only take one another's place.
        std::string_view kind = "state";
        if (type == "MediaInputActionTriggered") {
            static constexpr std::array<std::string_view, 4> kStates{
                "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART",
                "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP"};
            const auto action = member_text(data, "mediaAction");
            if (!action) return {};
            if (std::find(kStates.begin(), kStates.end(), *action) == kStates.end()) kind = "other";
        }
        return {slot_key({"media", kind, *input}), EventLane::SourceState};
    }
    if (type == "SourceFilterEnableStateChanged") {
        const auto source = member_text(data, "sourceName");
        const auto filter = member_text(data, "filterName");
        if (source && filter) return {slot_key({type, *source, *filter}), EventLane::SourceState};
        return {};
    }
    if (type == "SceneItemEnableStateChanged") {
        const auto scene = source_of(data, "sceneUuid", "sceneName");
        const auto item = member_text(data, "sceneItemId");
        if (scene && item) return {slot_key({type, *scene, *item}), EventLane::SourceState};
        return {};
    }
    return {};
}

std::string obs_auth_response(const std::string& password, const std::string& salt, const std::string& challenge) {
    if (sodium_init() < 0) return {};
    return sha256_base64(sha256_base64(password + salt) + challenge);
}

std::optional<std::string> decode_base64(std::string_view text, std::size_t max_text) {
    if (text.size() > max_text || text.size() % 4 != 0) return std::nullopt;
    if (sodium_init() < 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace corvanel::obs
