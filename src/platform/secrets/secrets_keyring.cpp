#include <gio/gio.h>
#include <libsecret/secret.h>

#include <optional>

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

// Counts one call in `count` while it lasts, when it counts at all.
class Counted {
public:
    Counted(std::atomic<int>& count, bool counts = true) : count_(counts ? &count : nullptr) {
        if (count_) ++*count_;
    }
    ~Counted() {
        if (count_) --*count_;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::atomic<int>* count_;
};

// The keyring's name on the session bus, as libsecret reaches it.
const char* service_name() {
    const char* named = g_getenv("SECRET_SERVICE_BUS_NAME");
    return named != nullptr && *named != '\0' ? named : "org.freedesktop.secrets";
}

// Whether the keyring says the default collection, where a store goes, is locked: the store
// then waits on the unlock prompt the keyring shows. None when the keyring took the question
// and gave no answer in time (`error` says so): reaching it (its properties, a session) and
// storing would each wait as long again for nothing, so it is asked before anything else.
// A keyring that can't say otherwise, or isn't there, counts as unlocked.
std::optional<bool> default_collection_locked(GError** error) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (bus == nullptr) {
        g_clear_error(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service_name(), "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    g_object_unref(bus);
    if (reply == nullptr) {
        if (unanswered(*error)) return std::nullopt;
        g_clear_error(error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

// Keeps `secret` under `target` in the keyring's default collection.
bool store_in(SecretService* service, const std::string& target, const std::string& secret, GError** error) {
    GHashTable* attributes = secret_attributes_build(schema(), "target", target.c_str(), nullptr);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean ok = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                  target.c_str(), value, nullptr, error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    return ok;
}

}  // namespace

tl::expected<SecretKept, std::string> KeyringSecretStore::store(const std::string& target, const std::string& secret) {
    const Counted under_way(under_way_);
    ErrorHolder e;
    bool ok = false;
    if (const auto locked = default_collection_locked(&e.error)) {
        const Counted counted(locked_, *locked);
        if (SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error)) {
            ok = store_in(service, target, secret, &e.error);
            g_object_unref(service);
        }
    }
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
    const Counted under_way(under_way_);
    ErrorHolder e;
    // A keyring that leaves the first question unanswered would leave the rest so too.
    if (!default_collection_locked(&e.error)) return;
    secret_password_clear_sync(schema(), nullptr, &e.error, "target", target.c_str(), nullptr);
}

SecretWait KeyringSecretStore::waiting() {
    if (locked_.load() > 0) return SecretWait::unlock;
    return under_way_.load() > 0 ? SecretWait::answer : SecretWait::nothing;
}

}  // namespace corvanel::platform
