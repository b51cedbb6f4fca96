// The fake OBS server as a program, for outside clients: prints "ready <port>" and serves
// until its standard input closes. Options:
//   --password <text>       it asks for that password
//   --scenes <n>            the sample OBS grown to n scenes ("Scene 0", ...)
//   --inputs <n>            ... and n inputs ("Input 0", ..., microphones and media sources)
//   --items <n>             each added scene holds n items
//   --filters <n>           each added scene and input has n filters
//   --churn <ms>            two more scenes at the bottom of the list ("Churn A" and "Churn
//                           B"), one of them on air, and every <ms> the other goes on air
//   --churn-items <n>       ... each holding n items
//   --mute-storm <n>        n times a second, one of the first inputs is muted or unmuted in
//                           turn (from the start, with its InputMuteStateChanged)
//   --mute-inputs <n>       ... among the first n inputs (default 1)
//   --mixed-storm <n>       n events a second from the start, in turns of ten: four mute
//                           changes, two filter and two scene item states, a media input
//                           started or ended (each as it changes what OBS has), and one that
//                           asks for a new catalog (an item, a filter or an input created,
//                           changing nothing), among the first --mute-inputs inputs and scenes
//   --studio-storm <n>      n times a second from the start, studio mode is said to be on
//                           (it is), with its StudioModeStateChanged: each asks for a new catalog
// A line "emit <type>" on standard input sends that event with empty data; a line
// "count <type>" prints "count <type> <n>": how many requests of that type came so far; a
// line "remove-inputs <n>" removes the first n inputs added, each with its InputRemoved,
// one right after the other, as OBS does when several sources are deleted at once.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_obs_server.h"

