#pragma once

// minisign signatures: Ed25519 over the file (or over its BLAKE2b-512 hash), plus a
// second signature that binds the trusted comment to the first.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::updates {

struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the text of a minisign public-key file ("untrusted comment:"
// line, then the key line) or from its key line alone.
tl::expected<MinisignKey, std::string> read_minisign_key(std::string_view text);

// Reads the public key as the updater configuration holds it: the base64 form of a whole
// minisign public-key file.
tl::expected<MinisignKey, std::string> read_configured_key(std::string_view base64_key_file);

// Checks the text of a minisign signature file against `data` and `key`: the key id, the
// signature of the data and the global signature over the trusted comment. Gives the
// trusted comment, which the key's owner signed along with the data.
tl::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                       std::string_view data);

// The value of the field `name` in a trusted comment written as minisign writes its own:
// fields "name:value" separated by tabs ("timestamp:1700000000\tfile:a.run\tversion:1.6.0").
// None when no field has that name.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace corvanel::updates
