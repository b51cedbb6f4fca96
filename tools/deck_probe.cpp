// corvanel-deck-probe: for someone with a real deck at hand. Lists the HID interfaces that
// look like decks with the model that matches them, and shows a test pattern on a deck:
// every screen key gets its own colour, a white bar along its top edge, a white square in
// its top-left corner and one dot per position number along its bottom (position 0 has
// none), so a wrong turn, mirroring or key order shows at a glance. Key presses are
// printed while the pattern shows.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_def.h"
#include "devices/device_models.h"
#include "devices/quorbeck/device.h"
#include "devices/quorbeck/images.h"
#include "platform/hid/hid_linux.h"
#include "render/image.h"

namespace {

using namespace corvanel;

// The model a device was recognised as, and the name to print for it: the matching id's own name,
// or the model's name when that id has none.
struct Match {
    devices::SharedDeviceDef model;
    std::string name;
};

// The first match wins, in the order of the model list and then of each model's ids. Only the
// vendor and product ids are compared, so callers that care which interface a record is for must
// test its usage themselves.
std::optional<Match> find_model(const std::vector<devices::SharedDeviceDef>& models,
                                const platform::HidDeviceRecord& record) {
    for (const auto& model : models)
        for (const auto& id : model->match)
            if (id.vid == record.vendor_id && id.pid == record.product_id)
                return Match{model, id.name.value_or(model->name)};
    return std::nullopt;
}

// One device can offer several HID interfaces under the same vendor and product ids; the usage
// pair picks out the one to list. show() doesn't ask this, since it takes the path it is given.
bool is_deck_interface(const platform::HidDeviceRecord& r) {
    return r.usage_page == 0xFFA0 && r.usage == 1;
}

// Each colour channel steps through 40 to 239, so the ground never reaches the white of the marks.
// Position 0 gives (40, 40, 40), position 1 gives (107, 171, 69), and position 3 wraps its red
// round to 41. The steps share no factor with 200, so colours repeat only after 200 positions.
render::Image pattern(std::uint32_t width, std::uint32_t height, std::uint64_t position) {
    render::Image image(width, height, render::Image::rgb);
    const std::uint8_t r = static_cast<std::uint8_t>(40 + (position * 67) % 200);
    const std::uint8_t g = static_cast<std::uint8_t>(40 + (position * 131) % 200);
    const std::uint8_t b = static_cast<std::uint8_t>(40 + (position * 29) % 200);
    image.fill(r, g, b);
    // Cuts each rectangle off at the right and bottom edges, so a mark that reaches past the
    // picture writes no pixel outside it.
    auto paint = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
        for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y)
            for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) {
                auto* p = image.pixel(x, y);
                p[0] = p[1] = p[2] = 255;
            }
    };
    // All marks scale with the key: a width of 72 gives a unit of 6 and a width of 96 gives 8,
    // while tiny keys keep marks at least 2 pixels wide.
    const std::uint32_t unit = std::max<std::uint32_t>(2, width / 12);
    paint(0, 0, width, unit);         // top edge
    paint(0, 0, unit * 3, unit * 3);  // top-left corner
    // Dots sit two units apart and stop at five, the last ending ten units along a twelve-unit
    // width. From position 5 up the dots look alike and the ground colour tells the keys apart.
    for (std::uint64_t dot = 0; dot < position && dot < 5; ++dot)
        paint(unit + static_cast<std::uint32_t>(dot) * unit * 2, height - unit * 2, unit, unit);
    return image;
}

// Fails only when the enumeration does; finding no deck still gives exit status 0. A deck
// interface without a model is listed too, which shows the ids a new model would need.
int list(platform::HidBackend& hid, const std::vector<devices::SharedDeviceDef>& models) {
    auto records = hid.enumerate();
    if (!records) {
        fmt::print(stderr, "Couldn't look for decks: {}\n", records.error().to_string());
        return 1;
    }
    int found = 0;
    for (const auto& record : *records) {
        if (!is_deck_interface(record)) continue;
        ++found;
        auto match = find_model(models, record);
        fmt::print("{}  {:04x}:{:04x}  {}  serial {}  {}\n", record.path, record.vendor_id, record.product_id,
                   record.product, record.serial.value_or("(none)"),
                   match ? fmt::format("model {} ({})", match->model->id, match->name) : "no model matches");
    }
    if (found == 0) fmt::print("No deck found. Is it plugged in, and may this user open /dev/hidraw*?\n");
    return 0;
}

