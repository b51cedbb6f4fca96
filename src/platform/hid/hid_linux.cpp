/*
 * Reaches HID devices through hidraw nodes: it lists them with hidapi, talks to them with plain
 * reads and writes, and watches them come and go with udev. Opening a node fetches its report
 * descriptor, the parser turns that into report lengths and a numbered-or-not flag, and the
 * connection uses these to frame input reports. Waiting is done with poll next to an eventfd, so
 * another thread can end a blocked read or stop the watch thread. Errno values from device reads
 * and writes pass through one mapping, so an unplugged device shows up as a disconnect rather than
 * as a system error.
 */
#include "platform/hid/hid_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8_encode.h"
#include "platform/base/thread_name.h"

namespace corvanel::platform {

std::string HidError::to_string() const {
    switch (kind) {
        case Kind::Disconnected:
            return "Disconnected";
        case Kind::NotConnected:
            return "NotConnected";
        case Kind::Message:
            return message;
        case Kind::Other:
            return os_error_text(os_error);
    }
    // Reached when `kind` matches no case above, so that the function still returns a value.
    return message;
}

// Serves the descriptor ioctls in `open` as well as reads and writes. A code outside the list
// keeps its number, so `to_string` can still give the system's text for it.
HidError hid_error_from_errno(int error) {
    switch (error) {
        // hidraw answers with these once its device has been unplugged; a socket
        // standing in for a device answers with the last two when its peer is gone.
        case ENODEV:
        case ENXIO:
        case EIO:
        case ESHUTDOWN:
        case EPIPE:
        case ECONNRESET:
            return HidError::disconnected();
        default:
            return HidError::os(error);
    }
}

// ---------------------------------------------------------------------------------------
// Report descriptor

tl::expected<HidDescriptorSummary, HidError> parse_report_descriptor(std::span<const std::uint8_t> bytes) {
    // The state that global items set and that stays in force from one main item to the next. It
    // is one struct so that push and pop can save and restore all of it at once.
    struct Globals {
        std::uint32_t usage_page = 0;
        std::uint32_t report_size = 0;
        std::uint32_t report_count = 0;
        std::uint32_t report_id = 0;
    };
    HidDescriptorSummary out;
    Globals globals;
    std::vector<Globals> stack;
    // Local usages since the last main item; a four-byte usage carries its own page.
    struct Usage {
        // For a four-byte usage the page is in the upper half: 0xFF000001 is usage 1 on page
        // 0xFF00.
        std::uint32_t value;
        bool extended;
    };
    // The page of a short usage is not stored here, because it is taken from the globals in force
    // when the collection opens.
    std::vector<Usage> usages;
    // Bits per report, keyed by report ID, for input and output reports.
    std::map<std::uint32_t, std::uint64_t> input_bits, output_bits;
    int depth = 0;
    bool found_top = false;

    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t prefix = bytes[i];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i + 3 > bytes.size())
                return tl::unexpected(HidError::text("The report descriptor ends inside an item"));
            // The three header bytes are the prefix, the size and the tag, so an item with size 2
            // takes 5 bytes. Its content is skipped, but it must still fit in the descriptor.
            const std::size_t size = bytes[i + 1];
            if (i + 3 + size > bytes.size())
                return tl::unexpected(HidError::text("The report descriptor ends inside an item"));
            i += 3 + size;
            continue;
        }
        // The prefix holds the size in bits 0-1, the type in bits 2-3 and the tag in bits 4-7. For
        // the bytes 06 00 FF, the prefix 0x06 gives size 2, type 1 and tag 0, which is a global
        // usage page. Size code 3 means four bytes.
        std::size_t size = prefix & 0x3;
        if (size == 3) size = 4;
        if (i + 1 + size > bytes.size())
            return tl::unexpected(HidError::text("The report descriptor ends inside an item"));
        std::uint32_t value = 0;
        // Data bytes come lowest first, so 00 FF becomes 0xFF00. An item without data has the
        // value 0.
        for (std::size_t b = 0; b < size; ++b) value |= std::uint32_t{bytes[i + 1 + b]} << (8 * b);
        const int type = (prefix >> 2) & 0x3;
        const int tag = prefix >> 4;
        i += 1 + size;

        if (type == 0) {  // main
            // Widened before multiplying, since the product of two 32-bit values from the
            // descriptor may not fit in 32 bits.
            const std::uint64_t bits = std::uint64_t{globals.report_size} * globals.report_count;
            switch (tag) {
                case 0x8:
                    // Added up rather than assigned, because one report may be described by
                    // several input items. Reports without an ID gather under key 0.
                    input_bits[globals.report_id] += bits;
                    break;
                case 0x9:
                    output_bits[globals.report_id] += bits;
                    break;
                case 0xA:
                    // Only the first top-level collection names the device. Later ones leave the
                    // usage alone, although their reports still count towards the lengths.
                    if (depth == 0 && !found_top) {
                        found_top = true;
                        // A collection may have several usages and the first one is taken; with
                        // none, the usage is 0 on the current page.
                        const Usage usage = usages.empty() ? Usage{0, false} : usages.front();
                        out.usage = static_cast<std::uint16_t>(usage.value & 0xFFFF);
                        out.usage_page = static_cast<std::uint16_t>(
                            usage.extended ? usage.value >> 16 : globals.usage_page & 0xFFFF);
                    }
                    ++depth;
                    break;
                case 0xC:
                    // A surplus end of collection is ignored, which keeps the depth from going
                    // negative.
                    if (depth > 0) --depth;
                    break;
                default:
                    break;
            }
            // Local items apply to just the next main item. Without this, the usages of one item
            // would be taken for those of a later collection.
            usages.clear();
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x0:
                    globals.usage_page = value;
                    break;
                case 0x7:
                    globals.report_size = value;
                    break;
                case 0x8:
                    globals.report_id = value;
                    out.numbered_reports = true;
                    break;
                case 0x9:
                    globals.report_count = value;
                    break;
                case 0xA:
                    stack.push_back(globals);
                    break;
                case 0xB:
                    // A pop without a matching push leaves the globals as they are.
                    if (!stack.empty()) {
                        globals = stack.back();
                        stack.pop_back();
                    }
                    break;
                default:
                    break;
            }
        } else if (type == 2) {  // local
            if (tag == 0x0) usages.push_back({size == 4 ? value : (value & 0xFFFF), size == 4});
        }
    }

    // Lengths as the system's HID capabilities give them: the longest report's data in
    // whole bytes plus the report number byte, which is counted even when unused.
    auto longest = [](const std::map<std::uint32_t, std::uint64_t>& reports) -> std::size_t {
        std::uint64_t bits = 0;
        for (const auto& [id, b] : reports) bits = std::max(bits, b);
        // Rounds up to whole bytes, then adds the report number: 63 fields of 8 bits are 504 bits
        // and give 64, while 12 bits give 2 + 1 = 3.
        return bits == 0 ? 0 : static_cast<std::size_t>((bits + 7) / 8 + 1);
    };
    out.input_report_length = longest(input_bits);
    out.output_report_length = longest(output_bits);
    return out;
}

