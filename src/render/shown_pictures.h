#pragma once

// Pictures a key redraw would otherwise make again, bounded in count and bytes, that keep
// first what the decks' shown pages drew with. A picture found or kept under a request scope
// (render/svg_rasterizer.h: a deck composing a key) is held for that requester through the
// round it was drawn in and the next, so a deck drawing its page again, or turning to another,
// never lets go what its page draws with while it draws; a requester that left twice since
// (`SvgRequester::leave`, each page turned or drawn anew) or is gone holds it no longer. Past
// either bound (the count, and the bytes of the pictures and of their keys) the least recently
// used picture that nobody holds goes, one at a time; a held one goes, oldest first, only when
// nothing else is left to let go.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "render/image.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

template <typename Key>
class ShownPictures {
public:
    ShownPictures(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // The picture kept under `key` (null: kept as no picture), now the most recently used and
    // held for this thread's requester, if any; none when it isn't kept.
    std::optional<SharedImage> find(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        use(found);
        return found->second.picture;
    }

    // Keeps `picture` under `key` (in place of what was kept under it), held as `find` holds
    // it; others go first past the bounds. `key_bytes` is what the key itself takes (a
    // document, a path), counted with the picture's. What would take more than the byte bound
    // isn't kept.
    void keep(Key key, SharedImage picture, std::size_t key_bytes = 0) {
        const std::size_t cost = key_bytes + (picture ? picture->bytes().size() : 0);
        std::lock_guard lock(mutex_);
        // Whoever held what it replaces (another deck that made it at the same time) holds it.
        std::vector<Holder> holders;
        if (const auto found = entries_.find(key); found != entries_.end()) {
            holders = std::move(found->second.holders);
            forget(found);
        }
        if (cost > max_bytes_) return;
        while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_))
            forget(least_wanted());
        const auto at =
            entries_.try_emplace(std::move(key), Entry{std::move(picture), cost, 0, std::move(holders)}).first;
        bytes_ += cost;
        use(at);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        by_use_.clear();
        bytes_ = 0;
    }

private:
    struct Holder {
        std::weak_ptr<SvgRequester> requester;
        std::uint64_t round = 0;
    };
    struct Entry {
        SharedImage picture;
        std::size_t cost = 0;
        std::uint64_t used = 0;
        std::vector<Holder> holders;
    };
    using Entries = std::map<Key, Entry>;

    static bool held(const Entry& entry) {
        return std::any_of(entry.holders.begin(), entry.holders.end(), [](const Holder& holder) {
            const auto requester = holder.requester.lock();
            return requester && requester->round() - holder.round <= 1;
        });
    }

    // Makes the entry the most recently used and holds it for this thread's requester.
    void use(typename Entries::iterator at) {
        Entry& entry = at->second;
        by_use_.erase(entry.used);
        entry.used = next_use_++;
        by_use_.emplace(entry.used, at);
        const SvgRequestScope* const scope = svg_request_scope();
        if (scope == nullptr || !scope->requester) return;
        std::erase_if(entry.holders, [&](const Holder& holder) {
            const auto requester = holder.requester.lock();
            return !requester || requester == scope->requester;
        });
        entry.holders.push_back({scope->requester, scope->requester->round()});
    }

    typename Entries::iterator least_wanted() const {
        for (const auto& [used, at] : by_use_)
            if (!held(at->second)) return at;
        return by_use_.begin()->second;
    }

    void forget(typename Entries::iterator at) {
        bytes_ -= std::min(bytes_, at->second.cost);
        by_use_.erase(at->second.used);
        entries_.erase(at);
    }

    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::map<std::uint64_t, typename Entries::iterator> by_use_;
    std::uint64_t next_use_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace corvanel::render
