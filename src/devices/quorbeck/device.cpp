/*
 * Builds command reports as zero-filled byte vectors, sends them through one buffer sized to the
 * connection, and decodes the reports that come back. open_deck makes the DeckDevice, and
 * new_device_io then makes a DeckReader that shares its connection but has a buffer of its own, so
 * reading never waits for the writer lock. Brightness and picture operations first pass through
 * init_display_once. Pictures collect per key in queued_ and are sent when write_key_image runs.
 * Where both locks are held, queue_mutex_ is taken before writer_mutex_.
 */
#include "devices/quorbeck/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace corvanel::devices::quorbeck {

namespace {

// Report number, "CRT", two zero bytes: the start of every command report.
constexpr std::array<std::uint8_t, 6> kCommandPrefix = {0x00, 'C', 'R', 'T', 0x00, 0x00};

// The tail starts at byte 6 and the rest stays zero. Nothing checks that it fits: the longest tail
// here, the picture header's 8 bytes, needs a report of at least 14 bytes.
std::vector<std::uint8_t> command(std::size_t packet_size, std::initializer_list<std::uint8_t> tail) {
    std::vector<std::uint8_t> report(packet_size + 1, 0);
    auto out = std::copy(kCommandPrefix.begin(), kCommandPrefix.end(), report.begin());
    std::copy(tail.begin(), tail.end(), out);
    return report;
}

}  // namespace

tl::expected<void, QuorbeckError> check_protocol_version(std::uint64_t protocol_version) {
    if (protocol_version < 1 || protocol_version > 3)
        return tl::unexpected(QuorbeckError::unsupported_protocol(protocol_version));
    return {};
}

namespace reports {

std::vector<std::uint8_t> display_start(std::size_t packet_size) {
    return command(packet_size, {'D', 'I', 'S'});
}

std::vector<std::uint8_t> brightness(std::size_t packet_size, std::uint8_t level) {
    return command(packet_size, {'L', 'I', 'G', 0, 0, std::min<std::uint8_t>(level, 100)});
}

// The length goes out high byte first and the key number counts from 1: 5000 bytes (0x1388) for
// key index 2 end in 0x13, 0x88, 3. Only the low 16 bits of the length are kept, so callers must
// hold to kMaxPictureBytes.
std::vector<std::uint8_t> picture_header(std::size_t packet_size, std::size_t length,
                                         std::uint8_t key_index) {
    return command(packet_size,
                   {'B', 'A', 'T', 0, 0, static_cast<std::uint8_t>((length >> 8) & 0xFF),
                    static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(key_index + 1)});
}

std::vector<std::uint8_t> show(std::size_t packet_size) {
    return command(packet_size, {'S', 'T', 'P'});
}

std::vector<std::uint8_t> clear(std::size_t packet_size, std::uint8_t key_index) {
    // kAllKeys must skip the + 1, which would wrap 255 round to 0; key index 0 goes out as 1.
    const std::uint8_t wire = key_index == kAllKeys ? kAllKeys : static_cast<std::uint8_t>(key_index + 1);
    return command(packet_size, {'C', 'L', 'E', 0, 0, 0, wire});
}

// 'D' and 'C' land in bytes 11 and 12, where clear() puts a zero and the key number.
std::vector<std::uint8_t> clear_all_at_shutdown(std::size_t packet_size) {
    return command(packet_size, {'C', 'L', 'E', 0, 0, 'D', 'C'});
}

std::vector<std::uint8_t> screen_off(std::size_t packet_size) {
    return command(packet_size, {'H', 'A', 'N'});
}

std::vector<std::uint8_t> keep_alive(std::size_t packet_size) {
    return command(packet_size, {'C', 'O', 'N', 'N', 'E', 'C', 'T'});
}

}  // namespace reports

std::optional<DeckInput> decode_input_report(std::span<const std::uint8_t> report) {
    // Byte 10 is the last one read below, so 11 bytes is the least length, and this test has to
    // stand before any indexing.
    if (report.size() < 11) return std::nullopt;
    if (report[0] != 'A' || report[1] != 'C' || report[2] != 'K') return std::nullopt;
    return DeckInput{report[9], report[10]};
}

// Below protocol 3 the state byte isn't looked at, so a report with state 0 still counts as a
// press. On protocol 3 a state such as 2 is ignored.
InputAction input_action(const DeckInput& input, unsigned protocol_version) {
    if (protocol_version < 3) return InputAction::Press;
    switch (input.state) {
        case 1:
            return InputAction::Press;
        case 0:
            return InputAction::Release;
        default:
            return InputAction::Ignore;
    }
}

// ---------------------------------------------------------------------------------------

