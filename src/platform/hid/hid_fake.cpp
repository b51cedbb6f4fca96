/*
 * Plays HID devices in memory, driven by calls that plug, unplug, feed and fail them. The backend,
 * its connections and its watches share one `State` through shared pointers, and a connection also
 * holds its `Device`, so either can outlive the backend object. Input goes from `inject_input`
 * into a queue on the device, from which `read_report` takes it; output goes from `write_report`
 * into the device's record and then to its observer. One mutex guards what changes, and observers
 * and watch callbacks are called only after it is released.
 */
#include "platform/hid/hid_fake.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/files.h"

namespace corvanel::platform {

// Lives on after an unplug, so that its written reports and counts can still be asked for and a
// replug carries on with the same settings, failures and observer.
struct FakeHidBackend::Device {
    HidDeviceRecord record;
    std::vector<std::string> paths;  // every path it has had
    std::size_t input_length = 0;
    std::size_t output_length = 0;
    bool present = true;
    std::uint64_t generation = 0;  // moves on at every unplug
    // Connections ever opened, across replugs too. The count after an open becomes that
    // connection's number, so the first is 1.
    std::uint64_t connections = 0;
    std::deque<std::vector<std::uint8_t>> input;
    std::vector<Written> written;
    std::optional<HidError> open_error;
    // Writes still let through, and the error for the one after them.
    std::optional<std::pair<std::size_t, HidError>> write_failure;
    bool writes_held = false;
    std::vector<int> readiness;  // input-ready descriptors of the open connections
    std::shared_ptr<const OutputObserver> observer;

    // Makes every open connection's descriptor readable.
    void signal_ready() const {
        // An eventfd adds up what is written to it and polls readable while the sum isn't 0, so
        // several signals before a read do no harm.
        const std::uint64_t one = 1;
        for (int fd : readiness) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
};

struct FakeHidBackend::State {
    mutable std::mutex mutex;
    // Waited on by readers and by held writers alike, whatever its name says. Wake it with
    // `notify_all`: a single wake could go to a waiter whose condition hasn't changed and leave
    // the right one asleep.
    std::condition_variable input_ready;
    std::vector<std::shared_ptr<Device>> devices;
    std::optional<HidError> enumerate_error;
    std::optional<HidError> watch_error;
    bool keep_written = true;
    std::uint64_t next_watch = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(const HidNotification&)>>> watchers;

    // The present device at `path`, else the latest device that ever had it.
    std::shared_ptr<Device> find(const std::string& path) const {
        // A device replugged from "a" to "b" is still found under "a", unless another present
        // device has "a" now. Callers that need the current path must compare `record.path`
        // themselves.
        std::shared_ptr<Device> found;
        for (const auto& device : devices) {
            if (device->present && device->record.path == path) return device;
            if (std::find(device->paths.begin(), device->paths.end(), path) != device->paths.end())
                found = device;
        }
        return found;
    }
};

namespace {

class FakeConnection final : public HidConnection {
public:
    // Runs with the state's mutex held by `open`. The initializers read `device_`, not the
    // parameter it was moved from, so `device_` must stay declared before `generation_` and
    // `number_`.
    FakeConnection(std::shared_ptr<FakeHidBackend::State> state,
                   std::shared_ptr<FakeHidBackend::Device> device)
        : state_(std::move(state)),
          device_(std::move(device)),
          generation_(device_->generation),
          number_(++device_->connections),
          ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        device_->readiness.push_back(ready_.get());
        // Reports queued before this connection existed were signalled without its descriptor, so
        // it has to be made readable here.
        if (!device_->input.empty()) signal_ready();
    }
    // The descriptor leaves the device's list under the lock before `ready_` closes it; otherwise
    // a later signal could write to a closed number, or to one reused for something else.
    ~FakeConnection() override {
        std::lock_guard lock(state_->mutex);
        std::erase(device_->readiness, ready_.get());
    }

    int input_ready_fd() const override { return ready_.get(); }

    // Both lengths are read without the lock, which holds because `plug` sets them before the
    // device is listed and nothing changes them later.
    std::size_t input_report_length() const override { return device_->input_length; }
    std::size_t output_report_length() const override { return device_->output_length; }

    tl::expected<std::size_t, HidError> read_report(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(state_->mutex);
        state_->input_ready.wait(lock, [&] { return cancelled_ || !alive() || !device_->input.empty(); });
        // A cancel goes before a waiting report, which stays queued for the next read. The flag
        // isn't counted: two cancels before a read fail that one read only.
        if (cancelled_) {
            cancelled_ = false;
            // The descriptor stays readable while a report is left or the device is gone, since
            // the next read wouldn't wait then either.
            if (device_->input.empty() && alive()) drain_ready();
            return tl::unexpected(HidError::text("The read was cancelled"));
        }
        if (!alive()) return tl::unexpected(HidError::disconnected());
        auto report = std::move(device_->input.front());
        device_->input.pop_front();
        // With two reports queued the first read leaves the descriptor readable; the second
        // empties the queue and resets it.
        if (device_->input.empty()) drain_ready();
        // What doesn't fit is lost, as the report has already left the queue: 64 bytes read into a
        // buffer of 32 give 32, and the next read starts with the next report.
        const std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return n;
    }