// ---------------------------------------------------------------------------------------
// Connection

namespace {

// One open device. Reads and writes have separate locks, so a thread waiting for input doesn't
// hold up a writer.
class HidrawConnection final : public HidConnection {
public:
    HidrawConnection(UniqueFd fd, UniqueFd cancel, UniqueFd ready, const HidDescriptorSummary& summary)
        : fd_(std::move(fd)),
          cancel_(std::move(cancel)),
          ready_(std::move(ready)),
          numbered_(summary.numbered_reports),
          input_length_(summary.input_report_length),
          output_length_(summary.output_report_length),
          scratch_(summary.input_report_length + 1) {}

    std::size_t input_report_length() const override { return input_length_; }
    std::size_t output_report_length() const override { return output_length_; }

    // Waits without a time limit for a report, a cancel or the loss of the device. The count
    // returned includes the report number byte, also for devices that don't send one.
    tl::expected<std::size_t, HidError> read_report(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(read_mutex_);
        for (;;) {
            pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return tl::unexpected(HidError::os(errno));
            }
            // Checked before the device, so a cancel wins over a report that is already waiting;
            // that report stays queued for the next read.
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                // Reading the counter sets it back to 0. Without this, each later read would end
                // at once and the ready descriptor would stay readable.
                [[maybe_unused]] auto n = ::read(cancel_.get(), &count, sizeof count);
                return tl::unexpected(HidError::text("The read was cancelled"));
            }
            if (fds[0].revents & POLLIN) {
                // Unnumbered reports arrive without their report number: leave room for it.
                const std::size_t offset = numbered_ ? 0 : 1;
                // With an offset of 1, the data lands behind the byte kept for the report number.
                // For a device with 64 data bytes the input length is 65 and the buffer 66, which
                // leaves room for 65.
                const ssize_t n = ::read(fd_.get(), scratch_.data() + offset, scratch_.size() - offset);
                if (n < 0) {
                    // Nothing was taken from the device in these cases, so going back to the poll
                    // loses no report.
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return tl::unexpected(hid_error_from_errno(errno));
                }
                if (n == 0) return tl::unexpected(HidError::disconnected());
                scratch_[0] = numbered_ ? scratch_[0] : 0;
                const std::size_t total = static_cast<std::size_t>(n) + offset;
                // A buffer shorter than the report gets only its beginning. The rest is dropped,
                // since the report has already left the device's queue.
                const std::size_t copied = std::min(total, buffer.size());
                std::copy_n(scratch_.begin(), copied, buffer.begin());
                return copied;
            }
            // Comes after the POLLIN branch, so reports still queued when the device goes away are
            // delivered first.
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
                return tl::unexpected(HidError::disconnected());
        }
    }

    // The connection keeps ownership: callers may poll this descriptor but must not close it or
    // use it after the connection is gone.
    int input_ready_fd() const override { return ready_.get(); }

    // Takes no lock, because the waiting read holds `read_mutex_` and this would wait for the very
    // read it is meant to end. A cancel made while no read is waiting ends the next one, and
    // several before that read count as one.
    void cancel_read() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(cancel_.get(), &one, sizeof one);
    }

    tl::expected<void, HidError> write_report(std::span<const std::uint8_t> report) override {
        std::lock_guard lock(write_mutex_);
        for (;;) {
            const ssize_t n = ::write(fd_.get(), report.data(), report.size());
            if (n >= 0) {
                // A short write is an error and isn't continued, because each write is a report of
                // its own and the remainder would go out as a new one.
                if (static_cast<std::size_t>(n) != report.size())
                    return tl::unexpected(HidError::text(
                        fmt::format("The device took {} of the report's {} bytes", n, report.size())));
                return {};
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{fd_.get(), POLLOUT, 0};
                // An interrupted poll leaves `revents` at 0, so the loop simply tries the write
                // again.
                if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return tl::unexpected(HidError::os(errno));
                if (pfd.revents & (POLLHUP | POLLERR)) return tl::unexpected(HidError::disconnected());
                continue;
            }
            return tl::unexpected(hid_error_from_errno(errno));
        }
    }

