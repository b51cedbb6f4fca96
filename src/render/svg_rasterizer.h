#pragma once

// Where SVG documents are drawn. The drawing itself (render/svg/svg.h, library corvanel_svg)
// loads large libraries; the key pictures, picture files and other callers here draw
// through the rasteriser the program installs instead: the drawing in this process
// (`in_process_svg_rasterizer`, render/svg/svg.h) or a helper process
// (render/svg_helper_client.h). Both give the same pictures.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "base/wait_budget.h"
#include "render/image.h"

namespace corvanel::render {

// How a document is placed in its w × h box: scaled to fit inside it, keeping its
// proportions, at the box's top-left corner; or scaled to cover it, centred, the overflow
// cut equally on both sides.
enum class SvgPlacement : std::uint8_t { fit = 0, cover = 1 };

// The widest canvas an SVG is drawn into.
inline constexpr std::uint32_t max_svg_canvas_width = 536'870'911;

// Whether a document can be drawn into a w × h box at all: no rasteriser draws into any
// other, and each gives none for it.
constexpr bool svg_canvas_drawable(std::uint32_t w, std::uint32_t h) {
    return w > 0 && h > 0 && w <= max_svg_canvas_width && h <= 2'147'483'647U;
}

// What became of one drawing.
enum class SvgOutcome : std::uint8_t {
    // The picture was drawn.
    drawn,
    // The document gives no picture: asking again would go the same way.
    no_picture,
    // It couldn't be drawn now (the helper couldn't be started or was stopped or killed from
    // outside, memory ran short, or the drawing is still on its way): what it would have drawn
    // is left out this time, kept nowhere, and drawn on a later request.
    unavailable,
};

struct SvgDrawing {
    SvgOutcome outcome = SvgOutcome::no_picture;
    // The picture, exactly when drawn.
    std::optional<Image> picture;

    static SvgDrawing drawn(Image picture) { return {SvgOutcome::drawn, std::move(picture)}; }
    static SvgDrawing none() { return {SvgOutcome::no_picture, std::nullopt}; }
    static SvgDrawing unavailable() { return {SvgOutcome::unavailable, std::nullopt}; }
    // A picture, or none, as a rasteriser that draws in this process gives it.
    static SvgDrawing of(std::optional<Image> picture) {
        return picture ? drawn(std::move(*picture)) : none();
    }
    bool for_now() const { return outcome == SvgOutcome::unavailable; }
};

// Whether a drawing asked for now can begin at once.
enum class SvgDrawerState : std::uint8_t {
    // It can: the drawer runs.
    ready,
    // Once the drawer has started, which begins at once (a helper process that isn't running,
    // or is being started, takes tens of milliseconds to be ready).
    starting,
    // Not for a while: a start that failed a moment ago holds the next one back.
    held_back,
};

class SvgRasterizer {
public:
    virtual ~SvgRasterizer() = default;
    // The document as a transparent RGBA picture (straight alpha) of exactly w × h, no
    // picture, or unavailable now. Throws std::bad_alloc only when this process's own memory
    // ran out. Safe from any thread.
    virtual SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                 SvgPlacement placement) = 0;
    // Whether a drawing asked for now can begin at once, once started, or not for a while.
    virtual SvgDrawerState state() const { return SvgDrawerState::ready; }
    // Has the drawer started in the background when it isn't running (and no failed start
    // holds it back), so that drawings asked for soon after don't wait for the whole start;
    // returns at once. A drawer that runs is left as it is.
    virtual void warm_up() {}
};

// Makes `rasterizer` the one `rasterize_svg` draws through, for the whole process. Until
// one is installed, nothing is drawn.
void install_svg_rasterizer(std::shared_ptr<SvgRasterizer> rasterizer);

// The document drawn by the installed rasteriser; no picture when none is installed. An
// unavailable drawing is never kept as the document's picture.
SvgDrawing rasterize_svg(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement);

// Has the installed rasteriser start drawing in the background when it isn't running (a deck
// pressed after a quiet while, before the page it turns to asks for its drawings).
void warm_up_svg_drawing();

// Bumped whenever a drawing that was unavailable to someone who couldn't wait for it, and who
// asked for it as no requester of its own (`SvgRequestScope`), may be had now: whoever drew
// without it draws again. A requester of its own is told through its own signal instead.
base::GenerationSignal& svg_drawings_signal();

// One party that asks for drawings it can't wait for (a deck): told which of its requests a
// finished drawing answers, each named by the tag it was asked under (a deck's key), so that
// only what waits for that drawing is drawn again. Requests made before `leave` are dropped
// where they aren't drawn yet. Safe from any thread.
class SvgRequester {
    struct Private {};

public:
    SvgRequester(Private, std::uint64_t id, std::uint64_t lasting_id);
    // `lasting` names the party across its comings and goings (a deck by its model and serial,
    // through every connection of it), so that what it left hanging before it came again still
    // counts as its own; empty: this requester alone.
    static std::shared_ptr<SvgRequester> create(std::string_view lasting = {});

