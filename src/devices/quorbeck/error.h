#pragma once

#include <cstdint>
#include <string>

#include "platform/hid/hid.h"

namespace corvanel::devices::quorbeck {

// The one error of the deck-protocol layer. Its text is the kind's name, followed for
// HID and image errors by the inner error's text in parentheses.
class QuorbeckError {
public:
    enum class Kind {
        WatcherAlreadyInitialized,
        DeviceNotFoundError,
        InvalidDeviceError,
        HidError,
        ImageError,
        // A model names a protocol version this layer doesn't speak; the text says which.
        UnsupportedProtocol,
    };

    static QuorbeckError watcher_already_initialized() {
        return QuorbeckError(Kind::WatcherAlreadyInitialized);
    }
    static QuorbeckError device_not_found() { return QuorbeckError(Kind::DeviceNotFoundError); }
    static QuorbeckError invalid_device() { return QuorbeckError(Kind::InvalidDeviceError); }
    static QuorbeckError hid(platform::HidError error);
    static QuorbeckError image(std::string text);
    static QuorbeckError unsupported_protocol(std::uint64_t version);

    Kind kind() const { return kind_; }
    // The inner HID error; meaningful only for Kind::HidError.
    const platform::HidError& hid_error() const { return hid_; }
    std::string text() const;

private:
    explicit QuorbeckError(Kind kind) : kind_(kind) {}

    Kind kind_;
    platform::HidError hid_;
    std::string detail_;  // image error text, or the unsupported-protocol sentence
};

}  // namespace corvanel::devices::quorbeck
