// How run_action hands OBS keys to the OBS link, and starts OBS on this computer.
#include <gtest/gtest.h>

#include "actions/executor.h"
#include "obs/connection.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using profiles::Action;
using testing::action;
using testing::World;

// Gives the world one named OBS besides the local one, so that a key can point to another
// computer.
core::MainBlock with_remote_studio() {
    core::MainBlock main;
    main.obs_hosts = {{"studio", "192.168.1.20", 4455}};
    return main;
}

struct ObsHandOff : ::testing::Test {
    World world{with_remote_studio()};
    std::shared_ptr<obs::ObsConnection> local;
    std::shared_ptr<obs::ObsConnection> studio;

    // The connections must be installed before they can be looked up; the empty name finds the one
    // for this computer. OBS is put on the path so that a start can succeed.
    ObsHandOff() {
        obs::install_obs_connections(*world.shared);
        local = obs::find_obs_connection(*world.shared, "");
        studio = obs::find_obs_connection(*world.shared, "studio");
        world.processes->put_on_path("obs", "/usr/bin/obs");
    }
    // Returns a copy taken while the lock is held, so a test can inspect it without blocking the
    // connection.
    std::optional<obs::QueuedObsAction> queued(const std::shared_ptr<obs::ObsConnection>& c) {
        return *c->queued_action.lock();
    }
};

TEST_F(ObsHandOff, StartingOBSParksTheActionForAMinuteAndTheNextPressReplacesIt) {
    // The manual clock moves only when told to, so the deadline can be compared exactly.
    const auto pressed = world.clock->monotonic_now();
    run_action(world.shared, action(R"({"type": "obs", "startObs": true, "do": "record", "mode": "on"})"));
    ASSERT_TRUE(queued(local));
    EXPECT_EQ(queued(local)->deadline, pressed + 60s);
    EXPECT_TRUE(std::holds_alternative<profiles::ObsAction::Record>(queued(local)->action));
    // The program is started without arguments and with its own folder as the working folder.
    EXPECT_EQ(world.processes->started(),
              (std::vector<platform::ProgramStart>{{"/usr/bin/obs", {}, std::filesystem::path("/usr/bin")}}));

    // OBS is up but hasn't connected yet: the second press replaces the first, and OBS
    // isn't started twice.
    world.processes->set_running({{4242, "obs"}});
    world.clock->advance(5s);
    run_action(world.shared, action(R"({"type": "obs", "startObs": true, "do": "saveReplay"})"));
    ASSERT_TRUE(queued(local));
    // The second press came 5 seconds after the first and gets a full minute of its own: 5 + 60 =
    // 65. Had the old deadline been kept, this would be 60.
    EXPECT_EQ(queued(local)->deadline, pressed + 65s);
    EXPECT_TRUE(std::holds_alternative<profiles::ObsAction::SaveReplay>(queued(local)->action));
    EXPECT_EQ(world.processes->started().size(), 1u);
    EXPECT_TRUE(world.log().empty());
}

TEST_F(ObsHandOff, AFailedStartIsLoggedAndTheActionStaysParked) {
    world.processes->fail_starts("Permission denied");
    run_action(world.shared, action(R"({"type": "obs", "startObs": true, "do": "studioMode"})"));
    // The action is parked whether or not the start works, so it can still run if OBS connects by
    // other means within its minute.
    EXPECT_TRUE(queued(local));

    // This world has no OBS on its path, so the message names PATH, where the failed start above
    // names the folder of the program that was found.
    World bare;  // OBS isn't installed at all
    obs::install_obs_connections(*bare.shared);
    run_action(bare.shared, action(R"({"type": "obs", "startObs": true, "do": "studioMode"})"));

    EXPECT_EQ(world.log(), (std::vector<std::string>{"Couldn't start OBS from /usr/bin: Permission denied"}));
    EXPECT_EQ(bare.log(),
              (std::vector<std::string>{"Couldn't start OBS from PATH: No such file or directory"}));
}

// Parking needs both startObs and the local OBS. The first key has startObs but points to studio,
// the second is local but lacks it, and the third names "Studio", which doesn't match "studio"
// because case counts. Each leaves one log line and starts nothing.
TEST_F(ObsHandOff, RunsAtOnceWithoutStartObsOrForAnotherComputer) {
    run_action(world.shared,
               action(R"({"type": "obs", "on": "studio", "startObs": true, "do": "studioMode"})"));
    run_action(world.shared, action(R"({"type": "obs", "do": "hotkey", "name": "Mark"})"));
    run_action(world.shared, action(R"({"type": "obs", "on": "Studio", "do": "studioMode"})"));
    EXPECT_FALSE(queued(local));
    EXPECT_FALSE(queued(studio));
    EXPECT_TRUE(world.processes->started().empty());
    EXPECT_EQ(world.log(), (std::vector<std::string>{
                               "StudioMode: OBS isn't connected",
                               R"(Hotkey { name: "Mark" }: OBS isn't connected)",
                               "There's no OBS called Studio",
                           }));
}

}  // namespace
}  // namespace corvanel::actions
