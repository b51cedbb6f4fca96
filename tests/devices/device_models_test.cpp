/*
 * Follows device models from their JSON text to pictures on a simulated deck. The reading tests
 * compare complete error messages, positions included. The folder tests check how files are merged
 * with the built-in models, which come first and are replaced by a file with the same id. The last
 * test sends a picture to each screen of the built-in models through a fake HID backend, then
 * replays the written reports in a simulated deck and looks at what a user would see.
 */
#include "devices/device_models.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/quorbeck/device.h"
#include "devices/quorbeck/images.h"
#include "devices/sim/fake_deck.h"
#include "log/log.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::devices {
namespace {

std::vector<std::string> ids(const std::vector<SharedDeviceDef>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m->id);
    return out;
}

// The order matters as well as the content: the lists are compared as they stand, and other tests
// index the built-in models by these places.
const std::vector<std::string> kBuiltinIds = {"ajazz-akp153e-rev2", "mirabox-153-v1", "mirabox-n3-v3",
                                              "mirabox-n3-v2"};

// `text` with its first `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
    // The searched text must occur. On a miss the check records a failure, and replace then throws
    // std::out_of_range because npos lies beyond the end.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// A minimal model file in object form; `extra` goes in after the required members.
std::string model_text(const std::string& id, const std::string& extra = "") {
    return R"({"id": ")" + id +
           R"(", "name": "Test deck", "match": [{"vid": "0x1234", "pid": "0x5678"}], "protocol": 3,
  "layout": {"rows": 3, "cols": 3}, "image": {"size": [64, 64], "rotate": 90, "mirror": "none"},
  "keyOrder": [0, 1, 2])" +
           extra + "}";
}

TEST(BuiltinModels, HoldTheirValues) {
    const auto models = builtin_device_models();
    // Stops the test when a model is missing or out of place, since the lines below index the list
    // without checking.
    ASSERT_EQ(ids(models), kBuiltinIds);
    const auto& akp153e = *models[0];
    EXPECT_EQ(akp153e.name, "AKP153-type deck");
    EXPECT_EQ(akp153e.protocol, 3u);
    EXPECT_EQ(akp153e.match.size(), 7u);
    EXPECT_EQ(akp153e.match[0], (UsbId{0x0300, 0x3010, "Ajazz AKP153E (rev. 2)"}));
    EXPECT_EQ(akp153e.stream_dock_models,
              (std::vector<std::string>{"APK153E_293SV3", "AKP153E", "AKP153R", "HSV293SV3"}));
    EXPECT_EQ(akp153e.layout, (Layout{3, 6}));
    EXPECT_EQ(akp153e.image, (ImageSpec{{95, 95}, 90, "both"}));
    EXPECT_EQ(akp153e.image_overrides.size(), 3u);
    EXPECT_EQ(akp153e.image_overrides.at(11).size, (std::array<std::uint64_t, 2>{82, 82}));
    // One entry for each of the 3 × 6 positions, counted row by row. Position 0 at the top left
    // has key index 12, and position 5 at the end of the first row has 15.
    EXPECT_EQ(akp153e.key_order,
              (std::vector<std::uint8_t>{12, 9, 6, 3, 0, 15, 13, 10, 7, 4, 1, 16, 14, 11, 8, 5, 2, 17}));
    // These are the last positions of the three rows: with 6 columns the rows end at 5, 11 and 17.
    EXPECT_EQ(akp153e.display_only, (std::vector<std::uint64_t>{5, 11, 17}));
    EXPECT_FALSE(akp153e.keep_alive);

    const auto& v1 = *models[1];
    EXPECT_EQ(v1.protocol, 1u);
    EXPECT_EQ(v1.match.size(), 10u);
    EXPECT_EQ(v1.image, (ImageSpec{{85, 85}, 90, "both"}));
    EXPECT_EQ(v1.key_order, akp153e.key_order);
    EXPECT_TRUE(v1.image_overrides.empty());

    const auto& n3 = *models[2];
    EXPECT_EQ(n3.match.size(), 7u);
    EXPECT_EQ(n3.image, (ImageSpec{{64, 64}, 90, "none"}));
    EXPECT_EQ(n3.buttons, (std::map<std::string, std::uint64_t>{{"0x25", 6}, {"0x30", 7}, {"0x31", 8}}));
    // The three values of a knob are its left, right and press codes, in that order.
    EXPECT_EQ(n3.knobs, (std::vector<Knob>{{0x90, 0x91, 0x33}, {0x50, 0x51, 0x35}, {0x60, 0x61, 0x34}}));
    EXPECT_TRUE(n3.keep_alive);

    const auto& n3v2 = *models[3];
    EXPECT_EQ(n3v2.protocol, 2u);
    EXPECT_EQ(n3v2.match.size(), 6u);
    EXPECT_EQ(n3v2.image, (ImageSpec{{60, 60}, 0, "none"}));
    EXPECT_EQ(n3v2.knobs, n3.knobs);

    // No USB identity is listed twice.
    std::set<std::pair<int, int>> seen;
    // insert reports false in its second value when the vendor and product pair is already in the
    // set, which would leave two models claiming the same device.
    for (const auto& m : models)
        for (const auto& id : m->match) EXPECT_TRUE(seen.insert({id.vid, id.pid}).second) << m->id;
}

