/*
 * Turns the text of one OBS message into a typed value the client can act on. Reading comes first:
 * the JSON parser feeds a builder that asks a cost gate before each value is added to the tree,
 * and a refusal stops the parse. Decoding then takes the resulting tree by value, picks the
 * message kind from its op code and moves the payload out. A refused request still decodes as an
 * answer, one that carries a sentence instead of data.
 */
#include "obs/message.h"

#include <fmt/format.h>

namespace corvanel::obs {

// The pointer leads into `object` and lives no longer than it. A member whose value is JSON null
// is still found, so callers check the type as well.
const Json* json_member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

namespace {

// The estimated memory of a parsed message: a value's slot in its parent (with the
// growth of arrays), a container's own block, a text's block, an object member's node.
constexpr std::size_t kValueCost = 32;
// With these costs the 9 bytes of `{"a":[1]}` are charged 96 for the object, 97 for the key, 96
// for the array and 32 for the number, 321 in total.
constexpr std::size_t kContainerCost = 64;
constexpr std::size_t kTextCost = 48;
constexpr std::size_t kMemberCost = 96;

// The answer of one request, from its RequestResponse data (its response data is moved out).
Answer answer_of(Json& d) {
    const Json* status = json_member(d, "requestStatus");
    const Json* result = status ? json_member(*status, "result") : nullptr;
    // A missing or non-object status also ends here, because `json_member` gives null for both.
    if (result == nullptr || !result->is_boolean()) {
        return tl::unexpected(std::string("OBS sent an answer Corvanel doesn't understand"));
    }
    if (!result->get<bool>()) {
        const Json* comment = json_member(*status, "comment");
        const Json* code = json_member(*status, "code");
        // OBS's own wording is preferred; the code is only reported when the comment is missing,
        // empty or not text, and is given as 0 when it isn't an integer.
        if (comment && comment->is_string() && !comment->get<std::string>().empty()) {
            return tl::unexpected(comment->get<std::string>());
        }
        return tl::unexpected(
            fmt::format("OBS refused the request (code {})", code && code->is_number_integer() ? code->get<long long>() : 0));
    }
    const auto data = d.find("responseData");
    if (data != d.end() && data->is_object()) return std::move(*data);
    // A success without data becomes an empty object, so callers can look up members without first
    // checking for null.
    return Json::object();
}

// nlohmann's own tree builder, fed through a gate that counts depth and estimated cost and
// stops the parser at the first value beyond the limits.
class BoundedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The tree is built straight into `result`, which must outlive the builder. The `false` turns
    // off the exceptions of nlohmann's builder.
    BoundedBuilder(Json& result, const MessageLimits& limits)
        : dom_(result, false), gate_(limits.max_depth, limits.max_cost) {}

    // In each of these callbacks the gate comes first, so a refused value never reaches the tree,
    // and returning false makes the parser stop.
    bool null() { return gate_.charge(kValueCost) && dom_.null(); }
    bool boolean(bool value) { return gate_.charge(kValueCost) && dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return gate_.charge(kValueCost) && dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) {
        return gate_.charge(kValueCost) && dom_.number_unsigned(value);
    }
    bool number_float(number_float_t value, const string_t& text) {
        return gate_.charge(kValueCost) && dom_.number_float(value, text);
    }
    bool string(string_t& value) { return gate_.charge(kValueCost + kTextCost + value.size()) && dom_.string(value); }
    bool binary(binary_t& value) { return gate_.charge(kValueCost + kTextCost + value.size()) && dom_.binary(value); }
    bool start_object(std::size_t size) {
        // Each successful `enter` is paired with the `leave` in the matching end callback, so
        // depth counts the containers open now, not all those seen.
        return gate_.enter() && gate_.charge(kValueCost + kContainerCost) && dom_.start_object(size);
    }
    bool key(string_t& name) { return gate_.charge(kMemberCost + name.size()) && dom_.key(name); }
    bool end_object() {
        gate_.leave();
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        return gate_.enter() && gate_.charge(kValueCost + kContainerCost) && dom_.start_array(size);
    }
    bool end_array() {
        gate_.leave();
        return dom_.end_array();
    }
    // Also called for numbers too large for a double, such as 1e999, so these count as not JSON.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        not_json_ = true;
        return false;
    }

    std::optional<MessageFault> fault() const {
        // A refusal by the gate stops the parser without a call to `parse_error`, so the limit
        // that was hit has to be asked for here.
        if (auto fault = gate_.fault()) return fault;
        if (not_json_) return MessageFault::NotJson;
        return std::nullopt;
    }
    std::size_t cost() const { return gate_.cost(); }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    json::CostGate gate_;
    bool not_json_ = false;
};

}  // namespace

tl::expected<ReadMessage, MessageFault> read_obs_message(std::string_view text, const MessageLimits& limits) {
    ReadMessage read;
    BoundedBuilder builder(read.json, limits);
    // Parsing is strict: anything but whitespace after the first complete value is an error.
    const bool whole = Json::sax_parse(text.begin(), text.end(), &builder);
    if (const auto fault = builder.fault()) return tl::unexpected(*fault);
    // Catches a parse that stopped without either the gate or `parse_error` recording a reason.
    if (!whole) return tl::unexpected(MessageFault::NotJson);
    read.cost = builder.cost();
    return read;
}

std::optional<ObsIncoming> decode_obs_message(Json message) {
    if (!message.is_object()) return std::nullopt;
    const auto op = message.find("op");
    const auto d = message.find("d");
    if (op == message.end() || !op->is_number_integer() || d == message.end() || !d->is_object()) return std::nullopt;
    Json& data = *d;
    switch (op->get<long long>()) {
        case kOpRequestResponse: {
            const Json* id = json_member(data, "requestId");
            // Without an id the answer can't be matched to a request, so it is passed over rather
            // than ending the connection.
            if (!id || !id->is_string()) return ObsOtherMessage{};
            // The id is copied out before `answer_of` starts moving parts out of the same object.
            std::string request_id = id->get<std::string>();
            return ObsAnswerMessage{std::move(request_id), answer_of(data)};
        }
        case kOpIdentified:
            return ObsIdentifiedMessage{};
        case kOpEvent: {
            const Json* type = json_member(data, "eventType");
            if (!type || !type->is_string()) return ObsOtherMessage{};
            ObsEvent event{type->get<std::string>(), Json::object()};
            const auto found = data.find("eventData");
            // Missing or non-object event data leaves the empty object in place, which keeps
            // `data` an object for every event.
            if (found != data.end() && found->is_object()) event.data = std::move(*found);
            return event;
        }
        // Other op codes, `kOpHello` among them, land here and don't end the connection.
        default:
            return ObsOtherMessage{};
    }
}

}  // namespace corvanel::obs
