/*
 * Checks three layers of the Linux HID code: the parser that turns a report descriptor into usages
 * and report lengths, the mapping from errno to HID errors, and the connection that moves reports.
 * The connection tests need no hardware: one end of a socket pair goes to the connection and the
 * test plays the device on the other, sending, receiving or closing it. The lengths the parser
 * gives include one byte for the report number, and reads and writes on a connection use the same
 * layout.
 */
#include "platform/hid/hid_linux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Vendor collection 0xFFA0/0x0001 with one unnumbered 512-byte input and 1024-byte output.
const Bytes kDeckDescriptor = {
    0x06, 0xA0, 0xFF,        // usage page 0xFFA0
    0x09, 0x01,              // usage 1
    0xA1, 0x01,              // collection (application)
    0x09, 0x02, 0x15, 0x00,  // usage, logical minimum 0
    0x26, 0xFF, 0x00,        // logical maximum 255
    0x75, 0x08,              // report size 8
    0x96, 0x00, 0x02,        // report count 512
    0x81, 0x02,              // input
    0x09, 0x03,              // usage
    0x96, 0x00, 0x04,        // report count 1024
    0x91, 0x02,              // output
    0xC0,                    // end collection
};

TEST(HidDescriptor, ReadsUsageAndReportLengths) {
    struct Case {
        std::string name;
        Bytes descriptor;
        HidDescriptorSummary expected;
    };
    // Lengths count the report number byte even when reports are unnumbered: 512 and 1024 data
    // bytes give 513 and 1025. The numbered case gives 7 + 1 = 8 for input, and 0 rather than 1
    // for output, because it has no output report at all.
    const std::vector<Case> cases = {
        {"deck", kDeckDescriptor, {0xFFA0, 0x0001, false, 513, 1025}},
        // Two numbered input reports of 2 and 7 bytes; the longer one counts, plus its number.
        {"numbered",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
          0x02, 0x81, 0x02, 0x85, 0x02, 0x95, 0x07, 0x81, 0x02, 0xC0},
         {0x0001, 0x0006, true, 8, 0}},
        // A four-byte usage carries its own page; bits are rounded up to whole bytes;
        // push and pop restore the report size.
        {"extended usage",
         {0x0B, 0x01, 0x00, 0xA0, 0xFF, 0xA1, 0x01, 0x75, 0x03, 0xA4, 0x75, 0x08, 0x95,
          0x01, 0x91, 0x02, 0xB4, 0x95, 0x03, 0x81, 0x02, 0xFE, 0x01, 0x00, 0x55, 0xC0},
         {0xFFA0, 0x0001, false, 3, 2}},
    };
    for (const auto& c : cases) {
        auto summary = parse_report_descriptor(c.descriptor);
        ASSERT_TRUE(summary) << c.name;
        EXPECT_EQ(summary->usage_page, c.expected.usage_page) << c.name;
        EXPECT_EQ(summary->usage, c.expected.usage) << c.name;
        EXPECT_EQ(summary->numbered_reports, c.expected.numbered_reports) << c.name;
        EXPECT_EQ(summary->input_report_length, c.expected.input_report_length) << c.name;
        EXPECT_EQ(summary->output_report_length, c.expected.output_report_length) << c.name;
    }
}

TEST(HidDescriptor, RefusesItemsRunningPastTheEnd) {
    // The first list has an item that needs two data bytes and holds one. The second begins with a
    // whole item, so a good start must not hide the cut one after it. The third is a long item
    // whose length byte promises five bytes with only one there.
    for (const Bytes& bad :
         {Bytes{0x06, 0xA0}, Bytes{0x09, 0x01, 0x96, 0x00}, Bytes{0xFE, 0x05, 0x00, 0x01}}) {
        auto summary = parse_report_descriptor(bad);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().kind, HidError::Kind::Message);
    }
}

TEST(HidErrors, MapSystemErrors) {
    EXPECT_EQ(hid_error_from_errno(ENODEV), HidError::disconnected());
    EXPECT_EQ(hid_error_from_errno(EIO), HidError::disconnected());
    EXPECT_EQ(hid_error_from_errno(EPIPE), HidError::disconnected());
    // Other codes keep their number, and their text is the system's own message.
    const auto denied = hid_error_from_errno(EACCES);
    EXPECT_EQ(denied, HidError::os(EACCES));
    EXPECT_EQ(denied.to_string(), "Permission denied");
    EXPECT_EQ(HidError::disconnected().to_string(), "Disconnected");
    EXPECT_EQ(HidError::not_connected().to_string(), "NotConnected");
    EXPECT_EQ(HidError::text("Odd").to_string(), "Odd");
}