tl::expected<std::size_t, QuorbeckError> DeckReader::read_input_report(std::span<std::uint8_t> buffer) {
    auto n = input_->read_report(scratch_);
    if (!n) return tl::unexpected(QuorbeckError::hid(n.error()));
    std::span<const std::uint8_t> report(scratch_.data(), *n);
    // Removing the number puts "ACK" at index 0, where decode_input_report looks for it. Reading
    // into scratch_ first means the caller's buffer needs no spare byte for it. What doesn't fit
    // the caller's buffer is dropped, not kept for the next call.
    if (!report.empty() && report.front() == 0) report = report.subspan(1);
    const std::size_t copied = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), copied, buffer.begin());
    return copied;
}

// The connection must not be null, since its output length sizes write_buffer_. That initializer
// reads the member, as the parameter has been moved from by then, so connection_ must stay
// declared before write_buffer_.
DeckDevice::DeckDevice(std::shared_ptr<platform::HidConnection> connection, std::string serial,
                       unsigned protocol_version, std::size_t key_count, std::size_t knob_count)
    : connection_(std::move(connection)),
      serial_(std::move(serial)),
      protocol_version_(protocol_version),
      key_count_(key_count),
      knob_count_(knob_count),
      packet_size_(packet_size_for(protocol_version)),
      write_buffer_(connection_->output_report_length(), 0) {}

tl::expected<void, QuorbeckError> DeckDevice::write_parts(std::span<const std::uint8_t> head,
                                                          std::span<const std::uint8_t> body) {
    std::lock_guard lock(writer_mutex_);
    // The report as built is packet size + 1 bytes; the device takes its own output
    // report length, so what is longer is cut and what is shorter is padded with zeros.
    const std::size_t built = std::min(packet_size_ + 1, write_buffer_.size());
    // The head takes its room first and the body gets what is left. With packet size 1024 and an
    // output length of 513, a one-byte head leaves room for 512 bytes of a 1024-byte chunk.
    const std::size_t from_head = std::min(head.size(), built);
    const std::size_t from_body = std::min(body.size(), built - from_head);
    auto end = std::copy_n(head.begin(), from_head, write_buffer_.begin());
    end = std::copy_n(body.begin(), from_body, end);
    // The buffer is reused for each report, so without this fill the end of the previous one would
    // go out again.
    std::fill(end, write_buffer_.end(), std::uint8_t{0});
    auto written = connection_->write_report(write_buffer_);
    if (!written) return tl::unexpected(QuorbeckError::hid(written.error()));
    return {};
}

// Takes a finished report, so only the device's length limits it, not the packet size. It locks
// writer_mutex_ itself and must not be called with that lock held.
tl::expected<void, QuorbeckError> DeckDevice::write_report(std::span<const std::uint8_t> report) {
    std::lock_guard lock(writer_mutex_);
    const std::size_t n = std::min(report.size(), write_buffer_.size());
    std::copy_n(report.begin(), n, write_buffer_.begin());
    std::fill(write_buffer_.begin() + static_cast<std::ptrdiff_t>(n), write_buffer_.end(), std::uint8_t{0});
    auto written = connection_->write_report(write_buffer_);
    if (!written) return tl::unexpected(QuorbeckError::hid(written.error()));
    return {};
}

// The exchange hands back the old value, so just one caller sees false and sends the start, even
// when several arrive together. After a failed start, later calls return success here and go on to
// their own writes.
tl::expected<void, QuorbeckError> DeckDevice::init_display_once() {
    // The flag is set before anything is written: a failed start isn't repeated.
    if (display_started_.exchange(true)) return {};
    if (auto r = write_report(reports::display_start(packet_size_)); !r) return r;
    return write_report(reports::brightness(packet_size_, 0));
}

tl::expected<void, QuorbeckError> DeckDevice::set_deck_brightness(std::uint8_t level) {
    // On a fresh device a level of 60 therefore sends three reports: display start, brightness 0,
    // brightness 60.
    if (auto r = init_display_once(); !r) return r;
    return write_report(reports::brightness(packet_size_, level));
}

tl::expected<void, QuorbeckError> DeckDevice::queue_key_picture(std::uint8_t key_index,
                                                                std::vector<std::uint8_t> bytes) {
    // This can write the two start reports, even for a key index that is then ignored; the picture
    // itself only waits in the queue.
    if (auto r = init_display_once(); !r) return r;
    // Key 255 would go out as 0 on the wire: it has no screen.
    if (key_index == kAllKeys) return {};
    // 65535 bytes still pass. 65536 would be announced as length 0, because the header keeps just
    // 16 bits.
    if (bytes.size() > kMaxPictureBytes)
        return tl::unexpected(QuorbeckError::image(
            fmt::format("the key picture is {} bytes long; a deck takes at most {} bytes", bytes.size(),
                        kMaxPictureBytes)));
    std::lock_guard lock(queue_mutex_);
    queued_[key_index] = std::move(bytes);
    return {};
}

