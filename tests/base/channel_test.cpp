/*
 * Checks how a channel ends from either side: queued messages outlive their senders, and a receive
 * comes back empty once the senders are gone and the queue is drained.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace corvanel::base {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
    auto [first, receiver] = make_channel<std::string>();
    std::optional<Sender<std::string>> second = first;
    Sender<std::string> third;
    third = first;
    std::thread producer([s = std::move(first)] {
        for (int i = 0; i < 100; ++i) s.send(std::to_string(i));
    });
    // Joining first fixes the order: the producer's 100 messages take indexes 0 to 99, ahead of
    // the two sent below.
    producer.join();
    second->send("second");
    second.reset();
    third.send("third");
    // Drops the last sender; with one still alive, the loop below would block after the 102nd
    // message.
    third = Sender<std::string>{};

    std::vector<std::string> got;
    while (auto message = receiver.receive()) got.push_back(*message);
    ASSERT_EQ(got.size(), 102u);
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[99], "99");
    EXPECT_EQ(got[100], "second");
    EXPECT_EQ(got[101], "third");
}

TEST(Channel, AWaitingReceiverWakesWhenTheLastSenderGoes) {
    auto [sender, receiver] = make_channel<int>();
    // Starts non-empty, so the final nullopt must come from the receive.
    std::optional<int> got = 1;
    std::thread waiter([&, r = std::move(receiver)]() mutable { got = r.receive(); });
    sender = Sender<int>{};
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, RefusesOnceTheReceiverIsGoneAndWithoutAChannel) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    // The queue now shares ownership, so the count is 2 until the receiver goes.
    EXPECT_TRUE(sender.send(queued));
    { auto gone = std::move(receiver); }
    EXPECT_EQ(queued.use_count(), 1);  // what was queued went with the receiver
    EXPECT_FALSE(sender.open());
    EXPECT_FALSE(sender.send(std::make_shared<int>(2)));
    EXPECT_FALSE(Sender<int>{}.send(3));
    EXPECT_FALSE(Sender<int>{}.open());
}

}  // namespace
}  // namespace corvanel::base
