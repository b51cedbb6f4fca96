#include "core/config.h"

#include <fmt/format.h>

namespace corvanel::core::config {

std::string content_security_policy(std::string_view bridge_scheme) {
    return fmt::format(
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        "connect-src {0}: http://{0}.localhost",
        bridge_scheme);
}

}  // namespace corvanel::core::config
