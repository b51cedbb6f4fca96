// The list of OBS connections (this computer first, then the settings' hosts, found by exact
// name) and what the deck tasks read of the connected ones.
#include "obs/connection.h"

#include <gtest/gtest.h>

#include "../actions/world.h"
#include "obs/deck_obs.h"

namespace corvanel::obs {
namespace {

using testing::World;

// Two hosts share one name and a third differs from it only in its capital S, so lookups show both
// which duplicate wins and that case counts.
core::MainBlock with_hosts() {
    core::MainBlock main;
    main.obs_hosts = {
        {"studio", "192.168.1.20", 4455}, {"Studio", "10.0.0.2", 4456}, {"studio", "10.0.0.3", 1}};
    return main;
}

// No byte repeats, so a swapped or dropped one shows in the text form, which groups them
// 4-2-2-2-6.
constexpr Uuid kLive{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(ObsConnections, ThisComputerFirstThenTheSettingsInOrderFoundByExactName) {
    World world(with_hosts());
    EXPECT_EQ(find_obs_connection(*world.shared, ""), nullptr);  // nothing before start-up fills the list
    install_obs_connections(*world.shared);
    const auto list = *world.shared->action().obs_connections.lock();
    // This computer's entry plus the three hosts: the repeated name is kept, not merged.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->name, "");
    EXPECT_EQ(list[0]->host, "");
    EXPECT_EQ(list[1]->host, "192.168.1.20");
    EXPECT_EQ(list[1]->port, 4455);
    EXPECT_EQ(find_obs_connection(*world.shared, ""), list[0]);
    EXPECT_EQ(find_obs_connection(*world.shared, "studio"), list[1]);  // the first of two equal names
    EXPECT_EQ(find_obs_connection(*world.shared, "Studio"), list[2]);
    EXPECT_EQ(find_obs_connection(*world.shared, "studio "), nullptr);
    EXPECT_EQ(list[1]->signal, world.shared->action().obs_signal);
    // Installing only lists a connection; it has no client and no parked action yet.
    EXPECT_FALSE(*list[1]->client.lock());
    EXPECT_FALSE(*list[1]->queued_action.lock());
    EXPECT_EQ(uuid_text(kLive), "12345678-9abc-def0-0123-456789abcdef");
}

TEST(ObsDeckLink, ReadsTheStateOfConnectedConnectionsOnly) {
    World world(with_hosts());
    install_obs_connections(*world.shared);
    ObsDeckLink link(world.shared);
    const auto studio = find_obs_connection(*world.shared, "studio");
    {
        // The block releases this lock before the link reads the same connection.
        auto live = studio->live.lock();
        live->scenes = {{"Intro", Uuid{}}, {"Live", kLive}};
        // Scenes hold their id as bytes but the program scene is text, so the snapshot has to
        // match the two to arrive at "Live", the second scene.
        live->program_scene_uuid = uuid_text(kLive);
        live->record_state.active = true;
    }
    EXPECT_EQ(link.snapshot("studio"), std::nullopt);  // known, but not connected
    EXPECT_FALSE(link.output_active("studio", true));

    studio->live.lock()->connected = true;
    EXPECT_EQ(link.snapshot("studio"), (devices::ObsSnapshot{true, false, "Live"}));
    // True asks about recording, set active above; false asks about the other output, still
    // inactive.
    EXPECT_TRUE(link.output_active("studio", true));
    EXPECT_FALSE(link.output_active("studio", false));
    EXPECT_EQ(link.snapshot("nowhere"), std::nullopt);
    EXPECT_FALSE(link.output_active("nowhere", true));

    // Without a program scene a connected OBS still gives a snapshot, its scene name empty and its
    // recording state intact.
    studio->live.lock()->program_scene_uuid = "";
    EXPECT_EQ(link.snapshot("studio"), (devices::ObsSnapshot{true, false, ""}));
}

}  // namespace
}  // namespace corvanel::obs
