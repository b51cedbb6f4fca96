#pragma once

// Stands in for logind on a private bus: owns logind's name there and serves one session
// object, the one called "auto", whose LockedHint the test sets; says what logind says when a
// session's lock changes and when the system goes to sleep or resumes; and can keep the
// questions it is asked unanswered, as a logind that doesn't answer does.

#include <memory>
#include <string>

namespace corvanel::testing {

class LogindStandIn {
public:
    explicit LogindStandIn(const std::string& bus_address, bool locked = false);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    // Sets LockedHint and says so as logind does: PropertiesChanged from the session's own
    // object path, which isn't "auto".
    void set_locked(bool locked);
    // Says that the system goes to sleep (true) or has resumed (false).
    void prepare_for_sleep(bool going);
    // While held, questions are kept unanswered; let go, those kept are answered.
    void hold(bool held);
    // The questions asked so far, and those kept unanswered now.
    int questions() const;
    int unanswered() const;

private:
    struct Served;
    std::unique_ptr<Served> served_;
};

}  // namespace corvanel::testing
