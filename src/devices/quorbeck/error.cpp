/*
 * Builds each error from a kind and at most one payload, an inner HID error or a sentence, and
 * turns it into text with a single switch on the kind.
 */
#include "devices/quorbeck/error.h"

#include <fmt/format.h>

namespace corvanel::devices::quorbeck {

QuorbeckError QuorbeckError::hid(platform::HidError error) {
    QuorbeckError e(Kind::HidError);
    e.hid_ = std::move(error);
    return e;
}

QuorbeckError QuorbeckError::image(std::string text) {
    QuorbeckError e(Kind::ImageError);
    e.detail_ = std::move(text);
    return e;
}

QuorbeckError QuorbeckError::unsupported_protocol(std::uint64_t version) {
    QuorbeckError e(Kind::UnsupportedProtocol);
    // Version 0 has its own sentence; any other number, such as 4, gets the one about the maximum.
    // The number itself isn't stored.
    e.detail_ = version == 0 ? "Use protocol_version 1 instead of 0. Protocol version 0 will be set "
                               "automatically when needed"
                             : "Maximum supported protocol version is 3";
    return e;
}

std::string QuorbeckError::text() const {
    switch (kind_) {
        case Kind::WatcherAlreadyInitialized:
            return "WatcherAlreadyInitialized";
        case Kind::DeviceNotFoundError:
            return "DeviceNotFoundError";
        case Kind::InvalidDeviceError:
            return "InvalidDeviceError";
        case Kind::HidError:
            return fmt::format("HidError({})", hid_.to_string());
        case Kind::ImageError:
            return fmt::format("ImageError({})", detail_);
        case Kind::UnsupportedProtocol:
            // This sentence stands alone, without the kind's name.
            return detail_;
    }
    // Reached only if kind_ holds none of the listed values; a new kind needs its own case above.
    return detail_;
}

}  // namespace corvanel::devices::quorbeck
