#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvanel::base {

// One lock per key (a file's path, say), made when it is first asked for: holders of
// different keys never wait on each other. A key's entry lives only while someone holds it
// or waits for it, so the set stays as small as the holds under way.
class KeyedLocks {
    struct Entry {
        std::mutex mutex;
        std::size_t users = 0;  // the holder and those waiting
    };

public:
    // Holds its key until it goes.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class KeyedLocks;
        Hold(KeyedLocks& locks, const std::string& key, Entry& entry)
            : locks_(&locks), key_(&key), entry_(&entry) {}
        KeyedLocks* locks_;
        const std::string* key_;  // the entry's own copy, which lives as long as the entry
        Entry* entry_;
    };

    KeyedLocks() = default;
    KeyedLocks(const KeyedLocks&) = delete;
    KeyedLocks& operator=(const KeyedLocks&) = delete;

    // Waits until no one else holds `key`, then holds it.
    [[nodiscard]] Hold hold(const std::string& key);

    // How many keys have an entry now: those held or waited for.
    std::size_t entries() const;

private:
    void release(const std::string& key, Entry& entry);

    mutable std::mutex map_mutex_;
    // Entries never move: a holder keeps pointers into its node.
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvanel::base
