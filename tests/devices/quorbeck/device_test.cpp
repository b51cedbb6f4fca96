/*
 * Drives an opened deck against a fake HID backend and checks both the raw reports it writes and
 * what a simulated deck makes of them. The device writes into the backend, and the simulated deck
 * learns of those writes only when it is synced, so a test acts first and reads the deck
 * afterwards. Pictures are queued per key and leave only at a flush, while brightness and clears
 * go out at once. The first report of a new device is preceded by the display start, which is why
 * the expected logs open with "DIS" and "LIG 0". Later tests cover opening, refusals, reading
 * input reports and decoding them.
 */
#include "devices/quorbeck/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/sim/fake_deck.h"

namespace corvanel::devices::quorbeck {
namespace {

using platform::FakeHidBackend;
using platform::HidDeviceRecord;
using platform::HidError;
using Bytes = std::vector<std::uint8_t>;

const std::string kPath = "/dev/hidraw7";

// Pass std::nullopt to plug in a device without a serial. The other fields stay the same, so such
// a record still names the same path.
HidDeviceRecord record(std::optional<std::string> serial = "ABC") {
    return {.path = kPath,
            .product = "Deck",
            .manufacturer = std::nullopt,
            .serial = std::move(serial),
            .vendor_id = 0x0300,
            .product_id = 0x3010,
            .usage_page = 0xFFA0,
            .usage = 1};
}

// One plugged-in fake deck, opened, with a deck-side reader of what it receives.
struct Rig {
    // Members are destroyed in reverse order, so the device goes before the backend it was opened
    // on. Keep the backend first.
    FakeHidBackend hid;
    std::unique_ptr<DeckDevice> device;
    corvanel::devices::sim::FakeDeck deck;

