// corvanel-svg, the SVG helper program: draws SVG documents for the resident program, which
// starts it when it needs one drawn, so that the resident program never loads librsvg, cairo
// and what they bring. Requests come on standard input and pictures go out on standard
// output (render/svg_wire.h in the frames of platform/helper_process.h), one at a time. It
// ends when its input closes, when its parent ends, and on a malformed request.
#include <span>

#include "platform/helper_process.h"
#include "render/svg.h"
#include "render/svg_wire.h"

int main(int argc, char** argv) {
    using namespace corvanel;
    const auto parent = platform::parent_argument(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (!parent || !platform::end_with_parent(*parent) || !platform::announce_ready(1)) return 1;
    for (;;) {
        const auto frame = platform::read_frame(0, render::max_svg_request_bytes);
        if (frame.outcome == platform::FrameRead::Outcome::closed) return 0;
        if (frame.outcome != platform::FrameRead::Outcome::frame) return 2;
        const auto request = render::decode_svg_request(frame.body);
        if (!request) return 2;
        const auto picture = render::render_svg(request->document, request->width, request->height, request->placement);
        if (!platform::write_frame(1, render::encode_svg_answer(picture))) return 1;
    }
}
