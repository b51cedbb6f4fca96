#include "obs/client.h"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "obs/runtime.h"

namespace corvanel::obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubprotocol = "obswebsocket.json";
constexpr std::string_view kLost = "the connection to OBS was lost";
constexpr std::string_view kIdentifiedId = "#identified";

enum Op { Hello = 0, Identify = 1, Identified = 2, Reidentify = 3, Event = 5, Request = 6, RequestResponse = 7 };

std::string sha256_base64(std::string_view text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out(sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The answer of one request, from its RequestResponse data.
Answer answer_of(const Json& d) {
    const Json* status = member(d, "requestStatus");
    const Json* result = status ? member(*status, "result") : nullptr;
    if (result == nullptr || !result->is_boolean()) {
        return tl::unexpected(std::string("OBS sent an answer Corvanel doesn't understand"));
    }
    if (!result->get<bool>()) {
        const Json* comment = member(*status, "comment");
        const Json* code = member(*status, "code");
        if (comment && comment->is_string() && !comment->get<std::string>().empty()) {
            return tl::unexpected(comment->get<std::string>());
        }
        return tl::unexpected(
            fmt::format("OBS refused the request (code {})", code && code->is_number_integer() ? code->get<long long>() : 0));
    }
    const Json* data = member(d, "responseData");
    if (data && data->is_object()) return *data;
    return Json::object();
}

Json request_message(std::string type, const std::string& id, Json data) {
    Json d = {{"requestType", std::move(type)}, {"requestId", id}};
    if (!data.is_null()) d["requestData"] = std::move(data);
    return {{"op", Request}, {"d", std::move(d)}};
}

Json reidentify_message(std::uint32_t event_subscriptions) {
    return {{"op", Reidentify}, {"d", {{"eventSubscriptions", event_subscriptions}}}};
}

Json identify_message(std::uint32_t event_subscriptions) {
    return {{"op", Identify}, {"d", {{"rpcVersion", 1}, {"eventSubscriptions", event_subscriptions}}}};
}

}  // namespace

struct ObsClient::Impl : std::enable_shared_from_this<ObsClient::Impl> {
    using Channel = asio::experimental::concurrent_channel<void(error_code, Answer)>;
    using Notify = asio::experimental::concurrent_channel<void(error_code)>;

    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(detail::app_runtime())};
    websocket::stream<tcp::socket> ws{strand};
    ConnectOptions options;

    // Touched on the strand only.
    std::deque<std::string> outbox;
    bool writing = false;
    bool handshake_over = false;  // the handshake is over: the connect time-out no longer applies

    std::mutex mutex;  // guards what follows
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::string, std::shared_ptr<Channel>, std::less<>> pending;
    std::deque<ObsEvent> events;
    bool dropped = false;
    Notify notify{strand, 1};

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
        while (!outbox.empty()) {
            auto [ec, n] = co_await ws.async_write(asio::buffer(outbox.front()), kAwait);
            outbox.pop_front();
            if (ec) {
                finish();
                break;
            }
        }
        writing = false;
    }

    // Fails every waiting request and ends the event stream. Runs on the strand.
    void finish() {
        std::map<std::string, std::shared_ptr<Channel>, std::less<>> waiting;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            waiting.swap(pending);
        }
        for (auto& [id, channel] : waiting) channel->try_send(error_code{}, tl::unexpected(std::string(kLost)));
        notify.try_send(error_code{});
        error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws.next_layer().close(ignored);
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

    void queue_event(ObsEvent event) {
        {
            std::lock_guard lock(mutex);
            if (events.size() >= options.event_queue) {
                events.pop_front();
                dropped = true;
            }
            events.push_back(std::move(event));
        }
        notify.try_send(error_code{});
    }

    // Handles one message after identification; false when the connection must end.
    bool handle(const std::string& text) {
        Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) return false;
        const Json* op = member(message, "op");
        const Json* d = member(message, "d");
        if (!op || !op->is_number_integer() || !d || !d->is_object()) return false;
        switch (op->get<long long>()) {
            case RequestResponse: {
                const Json* id = member(*d, "requestId");
                if (id && id->is_string()) deliver(id->get<std::string>(), answer_of(*d));
                break;
            }
            case Identified:
                deliver(kIdentifiedId, Json::object());
                break;
            case Event: {
                const Json* type = member(*d, "eventType");
                if (!type || !type->is_string()) break;
                const Json* data = member(*d, "eventData");
                queue_event({type->get<std::string>(), data && data->is_object() ? *data : Json::object()});
                break;
            }
            default:
                break;
        }
        return true;
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, kAwait);
            if (ec) break;
            if (!handle(beast::buffers_to_string(buffer.data()))) break;
        }
        finish();
    }

    asio::awaitable<Answer> call(std::string id, Json message) {
        auto channel = std::make_shared<Channel>(strand, 1);
        {
            std::lock_guard lock(mutex);
            if (closed) co_return tl::unexpected(std::string(kLost));
            pending.emplace(id, channel);
        }
        send(message.dump(-1, ' ', false, Json::error_handler_t::replace));
        auto [ec, answer] = co_await channel->async_receive(kAwait);
        if (ec) co_return tl::unexpected(std::string(kLost));
        co_return std::move(answer);
    }

    // Reads one text message during the handshake.
    asio::awaitable<std::optional<Json>> read_json(beast::flat_buffer& buffer, error_code& ec) {
        buffer.clear();
        std::size_t n = 0;
        std::tie(ec, n) = co_await ws.async_read(buffer, kAwait);
        if (ec) co_return std::nullopt;
        Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (message.is_discarded()) co_return Json();
        co_return message;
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
        auto [cec, endpoint] = co_await asio::async_connect(ws.next_layer(), endpoints, kAwait);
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
        const Json* op = member(*hello, "op");
        const Json* d = member(*hello, "d");
        if (!op || !op->is_number_integer() || op->get<long long>() != Hello || !d || !d->is_object()) {
            co_return tl::unexpected(ConnectFailure{K::Other, "OBS's greeting wasn't understood"});
        }
        Json identify = identify_message(options.event_subscriptions);
        if (const Json* auth = member(*d, "authentication")) {
            const Json* challenge = member(*auth, "challenge");
            const Json* salt = member(*auth, "salt");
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
        const Json* iop = member(*identified, "op");
        if (!iop || !iop->is_number_integer() || iop->get<long long>() != Identified) {
            co_return tl::unexpected(ConnectFailure{K::TurnedAway, "OBS didn't confirm the identification"});
        }
        if (timed_out) co_return unreachable(ec);
        handshake_over = true;
        co_return tl::expected<void, ConnectFailure>{};
    }
};

