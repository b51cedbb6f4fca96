#include "platform/https.h"

namespace corvanel::platform {

tl::expected<std::string, HttpsError> FakeHttpsClient::get(const std::string& url, const HttpsLimits&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(url);
    const auto found = answers_.find(url);
    if (found == answers_.end())
        return tl::unexpected(HttpsError{HttpsError::Kind::failed, 0, "Couldn't connect to server"});
    return found->second;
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
