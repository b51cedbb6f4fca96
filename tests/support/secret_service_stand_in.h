#pragma once

// Stands in for the desktop's keyring on a private bus: owns the Secret Service's name there
// and takes every call made to it, then either never answers (a keyring that hangs), answers
// each at once that no reply came (what a caller sees when the keyring's answer doesn't come
// in time, without waiting for it), answers as a keyring whose default collection is
// locked: it opens a plain session, says the collection is locked, refuses to store in it
// while it is, and holds the unlock it is asked for on a prompt that stays open.

#include <memory>
#include <string>

namespace corvanel::testing {

class SecretServiceStandIn {
public:
    enum class Answers { never, no_reply, locked };
    // Ready once constructed; `owned()` says whether it got the name.
    SecretServiceStandIn(const std::string& bus_address, Answers answers);
    ~SecretServiceStandIn();
    SecretServiceStandIn(const SecretServiceStandIn&) = delete;
    SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;

    bool owned() const;
    // The calls it took so far, and of them those that asked it to store a secret.
    int calls() const;
    int stores() const;

private:
    struct Served;
    std::unique_ptr<Served> served_;
};

}  // namespace corvanel::testing