ObsClient::ObsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ObsClient::~ObsClient() { close(); }

asio::awaitable<tl::expected<std::shared_ptr<ObsClient>, ConnectFailure>> ObsClient::connect(ConnectOptions options) {
    if (sodium_init() < 0) {
        co_return tl::unexpected(ConnectFailure{ConnectFailureKind::Other, "the password library didn't start"});
    }
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    // The whole handshake runs on the client's strand; the time-out closes the socket there.
    auto timed_out = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(impl->strand, impl->options.timeout);
    timer->async_wait([impl, timed_out](error_code ec) {
        // Both this and the handshake run on the strand: a time-out that comes due just
        // after OBS confirmed the identification leaves the new connection alone.
        if (ec || impl->handshake_over) return;
        *timed_out = true;
        error_code ignored;
        impl->ws.next_layer().close(ignored);
    });
    // Named, not a temporary of the co_await expression (not safe with every compiler).
    auto handshake = impl->handshake(*timed_out);
    auto result = co_await asio::co_spawn(impl->strand, std::move(handshake), asio::use_awaitable);
    asio::post(impl->strand, [timer] { timer->cancel(); });
    if (!result) {
        error_code ignored;
        impl->ws.next_layer().close(ignored);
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
    Json message = request_message(std::move(type), id, std::move(data));
    co_return co_await impl_->call(std::move(id), std::move(message));
}

asio::awaitable<tl::expected<void, std::string>> ObsClient::reidentify(std::uint32_t event_subscriptions) {
    Json message = reidentify_message(event_subscriptions);
    auto answer = co_await impl_->call(std::string(kIdentifiedId), std::move(message));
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

std::optional<ObsEvent> ObsClient::take_event() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->events.empty()) return std::nullopt;
    ObsEvent event = std::move(impl_->events.front());
    impl_->events.pop_front();
    return event;
}

bool ObsClient::closed() { return impl_->closed_now(); }

bool ObsClient::take_dropped_events() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->dropped, false);
}

void ObsClient::close() {
    asio::post(impl_->strand, [impl = impl_] { impl->finish(); });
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
