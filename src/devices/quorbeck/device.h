#pragma once

// The deck's HID protocol: the output reports that start the display, set the backlight,
// upload, show and clear key pictures, switch the screen off and keep the link alive,
// and the "ACK" input reports that carry key, button and knob codes.
//
// The operations block until their reports have gone out. One deck task drives one
// device; reading input may run on another thread at the same time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "devices/quorbeck/error.h"
#include "platform/hid/hid.h"

namespace corvanel::devices::quorbeck {

// A clear report with this device key index clears every key.
inline constexpr std::uint8_t kAllKeys = 0xFF;
// The serial every protocol 1 deck is given, whatever it reports.
inline constexpr std::string_view kProtocol1Serial = "355499441494";
// The length field of a picture header holds 16 bits.
inline constexpr std::size_t kMaxPictureBytes = 0xFFFF;
// Input codes are single bytes.
inline constexpr std::size_t kMaxInputCodes = 256;
// Input reports are read with this many bytes after the report number.
inline constexpr std::size_t kInputReportBytes = 512;

// Picture bytes per chunk report: 512 for protocol 1, 1024 for protocols 2 and 3.
constexpr std::size_t packet_size_for(unsigned protocol_version) {
    return protocol_version == 1 ? 512 : 1024;
}

// Fails with the refusal for a protocol version other than 1, 2 or 3. A model may name any
// 64-bit number, so the version is checked whole, before it is narrowed.
tl::expected<void, QuorbeckError> check_protocol_version(std::uint64_t protocol_version);

// The output reports, each built packet size + 1 bytes long (report number first).
namespace reports {
std::vector<std::uint8_t> display_start(std::size_t packet_size);
std::vector<std::uint8_t> brightness(std::size_t packet_size, std::uint8_t level);  // level capped at 100
std::vector<std::uint8_t> picture_header(std::size_t packet_size, std::size_t length, std::uint8_t key_index);
std::vector<std::uint8_t> show(std::size_t packet_size);
std::vector<std::uint8_t> clear(std::size_t packet_size, std::uint8_t key_index);  // kAllKeys for every key
std::vector<std::uint8_t> clear_all_at_shutdown(std::size_t packet_size);
std::vector<std::uint8_t> screen_off(std::size_t packet_size);
std::vector<std::uint8_t> keep_alive(std::size_t packet_size);
}  // namespace reports

// One decoded input report.
struct DeckInput {
    std::uint8_t code = 0;   // screen key index + 1, a button's code or a knob code
    std::uint8_t state = 0;  // 1 pressed, 0 released (meaningful on protocol 3 decks)
    bool operator==(const DeckInput&) const = default;
};

// Decodes an input report as read (report number already removed). Reports that don't
// begin with "ACK" or are too short to hold the code and the state give nothing.
std::optional<DeckInput> decode_input_report(std::span<const std::uint8_t> report);

// What an input report means on a deck of the given protocol version: protocol 3 decks
// report presses (state 1) and releases (state 0); older decks report presses only.
enum class InputAction { Press, Release, Ignore };
InputAction input_action(const DeckInput& input, unsigned protocol_version);

class DeckDevice;

// The deck task's input side of one deck.
class DeckReader {
public:
    unsigned protocol_version() const { return protocol_version_; }
    bool reports_key_release() const { return reports_key_release_; }
    bool reports_knob_release() const { return reports_knob_release_; }
    // One byte per key (per knob), at most kMaxInputCodes of them.
    std::vector<std::uint8_t>& key_states() { return key_states_; }
    std::vector<std::uint8_t>& knob_states() { return knob_states_; }

    // Waits for one input report and copies it into `buffer` without its leading report
    // number 0, cut to the buffer's size. Gives the number of bytes copied.
    tl::expected<std::size_t, QuorbeckError> read_input_report(std::span<std::uint8_t> buffer);

    // Wakes a read that is waiting; it fails.
    void cancel() { input_->cancel_read(); }

    // Polls readable whenever `read_input_report` would not wait, so an event loop can
    // wait for input without blocking a thread.
    int input_ready_fd() const { return input_->input_ready_fd(); }

private:
    friend DeckReader new_device_io(const DeckDevice& device);
    DeckReader() = default;

    unsigned protocol_version_ = 0;
    std::vector<std::uint8_t> key_states_;
    std::vector<std::uint8_t> knob_states_;
    std::shared_ptr<platform::HidConnection> input_;
    std::vector<std::uint8_t> scratch_;
    bool reports_key_release_ = false;
    bool reports_knob_release_ = false;
};

// One opened deck for the length of one connection.
class DeckDevice {
public:
    DeckDevice(std::shared_ptr<platform::HidConnection> connection, std::string serial,
               unsigned protocol_version, std::size_t key_count, std::size_t knob_count);
    DeckDevice(const DeckDevice&) = delete;
    DeckDevice& operator=(const DeckDevice&) = delete;

    const std::string& serial() const { return serial_; }
    unsigned protocol_version() const { return protocol_version_; }
    std::size_t packet_size() const { return packet_size_; }
    std::size_t key_count() const { return key_count_; }
    std::size_t knob_count() const { return knob_count_; }
    // Both true exactly for decks that report releases (protocol 3).
    bool reports_key_release() const { return protocol_version_ >= 3; }
    bool reports_knob_release() const { return protocol_version_ >= 3; }
    bool display_started() const { return display_started_.load(); }

    // Writes one report, padded with zeros or cut to the device's output report length.
    tl::expected<void, QuorbeckError> write_report(std::span<const std::uint8_t> report);

    // The first call sends the display start and a level-zero backlight; later calls
    // send nothing. A failed start is not tried again on the same device.
    tl::expected<void, QuorbeckError> init_display_once();
    tl::expected<void, QuorbeckError> set_deck_brightness(std::uint8_t level);

    // Queues the encoded picture of one key, replacing a queued picture of the same key;
    // nothing is written yet. Index 255 has no screen (it can't be sent) and is ignored;
    // a picture longer than the header can announce is refused.
    tl::expected<void, QuorbeckError> queue_key_picture(std::uint8_t key_index,
                                                        std::vector<std::uint8_t> bytes);
    // Clears one key (kAllKeys: every key) and drops its queued picture.
    tl::expected<void, QuorbeckError> clear_key_picture(std::uint8_t key_index);
    // Writes every queued picture and one show report; nothing at all when none is queued.
    // At the first failed write the rest of the queue is lost.
    tl::expected<void, QuorbeckError> write_key_image();

    std::size_t queued_picture_count() const;

private:
    friend DeckReader new_device_io(const DeckDevice& device);

    // Writes `head` followed by `body` as one report of packet size + 1 bytes.
    tl::expected<void, QuorbeckError> write_parts(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body);

    std::shared_ptr<platform::HidConnection> connection_;
    std::string serial_;
    unsigned protocol_version_;
    std::size_t key_count_;
    std::size_t knob_count_;
    std::size_t packet_size_;
    std::atomic<bool> display_started_{false};

    mutable std::mutex queue_mutex_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> queued_;

    std::mutex writer_mutex_;
    std::vector<std::uint8_t> write_buffer_;  // the device's output report length
};

// Opens a listed deck: reads its record again, settles its serial and opens it.
tl::expected<std::unique_ptr<DeckDevice>, QuorbeckError> open_deck(platform::HidBackend& hid,
                                                                   const platform::HidDeviceRecord& record,
                                                                   std::uint64_t protocol_version,
                                                                   std::size_t key_count,
                                                                   std::size_t knob_count);

DeckReader new_device_io(const DeckDevice& device);

}  // namespace corvanel::devices::quorbeck
