// The fake deck must catch what a real deck would choke on, or the tests built on it
// prove nothing.
#include "devices/sim/fake_deck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::devices::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The string's first byte is the zero report id, so the default 513 bytes are that id and 512
// bytes of content. Everything after the given head is filled with zeros, as the fake deck
// demands.
Bytes report(std::string head, std::size_t length = 513) {
    Bytes b(head.begin(), head.end());
    b.resize(length, 0);
    return b;
}

// The length has to be given: the text begins with a zero byte, so without it the string would end
// up empty.
const std::string kDis("\0CRT\0\0DIS", 9);

// Each case puts its fault in the last report, which is why the newest violation is the one
// compared. The numbers sit just past the limits: the level byte 0x65 is 101, and the dirty chunk
// announces 2 picture bytes but carries a third one, "!".
TEST(FakeDeck, FindsBrokenReports) {
    struct Case {
        std::string name;
        std::vector<Bytes> reports;
        std::string violation;
    };
    const std::vector<Case> cases = {
        {"nothing before the display start",
         {report(std::string("\0CRT\0\0STP", 9))},
         "before the display start"},
        {"wrong length", {report(kDis, 512)}, "512 bytes long instead of 513"},
        {"no CRT", {report(kDis), report(std::string("\0CRX\0\0STP", 9))}, "without the CRT prefix"},
        {"padding", {report(kDis + "x")}, "not padded with zeros"},
        {"lone show", {report(kDis), report(std::string("\0CRT\0\0STP", 9))}, "STP with no picture"},
        {"key 0", {report(kDis), report(std::string("\0CRT\0\0BAT\0\0\0\1\0", 14))}, "key 0 on the wire"},
        {"dirty chunk",
         {report(kDis), report(std::string("\0CRT\0\0BAT\0\0\0\2\1", 14)), report(std::string("\0ab!", 4))},
         "chunk not padded"},
        {"level", {report(kDis), report(std::string("\0CRT\0\0LIG\0\0\x65", 12))}, "above 100"},
    };
    for (const auto& c : cases) {
        // A new deck for each case, so that neither the display start nor a violation carries
        // over.
        FakeDeck deck(512, 513);
        for (const auto& r : c.reports) deck.feed(1, r);
        ASSERT_FALSE(deck.violations().empty()) << c.name;
        EXPECT_NE(deck.violations().back().find(c.violation), std::string::npos)
            << c.name << ": " << deck.violations().back();
    }
}

TEST(FakeDeck, AReopenedDeckStartsBlank) {
    FakeDeck deck(512, 513);
    deck.feed(1, report(kDis));
    deck.feed(1, report(std::string("\0CRT\0\0BAT\0\0\0\1\1", 14)));
    deck.feed(1, report(std::string("\0z", 2)));
    deck.feed(1, report(std::string("\0CRT\0\0STP", 9)));
    EXPECT_EQ(deck.shown(0), Bytes{'z'});
    // The first argument numbers the connection. Moving from 1 to 2 is what blanks the screen, and
    // the picture sent as key 1 on the wire, read back as key 0, is gone.
    deck.feed(2, report(kDis));
    EXPECT_FALSE(deck.shown(0));
    EXPECT_TRUE(deck.violations().empty());
}

}  // namespace
}  // namespace corvanel::devices::sim

#include "devices/quorbeck/images.h"

namespace corvanel::devices::sim {
namespace {

// Every pixel has its own green value from 0 to 14 and the picture is wider than high, so a wrong
// turn or mirroring can't pass for the right one. All sixteen pairs of turns and mirrorings are
// tried.
TEST(FakeDeck, UndoesEveryTurnAndMirroring) {
    render::Image picture(5, 3, render::Image::rgb);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) picture.pixel(x, y)[1] = static_cast<std::uint8_t>(y * 5 + x);
    using quorbeck::Mirroring;
    const std::vector<std::pair<Mirroring, std::string>> mirrors = {
        {Mirroring::None, "none"}, {Mirroring::X, "x"}, {Mirroring::Y, "y"}, {Mirroring::Both, "both"}};
    for (unsigned turns = 0; turns < 4; ++turns)
        for (const auto& [mirroring, text] : mirrors) {
            const auto sent =
                quorbeck::mirror(quorbeck::turn_clockwise(picture, turns), mirroring);
            EXPECT_EQ(undo_orientation(sent, turns, text), picture) << turns << " " << text;
        }
}

}  // namespace
}  // namespace corvanel::devices::sim
