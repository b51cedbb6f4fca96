/*
 * Builds and parses a stream of length-prefixed records. The writing side makes one record at a
 * time for a caller to append, read_capture walks such a stream in one pass, and feed_capture
 * replays the result into a FakeDeck.
 */
#include "devices/sim/capture.h"

namespace corvanel::devices::sim {

namespace {

std::string length_prefix(std::uint32_t length) {
    std::string bytes(4, '\0');
    // The lowest byte goes first: a length of 513 becomes 1, 2, 0, 0.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace

std::string capture_record(std::span<const std::uint8_t> report) {
    std::string record = length_prefix(static_cast<std::uint32_t>(report.size()));
    record.append(reinterpret_cast<const char*>(report.data()), report.size());
    return record;
}

std::string capture_reconnect_record() { return length_prefix(0); }

std::vector<CapturedReport> read_capture(std::span<const std::uint8_t> bytes) {
    std::vector<CapturedReport> reports;
    std::uint64_t connection = 1;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::uint32_t length = std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                     std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
        // Comparing with what is left, rather than adding the length to `at`, can't overflow.
        if (bytes.size() - at - 4 < length) break;
        at += 4;
        if (length == 0) {
            // A marker takes up just its four prefix bytes and yields no report.
            ++connection;
            continue;
        }
        reports.push_back({connection, {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + length)}});
        at += length;
    }
    return reports;
}

void feed_capture(FakeDeck& deck, std::span<const std::uint8_t> bytes) {
    for (const auto& report : read_capture(bytes)) deck.feed(report.connection, report.bytes);
}

}  // namespace corvanel::devices::sim
