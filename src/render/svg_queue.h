#pragma once

// SVG drawings for threads that must not wait on the SVG helper: the deck tasks and the
// resident's loop. A drawing that isn't at hand is queued and served by job threads of the
// queue's own (`svg queue`), where the blocking rasteriser behind it (the helper client) runs:
// a request that finds fewer serve-jobs out than the queue hands over at once posts one, and
// a serve-job ends once nothing is left to draw or try again, so an idle queue has no thread.
// The helper draws one drawing at a time, and with a serve-job for each drawing handed over at
// once, the next waits in its input meanwhile (handed over early: drawn even when its
// requester has left since). The caller is told "unavailable" at once and draws without it.
//
// Each request remembers who asked for it: a requester of its own (`SvgRequestScope`, one per
// deck) under its tag (the key), or anyone else (the editor's threads, which may wait for it).
// Requesters are served in turn, each in the order it asked, the turns weighed by what their
// drawings took: the next goes to the requester whose drawings took the least (one that asks
// after a while starts level with the last served, with no credit for the while; among equals,
// the one after the requester served last), so that after one deck's costly drawing another's
// cheap ones go first until they took as long. A request whose requester has since left
// (`SvgRequester::leave`, a deck that turned the page) is dropped before it is drawn. A
// document that once ran to the drawing deadline goes behind everything else that is ready,
// while its requester's other requests keep their turn, so that one deck's costly pictures
// hold another's icons for one costly drawing at most, and its own icons no longer.
//
// A finished drawing is told to the requesters that wait for it (their tags, through their
// own signal; anyone else through `svg_drawings_signal`) and kept until each of them has
// asked for it again (the caller's caches keep it from then on), has left more than twice
// since, or is gone; past the table's bounds the oldest goes first. A drawing that was
// unavailable to the queue too (the helper couldn't be started, or was stopped or killed from
// outside) stays queued and that request is tried again after 0.5 s, doubling to 8 s while it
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
#include "platform/base/job_threads.h"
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
    // Drawings kept once drawn until their requesters asked for them: past either bound, the
    // oldest is let go, one at a time (the newest is always kept).
    static constexpr std::size_t max_kept = 256;
    static constexpr std::size_t max_kept_bytes = 64u << 20;
    // Documents remembered as having run to the drawing deadline.
    static constexpr std::size_t max_slow_documents = 256;
    // Documents remembered with the time their last drawing took, for the turns and for telling
    // a requester whether what it asks for can come soon (`SvgRequestScope::soon`): only when
    // no failed start holds the drawer back (`SvgRasterizer::state`), the document never ran to
    // the deadline, and the drawings that may go before it take no longer with it by the times
    // they took before (a document never drawn counts for nothing; the drawing being made at
    // least as long again as it has taken). From a drawer that must start first (a helper that
    // is starting, or ended after a quiet while), or that has drawn nothing since it was last
    // seen not ready (a helper just started), it comes once the drawer has started, the start
    // counted for nothing (the requester waits for it no longer than for any drawing), and its
    // time isn't the document's to remember.
    static constexpr std::size_t max_timed_documents = 1024;
    // A document whose last drawing took less than this drew quickly: only a drawing of one
    // goes behind a drawing that didn't (never drawn, or costly), so that what is asked for
    // meanwhile never waits behind two costly drawings.
    static constexpr std::chrono::milliseconds quick_drawing{100};

    // The queue's serve-jobs wait on `clock` and call `drawer` (its calls may block for as
    // long as they take), `at_once` of them at most, each handing the drawer one drawing at a
    // time. More than one is for a drawer that draws one drawing at a time in the order it
    // is called (the helper link): the next drawings are at hand when it finishes one, instead
    // of after a round trip through the queue. A drawing's time counts from when it was handed
    // over or, if later, from when the last other drawing that came back before it did so (the
    // drawer began it then, whichever thread takes its drawing back first). A document that ran
    // to the deadline is never handed over behind another drawing, and any other only when it
    // or each drawing out drew quickly before (`quick_drawing`). A drawing that takes
    // `deadline` or longer ran to the drawing deadline. No thread is started until a drawing
    // is asked for; a serve-job the system gives no thread to is posted again by the next
    // request.
    SvgDrawingQueue(std::shared_ptr<SvgRasterizer> drawer, std::shared_ptr<platform::Clock> clock,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10), std::size_t at_once = 1);
    // The queue's threads end once the drawing each is making, if any, is done; drawings still
    // queued are dropped.
    ~SvgDrawingQueue() override;
    // As the destructor, and waits until the queue's threads have ended (tests).
    void stop_and_join();
    SvgDrawingQueue(const SvgDrawingQueue&) = delete;
    SvgDrawingQueue& operator=(const SvgDrawingQueue&) = delete;

    // The drawing when it was made already (handed over once to a thread that may not wait);
    // else it is queued and, unless this thread may wait for it (`svg_wait_allowed`),
    // "unavailable" is given at once.
    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) override;

    // The drawer's.
    SvgDrawerState state() const override;
    void warm_up() override;

    // How many drawings wait to be made (the one being made among them).
    std::size_t waiting() const;
    // How many finished drawings are kept for requesters that still lack them.
    std::size_t kept() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    platform::JobThreads threads_;
};

}  // namespace corvanel::render
