// The virtual-key code and keysym tables of the X11 backends, without a display.
#include "platform/x11/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace corvanel::platform::x11 {
namespace {

TEST(X11Keys, EveryCodeWithAKeyReadsBackFromItsKeysym) {
    for (unsigned vk = 0; vk <= 0xFF; ++vk) {
        const auto keysym = keysym_for_vk(static_cast<std::uint16_t>(vk));
        if (!keysym) continue;
        const auto back = vk_for_keysym(*keysym);
        ASSERT_TRUE(back) << std::hex << vk;
        // The side-less modifiers come back as the left key, which is what a user presses.
        const unsigned want = vk == 0x10 ? 0xA0 : vk == 0x11 ? 0xA2 : vk == 0x12 ? 0xA4 : vk;
        EXPECT_EQ(*back, want) << std::hex << vk;
    }
    // Every key a hotkey name reads as has a keysym.
    for (std::uint16_t vk :
         {0x08, 0x0D, 0x13, 0x14, 0x1B, 0x2C, 0x5B, 0x5D, 0x70, 0x87, 0x90, 0x91, 0xBA, 0xC0, 0xDB}) {
        EXPECT_TRUE(keysym_for_vk(vk)) << std::hex << vk;
    }
    EXPECT_EQ(keysym_for_vk(0xB3), static_cast<unsigned long>(XF86XK_AudioPlay));
    EXPECT_EQ(keysym_for_vk(0xDE), static_cast<unsigned long>(XK_apostrophe));
    EXPECT_FALSE(keysym_for_vk(0xFF));
}

TEST(X11Keys, CharactersTypeThroughTheirKeysyms) {
    const std::pair<char32_t, unsigned long> cases[] = {
        {U'a', XK_a},       {U'A', XK_A},    {U' ', XK_space},  {U'é', XK_eacute},
        {U'\r', XK_Return}, {U'\t', XK_Tab}, {U'✓', 0x1002713}, {U'😀', 0x101F600},
    };
    for (const auto& [c, keysym] : cases) EXPECT_EQ(keysym_for_char(c), keysym) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace corvanel::platform::x11