private:
    UniqueFd fd_;
    UniqueFd cancel_;
    UniqueFd ready_;  // an epoll set of the device and the cancel counter
    bool numbered_;
    std::size_t input_length_;
    std::size_t output_length_;
    std::mutex read_mutex_;
    std::mutex write_mutex_;
    // Guarded by `read_mutex_`.
    std::vector<std::uint8_t> scratch_;
};

// ---------------------------------------------------------------------------------------
// Listing through hidapi

std::string to_utf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        // `wchar_t` is 32 bits wide on Linux and holds a whole code point, so a surrogate is
        // invalid here rather than half of a pair. It becomes the replacement character U+FFFD, as
        // does a value beyond the Unicode range.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        base::append_utf8(out, c);
    }
    return out;
}

// Keeps a missing string apart from an empty one, where `to_utf8` gives an empty string for both.
std::optional<std::string> optional_utf8(const wchar_t* text) {
    if (!text) return std::nullopt;
    return to_utf8(text);
}

// Frees the whole linked list, so it must be given the head and nothing may point into the list
// afterwards.
struct EnumerationDeleter {
    void operator()(hid_device_info* info) const { hid_free_enumeration(info); }
};

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Runs the callback on a thread of its own for as long as the object lives. The object must not be
// destroyed from inside the callback, as the thread would then be joining itself.
class UdevWatch final : public HidWatch {
public:
    UdevWatch(std::unique_ptr<udev, UdevDeleter> u, std::unique_ptr<udev_monitor, UdevDeleter> monitor,
              UniqueFd stop, std::function<void(const HidNotification&)> on_change)
        : udev_(std::move(u)), monitor_(std::move(monitor)), stop_(std::move(stop)) {
        // Started in the constructor's body, when the monitor and the stop counter that `run` uses
        // are already in place.
        thread_ = named_thread("hid monitor", [this, on_change = std::move(on_change)] { run(on_change); });
    }
    ~UdevWatch() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        // Waits for a callback in progress to return, so none runs once the destructor is done.
        // The join must come before the members that the thread uses are destroyed.
        thread_.join();
    }

