#include "render/svg_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvanel::render {

namespace {

// One thread waiting for a drawing.
struct Waiter {
    platform::Bell bell;
    std::optional<SvgDrawing> drawing;  // set under the queue's lock
};

struct Request {
    std::uint32_t w = 0, h = 0;
    SvgPlacement placement = SvgPlacement::fit;
    std::size_t document_at = 0;  // where the document starts in the request's key
    std::vector<std::shared_ptr<Waiter>> waiters;
};

SvgDrawing copy_of(const SharedImage& picture) {
    return picture ? SvgDrawing::drawn(picture->clone()) : SvgDrawing::none();
}

}  // namespace

struct SvgDrawingQueue::State {
    std::shared_ptr<SvgRasterizer> drawer;
    std::shared_ptr<platform::Clock> clock;

    mutable std::mutex mutex;
    platform::Bell wake;  // rung for a new request and for stopping
    bool stop = false;
    // Keys of the requests in the order they were asked for (a retried one goes last).
    std::deque<std::string> order;
    std::unordered_map<std::string, Request> requests;
    std::size_t waiting_bytes = 0;
    // What was drawn, by key; null: no picture.
    std::unordered_map<std::string, SharedImage> kept;
    std::size_t kept_bytes = 0;
    platform::Clock::MonotonicPoint retry_at{};
    std::chrono::milliseconds retry_after = first_retry;

    static std::size_t cost_of(const std::string& key, const SharedImage& picture) {
        return key.size() + (picture ? picture->bytes().size() : 0);
    }

    // Keeps a drawing until it is asked for; the newest is always kept, however large, so
    // that whoever drew without it finds it.
    void keep(std::string key, const SharedImage& picture) {
        const std::size_t cost = cost_of(key, picture);
        if (kept.size() >= max_kept || kept_bytes + cost > max_kept_bytes) {
            kept.clear();
            kept_bytes = 0;
        }
        if (kept.try_emplace(std::move(key), picture).second) kept_bytes += cost;
    }

    // The queue's thread.
    void serve() {
        std::unique_lock lock(mutex);
        while (!stop) {
            if (order.empty() || clock->monotonic_now() < retry_at) {
                const auto until = order.empty() ? platform::Clock::forever : retry_at;
                lock.unlock();
                (void)clock->wait_until(until, wake);
                lock.lock();
                continue;
            }
            std::string key = std::move(order.front());
            order.pop_front();
            // Nodes of the map stay where they are: the key (and the document in it) outlives
            // the unlocked drawing, as only this thread removes requests.
            const auto& [stored_key, request] = *requests.find(key);
            const std::span<const std::uint8_t> document(
                reinterpret_cast<const std::uint8_t*>(stored_key.data()) + request.document_at,
                stored_key.size() - request.document_at);
            const auto w = request.w, h = request.h;
            const auto placement = request.placement;
            lock.unlock();
            SvgDrawing drawing;
            try {
                drawing = drawer->rasterize(document, w, h, placement);
            } catch (const std::bad_alloc&) {
                drawing = SvgDrawing::unavailable();  // memory short: tried again later
            } catch (...) {
                drawing = SvgDrawing::none();
            }
            SharedImage picture;
            if (drawing.picture) {
                try {
                    picture = share(std::move(*drawing.picture));
                } catch (const std::bad_alloc&) {
                    drawing = SvgDrawing::unavailable();
                }
            }
            lock.lock();
            if (drawing.for_now()) {
                // Whoever waits for it is told now rather than kept for the retries.
                auto& waiters = requests.find(key)->second.waiters;
                for (const auto& waiter : waiters) {
                    waiter->drawing = SvgDrawing::unavailable();
                    waiter->bell.ring();
                }
                waiters.clear();
                retry_at = clock->monotonic_now() + retry_after;
                retry_after = std::min(retry_after * 2, last_retry);
                order.push_back(std::move(key));
                continue;
            }
            retry_after = first_retry;
            auto node = requests.extract(key);
            waiting_bytes -= std::min(waiting_bytes, node.key().size());
            for (const auto& waiter : node.mapped().waiters) {
                try {
                    waiter->drawing = copy_of(picture);
                } catch (const std::bad_alloc&) {
                    waiter->drawing = SvgDrawing::unavailable();
                }
                waiter->bell.ring();
            }
            try {
                keep(std::move(node.key()), picture);
            } catch (const std::bad_alloc&) {
                // Not kept: a later request draws it again.
            }
            lock.unlock();
            svg_drawings_signal().bump();
            lock.lock();
        }
    }
};

SvgDrawingQueue::SvgDrawingQueue(std::shared_ptr<SvgRasterizer> drawer, std::shared_ptr<platform::Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->drawer = std::move(drawer);
    state_->clock = std::move(clock);
    std::thread([state = state_] { state->serve(); }).detach();
}

SvgDrawingQueue::~SvgDrawingQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.ring();
}

SvgDrawing SvgDrawingQueue::rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                      SvgPlacement placement) {
    std::string key = fmt::format("{} {}x{} ", static_cast<int>(placement), w, h);
    const std::size_t document_at = key.size();
    key.append(reinterpret_cast<const char*>(document.data()), document.size());
    const auto limit = svg_wait_allowed();
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (const auto found = s.kept.find(key); found != s.kept.end()) {
        // A thread that may wait has its copy; the one handed over is for whoever drew
        // without it and was told to draw again. The caller's own caches keep it from there.
        if (limit) return copy_of(found->second);
        auto node = s.kept.extract(found);
        s.kept_bytes -= std::min(s.kept_bytes, State::cost_of(node.key(), node.mapped()));
        lock.unlock();
        return copy_of(node.mapped());
    }
    auto request = s.requests.find(key);
    if (request == s.requests.end()) {
        if (s.stop || s.requests.size() >= max_waiting || s.waiting_bytes + key.size() > max_waiting_bytes)
            return SvgDrawing::unavailable();
        s.order.push_back(key);
        s.waiting_bytes += key.size();
        request = s.requests.try_emplace(std::move(key), Request{w, h, placement, document_at, {}}).first;
        s.wake.ring();
    }
    if (!limit) return SvgDrawing::unavailable();
    auto waiter = std::make_shared<Waiter>();
    // Stays in place until the drawing is made, which the waiter is told under the lock.
    Request* const entry = &request->second;
    entry->waiters.push_back(waiter);
    const auto deadline = s.clock->monotonic_now() + *limit;
    while (!waiter->drawing && s.clock->monotonic_now() < deadline) {
        lock.unlock();
        (void)s.clock->wait_until(deadline, waiter->bell);
        lock.lock();
    }
    if (waiter->drawing) return std::move(*waiter->drawing);
    // Given up: the request stays queued for whoever draws without it.
    std::erase(entry->waiters, waiter);
    return SvgDrawing::unavailable();
}

std::size_t SvgDrawingQueue::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

}  // namespace corvanel::render
