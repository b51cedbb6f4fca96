// Simulated decks: what a control line sends, what the deck's files hold after the
// program drew on it, and the backend that puts them beside the real decks.
#include "devices/sim/simulated_decks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_models.h"
#include "devices/quorbeck/device.h"
#include "devices/quorbeck/images.h"
#include "devices/sim/capture.h"
#include "devices/sim/fake_deck.h"
#include "platform/base/files.h"
#include "platform/hid/hid_fake.h"
#include "render/codec.h"
#include "line_client.h"
#include "stand_in_disk.h"
#include "temp_dir.h"

namespace corvanel::devices::sim {
namespace {

using corvanel::testing::ask_socket;
using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// An unknown id is reported as a test failure but still returns null, and the tests here
// dereference the result without a check. So pass only the ids of built-in models.
SharedDeviceDef model(const std::string& id) {
    for (auto& m : builtin_device_models())
        if (m->id == id) return m;
    ADD_FAILURE() << id;
    return nullptr;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The code and state of each report, or "error: ..." for a refused line.
std::string sent(const DeviceDef& deck, std::string_view line) {
    auto reports = input_reports_for(deck, line);
    if (!reports) return "error: " + reports.error();
    std::string out;
    for (const auto& r : *reports) {
        EXPECT_EQ(r.size(), 513u);
        EXPECT_EQ(r[0], 0);
        // The leading report id is skipped, because the decoder expects the report as a reader
        // receives it, without that byte.
        const auto input = quorbeck::decode_input_report(std::span(r).subspan(1));
        if (!input) return "not ACK";
        out += fmt::format("{}{:#x}/{}", out.empty() ? "" : " ", input->code, input->state);
    }
    return out;
}

// The expected codes are the device key plus one, in hex: position 0 of the AKP153E is device key
// 12, sent as 13 or 0xd, and position 1 is device key 9, sent as 0xa. A push turns into two
// reports, press and release. A release on a deck that reports presses only is accepted and sends
// nothing, hence the empty text.
TEST(SimulatedDecks, ControlLinesBecomeTheDeckInputReports) {
    const auto akp153 = model("ajazz-akp153e-rev2");  // protocol 3, key order 12, 9, 6, ...
    const auto n3 = model("mirabox-n3-v3");           // buttons 0x25 at 6, knobs
    const auto v1 = model("mirabox-153-v1");          // reports presses only
    struct Case {
        const DeviceDef& deck;
        std::string line;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {*akp153, "press 0", "0xd/1"},
        {*akp153, "  release   1 ", "0xa/0"},
        {*akp153, "press 5", "error: There's no key or button at position 5"},  // a screen without a button
        {*akp153, "press 18", "error: There's no key or button at position 18"},
        {*akp153, "turn 0 left", "error: This deck has no knob 0"},
        {*n3, "press 6", "0x25/1"},
        {*n3, "turn 0 left", "0x90/1"},
        {*n3, "turn 2 right", "0x61/1"},
        {*n3, "push 1", "0x35/1 0x35/0"},
        {*n3, "turn 3 left", "error: This deck has no knob 3"},
        {*v1, "release 0", ""},
        {*akp153, "press -1", "error: -1 isn't a key position"},
        {*akp153, "press 99999999999999999999", "error: 99999999999999999999 isn't a key position"},
        {*akp153, "jump", "error: I don't understand \"jump\"; say press N, release N, turn K left, turn K "
                          "right, push K, unplug or plug"},
    };
    for (const auto& c : cases) EXPECT_EQ(sent(c.deck, c.line), c.expected) << c.line;
    // Cutting three characters drops "0x" and one hex digit, so this checks the state alone and
    // works only while the code is below 0x10.
    EXPECT_EQ(sent(*v1, "press 0").substr(3), "/1");
}

TEST(SimulatedDecks, ListSplitsAtCommas) {
    // Spaces around an id are trimmed and empty entries are dropped, including the one after the
    // last comma.
    EXPECT_EQ(simulated_deck_ids(" a ,b,, c-2 ,"), (std::vector<std::string>{"a", "b", "c-2"}));
    EXPECT_TRUE(simulated_deck_ids("").empty());
}

// Four ids go in and three decks come out: the unknown one is skipped and the repeated one makes a
// second deck. The order of the members matters: they are built from top to bottom and destroyed
// in reverse, so the decks are gone before the folder that holds their files and sockets.
struct Rig {
    TempDir dir;
    std::vector<SharedDeviceDef> models = builtin_device_models();
    std::unique_ptr<SimulatedDecks> decks =
        SimulatedDecks::start({"ajazz-akp153e-rev2", "nothing-like-it", "mirabox-n3-v3", "ajazz-akp153e-rev2"},
                              models, dir / "simulated");
};

TEST(SimulatedDecks, EachDeckHasItsModelsIdentityAndFilesOfItsOwn) {
    Rig rig;
    const auto& decks = rig.decks->decks();
    ASSERT_EQ(decks.size(), 3u);  // the unknown id is left out
    // The number at the end counts decks of the same model, not places in the list: the second
    // AKP153E is at index 2 but ends in -2. Its serial number and path must differ too, since both
    // decks share one USB identity.
    EXPECT_EQ(decks[0].name, "ajazz-akp153e-rev2-1");
    EXPECT_EQ(decks[2].name, "ajazz-akp153e-rev2-2");
    EXPECT_NE(decks[0].record.serial, decks[2].record.serial);
    EXPECT_NE(decks[0].record.path, decks[2].record.path);
    EXPECT_EQ(decks[1].record.vendor_id, 0x0300);
    EXPECT_EQ(decks[1].record.product_id, 0x3002);
    EXPECT_EQ(decks[1].record.usage_page, 0xFFA0);
    EXPECT_EQ(decks[1].record.usage, 1);
    struct stat folder {}, socket {};
    ASSERT_EQ(::stat((rig.dir / "simulated").c_str(), &folder), 0);
    // The mask leaves only the permission bits. The folder and the socket are open to their owner
    // alone, so other users can't send input to a simulated deck.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(decks[1].socket.c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 0777, 0600u);

    auto listed = rig.decks->backend()->enumerate();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);

    // Copied before the reset, because decks refers into the object that the reset destroys. The
    // check after it shows that the socket file goes away with the decks.
    const auto socket_path = decks[1].socket;
    rig.decks.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST(SimulatedDecks, AModelFileOfItsOwnMakesADeckNoModelMatches) {
    TempDir dir;
    // An AKP03-type deck at a USB identity of its own, wired with its rows the other way round.
    const auto own = dir / "bench-pad.json";
    corvanel::testing::write_file(own, R"({"id": "bench-pad", "name": "Bench pad",
        "match": [{"vid": "0x4242", "pid": "0x0001", "name": "Bench Pad"}], "protocol": 3,
        "layout": {"rows": 3, "cols": 3}, "image": {"size": [64, 64], "rotate": 90, "mirror": "none"},
        "keyOrder": [3, 4, 5, 0, 1, 2], "buttons": {"0x25": 6, "0x30": 7, "0x31": 8}})");
    corvanel::testing::write_file(dir / "broken.json", "{");
    const auto models = builtin_device_models();
    // An entry may be the path of a model file instead of a built-in id. A file that doesn't parse
    // and one that doesn't exist are both skipped without stopping the start.
    auto decks = SimulatedDecks::start({own.string(), (dir / "broken.json").string(), (dir / "gone.json").string()},
                                       models, dir / "simulated");
    ASSERT_EQ(decks->decks().size(), 1u);  // the unreadable files are left out
    const auto& deck = decks->decks()[0];
    EXPECT_EQ(deck.name, "bench-pad-1");
    EXPECT_EQ(deck.record.vendor_id, 0x4242);
    EXPECT_EQ(deck.record.product_id, 0x0001);
    EXPECT_EQ(deck.record.product, "Bench Pad");
    // No built-in model may claim this USB identity, or the deck could get its wiring from there
    // and the test would not show that its own file was used.
    for (const auto& m : models)
        for (const auto& id : m->match) EXPECT_FALSE(id.vid == 0x4242 && id.pid == 0x0001) << m->id;
    // Its keys send the codes of its own wiring.
    EXPECT_EQ(sent(*deck.model, "press 0"), "0x4/1");
    // Position 0 above went through keyOrder, whose first entry 3 is sent as 4. Position 6 is a
    // button, so its code is taken from the file as it stands, with nothing added.
    EXPECT_EQ(sent(*deck.model, "press 6"), "0x25/1");
    EXPECT_EQ(decks->control(0, "press 0"), "ok");
}

// Draws one solid key at `position` of a simulated deck opened through its backend.
void draw(quorbeck::DeckDevice& device, const DeviceDef& m, std::uint64_t position, std::uint8_t red) {
    // The size is asked for per position, because some screens of a deck are smaller than the
    // others. Only the red channel is filled, which is the one the tests read back from the
    // picture file.
    const auto format = key_image_format(m, position);
    render::Image key(format.width, format.height, render::Image::rgb);
    for (std::uint32_t y = 0; y < key.height(); ++y)
        for (std::uint32_t x = 0; x < key.width(); ++x) key.pixel(x, y)[0] = red;
    auto jpeg = quorbeck::convert_key_image(format, std::move(key));
    ASSERT_TRUE(jpeg);
    // This only queues the picture, so the caller has to call write_key_image to send it. The
    // position must have a screen, as the index is dereferenced unchecked. A failed ASSERT leaves
    // this helper but not the test that called it.
    ASSERT_TRUE(device.queue_key_picture(*screen_key_index(m, position), *jpeg));
}

// The pictures are written with a flush to the disk: a disk that holds one holds the wait for
// them only up to its limit.
TEST(SimulatedDecks, TheWaitForThePicturesEndsAtItsLimit) {
    TempDir dir;
    auto disk = std::make_shared<corvanel::testing::StandInDisk>();
    auto decks = SimulatedDecks::start({"ajazz-akp153e-rev2"}, builtin_device_models(), dir / "simulated", disk);
    // Lets the disk go on every way out, including a failed ASSERT. It is declared after the decks
    // and so destroyed before them; otherwise their shutdown could meet a disk that still holds a
    // write.
    struct LetGo {
        std::shared_ptr<corvanel::testing::StandInDisk> disk;
        ~LetGo() { disk->let_through(); }
    } let_go{disk};
    disk->hold();
    const auto& info = decks->decks()[0];
    auto hid = decks->backend();
    auto device = quorbeck::open_deck(*hid, info.record, info.model->protocol, 18, 0);
    ASSERT_TRUE(device);
    draw(**device, *info.model, 0, 250);
    ASSERT_TRUE((*device)->write_key_image());
    // Waits until the write has reached the held disk. Without this, the wait of zero below might
    // be made before there is anything to wait for.
    disk->wait_for(1);
    EXPECT_FALSE(decks->wait_for_pictures(std::chrono::milliseconds(0)));
    disk->let_through();
    // The minute is only an upper limit: the wait ends as soon as the pictures are written.
    EXPECT_TRUE(decks->wait_for_pictures(std::chrono::minutes(1)));
    EXPECT_TRUE(disk->seen().at(0).starts_with("ajazz-akp153e-rev2-1.png=")) << disk->seen().at(0).substr(0, 40);
}

TEST(SimulatedDecks, ShowsWhatItWasSentAndTakesInputThroughItsSocket) {
    Rig rig;
    const auto& info = rig.decks->decks()[0];
    const auto& m = *info.model;
    auto hid = rig.decks->backend();
    auto device = quorbeck::open_deck(*hid, info.record, m.protocol, 18, 0);
    ASSERT_TRUE(device);
    ASSERT_TRUE((*device)->set_deck_brightness(40));
    draw(**device, m, 0, 250);
    draw(**device, m, 17, 120);  // a smaller screen of its own
    ASSERT_TRUE((*device)->write_key_image());
    ASSERT_TRUE(rig.decks->wait_for_pictures(std::chrono::minutes(1)));

    // The picture file: the grid with each key where the user sees it.
    const auto png = read_file(info.picture);
    auto sheet = render::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(sheet);
    // Reads the middle of a cell. Cells are 103 pixels apart after a margin of 8, and 47 more
    // leads to the centre. Position 17 is column 5 in row 2, so x is 8 + 515 + 47 = 570 and y is 8
    // + 206 + 47 = 261.
    const auto cell = [&](std::uint64_t position) {
        const std::uint32_t x = 8 + static_cast<std::uint32_t>(position % 6) * 103 + 47;
        const std::uint32_t y = 8 + static_cast<std::uint32_t>(position / 6) * 103 + 47;
        return sheet->pixel(x, y)[0];
    };
    EXPECT_EQ(sheet->width(), 6u * 103 + 8);
    EXPECT_EQ(sheet->height(), 3u * 103 + 8);
    EXPECT_NEAR(cell(0), 250, 4);
    EXPECT_NEAR(cell(17), 120, 4);
    EXPECT_EQ(cell(1), 0);

    // The socket: a press and a release reach the reader as the deck's "ACK" reports.
    auto reader = quorbeck::new_device_io(**device);
    // Each line gets its own answer, in order, and a line that is refused does not end the
    // conversation.
    EXPECT_EQ(ask_socket(info.socket, "press 1\nrelease 1\nfly\n"),
              "ok\nok\nI don't understand \"fly\"; say press N, release N, turn K left, turn K right, push K, "
              "unplug or plug\n");
    EXPECT_EQ(ask_socket(info.socket, std::string(2000, 'x')), "That line is too long\n");
    // The reports sent through the socket have waited for a reader and come out in the order of
    // the commands. Position 1 is device key 9, so the code is 10. The buffer is 512 bytes, as the
    // reader hands over the report without its id.
    for (std::uint8_t state : {1, 0}) {
        std::vector<std::uint8_t> buffer(512);
        auto n = reader.read_input_report(buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(quorbeck::decode_input_report(std::span(buffer).first(*n)), (quorbeck::DeckInput{10, state}));
    }

    // Unplugged, the deck is gone for its connection; plugged again, a new connection
    // starts afresh, and the capture file says so.
    EXPECT_EQ(rig.decks->control(0, "unplug"), "ok");
    EXPECT_EQ(rig.decks->control(0, "press 1"), "The deck is unplugged");
    // The old connection stays dead even after the deck is plugged in again, which is why the test
    // opens a second one below.
    EXPECT_FALSE((*device)->set_deck_brightness(50));
    EXPECT_EQ(rig.decks->control(0, "plug"), "ok");
    auto again = quorbeck::open_deck(*hid, info.record, m.protocol, 18, 0);
    ASSERT_TRUE(again);
    draw(**again, m, 2, 60);
    ASSERT_TRUE((*again)->write_key_image());

    const auto capture = read_file(info.capture);
    // The program's reports to this deck carry 1024 bytes after the id, twice the size used in the
    // fake deck's own tests. With other sizes the replay would count each report as a violation.
    FakeDeck replay(1024, 1025);
    feed_capture(replay, std::span(reinterpret_cast<const std::uint8_t*>(capture.data()), capture.size()));
    EXPECT_TRUE(replay.violations().empty()) << replay.violations().front();
    ASSERT_GE(replay.log().size(), 3u);
    EXPECT_EQ(std::vector(replay.log().begin(), replay.log().begin() + 3),
              (std::vector<std::string>{"DIS", "LIG 0", "LIG 40"}));
    // One display start for each of the two openings. The brightness of 40 follows the first one,
    // after the 0 that opening the deck sends by itself.
    EXPECT_EQ(std::count(replay.log().begin(), replay.log().end(), "DIS"), 2);
    EXPECT_FALSE(replay.shown(*screen_key_index(m, 0)));  // the new connection started blank
    EXPECT_TRUE(replay.shown(*screen_key_index(m, 2)));
}

// The reconnect record yields no report of its own; it raises the connection number of those after
// it from 1 to 2. Taking off the last byte leaves "de" incomplete, so that record is dropped whole
// and the one before it still reads back.
TEST(SimulatedDecks, CaptureRecordsReadBackAndACutTailIsLeftOut) {
    std::string file = capture_record(bytes_of("abc")) + capture_reconnect_record() + capture_record(bytes_of("de"));
    auto reports = read_capture(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].bytes, bytes_of("abc"));
    EXPECT_EQ(reports[0].connection, 1u);
    EXPECT_EQ(reports[1].connection, 2u);
    file.pop_back();
    EXPECT_EQ(read_capture(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())).size(), 1u);
}

TEST(SimulatedDecks, TheCombinedBackendKeepsSimulatedDecksWhenTheRealOnesFail) {
    Rig rig;
    auto real = std::make_shared<platform::FakeHidBackend>();
    real->plug({.path = "/dev/hidraw3", .product = "Real", .manufacturer = std::nullopt, .serial = "R", .vendor_id = 0x0300, .product_id = 0x3010,
                .usage_page = 0xFFA0, .usage = 1},
               513, 1025);
    // The decks move out of the rig, but their folder stays in it. The rig is declared first and
    // therefore outlives them.
    std::shared_ptr<SimulatedDecks> decks = std::move(rig.decks);
    auto hid = combine_hid_backends(real, decks);
    auto listed = hid->enumerate();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 4u);
    EXPECT_EQ(listed->front().path, "/dev/hidraw3");
    EXPECT_TRUE(hid->open("/dev/hidraw3"));
    EXPECT_TRUE(hid->read_record("simulated:mirabox-n3-v3-1"));
    EXPECT_TRUE(hid->open("simulated:mirabox-n3-v3-1"));

    real->fail_enumerate(platform::HidError::text("broken"));
    real->fail_watch(platform::HidError::text("broken"));
    listed = hid->enumerate();
    ASSERT_TRUE(listed);
    // Four decks were listed before, one real and three simulated. With the real backend failing,
    // the listing still succeeds with the simulated ones instead of passing the error on.
    EXPECT_EQ(listed->size(), 3u);
    std::vector<std::string> notices;
    auto watch = hid->watch([&](const platform::HidNotification& n) { notices.push_back(n.path); });
    ASSERT_TRUE(watch);
    EXPECT_EQ(decks->control(1, "unplug"), "ok");
    EXPECT_EQ(decks->control(1, "unplug"), "The deck is already unplugged");
    EXPECT_EQ(decks->control(1, "plug"), "ok");
    // Three commands but two notices: the refused second unplug sends none. The list is read
    // without waiting, so control has to call the watcher before it returns.
    EXPECT_EQ(notices, (std::vector<std::string>{"simulated:mirabox-n3-v3-1", "simulated:mirabox-n3-v3-1"}));
}

}  // namespace
}  // namespace corvanel::devices::sim
