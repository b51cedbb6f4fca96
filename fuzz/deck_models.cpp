// Deck model files, and the key picture formats a model that reads gives.

#include "devices/device_def.h"
#include "devices/device_models.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    auto model = devices::read_device_def(fuzz::text(data, size));
    if (!model) return 0;
    for (std::uint64_t position : {0ULL, 1ULL, 14ULL, 100ULL, 101ULL, 102ULL, ~0ULL}) {
        (void)devices::key_image_format(*model, position);
        (void)devices::screen_key_index(*model, position);
    }
    return 0;
}
