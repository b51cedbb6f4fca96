#include "platform/base/fonts.h"

#include <gtest/gtest.h>

namespace corvanel::platform {
namespace {

TEST(Fonts, FontFileNames) {
    for (const char* name : {"a.ttf", "B.OTF", "c.Ttc", "d.otc"}) EXPECT_TRUE(is_font_file_name(name));
    for (const char* name : {"a.fon", "b.pcf.gz", "c", ".ttf.bak"}) EXPECT_FALSE(is_font_file_name(name));
}

// Real fontconfig over the fonts the setup script installs.
TEST(Fonts, FontconfigListsDejaVuAndFindsASystemFont) {
    const auto catalog = make_fontconfig_catalog();
    const auto fonts = catalog->installed_fonts();
    ASSERT_TRUE(fonts.contains("DejaVu Sans")) << fonts.size() << " fonts";
    EXPECT_EQ(fonts.at("DejaVu Sans").filename(), "DejaVuSans.ttf");
    EXPECT_TRUE(fonts.contains("DejaVu Sans Bold"));
    for (const auto& [name, file] : fonts) {
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(is_font_file_name(file)) << file;
    }
    const auto system = catalog->system_font();
    ASSERT_TRUE(system);
    EXPECT_TRUE(std::filesystem::is_regular_file(*system)) << *system;
}

}  // namespace
}  // namespace corvanel::platform
