#pragma once

// A thread's budget for one kind of wait: while a budget lives on a thread, the waits of its
// kind asked for there may take what it allows, and no more. Budgets nest: an inner one can
// only tighten what the outer one allows (the lower of the two holds), and the outer one holds
// again once the inner one ends. Each kind keeps its own, so one kind's budget changes no
// other's.
//
// `Kind` is the budget's own type, deriving from this one; it keeps this thread's allowance in
// `Kind::slot()`, defined in one source file, so that every library of the process sees one.
// `Allowance` is what is allowed, ordered so that the lower is the tighter: a deadline that
// every wait shares (the key loads, render/key_loads.h), or how long each wait may take from
// when it is asked (SVG drawings, render/svg_rasterizer.h).

#include <algorithm>
#include <optional>

namespace corvanel::base {

template <typename Kind, typename Allowance>
class WaitBudget {
public:
    explicit WaitBudget(Allowance allowance) : before_(Kind::slot()) {
        Kind::slot() = before_ ? std::min(*before_, allowance) : allowance;
    }
    ~WaitBudget() { Kind::slot() = before_; }
    WaitBudget(const WaitBudget&) = delete;
    WaitBudget& operator=(const WaitBudget&) = delete;

    // What this thread's waits of the kind may take now; none: no budget lives on it.
    static std::optional<Allowance> allowed() { return Kind::slot(); }

private:
    std::optional<Allowance> before_;
};

}  // namespace corvanel::base
