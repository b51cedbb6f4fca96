/*
 * Holds the JSON reading and writing that a field table alone does not express, chiefly for
 * ObsKey, whose members share one object with those of its operation.
 */
#include "profiles/records.h"

#include <cmath>

namespace corvanel::profiles {

json::Result<float> FiniteF32::read(const json::Value& v, const json::Context& ctx) {
    auto f = json::F32Codec::read(v, ctx);
    // A number such as 1e39 exceeds the float range and becomes infinity when narrowed, so the
    // test has to come after the conversion.
    if (f && !std::isfinite(*f)) return ctx.after(v, "number out of range");
    return f;
}

json::Result<std::string> PathText::read(const json::Value& v, const json::Context& ctx) {
    if (!v.is_string()) return ctx.wrong_type(v, "path string");
    return v.as_string();
}

namespace {

// The members of ObsKey itself; everything else in the object belongs to the operation.
constexpr auto obs_key_head =
    json::record<ObsKey>("struct ObsKey", json::defaulted("on", &ObsKey::on, Emit::UnlessDefault),
                         json::defaulted("startObs", &ObsKey::start_obs, Emit::UnlessDefault));

}  // namespace

json::Result<ObsKey> json_read_body(Tag<ObsKey>, const json::Value& rest, const json::Context& ctx) {
    if (!rest.is_object()) return ctx.wrong_type(rest, obs_key_head.expecting);
    ObsKey key;
    json::Value::Object operation_members;
    // Fills on and startObs and collects what the head table does not know in operation_members,
    // where "do" is then looked up.
    if (auto head = json::read_members(obs_key_head, rest, ctx, key, &operation_members); !head) {
        return tl::unexpected(std::move(head.error()));
    }
    json::Value operation(std::move(operation_members));
    // Gives the new object the extent of the whole original, so errors about the operation still
    // have a position.
    operation.set_span(rest.begin(), rest.end());
    auto action = json::read_tagged<ObsAction>(operation, ctx);
    if (!action) return tl::unexpected(std::move(action.error()));
    key.action = std::move(*action);
    return key;
}

void json_write_body(json::Writer& w, const ObsKey& key) {
    json::write_members(w, obs_key_head, key);
    json::write_tagged_members(w, key.action);
}

tl::expected<std::size_t, std::string> action_tag_from_str(std::string_view text) {
    return json::tag_from_str(text, json_tagged(Tag<Action>{}));
}

}  // namespace corvanel::profiles
