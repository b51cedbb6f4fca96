#pragma once

// Virtual-key codes and X keysyms, both ways, for the X11 input backends.

#include <cstdint>
#include <optional>

namespace corvanel::platform::x11 {

// The keysym a virtual-key code presses; none for a code with no X key.
std::optional<unsigned long> keysym_for_vk(std::uint16_t vk);

// The virtual-key code of a keysym as a key's first level gives it; none when unknown.
std::optional<std::uint16_t> vk_for_keysym(unsigned long keysym);

// The keysym that types one Unicode character.
unsigned long keysym_for_char(char32_t c);

}  // namespace corvanel::platform::x11
