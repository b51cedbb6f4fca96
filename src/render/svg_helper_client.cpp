#include "render/svg_helper_client.h"

#include <utility>

#include "render/svg_wire.h"

namespace corvanel::render {

SvgHelperClient::SvgHelperClient(std::shared_ptr<platform::HelperLink> link) : link_(std::move(link)) {}

SvgDrawing SvgHelperClient::rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                      SvgPlacement placement) {
    // What the helper would refuse as malformed is no picture in any process.
    if (!svg_canvas_drawable(w, h) || document.size() > max_svg_document_bytes) return SvgDrawing::none();
    const auto request = encode_svg_request(SvgRequest{placement, w, h, document});
    std::optional<Image> picture;
    const auto outcome =
        link_->call(request, max_svg_answer_bytes(w, h), [&](std::vector<std::uint8_t>& body) {
            auto answer = decode_svg_answer(std::move(body), w, h);
            if (!answer) return false;
            picture = std::move(*answer);
            return true;
        });
    switch (outcome) {
        case platform::HelperCall::answered:
            return SvgDrawing::of(std::move(picture));
        case platform::HelperCall::no_answer:
            // Killed past its deadline with the whole document in hand, or a malformed answer:
            // the document itself gives none.
            return SvgDrawing::none();
        case platform::HelperCall::unavailable:
            break;
    }
    return SvgDrawing::unavailable();
}

SvgDrawerState SvgHelperClient::state() const {
    if (link_->running()) return SvgDrawerState::ready;
    return link_->held_back() ? SvgDrawerState::held_back : SvgDrawerState::starting;
}

void SvgHelperClient::warm_up() {
    // A helper that runs is left alone: asking it to start would count as a request and keep
    // it from ending after its quiet while.
    if (!link_->running()) link_->start_early();
}

}  // namespace corvanel::render
