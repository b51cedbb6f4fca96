/*
 * Checks the fake HID backend by plugging, unplugging and failing devices by path, then looking at
 * what open connections, the watcher and the record of writes show. Each test has its own backend,
 * so nothing carries over. Within a test order matters: a device is plugged before it is opened,
 * and a failure is set before the call it should hit.
 */
#include "platform/hid/hid_fake.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace corvanel::platform {
namespace {

HidDeviceRecord deck(const std::string& path) {
    return {.path = path,
            .product = "Deck",
            .manufacturer = std::nullopt,
            .serial = "S1",
            .vendor_id = 0x0300,
            .product_id = 0x3010,
            .usage_page = 0xFFA0,
            .usage = 1};
}

TEST(FakeHid, UnplugAndReplugUnderANewPath) {
    FakeHidBackend hid;
    std::vector<std::string> notices;
    auto watch = hid.watch([&](const HidNotification& n) {
        notices.push_back((n.change == HidChange::Arrival ? "+" : "-") + n.path);
    });
    ASSERT_TRUE(watch);
    hid.plug(deck("/dev/hidraw1"), 513, 513);
    auto old = hid.open("/dev/hidraw1");
    ASSERT_TRUE(old);

    tl::expected<std::size_t, HidError> pending;
    // The unplug may come before or during this read, and both must end in disconnected. The join
    // has to come before pending is looked at, as the thread writes it.
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(64);
        pending = (*old)->read_report(buffer);
    });
    hid.unplug("/dev/hidraw1");
    reader.join();
    EXPECT_EQ(pending.error(), HidError::disconnected());
    EXPECT_FALSE(hid.read_record("/dev/hidraw1"));
    EXPECT_TRUE(hid.enumerate()->empty());

    hid.replug("/dev/hidraw1", "/dev/hidraw2");
    EXPECT_EQ(notices, (std::vector<std::string>{"+/dev/hidraw1", "-/dev/hidraw1", "+/dev/hidraw2"}));
    EXPECT_FALSE(hid.open("/dev/hidraw1"));
    std::vector<std::uint8_t> report(513, 0);
    // A connection from before the unplug stays dead.
    EXPECT_EQ((*old)->write_report(report).error(), HidError::disconnected());
    auto fresh = hid.open("/dev/hidraw2");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE((*fresh)->write_report(report));
    const auto written = hid.written("/dev/hidraw2");
    ASSERT_EQ(written.size(), 1u);
    // Connections are numbered by successful opens: the one before the unplug was 1 and the
    // refused open of the old path took no number, so this is 2.
    EXPECT_EQ(written[0].connection, 2u);
    EXPECT_EQ(hid.written("/dev/hidraw1").size(), 1u);  // the same device under its old path
}

TEST(FakeHid, FailsOnDemandAndTakesWholeReportsOnly) {
    FakeHidBackend hid;
    hid.plug(deck("/dev/hidraw1"), 513, 65);
    auto connection = hid.open("/dev/hidraw1");
    ASSERT_TRUE(connection);
    std::vector<std::uint8_t> report(65, 0);
    EXPECT_EQ((*connection)->write_report(std::vector<std::uint8_t>(64, 0)).error().kind,
              HidError::Kind::Message);
    // The 1 is how many writes pass first: the next succeeds, the one after fails with 5, and the
    // third succeeds again as the failure is used up. The record ends at 2, since neither the
    // short report nor the failed one is kept.
    hid.fail_write("/dev/hidraw1", 1, HidError::os(5));
    EXPECT_TRUE((*connection)->write_report(report));
    EXPECT_EQ((*connection)->write_report(report).error(), HidError::os(5));
    EXPECT_TRUE((*connection)->write_report(report));
    EXPECT_EQ(hid.written("/dev/hidraw1").size(), 2u);

    hid.fail_open("/dev/hidraw1", HidError::os(13));
    EXPECT_EQ(hid.open("/dev/hidraw1").error(), HidError::os(13));
    hid.fail_enumerate(HidError::text("no bus"));
    EXPECT_FALSE(hid.enumerate());
    hid.fail_watch(HidError::os(1));
    EXPECT_FALSE(hid.watch([](const HidNotification&) {}));
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(FakeHid, InputReadyDescriptorFollowsTheQueue) {
    FakeHidBackend hid;
    hid.plug(deck("/dev/hidraw1"), 513, 513);
    auto connection = *hid.open("/dev/hidraw1");
    const int fd = connection->input_ready_fd();
    std::vector<std::uint8_t> buffer(16);
    EXPECT_FALSE(readable(fd));
    // Two reports, so that the descriptor must stay readable after the first read and go quiet
    // only after the second.
    hid.inject_input("/dev/hidraw1", {0, 'A'});
    hid.inject_input("/dev/hidraw1", {0, 'B'});
    EXPECT_TRUE(readable(fd));
    ASSERT_TRUE(connection->read_report(buffer));
    EXPECT_TRUE(readable(fd));
    ASSERT_TRUE(connection->read_report(buffer));
    EXPECT_FALSE(readable(fd));
    // With no read waiting, the cancel is kept for the next read, which fails and uses it up.
    connection->cancel_read();
    EXPECT_TRUE(readable(fd));
    EXPECT_FALSE(connection->read_report(buffer));
    EXPECT_FALSE(readable(fd));
    hid.unplug("/dev/hidraw1");
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(connection->read_report(buffer).error(), HidError::disconnected());
}

}  // namespace
}  // namespace corvanel::platform
