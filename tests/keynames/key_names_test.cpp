/*
 * Checks the reading of key names into codes and the naming of codes, first with chosen spellings
 * and then over the whole 16-bit range. The two directions are tied together: whatever vk_key_name
 * returns, next_key_code must read back to the same code.
 */
#include "keynames/key_names.h"

#include <gtest/gtest.h>

namespace corvanel::keynames {
namespace {

// Surrounding spaces and letter case don't count. Hex takes a plus sign and leading zeros, and F01
// reads as F1.
TEST(KeyNames, ReadsNamesByEveryRule) {
    const std::pair<const char*, KeyCode> cases[] = {
        {" ctrl ", 0x11}, {"CONTROL", 0x11},  {"0x1b", 0x1B}, {"0X1B", 0x1B},
        {"0x+41", 0x41},  {"0x0000ff", 0xFF}, {"F1", 0x70},   {"f24", 0x87},
        {"F01", 0x70},    {"a", 0x41},        {"7", 0x37},    {"'", 0xDE},
        {"PrtSc", 0x2C},  {"apps", 0x5D},     {"\\", 0xDC},   {"Win", 0x5B},
    };
    for (const auto& [name, code] : cases) {
        auto read = next_key_code(name);
        ASSERT_TRUE(read) << name << ": " << read.error();
        EXPECT_EQ(*read, code) << name;
    }
}

// The limits sit just outside the accepted ranges: F0 and F25 around F1 to F24, and 0x10000 one
// past 0xFFFF.
TEST(KeyNames, RefusesWhatNoRuleReadsNamingItTrimmed) {
    const std::pair<const char*, const char*> cases[] = {
        {"0x10000", "Unknown key \"0x10000\""}, {"0x", "Unknown key \"0x\""},
        {" F0 ", "Unknown key \"F0\""},         {"F25", "Unknown key \"F25\""},
        {"Foo", "Unknown key \"Foo\""},         {"\xC3\xA4", "Unknown key \"\xC3\xA4\""},
        {"0x-1", "Unknown key \"0x-1\""},       {"", "Unknown key \"\""},
    };
    for (const auto& [name, error] : cases) {
        auto read = next_key_code(name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), error);
    }
}

TEST(KeyNames, EveryRecordedNameReadsBackToItsCode) {
    // The counter is wider than 16 bits, since one that wrapped at 0xFFFF would never end the
    // loop.
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        const std::string name = vk_key_name(static_cast<KeyCode>(code));
        auto read = next_key_code(name);
        ASSERT_TRUE(read) << name;
        ASSERT_EQ(*read, code) << name;
    }
    // The loop would accept any readable name, so these lines fix the spelling, with two-digit hex
    // for codes that have no name.
    EXPECT_EQ(vk_key_name(0x41), "A");
    EXPECT_EQ(vk_key_name(0x87), "F24");
    EXPECT_EQ(vk_key_name(0x1B), "Esc");
    EXPECT_EQ(vk_key_name(0xBA), ";");
    EXPECT_EQ(vk_key_name(0xA2), "0xA2");
    EXPECT_EQ(vk_key_name(0x05), "0x05");
}

}  // namespace
}  // namespace corvanel::keynames
