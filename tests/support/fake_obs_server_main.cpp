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
// A line "emit <type>" on standard input sends that event with empty data; a line
// "count <type>" prints "count <type> <n>": how many requests of that type came so far.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
    corvanel::testing::FakeObsServer::Options options;
    int scenes = 0, inputs = 0, items = 0, filters = 0, churn = 0, churn_items = 0, storm = 0, storm_inputs = 1;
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
        else {
            std::cerr << "fake OBS: unknown option " << name << "\n";
            return 2;
        }
    }
    corvanel::testing::FakeObsServer server(options);
    std::size_t first_grown = 0;  // the place of "Input 0" after the sample's own inputs
    server.update([&](FakeObsState& s) {
        first_grown = s.inputs.size();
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
        stormer = std::thread([&, among] {
            // On a schedule, not a sleep after each: the rate holds whatever an event costs.
            const auto period = std::chrono::nanoseconds(1'000'000'000 / storm);
            auto next = std::chrono::steady_clock::now();
            for (std::size_t i = 0; !stop; ++i) {
                next += period;
                std::this_thread::sleep_until(next);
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
            }
        });
    }
    std::cout << "ready " << server.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        // "emit <type>" sends an event with empty data.
        if (line.rfind("emit ", 0) == 0) server.emit(line.substr(5), nlohmann::json::object(), 0xFFFFFFFF);
        if (line.rfind("count ", 0) == 0) {
            const auto type = line.substr(6);
            const auto requests = server.requests();
            std::cout << "count " << type << " " << std::count(requests.begin(), requests.end(), type) << std::endl;
        }
    }
    stop = true;
    if (churner.joinable()) churner.join();
    if (stormer.joinable()) stormer.join();
    return 0;
}