    void cancel_read() override {
        {
            std::lock_guard lock(state_->mutex);
            cancelled_ = true;
            signal_ready();
        }
        state_->input_ready.notify_all();
    }

    tl::expected<void, HidError> write_report(std::span<const std::uint8_t> report) override {
        std::shared_ptr<const FakeHidBackend::OutputObserver> observer;
        {
            std::unique_lock lock(state_->mutex);
            // An unplug ends a held write too, which then fails as disconnected.
            state_->input_ready.wait(lock, [&] { return !device_->writes_held || !alive(); });
            if (!alive()) return tl::unexpected(HidError::disconnected());
            // With a count of 2, two writes pass and bring it to 0, the third fails and clears the
            // failure, and the fourth passes again.
            if (auto& failure = device_->write_failure) {
                if (failure->first == 0) {
                    auto error = failure->second;
                    failure.reset();
                    return tl::unexpected(error);
                }
                --failure->first;
            }
            // Like the system's HID driver, the device takes whole output reports only.
            if (report.size() != device_->output_length)
                return tl::unexpected(HidError::text(fmt::format(
                    "The output report is {} bytes long instead of {}", report.size(), device_->output_length)));
            if (state_->keep_written) device_->written.push_back({number_, {report.begin(), report.end()}});
            observer = device_->observer;
        }
        // Called without the lock, so that an observer can answer a report by calling
        // `inject_input`, which takes the same mutex. The shared pointer copied above keeps the
        // observer whole if it is replaced meanwhile.
        if (observer) (*observer)(number_, report);
        return {};
    }

private:
    // Call with the mutex held. The generation keeps a connection dead after its device is
    // replugged: opened at generation 0, it finds 1 from the first unplug on, though `present` is
    // true again.
    bool alive() const { return device_->present && device_->generation == generation_; }
    void signal_ready() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(ready_.get(), &one, sizeof one);
    }
    // One read sets the whole sum back to 0. The descriptor is non-blocking, so a sum that is 0
    // already doesn't stall the caller, which holds the mutex.
    void drain_ready() const {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(ready_.get(), &count, sizeof count);
    }

