// The settings file: whatever it holds, reading gives a settings record or the defaults, and
// what is written reads back the same.

#include "core/settings_file.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    core::Settings settings;
    if (core::parse_settings(fuzz::text(data, size), settings)) {
        core::Settings again;
        fuzz::require(core::parse_settings(core::settings_text(settings), again) && again == settings,
                      "written settings read back the same");
    }
    return 0;
}
