#pragma once

// Where the program keeps secrets such as OBS passwords: the desktop's keyring (the
// Secret Service). Without a keyring, or with one that doesn't answer, a secret is kept in
// memory for this run only, and the caller is told which. A secret is never written to a
// file in the clear.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace corvanel::platform {

// Where a secret went: into the keyring, or into memory for this run only, because no
// keyring runs or because the keyring didn't answer in time.
enum class SecretKept { InKeyring, ThisRunOnly, ThisRunUnanswered };

// What a change to the kept secrets under way waits on: nothing (none is under way), the
// keyring's answer, or the user to unlock the keyring, which said it is locked.
enum class SecretWait { nothing, answer, unlock };

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Keeps `secret` under `target` (replacing one kept there); fails with the keyring's
    // error text.
    virtual tl::expected<SecretKept, std::string> store(const std::string& target, const std::string& secret) = 0;
    virtual std::optional<std::string> lookup(const std::string& target) = 0;
    // Forgets the secret under `target`; a missing one is no error.
    virtual void remove(const std::string& target) = 0;
    // What a store or remove under way waits on now; asked from any thread while it waits.
    virtual SecretWait waiting() { return SecretWait::nothing; }
};

// The Secret Service through libsecret, falling back to memory when no keyring runs or the
// one that runs doesn't answer. A store or remove asks first, before anything else, whether
// the default collection is locked, so that a wait on its unlock prompt is told from a
// keyring that doesn't answer; one that leaves that question unanswered costs that one
// answer deadline: a store has the secret kept for this run, a remove forgets it here only.
class KeyringSecretStore final : public SecretStore {
public:
    tl::expected<SecretKept, std::string> store(const std::string& target, const std::string& secret) override;
    std::optional<std::string> lookup(const std::string& target) override;
    void remove(const std::string& target) override;
    SecretWait waiting() override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> this_run_;
    // Stores and removes under way, and those of them that found the keyring locked.
    std::atomic<int> under_way_{0};
    std::atomic<int> locked_{0};
};

// Secrets in memory, for tests; the next store can be made to fail.
class MemorySecretStore final : public SecretStore {
public:
    tl::expected<SecretKept, std::string> store(const std::string& target, const std::string& secret) override;
    std::optional<std::string> lookup(const std::string& target) override;
    void remove(const std::string& target) override;

    void fail_next_store(std::string error);
    std::map<std::string, std::string> contents();

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
    std::optional<std::string> fail_;
};

}  // namespace corvanel::platform