    std::shared_ptr<FakeHidBackend::State> state_;
    std::shared_ptr<FakeHidBackend::Device> device_;
    std::uint64_t generation_;
    std::uint64_t number_;
    bool cancelled_ = false;
    UniqueFd ready_;
};

class FakeWatch final : public HidWatch {
public:
    FakeWatch(std::shared_ptr<FakeHidBackend::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    ~FakeWatch() override {
        std::lock_guard lock(state_->mutex);
        state_->watchers.erase(id_);
    }

private:
    std::shared_ptr<FakeHidBackend::State> state_;
    std::uint64_t id_;
};

}  // namespace

FakeHidBackend::FakeHidBackend() : state_(std::make_shared<State>()) {}
FakeHidBackend::~FakeHidBackend() = default;

void FakeHidBackend::plug(HidDeviceRecord record, std::size_t input_report_length,
                          std::size_t output_report_length) {
    // Copied first, because the record is moved into the device before the path is needed for the
    // notice.
    const std::string path = record.path;
    {
        std::lock_guard lock(state_->mutex);
        auto device = std::make_shared<Device>();
        device->record = std::move(record);
        device->paths.push_back(path);
        device->input_length = input_report_length;
        device->output_length = output_report_length;
        state_->devices.push_back(std::move(device));
    }
    notify({HidChange::Arrival, path});
}

void FakeHidBackend::unplug(const std::string& path) {
    {
        std::lock_guard lock(state_->mutex);
        auto device = state_->find(path);
        if (!device || !device->present) return;
        device->present = false;
        // Cuts off the connections open now for good, even one whose waiting read only gets to run
        // after a replug.
        ++device->generation;
        device->input.clear();
        device->signal_ready();  // gone: reads end at once
    }
    state_->input_ready.notify_all();
    notify({HidChange::Removal, path});
}

// Does nothing unless the device found is unplugged. Without `new_path` it comes back at its last
// path. Connections from before stay disconnected, so the device has to be opened again.
void FakeHidBackend::replug(const std::string& path, std::optional<std::string> new_path) {
    std::string arrived;
    {
        std::lock_guard lock(state_->mutex);
        auto device = state_->find(path);
        if (!device || device->present) return;
        device->present = true;
        if (new_path) {
            device->record.path = *new_path;
            device->paths.push_back(*new_path);
        }
        arrived = device->record.path;
    }
    notify({HidChange::Arrival, arrived});
}

void FakeHidBackend::inject_input(const std::string& path, std::vector<std::uint8_t> report) {
    {
        std::lock_guard lock(state_->mutex);
        auto device = state_->find(path);
        if (!device || !device->present) return;
        device->input.push_back(std::move(report));
        device->signal_ready();
    }
    state_->input_ready.notify_all();
}

std::vector<FakeHidBackend::Written> FakeHidBackend::written(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto device = state_->find(path);
    return device ? device->written : std::vector<Written>{};
}

std::size_t FakeHidBackend::open_count(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto device = state_->find(path);
    return device ? device->connections : 0;
}

// Counts connection objects not yet destroyed, including those an unplug has cut off, since each
// keeps its descriptor listed until its destructor runs.
std::size_t FakeHidBackend::live_connections(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto device = state_->find(path);
    return device ? device->readiness.size() : 0;
}

void FakeHidBackend::observe_output(const std::string& path, OutputObserver observer) {
    std::lock_guard lock(state_->mutex);
    if (auto device = state_->find(path))
        device->observer = observer ? std::make_shared<const OutputObserver>(std::move(observer)) : nullptr;
}

// Applies to all devices. Reports already recorded stay, and observers are still called while
// recording is off.
void FakeHidBackend::keep_written(bool keep) {
    std::lock_guard lock(state_->mutex);
    state_->keep_written = keep;
}

void FakeHidBackend::fail_enumerate(std::optional<HidError> error) {
    std::lock_guard lock(state_->mutex);
    state_->enumerate_error = std::move(error);
}

void FakeHidBackend::fail_watch(std::optional<HidError> error) {
    std::lock_guard lock(state_->mutex);
    state_->watch_error = std::move(error);
}

// The error meets every open of this device until it is cleared with an empty `error`, unlike a
// write failure, which is spent after one use.
void FakeHidBackend::fail_open(const std::string& path, std::optional<HidError> error) {
    std::lock_guard lock(state_->mutex);
    if (auto device = state_->find(path)) device->open_error = std::move(error);
}

void FakeHidBackend::fail_write(const std::string& path, std::size_t successful_writes, HidError error) {
    std::lock_guard lock(state_->mutex);
    if (auto device = state_->find(path)) device->write_failure.emplace(successful_writes, std::move(error));
}

void FakeHidBackend::hold_writes(const std::string& path, bool hold) {
    {
        std::lock_guard lock(state_->mutex);
        if (auto device = state_->find(path)) device->writes_held = hold;
    }
    // Lets held writes go on when `hold` is false; waiters whose condition still isn't met go back
    // to sleep.
    state_->input_ready.notify_all();
}

tl::expected<std::vector<HidDeviceRecord>, HidError> FakeHidBackend::enumerate() {
    std::lock_guard lock(state_->mutex);
    if (state_->enumerate_error) return tl::unexpected(*state_->enumerate_error);
    std::vector<HidDeviceRecord> records;
    for (const auto& device : state_->devices)
        if (device->present) records.push_back(device->record);
    return records;
}

std::optional<HidDeviceRecord> FakeHidBackend::read_record(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    auto device = state_->find(path);
    // `find` also matches former paths, so a device that moved on to another path must not answer
    // under its old one.
    if (!device || !device->present || device->record.path != path) return std::nullopt;
    return device->record;
}

tl::expected<std::shared_ptr<HidConnection>, HidError> FakeHidBackend::open(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    auto device = state_->find(path);
    if (!device || !device->present || device->record.path != path)
        return tl::unexpected(HidError::not_connected());
    if (device->open_error) return tl::unexpected(*device->open_error);
    return std::make_shared<FakeConnection>(state_, device);
}

tl::expected<std::unique_ptr<HidWatch>, HidError> FakeHidBackend::watch(
    std::function<void(const HidNotification&)> on_change) {
    std::lock_guard lock(state_->mutex);
    if (state_->watch_error) return tl::unexpected(*state_->watch_error);
    // Ids only grow and the map is ordered by them, so watchers are called in the order they were
    // added.
    const auto id = state_->next_watch++;
    state_->watchers[id] =
        std::make_shared<std::function<void(const HidNotification&)>>(std::move(on_change));
    return std::make_unique<FakeWatch>(state_, id);
}

// Call without the mutex, which it takes itself. The callbacks run on the thread that plugged or
// unplugged, one after another, and may call the backend, because the list is copied under the
// lock and walked after it.
void FakeHidBackend::notify(const HidNotification& notification) {
    std::vector<std::shared_ptr<std::function<void(const HidNotification&)>>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, callback] : state_->watchers) callbacks.push_back(callback);
    }
    for (const auto& callback : callbacks) (*callback)(notification);
}

}  // namespace corvanel::platform
