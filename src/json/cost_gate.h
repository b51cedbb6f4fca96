#pragma once

// A bound on what reading a JSON text from someone else may cost: a parser tells the gate of
// every container it opens and closes and of the estimated memory of every value it keeps,
// and stops at the first one beyond the limits. Each reader charges the sizes of its own
// values; the counting and the limits are shared. Header only, so that readers built on
// other JSON libraries use it without linking this one.

#include <cstddef>
#include <optional>

namespace corvanel::json {

// Why a text was not read.
enum class ParseFault {
    NotJson,
    TooDeep,   // arrays and objects nested deeper than the limit
    TooLarge,  // its parsed form would take more memory than the limit
};

class CostGate {
public:
    CostGate(std::size_t max_depth, std::size_t max_cost) : max_depth_(max_depth), max_cost_(max_cost) {}

    // An array or object opens: false once it lies deeper than the limit.
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        fault_ = ParseFault::TooDeep;
        return false;
    }
    void leave() { --depth_; }
    // `bytes` more are kept: false once the total is beyond the limit.
    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= max_cost_) return true;
        fault_ = ParseFault::TooLarge;
        return false;
    }

    std::optional<ParseFault> fault() const { return fault_; }
    std::size_t cost() const { return cost_; }

private:
    std::size_t max_depth_;
    std::size_t max_cost_;
    std::size_t depth_ = 0;
    std::size_t cost_ = 0;
    std::optional<ParseFault> fault_;
};

}  // namespace corvanel::json
