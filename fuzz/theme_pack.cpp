// The pack.json of a theme folder, and the theme made from it.

#include "fuzz_input.h"
#include "render/icons/theme_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    auto file = icons::read_pack_file(fuzz::text(data, size));
    if (file) (void)icons::theme_from_file(*file);
    return 0;
}
