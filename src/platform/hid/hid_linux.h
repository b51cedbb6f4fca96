#pragma once

// The Linux HID backend: hidraw device nodes, listed through hidapi's hidraw backend,
// read and written directly, with arrival and removal notices from a udev monitor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/files.h"
#include "platform/hid/hid.h"

namespace corvanel::platform {

// What the program needs to know from a HID report descriptor.
struct HidDescriptorSummary {
    std::uint16_t usage_page = 0;  // of the first top-level collection
    std::uint16_t usage = 0;
    bool numbered_reports = false;  // the descriptor declares report IDs
    // Longest report of each kind in bytes, report number included; 0 when there is none.
    std::size_t input_report_length = 0;
    std::size_t output_report_length = 0;
};

// Reads the items of a report descriptor. Gives an error for a descriptor whose items
// run past its end.
tl::expected<HidDescriptorSummary, HidError> parse_report_descriptor(std::span<const std::uint8_t> bytes);

// The HID error for an errno value of a read or a write.
HidError hid_error_from_errno(int error);

// A connection over an opened hidraw node (or anything that moves one report per read
// and write, such as a sequenced-packet socket). For devices without numbered reports the
// kernel leaves the report number out; the connection puts the 0 back in front of input
// reports and expects it in front of output reports, as hidraw does.
std::shared_ptr<HidConnection> make_hidraw_connection(UniqueFd fd, const HidDescriptorSummary& summary);

std::shared_ptr<HidBackend> make_linux_hid_backend();

}  // namespace corvanel::platform