// Reading is strict about types and number ranges but doesn't judge meaning: a turn of 45, a
// mirror "X" or a display-only position outside the layout still loads. Unknown members are
// skipped, whereas a repeated one is an error. A member that may be left out still can't be null,
// as knobs shows, though the name of a USB identity can.
TEST(ReadDeviceDef, ReadingRules) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: loads
    };
    // Errors come in reading order, and the first one ends the reading. In "bad turn before a
    // broken member" the -1 is refused at column 76, so the broken list after it is never reached.
    // In "size with a broken third" the two numbers are complete, so the t at column 64 is already
    // one character too many and "tru" isn't looked at as a word.
    const std::vector<Case> cases = {
        {"plain hex", model_text("a", R"(, "knobs": [{"left": "0300", "right": "+25", "press": "0x0x1FF"}])"),
         ""},
        {"upper-case prefix", model_text("a", R"(, "knobs": [{"left": "0X03", "right": "1", "press": "2"}])"),
         "invalid digit found in string at line 3 column 50"},
        {"number for a hex text",
         model_text("a", R"(, "knobs": [{"left": 768, "right": "1", "press": "2"}])"),
         "invalid type: integer `768`, expected a string at line 3 column 47"},
        {"empty hex", model_text("a", R"(, "knobs": [["", "1", "2"]])"),
         "cannot parse integer from empty string at line 3 column 38"},
        {"too large hex", model_text("a", R"(, "knobs": [["0x10000", "1", "2"]])"),
         "number too large to fit in target type at line 3 column 45"},
        {"odd turn and mirror",
         R"({"id": "a", "name": "n", "match": [], "protocol": 9, "layout": {"rows": 1, "cols": 1},
             "image": {"size": [1, 1], "rotate": 45, "mirror": "X"}, "keyOrder": [], "displayOnly": [40]})",
         ""},
        {"key order past 8 bits",
         with(model_text("a", R"(, "displayOnly": [], "x": 1)"), "[0, 1, 2]", "[256]"),
         "invalid value: integer `256`, expected u8 at line 3 column 18"},
        {"turn past 16 bits", with(model_text("a"), "\"rotate\": 90", "\"rotate\": 65536"),
         "invalid value: integer `65536`, expected u16 at line 2 column 79"},
        {"override key that isn't a number",
         model_text("a", R"(, "imageOverrides": {"5a": {"size": [1, 1]}})"),
         "expected `\"` at line 3 column 47"},
        {"unknown member", model_text("a", R"(, "comment": {"anything": [null]})"), ""},
        {"twice", model_text("a", R"(, "name": "again")"), "duplicate field `name` at line 3 column 31"},
        {"missing", R"({"id": "a"})", "missing field `name` at line 1 column 11"},
        {"null default", model_text("a", R"(, "knobs": null)"),
         "invalid type: null, expected a sequence at line 3 column 38"},
        {"byte-order mark", "\xEF\xBB\xBF" + model_text("a"), "expected value at line 1 column 1"},
        {"text after the value", model_text("a") + " x", "trailing characters at line 3 column 26"},
        {"short size", with(model_text("a"), "[64, 64]", "[64]"),
         "invalid length 1, expected an array of length 2 at line 2 column 58"},
        {"size with a bad number and a third", with(model_text("a"), "[64, 64]", "[-1, 64, 64]"),
         "invalid value: integer `-1`, expected u64 at line 2 column 57"},
        {"size with a broken third", with(model_text("a"), "[64, 64]", "[64, 64, tru"),
         "trailing characters at line 2 column 64"},
        {"size broken off after one number", with(model_text("a"), "[64, 64]", "[64 64]"),
         "expected `,` or `]` at line 2 column 59"},
        {"bad turn before a broken member",
         with(model_text("a"), "\"rotate\": 90", "\"rotate\": -1, \"x\": [,"),
         "invalid value: integer `-1`, expected u16 at line 2 column 76"},
        {"null name of a USB identity",
         with(model_text("a"), R"("pid": "0x5678")", R"("pid": "0x5678", "name": null)"), ""},
        {"array form with nine members",
         R"(["a", "n", [["0x1", "0x2"]], 2, [], [1, 1], [[60, 60], 0, "none"], {"0": [[50, 50]]}, [0]])", ""},
        {"array form with eight members", R"(["a", "n", [], 2, [], [1, 1], [[60, 60], 0, "none"], {}])",
         "invalid length 8, expected struct DeviceDef with 13 elements at line 1 column 56"},
    };
    // The array form gives members by place, so nine values are needed to get as far as the key
    // order. This includes the stream dock models and the image overrides, which the object form
    // may omit. Only the last four of the 13 can be missing.
    for (const auto& c : cases) {
        auto model = read_device_def(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the check fails, so error() isn't called on
            // a model that loaded.
            EXPECT_TRUE(model) << c.name << ": " << model.error();
        } else {
            ASSERT_FALSE(model) << c.name;
            // The column is usually that of the last character read. For "upper-case prefix" extra
            // starts at column 24, the opening quote of "0X03" is at 45 and its closing quote at
            // 50, which is the column reported.
            EXPECT_EQ(model.error(), c.error) << c.name;
        }
    }

    // Reuses the texts of the table so that the values are checked on the same input. The name
    // must be one of the table's, because the search result is dereferenced without a check.
    const auto text_of = [&](std::string_view name) {
        return std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; })->text;
    };
    auto hex = read_device_def(text_of("plain hex"));
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->knobs, (std::vector<Knob>{{0x300, 0x25, 0x1FF}}));
    auto nine = read_device_def(text_of("array form with nine members"));
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->match, (std::vector<UsbId>{{1, 2, std::nullopt}}));
    EXPECT_EQ(nine->image_overrides.at(0).size, (std::array<std::uint64_t, 2>{50, 50}));
    // Display-only positions, buttons, knobs and keep-alive are the four members the nine-value
    // array leaves out, so they must hold their empty defaults.
    EXPECT_TRUE(nine->display_only.empty() && nine->buttons.empty() && nine->knobs.empty() &&
                !nine->keep_alive);
}

