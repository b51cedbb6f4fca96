#pragma once

// Reads the output reports that reached a deck the way a deck would, checks every rule
// of the deck's wire format as it goes, and keeps what each key shows, so a test or a
// simulated deck can ask what the user sees at a key position or on the whole deck.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_def.h"
#include "platform/hid/hid_fake.h"
#include "render/image.h"

namespace corvanel::devices::sim {

// Decodes a JPEG file to RGB; nothing when it doesn't decode.
std::optional<render::Image> decode_jpeg(std::span<const std::uint8_t> bytes);

// The red, green and blue values of one pixel.
struct Rgb {
    int r, g, b;
};
Rgb pixel_at(const render::Image& picture, std::uint32_t x, std::uint32_t y);

// Undoes what a deck model does to a key picture before sending it: the mirroring, then
// `quarter_turns` clockwise quarter turns. `mirror` is "x", "y", "both" or anything else.
render::Image undo_orientation(const render::Image& picture, unsigned quarter_turns,
                               const std::string& mirror);

class FakeDeck {
public:
    // `packet_size` is the deck's (512 or 1024); reports must be `output_report_length` long.
    FakeDeck(std::size_t packet_size, std::size_t output_report_length);

    // Reads the reports of the device at `path` that arrived since the last call.
    void sync(const platform::FakeHidBackend& hid, const std::string& path);
    // Reads one report written by connection `connection` (a new number: the deck was
    // opened again, so it starts afresh).
    void feed(std::uint64_t connection, std::span<const std::uint8_t> report);

    // Every rule broken so far, one sentence each, with the report's number.
    const std::vector<std::string>& violations() const { return violations_; }
    // Each report read, in short: "DIS", "LIG 30", "BAT 5 1234" (key on the wire, length),
    // "STP", "CLE 255", "CLE DC", "HAN", "CONNECT"; chunks are not listed.
    const std::vector<std::string>& log() const { return log_; }
    // The last entry the log would hold, kept also when the log isn't.
    const std::string& last_command() const { return last_command_; }
    // Whether `log` keeps its entries (a deck that runs for days keeps only the last one).
    void keep_log(bool keep) { keep_log_ = keep; }
    // Hands over the rules broken so far and forgets them.
    std::vector<std::string> take_violations() { return std::exchange(violations_, {}); }

    bool display_started() const { return started_; }
    std::optional<int> brightness() const { return brightness_; }
    bool screen_off() const { return screen_off_; }
    std::size_t shows() const { return shows_; }
    std::size_t reports_read() const { return read_; }

    // Every key picture shown now, by wire key (device key index + 1).
    const std::map<std::uint8_t, std::vector<std::uint8_t>>& screen() const { return screen_; }
    // The picture bytes the key with this device key index (0-based) shows now.
    std::optional<std::vector<std::uint8_t>> shown(std::uint8_t key_index) const;
    // What the user sees at grid position `position`: the key picture of
    // key_order[position], decoded, with the model's mirroring and turn undone.
    std::optional<render::Image> user_sees(std::size_t position, const std::vector<std::uint8_t>& key_order,
                                           unsigned quarter_turns, const std::string& mirror) const;

    // What the user sees at a position of `model`, as `user_sees` with the model's key
    // order, turn and mirroring.
    std::optional<render::Image> user_sees(const DeviceDef& model, std::size_t position) const;

private:
    void violation(const std::string& text);
    void command(std::span<const std::uint8_t> r);
    void chunk(std::span<const std::uint8_t> r);

    std::size_t packet_size_;
    std::size_t report_length_;
    std::size_t synced_ = 0;
    std::uint64_t connection_ = 0;
    std::size_t read_ = 0;
    std::vector<std::string> violations_;
    std::vector<std::string> log_;
    std::string last_command_;
    bool keep_log_ = true;

    bool started_ = false;
    bool screen_off_ = false;
    std::optional<int> brightness_;
    std::size_t shows_ = 0;
    std::map<std::uint8_t, std::vector<std::uint8_t>> screen_;   // by wire key (index + 1)
    std::map<std::uint8_t, std::vector<std::uint8_t>> pending_;  // uploaded, not yet shown

    // The picture being received.
    std::uint8_t upload_key_ = 0;
    std::size_t upload_length_ = 0;
    std::size_t upload_chunks_left_ = 0;
    std::vector<std::uint8_t> upload_;
};

// The whole deck as the user sees it: the key pictures laid out in the model's grid on a
// dark grey face, screens without a picture (and every screen once it is switched off)
// black, positions without a screen left grey. Empty when the grid would be too large to
// draw (a model file may ask for anything).
render::Image whole_deck_picture(const FakeDeck& deck, const DeviceDef& model);

}  // namespace corvanel::devices::sim
