#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/curl/https_curl.h"
#include "platform/base/files.h"

namespace corvanel::platform {

namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Where a body goes: into memory, or into an open file as it arrives.
struct Sink {
    std::string body;
    int fd = -1;
    std::uint64_t received = 0;
    std::uint64_t cap = 0;
    bool over_cap = false;
    std::string write_error;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink.received + bytes > sink.cap) {
        sink.over_cap = true;
        return 0;  // ends the transfer with a write error
    }
    sink.received += bytes;
    if (sink.fd < 0) {
        sink.body.append(data, bytes);
    } else if (auto written = write_all(sink.fd, std::string_view(data, bytes)); !written) {
        sink.write_error = written.error();
        return 0;
    }
    return bytes;
}

// libcurl opens its sockets without close-on-exec; a program started during a download
// would hold the connection open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

tl::unexpected<HttpsError> failure(HttpsError::Kind kind) {
    return tl::unexpected(HttpsError{kind, 0, {}});
}

}  // namespace

HttpsError::Kind timed_out_kind(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds deadline) {
    // libcurl's grain: the most it can end a transfer before its deadline.
    constexpr std::chrono::milliseconds kCurlGrain{1};
    const bool past_deadline = deadline.count() > 0 && elapsed + kCurlGrain >= deadline;
    return past_deadline ? HttpsError::Kind::too_slow : HttpsError::Kind::stalled;
}

// curl (and the TLS library under it) is set up by the first transfer, not here: the
// program makes its client at start and may not need it for hours.
CurlHttpsClient::CurlHttpsClient(std::optional<std::filesystem::path> ca_file) : ca_file_(std::move(ca_file)) {}

namespace {
tl::expected<void, HttpsError> transfer(const std::string& url, const HttpsLimits& limits, Sink& sink,
                                        const std::optional<std::filesystem::path>& ca_file);
}  // namespace

tl::expected<std::string, HttpsError> CurlHttpsClient::get(const std::string& url,
                                                           const HttpsLimits& limits) {
    Sink sink;
    if (auto done = transfer(url, limits, sink, ca_file_); !done) return tl::unexpected(std::move(done.error()));
    return std::move(sink.body);
}

tl::expected<void, HttpsError> CurlHttpsClient::download(const std::string& url, const HttpsLimits& limits,
                                                         int fd) {
    Sink sink;
    sink.fd = fd;
    return transfer(url, limits, sink, ca_file_);
}

namespace {

tl::expected<void, HttpsError> transfer(const std::string& url, const HttpsLimits& limits, Sink& sink,
                                        const std::optional<std::filesystem::path>& ca_file) {
    using Kind = HttpsError::Kind;
    if (url_scheme(url) != "https") return failure(Kind::not_https);

    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return tl::unexpected(HttpsError{Kind::failed, 0, "out of memory"});
    CURL* e = easy.get();
    sink.cap = limits.max_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.stall_bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    if (limits.deadline.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    if (ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());

    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(e);
    if (code != CURLE_OK) {
        if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) return failure(Kind::too_large);
        if (!sink.write_error.empty()) return tl::unexpected(HttpsError{Kind::failed, 0, sink.write_error});
        // The same code ends a stall and the deadline; the clock tells them apart.
        if (code == CURLE_OPERATION_TIMEDOUT)
            return failure(timed_out_kind(std::chrono::steady_clock::now() - started, limits.deadline));
        // The first address was https, so a refused protocol comes from a redirect.
        if (code == CURLE_UNSUPPORTED_PROTOCOL) return failure(Kind::redirect_not_https);
        std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return tl::unexpected(HttpsError{Kind::failed, 0, std::move(detail)});
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return tl::unexpected(HttpsError{Kind::status, status, {}});
    return {};
}

}  // namespace

}  // namespace corvanel::platform