TEST(LoadDeviceModels, BuiltinsThenFilesOfTheFolder) {
    testing::TempDir dir;
    std::vector<std::string> errors;
    // A folder that doesn't exist is a normal state: the built-in models are returned and no error
    // is added.
    EXPECT_EQ(ids(load_device_models(dir / "missing", errors)), kBuiltinIds);
    EXPECT_TRUE(errors.empty());

    const auto folder = dir / "devices";
    // The id inside the file decides what is replaced, not the file name: n3.json takes the place
    // of the built-in mirabox-n3-v3.
    testing::write_file(folder / "n3.json", model_text("mirabox-n3-v3"));
    testing::write_file(folder / "a.b.json", model_text("custom-1"));
    // None of these counts as a model file. The ending must be exactly ".json" with a name before
    // it. Their content can't be parsed, so reading one by mistake would show up as an extra error
    // below.
    for (const char* skipped : {"deck.JSON", ".json", "deck.json.tmp", "notes.txt"})
        testing::write_file(folder / skipped, "not even JSON");
    testing::write_file(folder / "broken.json", "{");
    std::filesystem::create_directories(folder / "x.json");
    // A FIFO named like a model file is refused, never waited on.
    ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);

    const auto models = load_device_models(folder, errors);
    // The replaced built-in model moves to the end; the order of the two files is the listing's.
    ASSERT_EQ(models.size(), 5u);
    // Four built-in models less the replaced one leave three, which keep their order and come
    // before the two from files.
    EXPECT_EQ(ids(models)[0], "ajazz-akp153e-rev2");
    EXPECT_EQ(ids(models)[1], "mirabox-153-v1");
    EXPECT_EQ(ids(models)[2], "mirabox-n3-v2");
    // Compared as a set because a directory listing has no fixed order.
    std::set<std::string> last = {models[3]->id, models[4]->id};
    EXPECT_EQ(last, (std::set<std::string>{"mirabox-n3-v3", "custom-1"}));
    for (const auto& m : models)
        if (m->id == "mirabox-n3-v3") {
            EXPECT_EQ(m->name, "Test deck");
        }

    // The errors follow the listing order too, so they are sorted before being compared with a
    // fixed list.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  (folder / "broken.json").string() + ": EOF while parsing an object at line 1 column 1",
                  (folder / "pipe.json").string() + ": Not a regular file",
                  (folder / "x.json").string() + ": Is a directory",
              }));
}

