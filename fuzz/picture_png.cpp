// The PNG decoder.

#include "pictures.h"

// Runs the shared decode, scale and crop checks with the format fixed to PNG.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corvanel::fuzz::decode_picture(corvanel::render::RasterFormat::png, data, size);
}
