/*
 * Translates between key names and virtual-key codes. next_key_code tries the name table first,
 * then the spelled forms: hexadecimal, function key, single letter or digit. vk_key_name goes the
 * other way, using a second table that holds one preferred name per code and falling back on
 * hexadecimal, so that its result can be read back. The two functions must change together: a name
 * given out by one has to be understood by the other.
 */
#include "keynames/key_names.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "base/ascii_text.h"

namespace corvanel::keynames {

namespace {

struct NamedKey {
    std::string_view name;
    KeyCode code;
};

// Searched in this order; the first row whose name matches ignoring ASCII case wins.
constexpr std::array<NamedKey, 44> kNamedKeys{{
    {"Ctrl", 0x11},        {"Control", 0x11}, {"Shift", 0x10},     {"Alt", 0x12},      {"Win", 0x5B},
    {"Windows", 0x5B},     {"Enter", 0x0D},   {"Return", 0x0D},    {"Esc", 0x1B},      {"Escape", 0x1B},
    {"Tab", 0x09},         {"Space", 0x20},   {"Backspace", 0x08}, {"Delete", 0x2E},   {"Del", 0x2E},
    {"Insert", 0x2D},      {"Ins", 0x2D},     {"Home", 0x24},      {"End", 0x23},      {"PageUp", 0x21},
    {"PageDown", 0x22},    {"Left", 0x25},    {"Up", 0x26},        {"Right", 0x27},    {"Down", 0x28},
    {"PrintScreen", 0x2C}, {"PrtSc", 0x2C},   {"Pause", 0x13},     {"CapsLock", 0x14}, {"NumLock", 0x90},
    {"ScrollLock", 0x91},  {"Menu", 0x5D},    {"Apps", 0x5D},      {";", 0xBA},        {"=", 0xBB},
    {",", 0xBC},           {"-", 0xBD},       {".", 0xBE},         {"/", 0xBF},        {"`", 0xC0},
    {"[", 0xDB},           {"\\", 0xDC},      {"]", 0xDD},         {"'", 0xDE},
}};

// The names a recorded key gets where it isn't a letter, digit or function key.
constexpr std::array<NamedKey, 25> kRecordedNames{{
    {"Backspace", 0x08}, {"Tab", 0x09},      {"Enter", 0x0D},    {"Shift", 0x10},       {"Ctrl", 0x11},
    {"Alt", 0x12},       {"Pause", 0x13},    {"CapsLock", 0x14}, {"Esc", 0x1B},         {"Space", 0x20},
    {"PageUp", 0x21},    {"PageDown", 0x22}, {"End", 0x23},      {"Home", 0x24},        {"Left", 0x25},
    {"Up", 0x26},        {"Right", 0x27},    {"Down", 0x28},     {"PrintScreen", 0x2C}, {"Insert", 0x2D},
    {"Delete", 0x2E},    {"Win", 0x5B},      {"Menu", 0x5D},     {"NumLock", 0x90},     {"ScrollLock", 0x91},
}};

std::string_view trim(std::string_view text) { return base::trim_ascii_space(text); }

// An unsigned 16-bit number in `base`: an optional "+", then at least one digit.
std::optional<KeyCode> parse_u16(std::string_view text, int base) {
    // from_chars takes no "+" itself, so one is removed here; a second one makes the parse fail.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // `ptr != end` turns down trailing text such as "5x". The range check is needed because
    // `value` is wider than a KeyCode: 0x10000 would otherwise be cut to 0.
    if (ec != std::errc{} || ptr != end || value > 0xFFFF) return std::nullopt;
    return static_cast<KeyCode>(value);
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

KeyCode ascii_upper_key(char c) {
    return static_cast<KeyCode>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
}

tl::expected<KeyCode, std::string> next_key_code(std::string_view name) {
    const std::string_view key = trim(name);
    auto unknown = [&] { return tl::unexpected(fmt::format("Unknown key \"{}\"", key)); };
    for (const auto& row : kNamedKeys) {
        // Names that share a code, such as "Esc" and "Escape", have a row each, and the table is
        // consulted before the shape of the name is looked at.
        if (base::equal_ascii_no_case(row.name, key)) return row.code;
    }
    // Once a name starts with "0x" it is a number or an error; it never falls through to the later
    // forms.
    if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
        if (auto code = parse_u16(key.substr(2), 16)) return *code;
        return unknown();
    }
    // The size test leaves a lone "F" to the letter rule below, which gives 0x46.
    if (key.size() > 1 && (key[0] == 'f' || key[0] == 'F')) {
        if (auto n = parse_u16(key.substr(1), 10); n && *n >= 1 && *n <= 24) {
            // "F1" gives 0x6F + 1 = 0x70 and "F24" gives 0x6F + 24 = 0x87, the range vk_key_name
            // turns back into names.
            return static_cast<KeyCode>(0x6F + *n);
        }
        return unknown();
    }
    if (key.size() == 1 && is_ascii_alnum(key[0])) return ascii_upper_key(key[0]);
    return unknown();
}

std::string vk_key_name(KeyCode code) {
    // Letter and digit keys have their upper-case ASCII code as key code, so the code is itself
    // the name.
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z'))
        return std::string(1, static_cast<char>(code));
    if (code >= 0x70 && code <= 0x87) return fmt::format("F{}", code - 0x6F);
    for (const auto& row : kRecordedNames) {
        if (row.code == code) return std::string(row.name);
    }
    // Punctuation keys are missing from kRecordedNames; their one-character names come from the
    // parsing table.
    if ((code >= 0xBA && code <= 0xC0) || (code >= 0xDB && code <= 0xDE)) {
        for (const auto& row : kNamedKeys) {
            if (row.code == code && row.name.size() == 1) return std::string(row.name);
        }
    }
    // At least two digits, more when needed: 7 gives "0x07" and 0x1FF gives "0x1FF". next_key_code
    // reads both through its hexadecimal branch.
    return fmt::format("0x{:02X}", code);
}

// Judged by the code alone, so keys that share a code get one answer: 0x0D is false for both the
// main and the keypad Enter.
bool is_extended_key(KeyCode code) {
    return (code >= 0x21 && code <= 0x28) || (code >= 0x2C && code <= 0x2E) ||
           (code >= 0x5B && code <= 0x5D) || code == 0x6F || code == 0x90 || code == 0xA3 || code == 0xA5 ||
           (code >= 0xAD && code <= 0xB3);
}

}  // namespace corvanel::keynames