TEST(LoadDeviceModels, ErrorLinesGoToTheLog) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "logs");
    // This setting outlives the test, so it is cleared again at the end. Otherwise later tests
    // would go on logging to this temporary folder.
    log::set_log_folder(dir / "logs");
    testing::write_file(dir / "devices/bad.json", "[]");
    std::vector<std::string> errors;
    // A file that can't be read as a model costs only itself: the four built-in models are still
    // returned.
    EXPECT_EQ(load_and_log_device_models(dir / "devices", errors).size(), 4u);
    ASSERT_EQ(errors.size(), 1u);
    const std::string line =
        (dir / "devices/bad.json").string() +
        ": invalid length 0, expected struct DeviceDef with 13 elements at line 1 column 2";
    EXPECT_EQ(errors[0], line);
    const std::string log = testing::read_log(dir / "logs/corvanel.log");
    // The search includes the "Z " before the message and the line end after it, so the message
    // has to close its log line unchanged.
    EXPECT_NE(log.find("Z " + line + "\n"), std::string::npos) << log;
    log::set_log_folder({});
}

TEST(LoadDeviceModels, TheLaterFileOfAnIdWins) {
    testing::TempDir dir;
    const auto folder = dir / "devices";
    testing::write_file(folder / "one.json", with(model_text("same"), "Test deck", "one"));
    testing::write_file(folder / "two.json", with(model_text("same"), "Test deck", "two"));
    // Which file comes last depends on the file system, so the test lists the folder itself and
    // expects the model of the last file. This relies on two listings of an unchanged folder
    // giving the same order. Each file's stem is also the name of its model, which makes the two
    // comparable.
    std::string listed_last;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        listed_last = entry.path().stem().string();
    std::vector<std::string> errors;
    const auto models = load_device_models(folder, errors);
    // Both files carry the id "same", so they add a single model to the four built-in ones.
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models.back()->name, listed_last);
}

TEST(LoadDeviceModels, AnEnormousKeyPictureLoadsButIsNeverAllocated) {
    // The second number is the largest that 64 bits hold, so it is valid as a size and the text
    // loads. The format then holds the height at 4294967295, and the conversion refuses it by its
    // limits before making a picture.
    auto model = read_device_def(with(model_text("big"), "[64, 64]", "[100000, 18446744073709551615]"));
    ASSERT_TRUE(model) << model.error();
    const auto format = key_image_format(*model, 0);
    auto jpeg = quorbeck::convert_key_image(format, render::Image(8, 8, render::Image::rgb));
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(
        quorbeck::QuorbeckError::image(jpeg.error()).text(),
        "ImageError(a key picture of 100000×4294967295 pixels is beyond the image limits of 1024×1024)");
}

// A key picture of the given size: a colour of its own for the position, and a white
// top-left quarter that shows which way is up.
render::Image key_picture(std::uint32_t w, std::uint32_t h, std::uint64_t position) {
    render::Image image(w, h, render::Image::rgb);
    // Position 17 gets red 30 + 204 = 234 and green 200 - 153 = 47. From position 19 on, red would
    // pass 255 and wrap around in its 8 bits.
    const auto r = static_cast<std::uint8_t>(30 + position * 12),
               g = static_cast<std::uint8_t>(200 - position * 9);
    image.fill(r, g, 90);
    for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            auto* p = image.pixel(x, y);
            p[0] = p[1] = p[2] = 255;
        }
    return image;
}

// JPEG is lossy, so a colour channel may be off by up to 12 after the trip through the encoder and
// back.
bool near(corvanel::devices::sim::Rgb a, int r, int g, int b) {
    return std::abs(a.r - r) <= 12 && std::abs(a.g - g) <= 12 && std::abs(a.b - b) <= 12;
}