    // An output_length of 0 means the protocol's own report length: the packet plus one leading
    // byte, so 1024 + 1 = 1025 for protocol 3. The same length goes to the simulated deck and the
    // backend, which must agree.
    explicit Rig(unsigned protocol, std::size_t output_length = 0)
        : deck(packet_size_for(protocol), output_length ? output_length : packet_size_for(protocol) + 1) {
        hid.plug(record(), 513, output_length ? output_length : packet_size_for(protocol) + 1);
        // The deck has 18 keys and no knobs; the reader test below relies on both numbers.
        auto opened = open_deck(hid, record(), protocol, 18, 0);
        EXPECT_TRUE(opened) << opened.error().text();
        device = std::move(*opened);
    }
    // Returns a copy, so a list taken before an action keeps its size while the backend records
    // more.
    std::vector<FakeHidBackend::Written> written() const { return hid.written(kPath); }
    // Brings the simulated deck up to date and returns a reference to it, not a snapshot. Call it
    // again after further writes, or the log and violations lag behind.
    const corvanel::devices::sim::FakeDeck& read() {
        deck.sync(hid, kPath);
        return deck;
    }
};

// Byte i is seed + 7i, cut to eight bits: seed 1 gives 1, 8, 15 and seed 9 gives 9, 16, 23.
// Neighbouring bytes differ, so a picture shifted by one byte doesn't compare equal. The bytes are
// no real image; the device sends them as they are.
Bytes picture(std::size_t size, std::uint8_t seed = 1) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

TEST(DeckReports, BytesBeforeThePadding) {
    struct Case {
        Bytes report;
        Bytes head;
    };
    // Every report starts with these six bytes, the first being the leading zero that makes it one
    // byte longer than the packet.
    const auto crt = [](std::initializer_list<std::uint8_t> tail) {
        Bytes b = {0x00, 0x43, 0x52, 0x54, 0x00, 0x00};
        b.insert(b.end(), tail);
        return b;
    };
    // Brightness is capped, so 150 goes out as 0x64, which is 100. The picture header carries the
    // length high byte first (0x1234 as 0x12, 0x34). Keys count from 0 here but from 1 on the
    // wire: key 4 is sent as 5 and key 3 as 4, while kAllKeys goes out as 0xFF.
    const std::vector<Case> cases = {
        {reports::display_start(512), crt({0x44, 0x49, 0x53})},
        {reports::brightness(512, 0), crt({0x4C, 0x49, 0x47, 0, 0, 0})},
        {reports::brightness(512, 55), crt({0x4C, 0x49, 0x47, 0, 0, 55})},
        {reports::brightness(512, 150), crt({0x4C, 0x49, 0x47, 0, 0, 0x64})},
        {reports::picture_header(512, 0x1234, 4), crt({0x42, 0x41, 0x54, 0, 0, 0x12, 0x34, 5})},
        {reports::show(512), crt({0x53, 0x54, 0x50})},
        {reports::clear(512, 3), crt({0x43, 0x4C, 0x45, 0, 0, 0, 4})},
        {reports::clear(512, kAllKeys), crt({0x43, 0x4C, 0x45, 0, 0, 0, 0xFF})},
        {reports::clear_all_at_shutdown(512), crt({0x43, 0x4C, 0x45, 0, 0, 0x44, 0x43})},
        {reports::screen_off(512), crt({0x48, 0x41, 0x4E})},
        {reports::keep_alive(512), crt({0x43, 0x4F, 0x4E, 0x4E, 0x45, 0x43, 0x54})},
    };
    for (const auto& c : cases) {
        Bytes expected = c.head;
        // Comparing the whole 513 bytes also proves that the padding is zero and the length is
        // right.
        expected.resize(513, 0);
        EXPECT_EQ(c.report, expected);
    }
    Bytes keep_alive = crt({0x43, 0x4F, 0x4E, 0x4E, 0x45, 0x43, 0x54});
    keep_alive.resize(1025, 0);
    EXPECT_EQ(reports::keep_alive(1024), keep_alive);
}

// Only one display start is sent, although brightness is set twice. The first call yields "DIS",
// "LIG 0" and then its own level, 150 capped to 100; the second adds just "LIG 0".
TEST(DeckDevice, FirstBrightnessStartsTheDisplay) {
    Rig rig(3);
    ASSERT_TRUE(rig.device->set_deck_brightness(150));
    ASSERT_TRUE(rig.device->set_deck_brightness(0));
    const auto& deck = rig.read();
    EXPECT_EQ(deck.log(), (std::vector<std::string>{"DIS", "LIG 0", "LIG 100", "LIG 0"}));
    EXPECT_TRUE(deck.violations().empty()) << deck.violations().front();
    for (const auto& w : rig.written()) EXPECT_EQ(w.bytes.size(), 1025u);
}

TEST(DeckDevice, ReportsAreCutOrPaddedToTheDevicesOwnLength) {
    // A protocol 1 deck builds 513-byte reports; a device that takes 1025 gets zeros after.
    Rig longer(1, 1025);
    // 600 bytes need two chunks of a 512-byte packet, 512 and 88. The zeros that fill each report
    // up to 1025 bytes must not end up in the picture, which the comparison of the shown bytes
    // checks.
    ASSERT_TRUE(longer.device->queue_key_picture(0, picture(600)));
    ASSERT_TRUE(longer.device->write_key_image());
    EXPECT_TRUE(longer.read().violations().empty()) << longer.read().violations().front();
    EXPECT_EQ(longer.read().shown(0), picture(600));

    // Protocol 3 builds 1025 bytes for a device that takes 65. A brightness report has its
    // meaningful bytes within the first 12, so the cut removes only zeros.
    Rig shorter(3, 65);
    ASSERT_TRUE(shorter.device->set_deck_brightness(10));
    for (const auto& w : shorter.written()) EXPECT_EQ(w.bytes.size(), 65u);
}

TEST(DeckDevice, PicturesGoOutInChunksWithOneShowPerBatch) {
    for (unsigned protocol : {1u, 2u, 3u}) {
        SCOPED_TRACE(protocol);
        Rig rig(protocol);
        const std::size_t packet = packet_size_for(protocol);
        // Gets the display start out of the way, so that the count taken next covers the pictures
        // alone.
        ASSERT_TRUE(rig.device->set_deck_brightness(50));
        const std::size_t before = rig.written().size();
        ASSERT_TRUE(rig.device->queue_key_picture(0, picture(packet)));
        ASSERT_TRUE(rig.device->queue_key_picture(1, picture(packet + 1, 9)));
        // An empty picture is still queued and announced by a header, but has no chunks.
        ASSERT_TRUE(rig.device->queue_key_picture(2, {}));
        EXPECT_EQ(rig.written().size(), before);  // queuing writes nothing
        ASSERT_TRUE(rig.device->write_key_image());

        const auto written = rig.written();
        // header + 1 chunk, header + 2 chunks, header alone, show
        ASSERT_EQ(written.size() - before, 7u);
        // Counted from before: 0 and 1 are key 0's header and chunk, 2 to 4 are key 1's header and
        // two chunks. The last of these carries the single byte left over from packet + 1, after
        // the leading zero.
        const Bytes& last_chunk = written[before + 4].bytes;
        EXPECT_EQ(last_chunk[0], 0);
        EXPECT_EQ(last_chunk[1], picture(packet + 1, 9).back());
        EXPECT_TRUE(std::all_of(last_chunk.begin() + 2, last_chunk.end(), [](auto b) { return b == 0; }));

        const auto& deck = rig.read();
        EXPECT_TRUE(deck.violations().empty()) << deck.violations().front();
        EXPECT_EQ(deck.shows(), 1u);
        EXPECT_EQ(deck.shown(0), picture(packet));
        EXPECT_EQ(deck.shown(1), picture(packet + 1, 9));
        // An empty picture that was shown differs from a key that never got one, for which shown()
        // holds no value.
        EXPECT_EQ(deck.shown(2), Bytes{});
        EXPECT_EQ(rig.device->queued_picture_count(), 0u);
    }
}

TEST(DeckDevice, QueueKeepsTheLastPictureOfAKeyAndEmptyFlushesWriteNothing) {
    Rig rig(3);
    ASSERT_TRUE(rig.device->set_deck_brightness(50));
    ASSERT_TRUE(rig.device->queue_key_picture(4, picture(10, 1)));
    ASSERT_TRUE(rig.device->queue_key_picture(4, picture(20, 2)));
    ASSERT_TRUE(rig.device->write_key_image());
    const std::size_t after = rig.written().size();
    // With nothing queued, not even the show is sent.
    ASSERT_TRUE(rig.device->write_key_image());
    EXPECT_EQ(rig.written().size(), after);
    const auto& deck = rig.read();
    // "BAT 5 20" is key 4 with the second picture's 20 bytes. The first picture was replaced in
    // the queue and never reached the deck.
    EXPECT_EQ(deck.log(), (std::vector<std::string>{"DIS", "LIG 0", "LIG 50", "BAT 5 20", "STP"}));
    EXPECT_EQ(deck.shown(4), picture(20, 2));
}

TEST(DeckDevice, ClearSendsTheKeyAndDropsItsQueuedPicture) {
    Rig rig(2);
    ASSERT_TRUE(rig.device->queue_key_picture(3, picture(5)));
    ASSERT_TRUE(rig.device->queue_key_picture(6, picture(5)));
    // Sent at once, ahead of the queued pictures. It is the first report here, so it also starts
    // the display; queuing alone did not.
    ASSERT_TRUE(rig.device->clear_key_picture(3));
    // Clearing all keys leaves the queue alone: key 6's picture is still counted below and goes
    // out as "BAT 7 5" after the clear.
    ASSERT_TRUE(rig.device->clear_key_picture(kAllKeys));
    EXPECT_EQ(rig.device->queued_picture_count(), 1u);
    ASSERT_TRUE(rig.device->write_key_image());
    ASSERT_TRUE(rig.device->write_report(reports::clear_all_at_shutdown(rig.device->packet_size())));
    ASSERT_TRUE(rig.device->write_report(reports::screen_off(rig.device->packet_size())));
    const auto& deck = rig.read();
    EXPECT_EQ(deck.log(), (std::vector<std::string>{"DIS", "LIG 0", "CLE 4", "CLE 255", "BAT 7 5", "STP",
                                                    "CLE DC", "HAN"}));
    EXPECT_TRUE(deck.violations().empty()) << deck.violations().front();
    EXPECT_TRUE(deck.screen_off());
}

TEST(DeckDevice, RefusesPicturesTheHeaderCannotAnnounceAndKeysThatWrap) {
    Rig rig(3);
    // The header has two bytes for the length, so 65535 is the most it can announce. The picture
    // is refused when queued, before anything is written.
    auto big = rig.device->queue_key_picture(0, picture(kMaxPictureBytes + 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), QuorbeckError::Kind::ImageError);
    EXPECT_EQ(big.error().text(),
              "ImageError(the key picture is 65536 bytes long; a deck takes at most 65535 bytes)");
    // On the wire this key would be 256, which wraps to 0 in one byte. The call still reports
    // success.
    ASSERT_TRUE(rig.device->queue_key_picture(255, picture(10)));  // no screen: ignored
    EXPECT_EQ(rig.device->queued_picture_count(), 0u);
    ASSERT_TRUE(rig.device->queue_key_picture(254, picture(kMaxPictureBytes)));
    ASSERT_TRUE(rig.device->write_key_image());
    const auto& deck = rig.read();
    EXPECT_TRUE(deck.violations().empty()) << deck.violations().front();
    EXPECT_EQ(deck.log().back(), "STP");
    // Entries 0 and 1 are the display start, which the flush itself triggered. Key 254 becomes
    // 255, the highest number that fits.
    EXPECT_EQ(deck.log()[2], "BAT 255 65535");
    EXPECT_EQ(deck.shown(254)->size(), kMaxPictureBytes);
}

TEST(DeckDevice, AFailedWriteLosesTheRestOfTheQueue) {
    Rig rig(3);
    ASSERT_TRUE(rig.device->set_deck_brightness(50));
    for (std::uint8_t k = 0; k < 3; ++k) ASSERT_TRUE(rig.device->queue_key_picture(k, picture(2000)));
    // The index counts from this call, so the brightness reports don't matter. Each 2000-byte
    // picture takes three writes, a header and chunks of 1024 and 976 bytes, so write 4 is key 1's
    // first chunk.
    rig.hid.fail_write(kPath, 4, HidError::os(5));  // key 0's header and 2 chunks, key 1's header
    auto result = rig.device->write_key_image();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "HidError(Input/output error)");
    EXPECT_EQ(rig.device->queued_picture_count(), 0u);
    const auto count = rig.written().size();
    // The flush succeeds but has nothing to send: the picture that failed and those behind it are
    // gone, and a caller who wants them shown must queue them again.
    ASSERT_TRUE(rig.device->write_key_image());
    EXPECT_EQ(rig.written().size(), count);
}

TEST(DeckDevice, AFailedDisplayStartIsNotTriedAgain) {
    Rig rig(3);
    rig.hid.fail_write(kPath, 0, HidError::disconnected());
    auto first = rig.device->set_deck_brightness(30);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "HidError(Disconnected)");
    // The display counts as started even though its first report failed. The next call therefore
    // writes the brightness report alone, which is the single write counted below.
    EXPECT_TRUE(rig.device->display_started());
    ASSERT_TRUE(rig.device->set_deck_brightness(30));
    ASSERT_EQ(rig.written().size(), 1u);
}

