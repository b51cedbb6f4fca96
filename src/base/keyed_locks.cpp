/*
 * Keeps one counted entry per key in a map: a hold counts itself in, then waits for the entry's
 * mutex, and the last to release erases the entry.
 */
#include "base/keyed_locks.h"

namespace corvanel::base {

KeyedLocks::Hold::Hold(Hold&& other) noexcept
    : locks_(other.locks_), key_(other.key_), entry_(other.entry_) {
    // Leaves the moved-from hold with nothing to release.
    other.locks_ = nullptr;
}

KeyedLocks::Hold::~Hold() {
    if (locks_ != nullptr) locks_->release(*key_, *entry_);
}

KeyedLocks::Hold KeyedLocks::hold(const std::string& key) {
    Entry* entry = nullptr;
    const std::string* own_key = nullptr;
    {
        const std::lock_guard map(map_mutex_);
        auto [at, made] = entries_.try_emplace(key);
        (void)made;
        ++at->second.users;  // counted before waiting, so the entry stays while it is waited for
        entry = &at->second;
        own_key = &at->first;
    }
    // Outside the map's lock, since a waiter keeping it would stall every other key and the
    // release it waits for.
    entry->mutex.lock();
    return Hold(*this, *own_key, *entry);
}

void KeyedLocks::release(const std::string& key, Entry& entry) {
    entry.mutex.unlock();
    const std::lock_guard map(map_mutex_);
    if (--entry.users == 0) entries_.erase(entries_.find(key));
}

std::size_t KeyedLocks::entries() const {
    const std::lock_guard map(map_mutex_);
    return entries_.size();
}

}  // namespace corvanel::base
