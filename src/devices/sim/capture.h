#pragma once

// The capture file of a simulated deck: every output report the deck took, each as a
// 4-byte little-endian length followed by the report's bytes (report number included,
// exactly as handed to the HID layer). A record of length 0 stands between the reports of
// two connections: the deck was opened again.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "devices/sim/fake_deck.h"

namespace corvanel::devices::sim {

// One record of the file: the report's bytes.
std::string capture_record(std::span<const std::uint8_t> report);
// The record that marks a new connection.
std::string capture_reconnect_record();

struct CapturedReport {
    std::uint64_t connection = 1;  // counted from 1, raised by every reconnect record
    std::vector<std::uint8_t> bytes;
};

// The reports of a capture file's bytes. A record cut short at the end (the file is being
// written) is left out.
std::vector<CapturedReport> read_capture(std::span<const std::uint8_t> bytes);

// Feeds every report of a capture file's bytes to `deck`.
void feed_capture(FakeDeck& deck, std::span<const std::uint8_t> bytes);

}  // namespace corvanel::devices::sim