    // Bumped when one of its drawings came.
    base::GenerationSignal& arrivals() const { return *arrivals_; }
    // The tags whose drawings came since last asked, lowest first, each once.
    std::vector<std::uint64_t> take_arrived();
    // Its drawings asked for until now are no longer wanted (the page that asked for them
    // isn't shown any more): queued ones are dropped; drawings already on their way are told
    // to nobody.
    void leave();

    // For the queue: which requester it is (never 0), which of its rounds between `leave`s is
    // the current one, and the tags a finished drawing answers.
    std::uint64_t id() const { return id_; }
    // Which party it is (never 0): the same for every requester made under one lasting name,
    // else its own `id`.
    std::uint64_t lasting_id() const { return lasting_id_; }
    std::uint64_t round() const;
    void arrived(std::span<const std::uint64_t> tags);

private:
    const std::uint64_t id_;
    const std::uint64_t lasting_id_;
    std::shared_ptr<base::GenerationSignal> arrivals_;
    mutable std::mutex mutex_;
    std::uint64_t round_ = 0;
    std::set<std::uint64_t> arrived_;
};

// Tells the key `tag` of `who`, while it lives, that what it was drawn without for now can be
// had (as of a drawing that came), so that it is drawn again.
void tell_key(const std::weak_ptr<SvgRequester>& who, std::uint64_t tag);

// While one lives, the drawings asked for on this thread are asked for by `requester` under
// `tag`, in the requester's round `round` when one is given (what is asked for a page the
// requester has left since goes with that page), else in its current one.
class SvgRequestScope {
public:
    SvgRequestScope(std::shared_ptr<SvgRequester> requester, std::uint64_t tag,
                    std::optional<std::uint64_t> round = std::nullopt);
    ~SvgRequestScope();
    SvgRequestScope(const SvgRequestScope&) = delete;
    SvgRequestScope& operator=(const SvgRequestScope&) = delete;

    std::shared_ptr<SvgRequester> requester;
    std::uint64_t tag = 0;
    // The round the drawings are asked for in.
    std::uint64_t round() const;

    // How soon the drawings asked for under the scope, and not at hand, are of use (none: no
    // drawing can come soon enough), and whether they can come by then: only when what left a
    // layer out said so (the rasteriser that queues a drawing says whether it can come by then;
    // a layer left out for any other reason can't), and nothing said it can't.
    std::chrono::nanoseconds soon = std::chrono::nanoseconds::zero();
    bool comes_soon() const { return can_come_ && !cant_come_ && soon > std::chrono::nanoseconds::zero(); }
    void comes_by_then() const { can_come_ = true; }
    void wont_come_soon() const { cant_come_ = true; }
    // Whether what was left out is a key load still on its way from a place that answers
    // (render/key_loads.h), and nothing left out can't come: it comes however long `soon` is,
    // once the load returns, so a page may wait for it a while longer (devices/deck_draw.cpp).
    bool load_coming() const { return load_comes_ && !cant_come_; }
    void load_comes() const { load_comes_ = true; }
    // What was said of the drawings asked for under the scope, to be taken by a scope of the
    // same asker on another thread (a load asked for on the asker's behalf) with `heard`.
    struct Said {
        bool can_come = false;
        bool cant_come = false;
        bool load_comes = false;
    };
    Said said() const { return {can_come_, cant_come_, load_comes_}; }
    void heard(Said said) const {
        can_come_ = can_come_ || said.can_come;
        cant_come_ = cant_come_ || said.cant_come;
        load_comes_ = load_comes_ || said.load_comes;
    }

private:
    const SvgRequestScope* before_;
    std::optional<std::uint64_t> round_;
    mutable bool can_come_ = false;
    mutable bool cant_come_ = false;
    mutable bool load_comes_ = false;
};

// The request scope this thread draws under; null: none (an anonymous request).
const SvgRequestScope* svg_request_scope();

// While one lives, the SVG drawings asked for on this thread may be waited for up to `limit`
// (from the moment each is asked for): a rasteriser that queues its drawings (render/svg_queue.h)
// waits for them instead of giving "unavailable" at once. Threads that serve decks or the
// resident's loop never hold one. A wait budget (base/wait_budget.h) as `KeyLoadWait` is.
class SvgWaitAllowed : public base::WaitBudget<SvgWaitAllowed, std::chrono::milliseconds> {
public:
    using WaitBudget::WaitBudget;
    // This thread's limit.
    static std::optional<std::chrono::milliseconds>& slot();
};

// How long this thread may wait for a drawing; none: not at all.
std::optional<std::chrono::milliseconds> svg_wait_allowed();

}  // namespace corvanel::render
