#pragma once

// A map behind one mutex whose values are made without the lock held: the caches of key
// pictures that keep what a redraw would otherwise make again.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace corvanel::render {

template <typename Map>
class KeptValues {
public:
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;

    // With a limit, the map is emptied whole when a new value would make it hold more.
    explicit KeptValues(std::size_t limit = 0) : limit_(limit) {}

    // The value kept under `key`, else what `make()` gives, which is then kept. Two callers
    // that miss the same key at once both make it; the later one's value stays.
    template <typename Make>
    Value get(Key key, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (const auto found = map_.find(key); found != map_.end()) return found->second;
        }
        Value value = std::forward<Make>(make)();
        std::lock_guard lock(mutex_);
        if (limit_ != 0 && map_.size() >= limit_) map_.clear();
        map_.insert_or_assign(std::move(key), value);
        return value;
    }

    // As `get`, for a `make` that gives its value and whether it may be kept
    // (std::pair<Value, bool>): a value that may not be kept (one made for now) is given to
    // this caller alone. Gives the value and whether it came from the map or may be kept.
    template <typename Make>
    std::pair<Value, bool> get_keepable(Key key, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (const auto found = map_.find(key); found != map_.end()) return {found->second, true};
        }
        auto [value, keep] = std::forward<Make>(make)();
        if (!keep) return {std::move(value), false};
        std::lock_guard lock(mutex_);
        if (limit_ != 0 && map_.size() >= limit_) map_.clear();
        map_.insert_or_assign(std::move(key), value);
        return {std::move(value), true};
    }

    // The value kept under `key`, if any.
    std::optional<Value> find(const Key& key) const {
        std::lock_guard lock(mutex_);
        if (const auto found = map_.find(key); found != map_.end()) return found->second;
        return std::nullopt;
    }

    // Keeps `value` under `key`, in place of what was kept there.
    void keep(Key key, Value value) {
        std::lock_guard lock(mutex_);
        if (limit_ != 0 && map_.size() >= limit_ && !map_.contains(key)) map_.clear();
        map_.insert_or_assign(std::move(key), std::move(value));
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    mutable std::mutex mutex_;
    Map map_;
    std::size_t limit_;
};

}  // namespace corvanel::render
