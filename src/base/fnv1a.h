#pragma once

// 64-bit FNV-1a: a quick hash of bytes for names and stamps made of content. Not for
// anything an adversary chooses.

#include <cstdint>
#include <string_view>

namespace corvanel::base {

constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace corvanel::base
