// corvanel-svg, the SVG helper program: draws SVG documents for the resident program, which
// starts it when it needs one drawn, so that the resident program never loads librsvg, cairo
// and what they bring. Requests come on standard input and pictures go out on standard
// output (render/svg_wire.h in the frames of platform/process/helper_process.h), one at a time. It
// ends when its input closes, when its parent ends, and on a malformed request.
//
// Each drawing is held to an address space of what the helper holds once the request is in
// and an allowance for it (`drawing_allowance`): a document whose drawing needs more fails
// its allocation and gives no picture, instead of taking a gigabyte of the machine's memory.
#include <cstdint>
#include <new>
#include <span>

#include "platform/base/heap.h"
#include "platform/process/helper_process.h"
#include "render/svg/svg.h"
#include "render/svg_wire.h"
#include "svg_allocations.h"

namespace {

using namespace corvanel;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What drawing `request` may map beyond what the helper holds once it has read it: the
// embedded pictures' budget; the box three times (the drawing's surface, the picture read
// back from it and the answer); the parsed document, a few times its text; and room for the
// libraries' own (threads, caches, fonts). A picture at the budget is decoded once within it,
// but not decoded and copied again, which takes twice the budget.
std::uint64_t drawing_allowance(const render::SvgRequest& request) {
    const std::uint64_t box = std::uint64_t{request.width} * request.height * 4;
    return render::svg_image_budget_bytes + 3 * box + 8 * request.document.size() + 256 * kMiB;
}

}  // namespace

int main(int argc, char** argv) {
    // One heap for every thread: the drawing's threads would each reserve an arena of their
    // own, counted against the address-space limit.
    platform::keep_heap_compact();
    const auto parent = platform::parent_argument(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (!parent || !platform::end_with_parent(*parent) || !platform::announce_ready(1)) return 1;
    for (;;) {
        const auto frame = platform::read_frame(0, render::max_svg_request_bytes);
        if (frame.outcome == platform::FrameRead::Outcome::closed) return 0;
        if (frame.outcome != platform::FrameRead::Outcome::frame) return 2;
        const auto request = render::decode_svg_request(frame.body);
        if (!request) return 2;
        (void)platform::limit_address_space_growth(drawing_allowance(*request));
        (void)svg_helper::allocation_failed_since_last_asked();
        std::vector<std::uint8_t> answer;
        try {
            auto picture = render::render_svg(request->document, request->width, request->height, request->placement);
            // Past the allowance the document gives no picture, also where the libraries
            // left out only the part that failed.
            if (svg_helper::allocation_failed_since_last_asked()) picture.reset();
            answer = render::encode_svg_answer(picture);
        } catch (const std::bad_alloc&) {
            answer = render::encode_svg_answer(std::nullopt);
        }
        if (!platform::write_frame(1, answer)) return 1;
    }
}
