#pragma once

#include <mutex>
#include <utility>

namespace corvanel::base {

// A value behind a lock of its own; `lock()` gives access for as long as the access
// object lives.
template <typename T>
class Guarded {
public:
    class Access {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Guarded;
        Access(std::mutex& m, T& value) : lock_(m), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Access lock() { return Access(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace corvanel::base