TEST(DeckDevice, AReplugUnderANewPathStartsTheDisplayAgain) {
    Rig rig(3);
    ASSERT_TRUE(rig.device->queue_key_picture(0, picture(100)));
    ASSERT_TRUE(rig.device->write_key_image());
    rig.hid.unplug(kPath);
    EXPECT_EQ(rig.device->set_deck_brightness(20).error().text(), "HidError(Disconnected)");
    EXPECT_EQ(open_deck(rig.hid, record(), 3, 18, 0).error().text(), "DeviceNotFoundError");

    rig.hid.replug(kPath, "/dev/hidraw8");
    auto moved = record();
    moved.path = "/dev/hidraw8";
    auto again = open_deck(rig.hid, moved, 3, 18, 0);
    ASSERT_TRUE(again);
    // Whether the display was started belongs to the device object, not the path or serial, so a
    // newly opened one begins without it.
    EXPECT_FALSE((*again)->display_started());
    ASSERT_TRUE((*again)->set_deck_brightness(20));
    // This still syncs the old path, yet the expected log holds the reports from before and after
    // the move.
    const auto& deck = rig.read();
    EXPECT_TRUE(deck.violations().empty()) << deck.violations().front();
    EXPECT_EQ(deck.log(),
              (std::vector<std::string>{"DIS", "LIG 0", "BAT 1 100", "STP", "DIS", "LIG 0", "LIG 20"}));
    EXPECT_FALSE(deck.shown(0));  // a replugged deck starts blank
}