namespace {

using corvanel::testing::FakeObsState;

std::string uuid_of(char kind, int i) { return fmt::format("{:08x}-000{}-4000-8000-000000000000", i, kind); }

void grow(FakeObsState& s, int scenes, int inputs, int items, int filters) {
    for (int i = 0; i < inputs; ++i) {
        corvanel::testing::FakeObsInput input;
        input.name = fmt::format("Input {}", i);
        input.uuid = uuid_of('2', i);
        input.kind = i % 2 == 0 ? "pulse_input_capture" : "ffmpeg_source";
        for (int f = 0; f < filters; ++f) input.filters.push_back({fmt::format("Filter {}", f), f % 2 == 0});
        s.inputs.push_back(std::move(input));
    }
    for (int i = 0; i < scenes; ++i) {
        corvanel::testing::FakeObsScene scene;
        scene.name = fmt::format("Scene {}", i);
        scene.uuid = uuid_of('1', i);
        for (int k = 0; k < items; ++k) {
            scene.items.push_back({inputs > 0 ? fmt::format("Input {}", (i + k) % inputs) : "Camera", k + 1, k % 2 == 0});
        }
        for (int f = 0; f < filters; ++f) scene.filters.push_back({fmt::format("Filter {}", f), f % 2 == 0});
        s.scenes.push_back(std::move(scene));
    }
}

// Runs `each` (with 0, 1, 2, ...) `per_second` times a second until `stop`, on a schedule, not
// a sleep after each: the rate holds whatever a turn costs.
std::thread on_schedule(int per_second, const std::atomic<bool>& stop,
                        std::function<void(std::size_t)> each) {
    return std::thread([per_second, &stop, each = std::move(each)] {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / per_second);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; !stop; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            each(i);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    corvanel::testing::FakeObsServer::Options options;
    int scenes = 0, inputs = 0, items = 0, filters = 0, churn = 0, churn_items = 0, storm = 0,
        storm_inputs = 1, mixed = 0, studio = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--password") {
            options.password = argv[i + 1];
            continue;
        }
        const int value = std::stoi(argv[i + 1]);
        if (name == "--scenes") scenes = value;
        else if (name == "--inputs") inputs = value;
        else if (name == "--items") items = value;
        else if (name == "--filters") filters = value;
        else if (name == "--churn") churn = value;
        else if (name == "--churn-items") churn_items = value;
        else if (name == "--mute-storm") storm = value;
        else if (name == "--mute-inputs") storm_inputs = value;
        else if (name == "--mixed-storm") mixed = value;
        else if (name == "--studio-storm") studio = value;
        else {
            std::cerr << "fake OBS: unknown option " << name << "\n";
            return 2;
        }
    }
    corvanel::testing::FakeObsServer server(options);
    std::size_t first_grown = 0;  // the place of "Input 0" after the sample's own inputs
    std::size_t first_scene = 0;  // ... and of "Scene 0"
    server.update([&](FakeObsState& s) {
        first_grown = s.inputs.size();
        first_scene = s.scenes.size();
        grow(s, scenes, inputs, items, filters);
    });
    std::atomic<bool> stop{false};
    std::thread churner;
    const std::array<std::pair<std::string, std::string>, 2> churning{
        std::pair{std::string("Churn A"), uuid_of('3', 0)}, std::pair{std::string("Churn B"), uuid_of('3', 1)}};
    if (churn > 0) {
        server.update([&](FakeObsState& s) {
            for (const auto& [name, uuid] : churning) {
                corvanel::testing::FakeObsScene scene{name, uuid, {}, {}};
                for (int k = 0; k < churn_items; ++k) scene.items.push_back({"Camera", k + 1, k % 2 == 0});
                s.scenes.push_back(std::move(scene));
            }
            s.program = churning[0].first;
        });
        churner = std::thread([&] {
            for (std::size_t i = 1; !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(churn));
                const auto& [name, uuid] = churning[i % 2];
                server.update([&](FakeObsState& s) { s.program = name; });
                server.emit("CurrentProgramSceneChanged", {{"sceneName", name}, {"sceneUuid", uuid}}, 4);
            }
        });
    }
    std::thread stormer;
    if (storm > 0) {
        const auto among = static_cast<std::size_t>(std::clamp(storm_inputs, 1, std::max(inputs, 1)));
        stormer = on_schedule(storm, stop, [&, among](std::size_t i) {
            const std::size_t input = i % among;
            const bool muted = (i / among) % 2 == 0;
            server.update([&](FakeObsState& s) {
                if (first_grown + input < s.inputs.size()) s.inputs[first_grown + input].muted = muted;
            });
            server.emit("InputMuteStateChanged",
                        {{"inputName", fmt::format("Input {}", input)},
                         {"inputUuid", uuid_of('2', static_cast<int>(input))},
                         {"inputMuted", muted}},
                        8);
        });
    }
    std::thread mixer;
    if (mixed > 0) {
        const auto among =
            static_cast<std::size_t>(std::clamp(storm_inputs, 1, std::max(std::min(inputs, scenes), 1)));
        mixer = on_schedule(mixed, stop, [&, among](std::size_t i) {
            // Ten turns for each of the inputs and scenes in turn.
            enum class Turn { Mute, Filter, Item, Media, Asking };
            const std::size_t t = i % 10;
            const Turn turn = t < 4   ? Turn::Mute
                              : t < 6 ? Turn::Filter
                              : t < 8 ? Turn::Item
                              : t < 9 ? Turn::Media
                                      : Turn::Asking;
            const auto k = (i / 10) % among;
            bool on = (i / 10 / among) % 2 == 0;
            const std::string input = fmt::format("Input {}", k);
            const std::string input_uuid = uuid_of('2', static_cast<int>(k));
            const std::string scene = fmt::format("Scene {}", k);
            const std::string scene_uuid = uuid_of('1', static_cast<int>(k));
            bool grown = true;
            server.update([&](FakeObsState& s) {
                grown = first_grown + k < s.inputs.size() && first_scene + k < s.scenes.size();
                if (!grown) return;
                auto& changed = s.inputs[first_grown + k];
                if (turn == Turn::Mute) {
                    changed.muted = !changed.muted;
                    on = changed.muted;
                } else if (turn == Turn::Filter && !changed.filters.empty()) {
                    changed.filters[0].enabled = on;
                } else if (turn == Turn::Item && !s.scenes[first_scene + k].items.empty()) {
                    s.scenes[first_scene + k].items[0].enabled = on;
                } else if (turn == Turn::Media) {
                    changed.media_state = on ? "OBS_MEDIA_STATE_PLAYING" : "OBS_MEDIA_STATE_ENDED";
                }
            });
            if (!grown) return;
            if (turn == Turn::Mute) {
                server.emit("InputMuteStateChanged",
                            {{"inputName", input}, {"inputUuid", input_uuid}, {"inputMuted", on}}, 8);
            } else if (turn == Turn::Filter) {
                server.emit("SourceFilterEnableStateChanged",
                            {{"sourceName", input}, {"filterName", "Filter 0"}, {"filterEnabled", on}}, 32);
            } else if (turn == Turn::Item) {
                server.emit("SceneItemEnableStateChanged",
                            {{"sceneName", scene},
                             {"sceneUuid", scene_uuid},
                             {"sceneItemId", 1},
                             {"sceneItemEnabled", on}},
                            128);
            } else if (turn == Turn::Media) {
                server.emit(on ? "MediaInputPlaybackStarted" : "MediaInputPlaybackEnded",
                            {{"inputName", input}, {"inputUuid", input_uuid}}, 256);
            } else {
                // Nothing really changes: a load finds what the last one did.
                static constexpr std::array<const char*, 3> kAsking{"SceneItemCreated", "SourceFilterCreated",
                                                                    "InputCreated"};
                server.emit(kAsking[(i / 10) % kAsking.size()],
                            {{"sceneName", scene}, {"sourceName", input}, {"inputName", input}}, 0xFFFFFFFF);
            }
        });
    }
    std::thread studio_stormer;
    if (studio > 0) {
        server.update([](FakeObsState& s) {
            s.studio_mode = true;
            s.preview = s.program;
        });
        studio_stormer = on_schedule(studio, stop, [&](std::size_t) {
            server.emit("StudioModeStateChanged", {{"studioModeEnabled", true}}, 1024);
        });
    }
    std::cout << "ready " << server.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        // "emit <type>" sends an event with empty data.
        if (line.rfind("emit ", 0) == 0) server.emit(line.substr(5), nlohmann::json::object(), 0xFFFFFFFF);
        if (line.rfind("remove-inputs ", 0) == 0) {
            const auto count = static_cast<std::size_t>(std::max(std::stoi(line.substr(14)), 0));
            std::vector<std::pair<std::string, std::string>> removed;
            server.update([&](FakeObsState& s) {
                const auto from =
                    s.inputs.begin() + static_cast<std::ptrdiff_t>(std::min(first_grown, s.inputs.size()));
                const auto to = from + static_cast<std::ptrdiff_t>(
                                           std::min(count, static_cast<std::size_t>(s.inputs.end() - from)));
                for (auto it = from; it != to; ++it) removed.emplace_back(it->name, it->uuid);
                s.inputs.erase(from, to);
            });
            for (const auto& [name, uuid] : removed) {
                server.emit("InputRemoved", {{"inputName", name}, {"inputUuid", uuid}}, 8);
            }
            std::cout << "removed " << removed.size() << std::endl;
        }
        if (line.rfind("count ", 0) == 0) {
            const auto type = line.substr(6);
            const auto requests = server.requests();
            std::cout << "count " << type << " " << std::count(requests.begin(), requests.end(), type) << std::endl;
        }
    }
    stop = true;
    if (churner.joinable()) churner.join();
    if (stormer.joinable()) stormer.join();
    if (mixer.joinable()) mixer.join();
    if (studio_stormer.joinable()) studio_stormer.join();
    return 0;
}
