#pragma once

// HID device access: listing interfaces, opening one for input and output reports, and
// arrival and removal notices. Reports cross this interface the way the deck layer
// expects them: every report begins with its report number, 0 for devices that number
// none, and report lengths include that byte.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

// A failure of the HID facility. `Disconnected` means the device is gone; `Other`
// carries the operating system's error number.
struct HidError {
    enum class Kind { Disconnected, NotConnected, Message, Other };

    Kind kind = Kind::Message;
    std::string message;  // for Message
    int os_error = 0;     // for Other

    static HidError disconnected() { return {Kind::Disconnected, {}, 0}; }
    static HidError not_connected() { return {Kind::NotConnected, {}, 0}; }
    static HidError text(std::string message) { return {Kind::Message, std::move(message), 0}; }
    static HidError os(int error) { return {Kind::Other, {}, error}; }

    // "Disconnected", "NotConnected", the message, or the system's text with its number.
    std::string to_string() const;

    bool operator==(const HidError&) const = default;
};

// One HID device interface as the system lists it.
struct HidDeviceRecord {
    std::string path;
    std::string product;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial;  // present but empty when the device answers ""
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;

    bool operator==(const HidDeviceRecord&) const = default;
    auto operator<=>(const HidDeviceRecord&) const = default;
};

// One opened interface. Reading and writing may happen at the same time from two
// threads; each side allows one call at a time.
class HidConnection {
public:
    virtual ~HidConnection() = default;

    // Lengths in bytes of the device's input and output reports, report number included.
    virtual std::size_t input_report_length() const = 0;
    virtual std::size_t output_report_length() const = 0;

    // Waits for the next input report and copies it, report number first, into `buffer`
    // (cut to the buffer's size). Gives the number of bytes copied. A read woken by
    // `cancel_read` fails with a Message error.
    virtual tl::expected<std::size_t, HidError> read_report(std::span<std::uint8_t> buffer) = 0;

    // Wakes a read that is waiting, and makes the next read fail at once if none is.
    virtual void cancel_read() = 0;

    // A descriptor that polls readable whenever `read_report` would not wait (a report is
    // there, the device is gone, or a cancel is pending), for event loops that wait for
    // input instead of blocking a thread in `read_report`. Owned by the connection.
    virtual int input_ready_fd() const = 0;

    // Writes one output report, report number first, and waits until it has gone out.
    virtual tl::expected<void, HidError> write_report(std::span<const std::uint8_t> report) = 0;
};

enum class HidChange { Arrival, Removal };

struct HidNotification {
    HidChange change;
    std::string path;
};

// Notices keep coming until this object is destroyed; the destructor waits until no
// callback is running any more.
class HidWatch {
public:
    virtual ~HidWatch() = default;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Every HID interface present now.
    virtual tl::expected<std::vector<HidDeviceRecord>, HidError> enumerate() = 0;

    // The record of one interface, or nothing when the path leads to none.
    virtual std::optional<HidDeviceRecord> read_record(const std::string& path) = 0;

    // Opens an interface for reading and writing, shared with other programs.
    virtual tl::expected<std::shared_ptr<HidConnection>, HidError> open(const std::string& path) = 0;

    // Calls `on_change` (on a thread of the backend's own) for every interface that
    // arrives or goes, in the order the system reports them.
    virtual tl::expected<std::unique_ptr<HidWatch>, HidError> watch(
        std::function<void(const HidNotification&)> on_change) = 0;
};

}  // namespace corvanel::platform
