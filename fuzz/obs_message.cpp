// The OBS message reader: whatever answers at an OBS address is read within the client's
// limits and taken apart; what is read once reads again from its own text to the same
// value, and a message beyond the limits is refused, never followed down.

#include "fuzz_input.h"
#include "obs/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    const auto text = fuzz::text(data, size);
    const obs::MessageLimits limits;
    auto read = obs::read_obs_message(text, limits);
    if (read) {
        fuzz::require(read->cost <= limits.max_cost, "a message read is within the cost limit");
        const auto again_text = read->json.dump(-1, ' ', false, obs::Json::error_handler_t::replace);
        const auto again = obs::read_obs_message(again_text, limits);
        fuzz::require(again && again->json == read->json, "a message read reads back the same");
        (void)obs::decode_obs_message(std::move(read->json));
    }
    // Limits far below a message's size stop it early, and never wrongly accept it.
    const obs::MessageLimits tight{4, 2048};
    const auto small = obs::read_obs_message(text, tight);
    fuzz::require(!small || (read && small->json == obs::read_obs_message(text, limits)->json),
                  "what the tight limits accept, the wide ones accept the same");
    return 0;
}