// Takes the deck through a fixed order: find its model, open it, set the brightness, queue the
// pictures, write them, then read keys until the time is up. An error before the pattern shows is
// printed and gives 1.
int show(platform::HidBackend& hid, const std::vector<devices::SharedDeviceDef>& models,
         const std::string& path, int seconds) {
    auto record = hid.read_record(path);
    if (!record) {
        fmt::print(stderr, "No HID device at {}\n", path);
        return 1;
    }
    auto match = find_model(models, *record);
    if (!match) {
        fmt::print(stderr, "No deck model matches {:04x}:{:04x}\n", record->vendor_id, record->product_id);
        return 1;
    }
    // Refers into the definition that `match` shares, so `match` has to stay alive as long as
    // `model` is used.
    const auto& model = *match->model;
    auto device = devices::quorbeck::open_deck(hid, *record, model.protocol,
                                               model.layout.rows * model.layout.cols, model.knobs.size());
    if (!device) {
        fmt::print(stderr, "{}: {}\n", match->name, device.error().text());
        return 1;
    }
    auto& deck = **device;
    fmt::print("{}: model {}, protocol {}, serial {}\n", match->name, model.id, model.protocol,
               deck.serial());
    // Gives the exit status as well as printing, so that callers can write `return fail(...)`.
    auto fail = [&](const devices::quorbeck::QuorbeckError& e) {
        fmt::print(stderr, "{}: {}\n", match->name, e.text());
        return 1;
    };
    if (auto r = deck.set_deck_brightness(60); !r) return fail(r.error());
    // `position` is the place in the model's key order, while `index` is the number the deck is
    // given for that key. Keys without a screen have no index and are passed over.
    for (std::uint64_t position = 0; position < model.key_order.size(); ++position) {
        auto index = devices::screen_key_index(model, position);
        if (!index) continue;
        const auto format = devices::key_image_format(model, position);
        // A size that is refused costs only this key its picture; a failed conversion or a failed
        // queueing below ends the whole run.
        if (auto ok = devices::quorbeck::check_key_picture_size(format.width, format.height); !ok) {
            fmt::print(stderr, "Position {}: {}\n", position, ok.error());
            continue;
        }
        auto jpeg =
            devices::quorbeck::convert_key_image(format, pattern(format.width, format.height, position));
        if (!jpeg) return fail(devices::quorbeck::QuorbeckError::image(jpeg.error()));
        if (auto r = deck.queue_key_picture(*index, std::move(*jpeg)); !r) return fail(r.error());
    }
    // One write after the loop covers the pictures queued in it.
    if (auto r = deck.write_key_image(); !r) return fail(r.error());
    fmt::print("Showing the test pattern for {} seconds; press keys to see their codes.\n", seconds);

    // Used from two threads: the input thread waits in its reads while this one keeps the deck
    // awake and later cancels it. The thread holds it by reference, so it must be joined before
    // this function returns.
    auto reader = devices::quorbeck::new_device_io(deck);
    std::thread input([&] {
        std::vector<std::uint8_t> buffer(devices::quorbeck::kInputReportBytes);
        // Ends only when a read fails, be it from the cancel below or from a deck that has gone.
        for (;;) {
            auto n = reader.read_input_report(buffer);
            if (!n) return;
            // Only the bytes just read are decoded; the buffer is reused, so what lies beyond them
            // may belong to an earlier report.
            if (auto in = devices::quorbeck::decode_input_report(std::span(buffer).first(*n)))
                fmt::print("code 0x{:02x} state {}\n", in->code, in->state);
        }
    });
    // The steady clock keeps the duration right even when the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Wakes about once a second, which also paces the keep-alive for models that want one. A
    // failed keep-alive ends the wait early but still goes through the shutdown below.
    while (std::chrono::steady_clock::now() < until) {
        if (model.keep_alive) {
            if (auto r = deck.write_report(devices::quorbeck::reports::keep_alive(deck.packet_size())); !r)
                break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Has to come before the join: without it the input thread could wait for a key press for
    // ever, and the join with it.
    reader.cancel();
    input.join();
    (void)deck.clear_key_picture(devices::quorbeck::kAllKeys);
    return 0;
}

}  // namespace

// Exit status 0 means done, 1 that a deck or the HID layer failed, and 2 that the arguments were
// not understood.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto hid = platform::make_linux_hid_backend();
    const auto models = devices::builtin_device_models();
    if (args.empty()) return list(*hid, models);
    if (args[0] == "--show" && (args.size() == 2 || args.size() == 3)) {
        // atoi gives 0 for text that is no number, so "abc", "0" and "-5" all end up as the
        // default 30 seconds, while "10" stays 10.
        const int seconds = args.size() == 3 ? std::atoi(args[2].c_str()) : 30;
        return show(*hid, models, args[1], seconds > 0 ? seconds : 30);
    }
    fmt::print(stderr,
               "Usage: corvanel-deck-probe               list the decks that are plugged in\n"
               "       corvanel-deck-probe --show PATH [SECONDS]\n"
               "                                         show a test pattern on the deck at PATH\n");
    return 2;
}
