#pragma once

// A private D-Bus session bus for the tests that need one: a dbus-daemon started by the
// test program itself and stopped when the object goes away, so no test ever talks to
// the bus of whoever runs the suite.

#include <sys/types.h>

#include <memory>
#include <string>

namespace corvanel::testing {

class PrivateBus {
public:
    // Starts `dbus-daemon --session --nofork --print-address`; nullptr, with the reason in
    // `error`, when it can't (the caller fails its test: a missing service never skips).
    static std::unique_ptr<PrivateBus> start(std::string& error);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus address, as DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& address() const { return address_; }
    // The daemon, for a test that stops it (it is let go on, and ended, when the bus goes).
    pid_t pid() const { return pid_; }

private:
    PrivateBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
    pid_t pid_;
    std::string address_;
};

}  // namespace corvanel::testing
