// corvanel-svg, the SVG helper program: draws SVG documents for the resident program, which
// starts it when it needs one drawn, so that the resident program never loads librsvg, cairo
// and what they bring. Requests come on standard input and pictures go out on standard
// output (render/svg_wire.h in the frames of platform/process/helper_process.h), one at a time. It
// ends when its input closes, when its parent ends, and on a malformed request.
//
// The helper is held, from its start, to an address space of what it maps then and a fixed
// allowance (`kDrawingAllowance`): a document whose drawing needs more fails its allocation
// and gives no picture, instead of taking a gigabyte of the machine's memory, whatever the
// helper drew before. The resident program ends a helper that an earlier drawing left large
// (`HelperLinkOptions::end_past_growth`), so that the next drawing has the allowance
// to itself. A drawing that runs out of room in a helper that has drawn before is not taken
// as the document's fault: the helper ends (`helper_exit_for_a_fresh_start`), or aborts where
// the allocation that failed was librsvg's own ("memory allocation of N bytes failed"), and
// the link has a fresh one draw it, whose answer stands.
#include <cstdint>
#include <new>
#include <optional>
#include <span>

#include "platform/base/heap.h"
#include "platform/process/helper_process.h"
#include "render/svg/svg.h"
#include "render/svg_wire.h"
#include "svg_allocations.h"

namespace {

using namespace corvanel;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the helper may map beyond what it maps at its start: the embedded pictures' budget,
// and room for the parsed document, the drawing's surfaces and the libraries' own (threads,
// caches). A picture at the budget is decoded once within it, but not decoded and copied
// again, which takes twice the budget. With what it maps at its start (some 65 MiB), the
// helper stays under 700 MiB.
constexpr std::uint64_t kDrawingAllowance = render::svg_image_budget_bytes + 96 * kMiB;

}  // namespace

int main(int argc, char** argv) {
    // One heap for every thread: the drawing's threads would each reserve an arena of their
    // own, counted against the address-space limit.
    platform::keep_heap_compact();
    const auto parent = platform::parent_argument(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (!parent || !platform::end_with_parent(*parent)) return 1;
    (void)platform::limit_address_space_growth(kDrawingAllowance);
    if (!platform::announce_ready(1)) return 1;
    bool drew_before = false;
    for (;;) {
        const auto frame = platform::read_frame(0, render::max_svg_request_bytes);
        if (frame.outcome == platform::FrameRead::Outcome::closed) return 0;
        if (frame.outcome != platform::FrameRead::Outcome::frame) return 2;
        const auto request = render::decode_svg_request(frame.body);
        if (!request) return 2;
        (void)svg_helper::allocation_failed_since_last_asked();
        std::optional<render::Image> picture;
        bool out_of_room = false;
        try {
            picture = render::render_svg(request->document, request->width, request->height, request->placement);
            out_of_room = svg_helper::allocation_failed_since_last_asked();
        } catch (const std::bad_alloc&) {
            out_of_room = true;
        }
        if (out_of_room) {
            // What earlier drawings left may have taken the room: a fresh helper decides.
            if (drew_before) return platform::helper_exit_for_a_fresh_start;
            // Past the allowance the document gives no picture, also where the libraries
            // left out only the part that failed.
            picture.reset();
        }
        drew_before = true;
        if (!platform::write_frame(1, render::encode_svg_answer(picture))) return 1;
    }
}
