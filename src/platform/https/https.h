#pragma once

// Fetching one file over HTTPS: the update manifest and the installer. Only https is
// spoken, also after a redirect; a connection that doesn't come up in time or a transfer
// that stalls ends with an error, and nothing larger than the caller's cap is kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

struct HttpsLimits {
    std::uint64_t max_bytes = 64 * 1024;               // a larger answer is refused
    std::chrono::milliseconds connect_timeout{15000};  // TCP and TLS handshake together
    // A transfer that moves fewer than `stall_bytes_per_second` for `stall_time` ends.
    std::chrono::seconds stall_time{30};
    std::uint32_t stall_bytes_per_second = 1024;
    // The whole transfer, connection included, ends with an error after this long; zero
    // sets no such deadline.
    std::chrono::milliseconds deadline{0};
};

struct HttpsError {
    enum class Kind {
        not_https,           // the address itself isn't https
        redirect_not_https,  // the server sent us on to an address that isn't https
        too_large,           // the answer is larger than the cap
        stalled,             // no connection in time, or the transfer stalled
        too_slow,            // the transfer went on past the deadline
        status,              // the server answered with a status other than 200
        failed,              // anything else: name lookup, refused connection, TLS, ...
    };
    Kind kind = Kind::failed;
    long status = 0;     // with `status`
    std::string detail;  // the transfer library's own words, with `failed`
};

class HttpsClient {
public:
    virtual ~HttpsClient() = default;
    // The body of a successful GET of `url`, following redirects.
    virtual tl::expected<std::string, HttpsError> get(const std::string& url, const HttpsLimits& limits) = 0;
    // The same, with the body written to the open file `fd` as it arrives instead of held
    // in memory. A failed write ends the transfer (`failed`, with the system's text).
    virtual tl::expected<void, HttpsError> download(const std::string& url, const HttpsLimits& limits,
                                                    int fd) = 0;
};

// The program's client: each transfer runs in a process of its own, the transfer helper
// `program` (corvanel-fetch, which runs the libcurl client, platform/curl/https_curl.h), so the resident program
// never loads the transfer and TLS libraries. The outcome is the one the libcurl client
// gives; a helper that can't be started, ends by a signal or answers something unreadable
// gives `failed`. With a deadline set, a helper still running shortly after it is killed
// (`too_slow`). The calling thread waits for the helper, which ends with that thread.
class HelperHttpsClient final : public HttpsClient {
public:
    explicit HelperHttpsClient(std::filesystem::path program,
                               std::optional<std::filesystem::path> ca_file = std::nullopt);
    tl::expected<std::string, HttpsError> get(const std::string& url, const HttpsLimits& limits) override;
    tl::expected<void, HttpsError> download(const std::string& url, const HttpsLimits& limits,
                                            int fd) override;

private:
    std::filesystem::path program_;
    std::optional<std::filesystem::path> ca_file_;
};

// corvanel-fetch in the folder of the running program.
std::filesystem::path fetch_program_beside_this_one();

// The lower-cased scheme of `text` when it parses as an absolute URL with a host ("https",
// "http", "ftp"); none when it doesn't parse.
std::optional<std::string> url_scheme(std::string_view text);

// `text` with any user name and password taken out, for messages and the log; none when
// it doesn't parse as a URL.
std::optional<std::string> url_without_credentials(std::string_view text);

// The last part of a URL's path with its percent escapes decoded, the name the server gives
// the file: "https://host/a/my%20file.run?x" gives "my file.run". Empty when it doesn't parse
// or its path ends in a slash.
std::string url_file_name(std::string_view text);

// A client for tests: answers each address with what the test set, records every request.
class FakeHttpsClient final : public HttpsClient {
public:
    tl::expected<std::string, HttpsError> get(const std::string& url, const HttpsLimits& limits) override;
    tl::expected<void, HttpsError> download(const std::string& url, const HttpsLimits& limits,
                                            int fd) override;
    void answer(std::string url, tl::expected<std::string, HttpsError> response);
    std::vector<std::string> requests() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, tl::expected<std::string, HttpsError>> answers_;
    std::vector<std::string> requests_;
};

}  // namespace corvanel::platform
