// Reading "pack.json" waits for the strict JSON reader; until it is in, every theme folder
// reports that its pack.json can't be read.
#include "render/icons/theme_pack.h"

namespace corvanel::icons {

tl::expected<PackFile, std::string> read_pack_file(std::string_view) {
    return tl::unexpected(std::string("theme files can't be read in this build"));
}

}  // namespace corvanel::icons