TEST(OpenDeck, SerialsAndRefusals) {
    FakeHidBackend hid;
    hid.plug(record("ABC"), 513, 513);
    auto v1 = open_deck(hid, record(), 1, 18, 0);
    ASSERT_TRUE(v1);
    // Protocol 1 doesn't pass on the serial "ABC" that the plugged device reports, while protocol
    // 3 does.
    EXPECT_EQ((*v1)->serial(), "355499441494");
    EXPECT_EQ((*v1)->packet_size(), 512u);
    EXPECT_FALSE((*v1)->reports_key_release());
    auto v3 = open_deck(hid, record(), 3, 9, 3);
    ASSERT_TRUE(v3);
    EXPECT_EQ((*v3)->serial(), "ABC");
    EXPECT_EQ((*v3)->packet_size(), 1024u);
    EXPECT_TRUE((*v3)->reports_key_release() && (*v3)->reports_knob_release());

    EXPECT_EQ(
        open_deck(hid, record(), 0, 1, 0).error().text(),
        "Use protocol_version 1 instead of 0. Protocol version 0 will be set automatically when needed");
    EXPECT_EQ(open_deck(hid, record(), 4, 1, 0).error().text(), "Maximum supported protocol version is 3");
    // A model's version is any 64-bit number: one past 32 bits is not a version 0 or 1.
    for (std::uint64_t version : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1})
        EXPECT_EQ(open_deck(hid, record(), version, 1, 0).error().text(),
                  "Maximum supported protocol version is 3")
            << version;

    hid.fail_open(kPath, HidError::os(13));
    EXPECT_EQ(open_deck(hid, record(), 2, 1, 0).error().text(), "HidError(Permission denied)");

    FakeHidBackend no_serial;
    no_serial.plug(record(std::nullopt), 513, 1025);
    // The record passed in has a serial, but the plugged device has none. What counts is the
    // serial of the device itself.
    EXPECT_EQ(open_deck(no_serial, record(), 3, 1, 0).error().text(), "InvalidDeviceError");
    EXPECT_TRUE(open_deck(no_serial, record(), 1, 1, 0));  // protocol 1 doesn't need one

    no_serial.unplug(kPath);
    EXPECT_EQ(open_deck(no_serial, record(), 1, 1, 0).error().text(), "DeviceNotFoundError");
}

