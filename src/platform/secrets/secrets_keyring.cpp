#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/base/secrets.h"

namespace corvanel::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "org.corvanel.Corvanel.Secret",
        SECRET_SCHEMA_NONE,
        {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

// Whether the keyring's service took the call and gave no answer in time (or said it
// couldn't), rather than not being there at all.
bool unanswered(const GError* error) {
    if (error == nullptr) return false;
    if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_TIMED_OUT;
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
               error->code == G_DBUS_ERROR_TIMED_OUT;
    }
    return false;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

}  // namespace

tl::expected<SecretKept, std::string> KeyringSecretStore::store(const std::string& target, const std::string& secret) {
    ErrorHolder e;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), secret.c_str(),
                                                   nullptr, &e.error, "target", target.c_str(), nullptr);
    std::lock_guard lock(mutex_);
    if (ok) {
        this_run_.erase(target);
        return SecretKept::InKeyring;
    }
    // No keyring to keep it in, or none that answers: this run only.
    this_run_[target] = secret;
    return unanswered(e.error) ? SecretKept::ThisRunUnanswered : SecretKept::ThisRunOnly;
}

std::optional<std::string> KeyringSecretStore::lookup(const std::string& target) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = this_run_.find(target); found != this_run_.end()) return found->second;
    }
    ErrorHolder e;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &e.error, "target", target.c_str(), nullptr);
    if (found == nullptr) return std::nullopt;
    std::string secret(found);
    secret_password_free(found);
    return secret;
}

void KeyringSecretStore::remove(const std::string& target) {
    {
        std::lock_guard lock(mutex_);
        this_run_.erase(target);
    }
    ErrorHolder e;
    secret_password_clear_sync(schema(), nullptr, &e.error, "target", target.c_str(), nullptr);
}

}  // namespace corvanel::platform
