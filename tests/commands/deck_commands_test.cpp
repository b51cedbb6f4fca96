// The deck set-up guide's commands: model files written from templates (against golden
// files), unknown decks, templates, the deck test, and what page input can't reach.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devices/deck_setup.h"
#include "commands/deck_commands.h"
#include "setup_world.h"
#include "platform/hid/hid_fake.h"

namespace corvanel::commands {
namespace {

namespace fs = std::filesystem;
using testing::SetupWorld;
using testing::read_file;
using testing::write_file;

fs::path golden(const std::string& name) { return fs::path(CORVANEL_EDITOR_GOLDEN) / name; }

// Compares a written model file with its golden copy; CORVANEL_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const fs::path& written, const std::string& name) {
    const auto text = read_file(written);
    if (std::getenv("CORVANEL_UPDATE_GOLDEN") != nullptr) write_file(golden(name), text);
    EXPECT_EQ(text, read_file(golden(name))) << name;
}

std::vector<std::string> model_ids(SetupWorld& w) {
    std::vector<std::string> ids;
    for (const auto& m : w.ctx.shared->lock()->device_models) ids.push_back(m->id);
    return ids;
}

struct World : SetupWorld {
    World() : SetupWorld(deck_commands()) {}
    fs::path devices() const { return ctx.shared->paths().devices_folder; }
};

TEST(DeckSetup, SavedModelsMatchTheirGoldenFiles) {
    struct Case {
        std::string setup;
        std::string answer;
        std::string file;
    };
    const Case cases[] = {
        // A new deck from a built-in model: its id, name and identity from the set-up.
        {R"({"deck":[768,4097],"name":"My N3","template":"mirabox-n3-v3","rotate":180,"mirror":"x","keyOrder":[5,4,3,2,1,0]})",
         R"("custom-0300-1001")", "custom-0300-1001.json"},
        // Hexadecimal in lower case, the array form, and a template without keys written.
        {R"([[2748,255],"Odd deck","mirabox-153-v1",0,"none",[]])", R"("custom-0abc-00ff")", "custom-0abc-00ff.json"},
        // A built-in model adjusted: its own id, name and identities stay.
        {R"({"deck":null,"name":"unused","template":"ajazz-akp153e-rev2","rotate":270,"mirror":"both","keyOrder":[0,1,2]})",
         R"("ajazz-akp153e-rev2")", "ajazz-akp153e-rev2.json"},
    };
    for (const auto& c : cases) {
        World w;
        EXPECT_EQ(w.answer("save_deck_setup", R"({"setup":)" + c.setup + "}"), c.answer) << c.setup;
        expect_golden(w.devices() / c.file, c.file);
        EXPECT_EQ(w.outlet->changed, 1);
        // The reload put the written model last.
        EXPECT_EQ(model_ids(w).back(), c.file.substr(0, c.file.size() - 5));
    }
}

TEST(DeckSetup, LaterSavesStartFromTheUserFile) {
    World w;
    ASSERT_EQ(w.answer("save_deck_setup", R"({"setup":{"deck":[768,4097],"name":"A","template":"mirabox-n3-v3",
        "rotate":0,"mirror":"none","keyOrder":[0]}})"),
              R"("custom-0300-1001")");
    // Saving again with the new id as template and the same deck overwrites that file.
    ASSERT_EQ(w.answer("save_deck_setup", R"({"setup":{"deck":[768,4097],"name":"B","template":"custom-0300-1001",
        "rotate":90,"mirror":"y","keyOrder":[1]}})"),
              R"("custom-0300-1001")");
    const auto text = read_file(w.devices() / "custom-0300-1001.json");
    EXPECT_NE(text.find(R"("name": "B")"), std::string::npos);
    EXPECT_NE(text.find(R"("mirror": "y")"), std::string::npos);

    // An adjusted built-in model: the second adjustment reads the user's file, so a name
    // changed there by hand stays.
    ASSERT_EQ(w.answer("save_deck_setup", R"({"setup":{"name":"x","template":"mirabox-n3-v2","rotate":0,
        "mirror":"none","keyOrder":[]}})"),
              R"("mirabox-n3-v2")");
    auto file = read_file(w.devices() / "mirabox-n3-v2.json");
    const auto name_at = file.find(R"("name": ")");
    file.replace(name_at, file.find('"', name_at + 9) - name_at + 1, R"("name": "Renamed by hand")");
    write_file(w.devices() / "mirabox-n3-v2.json", file);
    ASSERT_EQ(w.answer("save_deck_setup", R"({"setup":{"name":"x","template":"mirabox-n3-v2","rotate":90,
        "mirror":"none","keyOrder":[]}})"),
              R"("mirabox-n3-v2")");
    EXPECT_NE(read_file(w.devices() / "mirabox-n3-v2.json").find("Renamed by hand"), std::string::npos);
}

