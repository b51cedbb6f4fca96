// The overview record: a golden answer for a data folder loaded the way start-up loads
// it, and the bounds on what a deck model file can make it write.

#include <gtest/gtest.h>

#include <fstream>

#include "app/startup.h"
#include "commands/overview.h"
#include "editor_world.h"
#include "platform/base/known_folders.h"

namespace corvanel::testing {
namespace {

#ifndef CORVANEL_EDITOR_GOLDEN
#error "CORVANEL_EDITOR_GOLDEN must name the golden folder"
#endif

std::string golden(const char* name) { return read_file(std::filesystem::path(CORVANEL_EDITOR_GOLDEN) / name); }

// Two decks of the AKP153 type and one N3 plugged in, a profile per model, one profile
// file that doesn't load, a user model, and one theme pack.
TEST(EditorOverview, GoldenForAFixtureDataFolder) {
    EditorWorld world;
    const auto data = world.dir / "fixture";
    write_file(data / "profiles/desk.json",
               R"({"name":"Desk","device":"ajazz-akp153e-rev2","pages":[{"name":"Main","keys":{}},{"name":"Two","keys":{}}]})");
    write_file(data / "profiles/knobs.json", R"({"name":"Knobs","device":"mirabox-n3-v3","pages":[{"name":"Main","keys":{}}]})");
    write_file(data / "profiles/broken.json", R"({"name":"Broken","device":)");
    write_file(data / "settings.json", R"({"brightness":40,"active":{"mirabox-n3-v3":"Desk"},"auto_update":false})");
    write_file(data / "packs/midnight/pack.json",
               R"({"name":"Midnight","background":"#101418","icon":"#7dd3fc","text":"#F0F2F5","titleSize":14})");
    const platform::FixedKnownFolders folders(data, world.dir / "logs");
    auto started = app::start_up(folders, {nullptr, std::make_shared<commands::EditorChangeOutlet>(world.events), nullptr, nullptr});
    ASSERT_TRUE(started) << started.error();
    world.themes->reload(data / "packs");
    world.scheme->set(platform::ColorScheme::light);
    world.updates->pending = "1.6.0";
    world.imports->elgato = true;
    {
        auto main = started->shared->lock();
        main->connected_decks = {{"ajazz-akp153e-rev2:SER2", "Desk deck two"},
                                 {"ajazz-akp153e-rev2:SER1", "Desk deck one"},
                                 {"mirabox-n3-v3:N3", "Knob deck"}};
    }
    *started->shared->update().note.lock() = "Checking for updates…";
    world.context->shared = started->shared;

    const auto answer = world.call("overview");
    if (const char* out = std::getenv("CORVANEL_WRITE_GOLDEN")) std::ofstream(out) << answer.substr(3) << '\n';
    EXPECT_EQ(answer, "ok:" + golden("overview.json").substr(0, golden("overview.json").size() - 1));
    EXPECT_EQ(world.events->count("changed"), 0u);
}

TEST(EditorOverview, EmptyListsAndBoundedGrids) {
    core::MainBlock main;
    main.device_models = {test_model("flat", 3, 0), test_model("huge", 1ull << 40, 1ull << 40),
                          test_model("wide", 1, ~0ull)};
    EditorWorld world(std::move(main));
    const auto answer = world.call("overview");
    ASSERT_TRUE(answer.starts_with("ok:")) << answer;
    EXPECT_NE(answer.find(R"("id":"flat","name":"Deck flat","rows":3,"cols":0,"displayOnly":[],"buttons":[],)"
                          R"("knobs":0,"holds":true,"sizes":[],"connected":false})"),
              std::string::npos)
        << answer;
    // At most the bound of entries for a grid that can't be real.
    EXPECT_LT(answer.size(), 2 * commands::kMaxOverviewKeys * 3 + 2000);
    EXPECT_NE(answer.find(R"("profiles":[],"showing":{})"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("autoTheme":"Dark")"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::testing
