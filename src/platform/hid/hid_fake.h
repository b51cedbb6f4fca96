#pragma once

// A HID backend for tests: devices are plugged, unplugged and replugged by the test,
// input reports are injected, every output report is recorded, and any step can be made
// to fail. Notices are delivered on the thread that plugs or unplugs.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid.h"

namespace corvanel::platform {

class FakeHidBackend final : public HidBackend {
public:
    // One output report as the device received it, with the number of the connection
    // (counted from 1 per device) that wrote it.
    struct Written {
        std::uint64_t connection = 0;
        std::vector<std::uint8_t> bytes;
    };

    FakeHidBackend();
    ~FakeHidBackend() override;

    // Adds a device and announces its arrival. Report lengths include the report number.
    void plug(HidDeviceRecord record, std::size_t input_report_length, std::size_t output_report_length);
    // Announces the removal; open connections fail with Disconnected from now on.
    void unplug(const std::string& path);
    // Plugs an unplugged device back in, under `new_path` when one is given. Its recorded
    // output continues; connections opened before the unplug stay dead.
    void replug(const std::string& path, std::optional<std::string> new_path = std::nullopt);

    // Queues one input report, report number first, as the system would deliver it.
    void inject_input(const std::string& path, std::vector<std::uint8_t> report);
    // Every output report written to the device (under any of its paths) so far.
    std::vector<Written> written(const std::string& path) const;
    std::size_t open_count(const std::string& path) const;
    // The connections to the device that are still there: opened and not yet let go by all
    // that held them.
    std::size_t live_connections(const std::string& path) const;
    // Calls `observer` with every output report the device (under any of its paths) takes,
    // with the number of the connection that wrote it, on the writing thread and outside the
    // backend's lock, in the order each connection wrote them. Replaces an earlier observer.
    using OutputObserver = std::function<void(std::uint64_t connection, std::span<const std::uint8_t> report)>;
    void observe_output(const std::string& path, OutputObserver observer);
    // Whether output reports are kept for `written` (they are unless told otherwise; a
    // benchmark that writes millions of reports turns this off).
    void keep_written(bool keep);

    // Failures on demand; nullopt clears them.
    void fail_enumerate(std::optional<HidError> error);
    void fail_watch(std::optional<HidError> error);
    void fail_open(const std::string& path, std::optional<HidError> error);
    // The write after `successful_writes` more successful ones fails once with `error`.
    void fail_write(const std::string& path, std::size_t successful_writes, HidError error);
    // While held, writes to the device wait (as to a device that stopped taking reports)
    // until released or the device is unplugged.
    void hold_writes(const std::string& path, bool hold);

    tl::expected<std::vector<HidDeviceRecord>, HidError> enumerate() override;
    std::optional<HidDeviceRecord> read_record(const std::string& path) override;
    tl::expected<std::shared_ptr<HidConnection>, HidError> open(const std::string& path) override;
    tl::expected<std::unique_ptr<HidWatch>, HidError> watch(
        std::function<void(const HidNotification&)> on_change) override;

    struct Device;
    struct State;

private:
    void notify(const HidNotification& notification);

    std::shared_ptr<State> state_;
};

}  // namespace corvanel::platform