TEST(DeckPage, EveryBuiltinModelShowsEachPictureUprightAtItsPosition) {
    for (const auto& model : builtin_device_models()) {
        SCOPED_TRACE(model->id);
        platform::FakeHidBackend hid;
        const platform::HidDeviceRecord record{.path = "/dev/hidraw3",
                                               .product = model->name,
                                               .manufacturer = std::nullopt,
                                               .serial = "SN1",
                                               .vendor_id = model->match[0].vid,
                                               .product_id = model->match[0].pid,
                                               .usage_page = 0xFFA0,
                                               .usage = 1};
        const auto packet = quorbeck::packet_size_for(static_cast<unsigned>(model->protocol));
        // The output reports are one byte longer than a packet, because the report number goes in
        // front.
        hid.plug(record, 513, packet + 1);
        auto device = quorbeck::open_deck(hid, record, model->protocol,
                                          model->layout.rows * model->layout.cols, model->knobs.size());
        ASSERT_TRUE(device) << device.error().text();
        ASSERT_TRUE((*device)->set_deck_brightness(70));

        const std::uint64_t positions = model->layout.rows * model->layout.cols;
        std::size_t screens = 0;
        // Pictures are only queued in this loop. The single write_key_image after it sends them
        // together, which is why exactly one show is expected later.
        for (std::uint64_t p = 0; p < positions; ++p) {
            auto index = screen_key_index(*model, p);
            // A position without a screen gets no picture and isn't counted, so screens ends up as
            // the number of pictures queued.
            if (!index) continue;
            ++screens;
            const auto format = key_image_format(*model, p);
            auto jpeg = quorbeck::convert_key_image(format, key_picture(format.width, format.height, p));
            ASSERT_TRUE(jpeg) << jpeg.error();
            ASSERT_TRUE((*device)->queue_key_picture(*index, std::move(*jpeg)));
        }
        ASSERT_TRUE((*device)->write_key_image());

        corvanel::devices::sim::FakeDeck deck(packet, packet + 1);
        // Feeds the deck the reports that the fake backend kept for this path. The checks below
        // read the deck and not the device object, so they see what really went over the wire.
        deck.sync(hid, record.path);
        // The front element is read only when the check fails, and then the list can't be empty.
        EXPECT_TRUE(deck.violations().empty()) << deck.violations().front();
        EXPECT_EQ(deck.shows(), 1u);
        EXPECT_EQ(deck.log()[0], "DIS");
        EXPECT_EQ(deck.log()[2], "LIG 70");
        EXPECT_EQ(screens, model->key_order.size());

        // The turn is taken from position 0 and used for the others too, so this check relies on
        // no override turning its picture differently.
        const auto turns = key_image_format(*model, 0).rotation;
        for (std::uint64_t p = 0; p < positions; ++p) {
            SCOPED_TRACE(p);
            auto seen = deck.user_sees(p, model->key_order, turns, model->image.mirror);
            // The key order may be shorter than the grid. The positions beyond its end have no
            // screen, so nothing may be seen there.
            if (p >= model->key_order.size()) {
                EXPECT_FALSE(seen);
                continue;
            }
            ASSERT_TRUE(seen);
            const auto format = key_image_format(*model, p);
            ASSERT_EQ(seen->width(), format.width);
            ASSERT_EQ(seen->height(), format.height);
            const std::uint32_t w = format.width, h = format.height;
            // The four samples lie near the middle of the quarters, away from the edges that JPEG
            // blurs. For a width of 95 they are at 23 and 71, while the white part ends at 46. One
            // clockwise turn too many would move the white to the top right and fail the third
            // check.
            EXPECT_TRUE(near(corvanel::devices::sim::pixel_at(*seen, w / 4, h / 4), 255, 255, 255));
            // The same formula as in key_picture; the two must change together.
            const int r = static_cast<int>(30 + p * 12), g = static_cast<int>(200 - p * 9);
            EXPECT_TRUE(near(corvanel::devices::sim::pixel_at(*seen, w * 3 / 4, h * 3 / 4), r, g, 90));
            EXPECT_TRUE(near(corvanel::devices::sim::pixel_at(*seen, w * 3 / 4, h / 4), r, g, 90));
            EXPECT_TRUE(near(corvanel::devices::sim::pixel_at(*seen, w / 4, h * 3 / 4), r, g, 90));
        }
    }
}

}  // namespace
}  // namespace corvanel::devices
