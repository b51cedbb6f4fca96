// A thread's wait budgets: an inner one only tightens the outer one, which holds again once it
// ends; each kind keeps its own, and another thread holds none.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/wait_budget.h"

namespace corvanel::base {
namespace {

struct Deadline : WaitBudget<Deadline, int> {
    using WaitBudget::WaitBudget;
    static std::optional<int>& slot() {
        thread_local std::optional<int> value;
        return value;
    }
};

struct EachWait : WaitBudget<EachWait, int> {
    using WaitBudget::WaitBudget;
    static std::optional<int>& slot() {
        thread_local std::optional<int> value;
        return value;
    }
};

TEST(WaitBudget, AnInnerBudgetOnlyTightensAndTheOuterOneHoldsAgainAfterIt) {
    EXPECT_EQ(Deadline::allowed(), std::nullopt);
    {
        const Deadline outer(10);
        EXPECT_EQ(Deadline::allowed(), 10);
        EXPECT_EQ(EachWait::allowed(), std::nullopt);
        {
            const Deadline looser(20);
            EXPECT_EQ(Deadline::allowed(), 10);
            const Deadline tighter(5);
            EXPECT_EQ(Deadline::allowed(), 5);
            const EachWait other(30);
            EXPECT_EQ(EachWait::allowed(), 30);
            std::optional<int> elsewhere = 0;
            std::thread([&] { elsewhere = Deadline::allowed(); }).join();
            EXPECT_EQ(elsewhere, std::nullopt);
        }
        EXPECT_EQ(Deadline::allowed(), 10);
        EXPECT_EQ(EachWait::allowed(), std::nullopt);
    }
    EXPECT_EQ(Deadline::allowed(), std::nullopt);
}

}  // namespace
}  // namespace corvanel::base