TEST(DeckReader, DropsALeadingReportNumberAndCutsAt512Bytes) {
    Rig rig(3);
    auto reader = new_device_io(*rig.device);
    EXPECT_EQ(reader.key_states().size(), 18u);
    EXPECT_TRUE(reader.knob_states().empty());
    Bytes ack = {0, 'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 0x0D, 1};
    Bytes numbered = {5, 'A', 'C', 'K'};
    Bytes longer(700, 0xAB);
    longer[0] = 0;
    // Reports are queued in this order, and each read below takes one.
    for (auto* r : {&ack, &numbered, &longer}) rig.hid.inject_input(kPath, *r);

    Bytes buffer(kInputReportBytes);
    auto n = reader.read_input_report(buffer);
    ASSERT_TRUE(n);
    // The leading zero is dropped, leaving 11 bytes with the code at index 9 and the state at 10.
    // A first byte other than zero, as in the next report, is kept.
    EXPECT_EQ(*n, 11u);
    EXPECT_EQ(decode_input_report(std::span(buffer).first(*n)), (DeckInput{0x0D, 1}));
    n = reader.read_input_report(buffer);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *n), (Bytes{5, 'A', 'C', 'K'}));
    n = reader.read_input_report(buffer);
    // 700 bytes less the leading zero are 699, cut to 512.
    EXPECT_EQ(*n, 512u);

    rig.hid.unplug(kPath);
    EXPECT_EQ(reader.read_input_report(buffer).error().text(), "HidError(Disconnected)");
}