tl::expected<void, QuorbeckError> DeckDevice::clear_key_picture(std::uint8_t key_index) {
    if (auto r = init_display_once(); !r) return r;
    // The clear goes out before the queue is touched, so if the write fails the queued picture is
    // still there.
    if (auto r = write_report(reports::clear(packet_size_, key_index)); !r) return r;
    std::lock_guard lock(queue_mutex_);
    queued_.erase(key_index);
    return {};
}

tl::expected<void, QuorbeckError> DeckDevice::write_key_image() {
    if (auto r = init_display_once(); !r) return r;
    // The lock is held until the last report is out, so queueing from another thread waits for the
    // whole upload. The writes below take writer_mutex_ inside it; code holding writer_mutex_ must
    // never ask for this lock.
    std::lock_guard lock(queue_mutex_);
    auto taken = std::exchange(queued_, {});
    if (taken.empty()) return {};
    // The map gives the keys in ascending index order. Erasing each entry after its last chunk
    // frees its bytes early, and the references into the entry end with it.
    for (auto it = taken.begin(); it != taken.end(); it = taken.erase(it)) {
        const auto& [key_index, bytes] = *it;
        const auto header = reports::picture_header(packet_size_, bytes.size(), key_index);
        if (auto r = write_parts(header, {}); !r) return r;
        static constexpr std::uint8_t kReportNumber[1] = {0x00};
        // With packet size 512, a picture of 1300 bytes goes out as chunks of 512, 512 and 276
        // bytes, the last one padded. An empty picture sends its header and no chunk.
        for (std::size_t offset = 0; offset < bytes.size(); offset += packet_size_) {
            const std::size_t length = std::min(packet_size_, bytes.size() - offset);
            if (auto r = write_parts(kReportNumber, std::span(bytes).subspan(offset, length)); !r) return r;
        }
    }
    return write_report(reports::show(packet_size_));
}

std::size_t DeckDevice::queued_picture_count() const {
    std::lock_guard lock(queue_mutex_);
    return queued_.size();
}

tl::expected<std::unique_ptr<DeckDevice>, QuorbeckError> open_deck(platform::HidBackend& hid,
                                                                   const platform::HidDeviceRecord& record,
                                                                   std::uint64_t protocol_version,
                                                                   std::size_t key_count,
                                                                   std::size_t knob_count) {
    // The version is settled before the device is touched, and the narrowing cast at the end then
    // only ever sees 1, 2 or 3.
    if (auto r = check_protocol_version(protocol_version); !r) return tl::unexpected(r.error());
    auto fresh = hid.read_record(record.path);
    if (!fresh) return tl::unexpected(QuorbeckError::device_not_found());
    // A path can be handed to another device once the deck is gone: deck commands go only
    // to the interface that was listed.
    if (fresh->vendor_id != record.vendor_id || fresh->product_id != record.product_id ||
        fresh->usage_page != record.usage_page || fresh->usage != record.usage)
        return tl::unexpected(QuorbeckError::device_not_found());
    std::string serial;
    if (protocol_version == 1) {
        serial = kProtocol1Serial;
    } else {
        // Protocols 2 and 3 need the serial from the record just read; without one the deck is
        // refused.
        if (!fresh->serial) return tl::unexpected(QuorbeckError::invalid_device());
        serial = *fresh->serial;
    }
    // Opening comes last, so none of the refusals above leaves a connection open.
    auto connection = hid.open(fresh->path);
    if (!connection) return tl::unexpected(QuorbeckError::hid(connection.error()));
    return std::make_unique<DeckDevice>(std::move(*connection), std::move(serial),
                                        static_cast<unsigned>(protocol_version), key_count, knob_count);
}

// Copies what the reader needs and shares ownership of the connection, so the reader keeps working
// after the device object is gone.
DeckReader new_device_io(const DeckDevice& device) {
    DeckReader reader;
    reader.protocol_version_ = device.protocol_version_;
    // Input codes are single bytes, so no more than 256 keys or knobs can ever report; a
    // model file whose grid claims more doesn't get to allocate for them.
    reader.key_states_.assign(std::min(device.key_count_, kMaxInputCodes), 0);
    reader.knob_states_.assign(std::min(device.knob_count_, kMaxInputCodes), 0);
    reader.input_ = device.connection_;
    // At least 513 bytes, the report number plus 512: an input length of 65 gives 513, and one of
    // 1025 stays 1025.
    reader.scratch_.assign(std::max(device.connection_->input_report_length(), kInputReportBytes + 1), 0);
    reader.reports_key_release_ = device.reports_key_release();
    reader.reports_knob_release_ = device.reports_knob_release();
    return reader;
}

}  // namespace corvanel::devices::quorbeck
