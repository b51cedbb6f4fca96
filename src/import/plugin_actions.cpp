/*
 * Turns a foreign action id into an action of this program by trying tests in a fixed order: a
 * fragment anywhere in the id, a clock prefix, the OBS prefixes with their suffixes, then a table
 * of exact statistic ids. The first hit wins, and an id that passes every test unmatched gives
 * none. The same lookup is also offered as a shared object behind the profile loader's interface,
 * so both routes give equal answers.
 */
#include "import/plugin_actions.h"

#include <array>
#include <utility>

namespace corvanel::import {

using profiles::Action;
using profiles::ObsAction;
using profiles::StatMetric;

namespace {

// Each prefix ends in its dot, so what is cut off after it is the bare suffix that obs_operation
// compares.
constexpr std::array<std::string_view, 2> kObsPrefixes{"com.hotspot.streamdock.obsstudio.",
                                                       "com.elgato.obsstudio."};

std::optional<ObsAction> obs_operation(std::string_view suffix) {
    if (suffix == "scene") return ObsAction::Scene{};
    if (suffix == "source") return ObsAction::Source{};
    if (suffix == "record") return ObsAction::Record{};
    if (suffix == "stream") return ObsAction::Stream{};
    if (suffix == "mixeraudio") return ObsAction::Mute{};
    if (suffix == "studiomode") return ObsAction::StudioMode{};
    if (suffix == "transition") return ObsAction::Transition{};
    if (suffix == "virtualcam" || suffix == "virtualcamera") return ObsAction::VirtualCam{};
    if (suffix == "savereplay") return ObsAction::SaveReplay{};
    if (suffix == "replaybuffer") return ObsAction::ReplayBuffer{};
    return std::nullopt;
}

struct StatId {
    std::string_view id;
    StatMetric metric;
};

// Ids are compared byte for byte, so their mixed upper and lower case must stay as it is.
constexpr std::array<StatId, 10> kStatIds{{
    {"com.hotspot.stream.cpu", StatMetric::Cpu},
    {"com.hotspot.stream.cpu.temperature", StatMetric::CpuTemp},
    {"com.hotspot.stream.Cpu_Package_Power", StatMetric::CpuPower},
    {"com.hotspot.stream.memory", StatMetric::Memory},
    {"com.hotspot.stream.Gpu_Core_Utility", StatMetric::Gpu},
    {"com.hotspot.stream.Gpu_Temperature", StatMetric::GpuTemp},
    {"com.hotspot.stream.Gpu_Core_Clock", StatMetric::GpuClock},
    {"com.hotspot.stream.Gpu_Memory_Clock", StatMetric::GpuMemClock},
    {"com.hotspot.stream.Gpu_Memory_Utility", StatMetric::Vram},
    {"com.hotspot.stream.NetWork", StatMetric::Network},
}};

class ImportPluginActions final : public profiles::PluginActionMap {
public:
    std::optional<Action> map_plugin_action(std::string_view from) const override {
        // The namespace qualifier is needed: without it the name would find this member and call
        // itself without end.
        return import::map_plugin_action(from);
    }
};

}  // namespace

std::optional<Action> map_plugin_action(std::string_view id) {
    if (id.find("switchAudio") != std::string_view::npos) return Action::AudioOutput{};
    if (id.starts_with("com.mirabox.streamdock.time.")) return Action::Clock{};
    for (std::string_view prefix : kObsPrefixes) {
        if (!id.starts_with(prefix)) continue;
        // An unknown suffix doesn't end the search; the id goes on to the remaining tests and
        // normally ends as none.
        if (auto operation = obs_operation(id.substr(prefix.size()))) {
            profiles::ObsKey key;
            key.action = std::move(*operation);
            return Action(std::move(key));
        }
    }
    for (const auto& row : kStatIds) {
        // Equality matters here, as one id can begin another: with a prefix test
        // "com.hotspot.stream.cpu.temperature" would stop at the first row and show Cpu instead of
        // CpuTemp.
        if (row.id == id) return Action::Stat{{}, row.metric, false};
    }
    return std::nullopt;
}

std::shared_ptr<const profiles::PluginActionMap> plugin_action_map() {
    // Never destroyed, as the profiles' own copy of it.
    static const auto& map = *new std::shared_ptr<const ImportPluginActions>(std::make_shared<const ImportPluginActions>());
    return map;
}

}  // namespace corvanel::import
