#pragma once

// The HTTPS client on libcurl, which only the transfer helper corvanel-fetch runs: the
// resident program reaches it through that helper (HelperHttpsClient, platform/https/https.h)
// and never includes this header.

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/https/https.h"

namespace corvanel::platform {

// The transfer library's client (libcurl), which the transfer helper `corvanel-fetch` runs
// (library corvanel_platform_https_curl). `ca_file` replaces the system's certificate
// store; the program leaves it empty, tests name their own certificate.
class CurlHttpsClient final : public HttpsClient {
public:
    explicit CurlHttpsClient(std::optional<std::filesystem::path> ca_file = std::nullopt);
    tl::expected<std::string, HttpsError> get(const std::string& url, const HttpsLimits& limits) override;
    tl::expected<void, HttpsError> download(const std::string& url, const HttpsLimits& limits,
                                            int fd) override;

private:
    std::optional<std::filesystem::path> ca_file_;
};

}  // namespace corvanel::platform