// A sequenced-packet socket pair moves one report per read and write, as hidraw does.
struct SocketDevice {
    std::shared_ptr<HidConnection> connection;
    // The device's end; closing it stands for the device going away.
    UniqueFd peer;

    explicit SocketDevice(bool numbered) {
        int fds[2];
        // EXPECT, because ASSERT returns from the function and can't be used in a constructor.
        // Both ends are non-blocking, so a read by the test of a report that never came fails
        // instead of hanging.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        peer.reset(fds[1]);
        HidDescriptorSummary summary{0xFFA0, 1, numbered, 513, 1025};
        connection = make_hidraw_connection(UniqueFd(fds[0]), summary);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

// Takes n bytes whatever they are, so zeros inside a report are kept; n must not exceed the
// buffer's size.
std::string as_text(const Bytes& bytes, std::size_t n) {
    return std::string(bytes.begin(), bytes.begin() + n);
}

TEST(HidrawConnection, PutsTheReportNumberInFrontOfUnnumberedReports) {
    SocketDevice device(false);
    device.send("ACK\x01");
    Bytes buffer(600);
    auto n = device.connection->read_report(buffer);
    ASSERT_TRUE(n);
    // Four bytes sent, five read. The length is given because a plain literal would stop at the
    // leading zero and compare as empty.
    EXPECT_EQ(as_text(buffer, *n), std::string("\0ACK\x01", 5));

    // A buffer shorter than the report gets its first bytes.
    device.send("ACK\x02");
    // The number byte takes one of the three places, which leaves two for data.
    Bytes small(3);
    n = device.connection->read_report(small);
    ASSERT_TRUE(n);
    EXPECT_EQ(as_text(small, *n), std::string("\0AC", 3));
}

TEST(HidrawConnection, LeavesNumberedReportsAsTheyCome) {
    SocketDevice device(true);
    device.send("\x02xyz");
    Bytes buffer(600);
    auto n = device.connection->read_report(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(as_text(buffer, *n), "\x02xyz");
}

TEST(HidrawConnection, WritesWholeReports) {
    SocketDevice device(false);
    // One number byte and 1024 of data, marked at the first and last data byte so that a shifted
    // or cut report shows. The buffer that receives it is larger, so a longer one would show too.
    Bytes report(1025, 0);
    report[1] = 'C';
    report[1024] = 7;
    ASSERT_TRUE(device.connection->write_report(report));
    Bytes got(2000);
    ASSERT_EQ(::read(device.peer.get(), got.data(), got.size()), 1025);
    got.resize(1025);
    EXPECT_EQ(got, report);
}

TEST(HidrawConnection, ReportsAGoneDeviceAsDisconnected) {
    SocketDevice device(false);
    device.peer.reset();
    Bytes buffer(16);
    auto read = device.connection->read_report(buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), HidError::disconnected());
    // These 16 bytes are no whole report, yet the error expected is the gone device, not a
    // complaint about the length.
    auto written = device.connection->write_report(buffer);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), HidError::disconnected());
}

TEST(HidrawConnection, CancelWakesAWaitingRead) {
    SocketDevice device(false);
    tl::expected<std::size_t, HidError> result;
    // The cancel may come before this read has begun, so it has to be remembered; if it were lost,
    // the read would wait for a report that isn't sent and the join would never return.
    std::thread reader([&] {
        Bytes buffer(16);
        result = device.connection->read_report(buffer);
    });
    device.connection->cancel_read();
    reader.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HidError::Kind::Message);
    // The next report is read normally.
    device.send("ACK");
    Bytes buffer(16);
    EXPECT_TRUE(device.connection->read_report(buffer));
}

bool ready(const HidConnection& connection) {
    pollfd pfd{connection.input_ready_fd(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

TEST(HidrawConnection, TheReadinessDescriptorShowsReportsCancelsAndGoneDevices) {
    SocketDevice device(false);
    Bytes buffer(16);
    EXPECT_FALSE(ready(*device.connection));
    device.send("ACK");
    EXPECT_TRUE(ready(*device.connection));
    ASSERT_TRUE(device.connection->read_report(buffer));
    EXPECT_FALSE(ready(*device.connection));

    // A pending cancel makes the next read return at once, so it must show too.
    device.connection->cancel_read();
    EXPECT_TRUE(ready(*device.connection));
    EXPECT_FALSE(device.connection->read_report(buffer));
    EXPECT_FALSE(ready(*device.connection));

    // A gone device must show as readable too, or a caller that polls before reading would never
    // learn of it.
    device.peer.reset();
    EXPECT_TRUE(ready(*device.connection));
}

}  // namespace
}  // namespace corvanel::platform
