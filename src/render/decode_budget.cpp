/*
 * Lends parts of a fixed number of bytes to decodes and gets them back when their leases go. A
 * take either gets its bytes, at once or within its wait, or notes whom to tell later. Giving back
 * lowers the count, wakes the waiting takes, then tells those noted. One mutex guards the count,
 * the waiters and the notes.
 */
#include "render/decode_budget.h"

#include <algorithm>
#include <utility>

#include "render/codec.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The old bytes move into `gone` and go back to their budget at the end of this block,
        // after the new ones are in place.
        Lease gone(std::move(*this));
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DecodeBudget::Lease::~Lease() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
}

std::optional<DecodeBudget::Lease> DecodeBudget::take(std::uint64_t bytes, std::chrono::milliseconds wait) {
    // A request for 600 MiB of a 512 MiB budget becomes 512, so it can still run, alone.
    bytes = std::min(bytes, capacity_);
    const auto fits = [&] { return taken_ + bytes <= capacity_; };
    std::unique_lock lock(mutex_);
    if (!fits() && wait > std::chrono::milliseconds::zero()) {
        ++waiting_;
        given_back_.wait_for(lock, wait, fits);
        --waiting_;
    }
    if (fits()) {
        taken_ += bytes;
        return Lease(this, bytes);
    }
    const SvgRequestScope* const scope = svg_request_scope();
    if (scope != nullptr && scope->requester) {
        told_.emplace_back(scope->requester, scope->tag);
        scope->wont_come_soon();  // a large decode takes far longer than a page may wait
    } else {
        tell_everyone_ = true;
    }
    return std::nullopt;
}

void DecodeBudget::give_back(std::uint64_t bytes) {
    std::vector<std::pair<std::weak_ptr<SvgRequester>, std::uint64_t>> told;
    bool everyone = false;
    {
        std::lock_guard lock(mutex_);
        taken_ -= std::min(taken_, bytes);
        told = std::exchange(told_, {});
        everyone = std::exchange(tell_everyone_, false);
    }
    given_back_.notify_all();
    // Told after the lock is let go, so a requester that calls `take` from here doesn't deadlock
    // on the mutex.
    for (const auto& [requester, tag] : told) tell_key(requester, tag);
    if (everyone) svg_drawings_signal().bump();
}

std::uint64_t DecodeBudget::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t DecodeBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

DecodeBudget& decode_budget() {
    // Kept for the life of the process, never destroyed: the drawing threads, which are
    // never joined, may still decode while the process ends.
    static auto& budget = *new DecodeBudget(max_decoded_bytes);
    return budget;
}

}  // namespace corvanel::render