TEST(DeckReader, AHugeGridAllocatesNoMoreStatesThanCodesExist) {
    FakeHidBackend hid;
    hid.plug(record(), 513, 1025);
    auto device = open_deck(hid, record(), 3, std::size_t{1} << 40, 3);
    ASSERT_TRUE(device);
    auto reader = new_device_io(**device);
    // The key count is 2^40, so reserving one state per key would ask for far too much memory. The
    // states stop at the number of possible input codes, while the knob count is kept.
    EXPECT_EQ(reader.key_states().size(), kMaxInputCodes);
    EXPECT_EQ(reader.knob_states().size(), 3u);
}

TEST(DeckInput, DecodesCodesAndStatesForEveryProtocol) {
    // Pads the head to nine bytes, so that the code lands at index 9 and the state at index 10.
    const auto report = [](std::string head, std::uint8_t code, std::uint8_t state) {
        Bytes b(head.begin(), head.end());
        b.resize(9, 0);
        b.push_back(code);
        b.push_back(state);
        return b;
    };
    EXPECT_FALSE(decode_input_report(report("ACX", 1, 1)));
    EXPECT_FALSE(decode_input_report(Bytes{'A', 'C'}));
    EXPECT_FALSE(decode_input_report(Bytes{'A', 'C', 'K', 0, 0, 0, 0, 0, 0, 4}));  // no state byte
    struct Case {
        std::uint8_t code, state;
        unsigned protocol;
        InputAction action;
    };
    // Only protocol 3 looks at the state: 1 is a press, 0 a release and 2 is ignored. On protocols
    // 1 and 2 each report is a press, whether its state is 0, 1 or 7.
    const std::vector<Case> cases = {
        {0x0D, 1, 3, InputAction::Press},  {0x0D, 0, 3, InputAction::Release},
        {0x25, 2, 3, InputAction::Ignore}, {0x90, 0, 2, InputAction::Press},
        {0x33, 1, 2, InputAction::Press},  {0x01, 0, 1, InputAction::Press},
        {0x12, 7, 1, InputAction::Press},
    };
    for (const auto& c : cases) {
        auto decoded = decode_input_report(report("ACK", c.code, c.state));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, (DeckInput{c.code, c.state}));
        EXPECT_EQ(input_action(*decoded, c.protocol), c.action)
            << int(c.code) << " on protocol " << c.protocol;
    }
}

// A kind without details prints its bare name; one with a message or an inner HID error puts that
// in brackets.
TEST(QuorbeckErrors, Texts) {
    EXPECT_EQ(QuorbeckError::watcher_already_initialized().text(), "WatcherAlreadyInitialized");
    EXPECT_EQ(QuorbeckError::image("bad").text(), "ImageError(bad)");
    EXPECT_EQ(QuorbeckError::hid(HidError::not_connected()).text(), "HidError(NotConnected)");
}

}  // namespace
}  // namespace corvanel::devices::quorbeck
