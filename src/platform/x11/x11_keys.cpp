/*
 * Translates between virtual-key codes and X keysyms, and turns Unicode characters into keysyms,
 * keeping no state and asking nothing of a server. Digits, letters and function keys are worked
 * out by their offset in consecutive ranges; the other keys come from one table that both
 * directions search from the top. The two directions aren't exact inverses: code 0x10 gives
 * XK_Shift_L, which reads back as 0xA0.
 */
#include "platform/x11/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace corvanel::platform::x11 {

namespace {

struct Pair {
    std::uint16_t vk;
    unsigned long keysym;
};

// Where two codes give one keysym (Shift and left Shift), the first row is the one that
// a keysym reads back as.
constexpr Pair kKeys[] = {
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x0C, XK_Clear},
    {0x0D, XK_Return},
    {0x10, XK_Shift_L},
    {0x11, XK_Control_L},
    {0x12, XK_Alt_L},
    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},
    {0x20, XK_space},
    {0x21, XK_Prior},
    {0x22, XK_Next},
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left},
    {0x26, XK_Up},
    {0x27, XK_Right},
    {0x28, XK_Down},
    {0x2C, XK_Print},
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},
    {0x5D, XK_Menu},
    {0x60, XK_KP_0},
    {0x61, XK_KP_1},
    {0x62, XK_KP_2},
    {0x63, XK_KP_3},
    {0x64, XK_KP_4},
    {0x65, XK_KP_5},
    {0x66, XK_KP_6},
    {0x67, XK_KP_7},
    {0x68, XK_KP_8},
    {0x69, XK_KP_9},
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xBA, XK_semicolon},
    {0xBB, XK_equal},
    {0xBC, XK_comma},
    {0xBD, XK_minus},
    {0xBE, XK_period},
    {0xBF, XK_slash},
    {0xC0, XK_grave},
    {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},
    {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
};

}  // namespace

std::optional<unsigned long> keysym_for_vk(std::uint16_t vk) {
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    // Letters give the small-letter keysym, the one a key has without Shift: 0x41 gives XK_a, not
    // XK_A.
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    // 24 codes for 24 keys: 0x87 - 0x70 is 23, which lands on XK_F24.
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    for (const auto& p : kKeys) {
        if (p.vk == vk) return p.keysym;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> vk_for_keysym(unsigned long keysym) {
    // Digits of the main row only; XK_KP_0 to XK_KP_9 fall through to the table and keep 0x60 to
    // 0x69.
    if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint16_t>('0' + (keysym - XK_0));
    if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint16_t>('A' + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint16_t>('A' + (keysym - XK_A));
    if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint16_t>(0x70 + (keysym - XK_F1));
    // Left and right modifiers are recorded by their side, as the key that was pressed.
    switch (keysym) {
        // Answered ahead of the table, where the first match for these left-hand keysyms would be
        // the sideless 0x10, 0x11 or 0x12. The right-hand ones have a single row each and need no
        // case.
        case XK_Shift_L:
            return 0xA0;
        case XK_Control_L:
            return 0xA2;
        case XK_Alt_L:
            return 0xA4;
        case XK_Meta_L:
            return 0xA4;
        case XK_Meta_R:
            return 0xA5;
        case XK_ISO_Level3_Shift:
            return 0xA5;
        default:
            break;
    }
    for (const auto& p : kKeys) {
        if (p.keysym == keysym) return p.vk;
    }
    return std::nullopt;
}

unsigned long keysym_for_char(char32_t c) {
    // In these two ranges a keysym equals the character's Latin-1 code.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    if (c == '\t') return XK_Tab;
    if (c == '\r' || c == '\n') return XK_Return;
    // X's direct form for Unicode, the code point with 0x01000000 set: U+20AC gives 0x010020AC.
    return 0x01000000UL | c;
}

}  // namespace corvanel::platform::x11
