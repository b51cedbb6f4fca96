// Input reports as a deck sends them.

#include "devices/quorbeck/device.h"
#include "fuzz_input.h"

// Decodes the bytes as one input report and, if that succeeds, asks for its action under versions
// 1 to 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    if (auto input = devices::quorbeck::decode_input_report(fuzz::bytes(data, size))) {
        for (unsigned version : {1U, 2U, 3U}) (void)devices::quorbeck::input_action(*input, version);
    }
    return 0;
}