private:
    void run(const std::function<void(const HidNotification&)>& on_change) {
        const int monitor_fd = udev_monitor_get_fd(monitor_.get());
        for (;;) {
            pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // A poll error other than an interruption ends the thread, and no more notices
                // come from this watch.
                return;
            }
            // Looked at first, so device events still pending at the stop are not reported.
            if (fds[1].revents & POLLIN) return;
            if (!(fds[0].revents & POLLIN)) continue;
            std::unique_ptr<udev_device, UdevDeleter> device(udev_monitor_receive_device(monitor_.get()));
            if (!device) continue;
            const char* action = udev_device_get_action(device.get());
            const char* node = udev_device_get_devnode(device.get());
            // Events without a device node carry no path to report. Actions other than add and
            // remove are passed over below.
            if (!action || !node) continue;
            if (std::strcmp(action, "add") == 0) {
                on_change({HidChange::Arrival, node});
            } else if (std::strcmp(action, "remove") == 0) {
                on_change({HidChange::Removal, node});
            }
        }
    }

    std::unique_ptr<udev, UdevDeleter> udev_;
    std::unique_ptr<udev_monitor, UdevDeleter> monitor_;
    UniqueFd stop_;
    std::thread thread_;
};

class LinuxHidBackend final : public HidBackend {
public:
    tl::expected<std::vector<HidDeviceRecord>, HidError> enumerate() override {
        if (!initialise()) return tl::unexpected(HidError::text("The HID library couldn't start"));
        // Static, so that all backends in the process share one lock, not just the callers of one
        // backend.
        static std::mutex hidapi_mutex;  // hidapi keeps global state
        std::lock_guard lock(hidapi_mutex);
        // A null list gives an empty result and not an error.
        std::unique_ptr<hid_device_info, EnumerationDeleter> list(hid_enumerate(0, 0));
        std::vector<HidDeviceRecord> records;
        for (const hid_device_info* info = list.get(); info; info = info->next) {
            if (!info->path) continue;
            records.push_back({.path = info->path,
                               .product = to_utf8(info->product_string),
                               .manufacturer = optional_utf8(info->manufacturer_string),
                               .serial = optional_utf8(info->serial_number),
                               .vendor_id = info->vendor_id,
                               .product_id = info->product_id,
                               .usage_page = info->usage_page,
                               .usage = info->usage});
        }
        return records;
    }