TEST(DeckSetup, RefusalsWriteNothingAndTellNobody) {
    World w;
    write_file(w.devices() / "broken.json", "{\"id\": ");
    write_file(w.devices() / "listed.json", "[1, 2]");
    write_file(w.devices() / "escaping.json", R"({"id": "../profiles/starter", "image": {}})");
    write_file(w.devices() / "flat-picture.json", R"({"id": "flat-picture", "image": 5})");
    write_file(w.data() / "outside.json", R"({"id": "outside"})");
    const std::string rest = R"("rotate":0,"mirror":"none","keyOrder":[]})";
    struct Case {
        std::string setup;
        std::string error;
    };
    const Case cases[] = {
        {R"({"name":"n","template":"missing",)" + rest, "No such file or directory"},
        {R"({"name":"n","template":"broken",)" + rest, "EOF while parsing a value at line 1 column 7"},
        {R"({"name":"n","template":"listed",)" + rest, "That deck model's file isn't a JSON object"},
        {R"({"name":"n","template":"flat-picture",)" + rest, "That deck model's picture settings aren't an object"},
        // Names from the page never lead out of the devices folder, for reading or writing.
        {R"({"name":"n","template":"../outside",)" + rest, "That isn't a deck model"},
        {R"({"name":"n","template":"..",)" + rest, "That isn't a deck model"},
        {R"({"name":"n","template":"escaping",)" + rest, "That isn't a deck model"},
        // Argument errors, before anything is read.
        {R"({"deck":[1,2,3],"name":"n","template":"mirabox-n3-v3",)" + rest,
         "invalid args `setup` for command `save_deck_setup`: invalid length 3, expected a tuple of size 2"},
        {R"({"deck":[70000,1],"name":"n","template":"mirabox-n3-v3",)" + rest,
         "invalid args `setup` for command `save_deck_setup`: invalid value: integer `70000`, expected u16"},
        {R"({"deck":"0300","name":"n","template":"mirabox-n3-v3",)" + rest,
         "invalid args `setup` for command `save_deck_setup`: invalid type: string \"0300\", expected a tuple of size 2"},
        {R"({"name":"n","template":"mirabox-n3-v3","rotate":0,"mirror":"none"})",
         "invalid args `setup` for command `save_deck_setup`: missing field `keyOrder`"},
        {R"({"name":"n","template":"mirabox-n3-v3","rotate":0,"mirror":"none","keyOrder":[256]})",
         "invalid args `setup` for command `save_deck_setup`: invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(w.answer("save_deck_setup", R"({"setup":)" + c.setup + "}"), "error: " + c.error) << c.setup;
    EXPECT_EQ(w.answer("forget_deck_setup", R"({"id":"../outside"})"), "error: That isn't a deck model");
    EXPECT_EQ(w.answer("save_deck_setup", "{}"),
              "error: invalid args `setup` for command `save_deck_setup`: command save_deck_setup missing required "
              "key setup");
    EXPECT_TRUE(fs::exists(w.data() / "outside.json"));
    EXPECT_FALSE(fs::exists(w.data() / "profiles" / "starter.json"));
    EXPECT_EQ(w.outlet->changed, 0);
    for (const auto& entry : fs::directory_iterator(w.devices()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST(DeckSetup, ForgettingRemovesTheUserFileAndReloads) {
    World w;
    ASSERT_EQ(w.answer("save_deck_setup", R"({"setup":{"name":"x","template":"mirabox-n3-v3","rotate":0,
        "mirror":"none","keyOrder":[9]}})"),
              R"("mirabox-n3-v3")");
    EXPECT_EQ(w.ctx.shared->lock()->device_models.back()->key_order, std::vector<std::uint8_t>{9});
    EXPECT_EQ(w.answer("forget_deck_setup", R"({"id":"mirabox-n3-v3"})"), "null");
    EXPECT_FALSE(fs::exists(w.devices() / "mirabox-n3-v3.json"));
    // The built-in model is back in its place.
    EXPECT_EQ(model_ids(w), (std::vector<std::string>{"ajazz-akp153e-rev2", "mirabox-153-v1", "mirabox-n3-v3",
                                                      "mirabox-n3-v2"}));
    // An id without a file still reloads.
    EXPECT_EQ(w.answer("forget_deck_setup", R"({"id":"never-saved"})"), "null");
    EXPECT_EQ(w.outlet->changed, 3);
}

TEST(DeckSetup, UnknownDecksListEachUnmatchedIdentityOnce) {
    World w;
    auto hid = std::make_shared<platform::FakeHidBackend>();
    const auto plug = [&](std::string path, std::uint16_t vid, std::uint16_t pid, std::uint16_t page,
                          std::string product) {
        platform::HidDeviceRecord r;
        r.path = std::move(path);
        r.product = std::move(product);
        r.vendor_id = vid;
        r.product_id = pid;
        r.usage_page = page;
        r.usage = 1;
        hid->plug(r, 513, 1025);
    };
    plug("a", 0x5548, 0x9999, 0xFFA0, "Second of a kind");
    plug("b", 0x1234, 0x0001, 0xFFA0, "New deck");
    plug("c", 0x5548, 0x9999, 0xFFA0, "First of a kind");
    plug("d", 0x0300, 0x3002, 0xFFA0, "Known AKP03E");  // a built-in model matches it
    plug("e", 0x2222, 0x0002, 0x0001, "A keyboard");    // not a deck's usage page
    EXPECT_EQ(w.answer("unknown_decks"), "[]");         // no HID service: nothing to list
    w.ctx.hid = hid;
    EXPECT_EQ(w.answer("unknown_decks"),
              R"([{"vid":4660,"pid":1,"name":"New deck"},{"vid":21832,"pid":39321,"name":"Second of a kind"}])");
}

TEST(DeckSetup, TemplatesDescribeEveryModel) {
    World w;
    ASSERT_TRUE(w.call("save_deck_setup", R"({"setup":{"name":"x","template":"mirabox-n3-v3","rotate":0,
        "mirror":"none","keyOrder":[2,1]}})"));
    const auto templates = w.answer("deck_templates");
    EXPECT_EQ(templates.substr(0, templates.find("},") + 1),
              R"([{"id":"ajazz-akp153e-rev2","name":"AKP153-type deck","cols":6,"buttons":0,"knobs":0,"size":95,)"
              R"("rotate":90,"mirror":"both","keyOrder":[12,9,6,3,0,15,13,10,7,4,1,16,14,11,8,5,2,17],"builtIn":true,)"
              R"("userFile":false})");
    // A user file replacing a built-in model comes last and is still built in, held by a file.
    EXPECT_TRUE(templates.ends_with(
        R"({"id":"mirabox-n3-v3","name":"AKP03-type deck","cols":3,"buttons":3,"knobs":3,"size":64,"rotate":0,)"
        R"("mirror":"none","keyOrder":[2,1],"builtIn":true,"userFile":true}])"))
        << templates;
}

TEST(DeckSetup, DeckTestTargetsOneModelUntilEndedOrTheWindowCloses) {
    World w;
    const auto target = [&] { return w.ctx.shared->lock()->deck_test_target; };
    EXPECT_EQ(w.answer("deck_test", R"({"device":"mirabox-n3-v3"})"), "null");
    EXPECT_EQ(target(), "mirabox-n3-v3");
    EXPECT_EQ(w.answer("deck_test", R"({"device":null})"), "null");
    EXPECT_EQ(target(), std::nullopt);
    EXPECT_EQ(w.answer("deck_test", "{}"), "null");
    EXPECT_EQ(w.outlet->changed, 3);
    EXPECT_EQ(w.answer("deck_test", R"({"device":5})"),
              "error: invalid args `device` for command `deck_test`: invalid type: integer `5`, expected a string");

    // Closing the editor window lets a tested deck act on its presses again.
    ASSERT_EQ(w.answer("deck_test", R"({"device":"mirabox-n3-v3"})"), "null");
    devices::release_deck_under_test(*w.ctx.shared);
    EXPECT_EQ(target(), std::nullopt);
    EXPECT_EQ(w.outlet->changed, 5);
    devices::release_deck_under_test(*w.ctx.shared);  // nothing under test: nobody is told
    EXPECT_EQ(w.outlet->changed, 5);
}

}  // namespace
}  // namespace corvanel::commands
