#pragma once

// Key names as profiles write them ("Ctrl", "F5", "0x1B", ";") and the virtual-key codes
// they stand for. Virtual-key codes are the program's one way to name a key everywhere:
// in chords, in recorded input and in the keystrokes handed to the input backend.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::keynames {

using KeyCode = std::uint16_t;

// The code a key name stands for, or "Unknown key \"{name}\"" with the name trimmed.
// Trimmed of white space, the name is read as: a row of the name table (ignoring ASCII
// case); "0x" and a 16-bit hexadecimal number; "F" and a number from 1 to 24; a single
// ASCII letter or digit.
tl::expected<KeyCode, std::string> next_key_code(std::string_view name);

// The code of a one-character letter or digit name: its upper-case ASCII code.
KeyCode ascii_upper_key(char c);

// The name a recorded key is given; `next_key_code` reads every name back to the code.
std::string vk_key_name(KeyCode code);

// Keys that are sent with the extended-key flag: the navigation block, the Windows and
// menu keys, keypad divide, num lock, the right Ctrl and Alt, and the media keys.
bool is_extended_key(KeyCode code);

}  // namespace corvanel::keynames