    // Goes through a full listing to find one device, so it costs as much as `enumerate`. A failed
    // listing looks the same to the caller as an unknown path.
    std::optional<HidDeviceRecord> read_record(const std::string& path) override {
        auto all = enumerate();
        if (!all) return std::nullopt;
        for (auto& record : *all)
            if (record.path == path) return std::move(record);
        return std::nullopt;
    }

    tl::expected<std::shared_ptr<HidConnection>, HidError> open(const std::string& path) override {
        // Non-blocking, so a read or write that can't go ahead returns EAGAIN and the connection
        // does its waiting in poll.
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return tl::unexpected(errno == ENOENT ? HidError::not_connected() : HidError::os(errno));
        int size = 0;
        if (::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) < 0)
            return tl::unexpected(hid_error_from_errno(errno));
        hidraw_report_descriptor descriptor{};
        // The kernel reads this field to learn how many bytes to copy, so it must be set before
        // the second ioctl. The clamp keeps it within the fixed array in the struct.
        descriptor.size = static_cast<std::uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
        if (::ioctl(fd.get(), HIDIOCGRDESC, &descriptor) < 0)
            return tl::unexpected(hid_error_from_errno(errno));
        auto summary = parse_report_descriptor({descriptor.value, descriptor.size});
        if (!summary) return tl::unexpected(summary.error());
        return make_hidraw_connection(std::move(fd), *summary);
    }

    tl::expected<std::unique_ptr<HidWatch>, HidError> watch(
        std::function<void(const HidNotification&)> on_change) override {
        std::unique_ptr<udev, UdevDeleter> u(udev_new());
        if (!u) return tl::unexpected(HidError::os(errno));
        // The "udev" source sends events after udev has applied its rules, so an arriving node
        // already has its final permissions. The "kernel" source would announce it earlier.
        std::unique_ptr<udev_monitor, UdevDeleter> monitor(udev_monitor_new_from_netlink(u.get(), "udev"));
        if (!monitor) return tl::unexpected(HidError::text("Couldn't listen for devices being plugged in"));
        // The filter has to be in place before receiving is enabled, or events from other
        // subsystems could already be queued. These libudev calls return a negative errno value,
        // hence the sign change.
        if (int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr);
            rc < 0)
            return tl::unexpected(HidError::os(-rc));
        if (int rc = udev_monitor_enable_receiving(monitor.get()); rc < 0)
            return tl::unexpected(HidError::os(-rc));
        UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop) return tl::unexpected(HidError::os(errno));
        return std::make_unique<UdevWatch>(std::move(u), std::move(monitor), std::move(stop),
                                           std::move(on_change));
    }

private:
    bool initialise() {
        // Tried once per backend. If it fails, the result is kept and each later `enumerate` on
        // this backend fails too.
        std::call_once(init_once_, [this] { initialised_ = hid_init() == 0; });
        return initialised_;
    }

    std::once_flag init_once_;
    bool initialised_ = false;
};

}  // namespace

std::shared_ptr<HidConnection> make_hidraw_connection(UniqueFd fd, const HidDescriptorSummary& summary) {
    UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Readable when a report is there, the device is gone (hang-ups are always reported)
    // or a cancel is pending: whenever a read would not wait.
    UniqueFd ready(::epoll_create1(EPOLL_CLOEXEC));
    // Registered level-triggered, so the set stays readable until the report is taken or the
    // cancel is consumed. This has to happen before the descriptors are moved into the connection,
    // as `get` is needed here.
    for (int watched : {fd.get(), cancel.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched;
        [[maybe_unused]] int rc = ::epoll_ctl(ready.get(), EPOLL_CTL_ADD, watched, &event);
    }
    return std::make_shared<HidrawConnection>(std::move(fd), std::move(cancel), std::move(ready), summary);
}

std::shared_ptr<HidBackend> make_linux_hid_backend() {
    return std::make_shared<LinuxHidBackend>();
}

}  // namespace corvanel::platform
