#pragma once

// SVG drawings for threads that must not wait on the SVG helper: the deck tasks and the
// resident's loop. A drawing that isn't at hand is queued and served by a thread of the
// queue's own, where the blocking rasteriser behind it (the helper client) runs, one drawing
// at a time in the order they were asked for; the caller is told "unavailable" at once and
// draws without it. When a drawing comes back it is kept here until it is next asked for
// (the caller's caches keep it from then on) and `svg_drawings_signal` is bumped, so whoever
// drew without it draws again and finds it. A drawing that was
// unavailable to the queue too (the helper couldn't be started, or was stopped or killed
// from outside) stays queued and is tried again after 0.5 s, doubling to 8 s while drawing
// stays unavailable: keys drawn while the helper was away get their icons once it is back.
// Only a document's own fault is kept as "no picture". The same document asked for the same
// box twice is drawn once.
//
// A thread that holds an `SvgWaitAllowed` waits for its drawings, up to its limit or until
// the drawing turns out unavailable now.

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/base/clock.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

class SvgDrawingQueue final : public SvgRasterizer {
public:
    static constexpr std::chrono::milliseconds first_retry{500};
    static constexpr std::chrono::milliseconds last_retry{8000};
    // Drawings waiting: past either bound, a new one is refused as unavailable now (asked
    // again at the next redraw).
    static constexpr std::size_t max_waiting = 256;
    static constexpr std::size_t max_waiting_bytes = 256u << 20;
    // Drawings kept once drawn until asked for: past either bound, all but the newest are let go.
    static constexpr std::size_t max_kept = 256;
    static constexpr std::size_t max_kept_bytes = 64u << 20;

    // Starts the queue's thread, which waits on `clock` and calls `drawer` (its calls may
    // block for as long as they take).
    SvgDrawingQueue(std::shared_ptr<SvgRasterizer> drawer, std::shared_ptr<platform::Clock> clock);
    // The queue's thread ends once the drawing being made, if any, is done; drawings still
    // queued are dropped.
    ~SvgDrawingQueue() override;
    SvgDrawingQueue(const SvgDrawingQueue&) = delete;
    SvgDrawingQueue& operator=(const SvgDrawingQueue&) = delete;

    // The drawing when it was made already (handed over once to a thread that may not wait);
    // else it is queued and, unless this thread may wait for it (`svg_wait_allowed`),
    // "unavailable" is given at once.
    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) override;

    // How many drawings wait to be made (the one being made among them).
    std::size_t waiting() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvanel::render
