#include "platform/https/https.h"

#include "platform/base/files.h"

namespace corvanel::platform {

tl::expected<std::string, HttpsError> FakeHttpsClient::get(const std::string& url, const HttpsLimits&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(url);
    const auto found = answers_.find(url);
    if (found == answers_.end())
        return tl::unexpected(HttpsError{HttpsError::Kind::failed, 0, "Couldn't connect to server"});
    return found->second;
}

tl::expected<void, HttpsError> FakeHttpsClient::download(const std::string& url, const HttpsLimits& limits,
                                                         int fd) {
    auto body = get(url, limits);
    if (!body) return tl::unexpected(std::move(body.error()));
    if (body->size() > limits.max_bytes) return tl::unexpected(HttpsError{HttpsError::Kind::too_large, 0, {}});
    if (auto written = write_all(fd, *body); !written)
        return tl::unexpected(HttpsError{HttpsError::Kind::failed, 0, written.error()});
    return {};
}

void FakeHttpsClient::answer(std::string url, tl::expected<std::string, HttpsError> response) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::move(url), std::move(response));
}

std::vector<std::string> FakeHttpsClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace corvanel::platform
