#pragma once

// The HTTPS client on libcurl, which only the transfer helper corvanel-fetch runs: the
// resident program reaches it through that helper (HelperHttpsClient, platform/https/https.h)
// and never includes this header.

#include <chrono>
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

// What ended a transfer that libcurl timed out `elapsed` after it was started (steady
// clock): the deadline (`too_slow`), or the connection time-out or the stall rule (`stalled`).
// libcurl counts its time-outs in whole milliseconds, rounded so that it can end a transfer
// at its deadline up to a millisecond before the deadline has passed; a time-out that close
// to the deadline is the deadline's.
HttpsError::Kind timed_out_kind(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds deadline);

}  // namespace corvanel::platform
