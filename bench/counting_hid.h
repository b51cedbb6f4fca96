/*
 * Wraps a fake HID backend so that a benchmark sees the reports written through it. Listing,
 * record lookup and watching go straight to the fake; opening a deck wraps the fake's connection
 * in one that remembers the path. Reads and cancels on that connection pass through, while a write
 * goes to the fake first and then to the callback.
 */
#pragma once

// A HID backend for benchmarks: the fake backend, with every report written to a deck handed
// to a callback (the deck's path and the report) after it was written.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/hid/hid_fake.h"

namespace corvanel::bench {

class CountingHidBackend final : public platform::HidBackend {
public:
    using Written = std::function<void(const std::string& path, std::span<const std::uint8_t> report)>;
    CountingHidBackend(std::shared_ptr<platform::FakeHidBackend> fake, Written written)
        : fake_(std::move(fake)), written_(std::move(written)) {}

    tl::expected<std::vector<platform::HidDeviceRecord>, platform::HidError> enumerate() override {
        return fake_->enumerate();
    }
    std::optional<platform::HidDeviceRecord> read_record(const std::string& path) override {
        return fake_->read_record(path);
    }
    tl::expected<std::unique_ptr<platform::HidWatch>, platform::HidError> watch(
        std::function<void(const platform::HidNotification&)> on_change) override {
        return fake_->watch(std::move(on_change));
    }
    tl::expected<std::shared_ptr<platform::HidConnection>, platform::HidError> open(
        const std::string& path) override {
        auto inner = fake_->open(path);
        // A failed open hands back the fake's own error, with no wrapper made.
        if (!inner) return inner;
        return std::make_shared<Connection>(*this, path, std::move(*inner));
    }

private:
    class Connection final : public platform::HidConnection {
    public:
        Connection(CountingHidBackend& owner, std::string path, std::shared_ptr<platform::HidConnection> inner)
            : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
        std::size_t input_report_length() const override { return inner_->input_report_length(); }
        std::size_t output_report_length() const override { return inner_->output_report_length(); }
        tl::expected<std::size_t, platform::HidError> read_report(std::span<std::uint8_t> b) override {
            return inner_->read_report(b);
        }
        void cancel_read() override { inner_->cancel_read(); }
        int input_ready_fd() const override { return inner_->input_ready_fd(); }
        tl::expected<void, platform::HidError> write_report(std::span<const std::uint8_t> r) override {
            auto done = inner_->write_report(r);
            // Runs on the writing thread before the write returns, whatever its result. The span
            // views the writer's buffer, so a callback that keeps the report must copy it.
            owner_.written_(path_, r);
            return done;
        }

    private:
        // A plain reference: the backend must outlive the connections it opened, as each write
        // reaches its callback through it.
        CountingHidBackend& owner_;
        std::string path_;
        std::shared_ptr<platform::HidConnection> inner_;
    };
    std::shared_ptr<platform::FakeHidBackend> fake_;
    Written written_;
};

// Whether a report written to a deck is of the command `name` ("STP", "BAT", ...).
inline bool report_is(std::span<const std::uint8_t> r, const char (&name)[4]) {
    // The name sits in bytes 6 to 8, so "BAT" needs r[6] = 'B', r[7] = 'A', r[8] = 'T'; the bytes
    // before it aren't compared. The size is tested first, so a report under 10 bytes is false
    // without being indexed.
    return r.size() > 9 && r[6] == name[0] && r[7] == name[1] && r[8] == name[2];
}

}  // namespace corvanel::bench
