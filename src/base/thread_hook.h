#pragma once

// A call a thread hands down to what it calls, deep below: while a hook lives on a thread,
// `tell()` there calls it (the innermost, when several live), and the one before holds again
// once it ends. Nothing crosses threads: a thread that tells with no hook of the kind on it
// tells no one.
//
// `Kind` is the hook's own type, deriving from this one; it keeps this thread's innermost hook
// in `Kind::slot()`, defined in one source file, so that every library of the process sees one.

#include <functional>
#include <utility>

namespace corvanel::base {

template <typename Kind>
class ThreadHook {
public:
    explicit ThreadHook(std::function<void()> call) : call_(std::move(call)), before_(Kind::slot()) {
        Kind::slot() = this;
    }
    ~ThreadHook() { Kind::slot() = before_; }
    ThreadHook(const ThreadHook&) = delete;
    ThreadHook& operator=(const ThreadHook&) = delete;

    // Calls the hook that lives on this thread, the innermost, if any.
    static void tell() {
        if (const ThreadHook* hook = Kind::slot(); hook != nullptr && hook->call_) hook->call_();
    }

private:
    std::function<void()> call_;
    ThreadHook* before_;
};

}  // namespace corvanel::base
