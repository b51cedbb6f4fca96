#include "programs/editor/ui/window_assets.h"

#include <brotli/decode.h>

namespace corvanel::platform {

std::optional<ShellAsset> editor_asset(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const auto* asset = packed::kAssets; asset->path != nullptr; ++asset) {
        if (path != asset->path) continue;
        ShellAsset out;
        out.content_type = asset->content_type;
        out.bytes.resize(asset->unpacked_size);
        std::size_t size = out.bytes.size();
        const auto result = BrotliDecoderDecompress(asset->size, asset->data, &size,
                                                    reinterpret_cast<std::uint8_t*>(out.bytes.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->unpacked_size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string_view editor_content_security_policy() {
    // Everything from the page's own origin; pictures may also be data URLs and styles
    // inline; the only connections are the page's own (the bridge runs over script
    // messages in the window and over the test server's own origin).
    return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'";
}

}  // namespace corvanel::platform
