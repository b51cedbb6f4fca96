/*
 * Keeps secrets in a map behind one mutex, with a one-shot failure that fail_next_store sets and
 * the next store uses up.
 */
#include "platform/base/secrets.h"

namespace corvanel::platform {

tl::expected<SecretKept, std::string> MemorySecretStore::store(const std::string& target, const std::string& secret) {
    std::lock_guard lock(mutex_);
    // The exchange clears the failure as it is handed out, and the map is left as it was, so an
    // older secret under `target` stays.
    if (fail_) return tl::unexpected(*std::exchange(fail_, std::nullopt));
    secrets_[target] = secret;
    return SecretKept::InKeyring;
}

std::optional<std::string> MemorySecretStore::lookup(const std::string& target) {
    std::lock_guard lock(mutex_);
    const auto found = secrets_.find(target);
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
}

void MemorySecretStore::remove(const std::string& target) {
    std::lock_guard lock(mutex_);
    secrets_.erase(target);
}

void MemorySecretStore::fail_next_store(std::string error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
}

std::map<std::string, std::string> MemorySecretStore::contents() {
    std::lock_guard lock(mutex_);
    return secrets_;
}

}  // namespace corvanel::platform
