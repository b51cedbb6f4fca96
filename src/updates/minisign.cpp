/*
 * Reads minisign public keys and checks minisign signature files against them with libsodium. Key
 * text is split into lines, decoded from base64 and cut at fixed offsets into key id and key. A
 * signature file goes the same way, then passes two checks: one over the data, and one over the
 * first signature joined with the trusted comment. Only when both hold is the comment given out,
 * and its fields can then be looked up by name.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace corvanel::updates {

namespace {

constexpr std::string_view kBadKey = "The update key isn't a minisign public key";
constexpr std::string_view kBadSignature = "The update's signature isn't a minisign signature";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs the initialisation once, on first use. sodium_init gives 1 when the library was
// already set up, so only a negative result is a failure.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Three bytes for each full group of four characters, plus three for a partial one: 56
    // characters get 45 bytes, enough for the 42 of a key.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium can succeed and stop at a character it doesn't know, so
    // the end is compared with the text's end. No characters are ignored: a space or line break
    // inside the text makes it fail.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The file's lines without their line ends; a last line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // Text that ends in a line feed gives no extra empty line, while blank lines in between are
    // kept. The views point into the caller's text.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

tl::expected<MinisignKey, std::string> read_minisign_key(std::string_view text) {
    auto lines = lines_of(text);
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.empty()) return tl::unexpected(std::string(kBadKey));
    // Only blank lines may follow the key line.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) return tl::unexpected(std::string(kBadKey));
    const auto bytes = from_base64(lines.front());
    // Algorithm "Ed", key id, Ed25519 public key.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return tl::unexpected(std::string(kBadKey));
    MinisignKey key;
    // The 42 bytes are 2 of algorithm, 8 of id and 32 of key, hence the offsets 2 and 10.
    std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

tl::expected<MinisignKey, std::string> read_configured_key(std::string_view base64_key_file) {
    const auto file = from_base64(base64_key_file);
    if (!file) return tl::unexpected(std::string(kBadKey));
    // The view into the local buffer is good enough here, since the key is copied out before the
    // buffer goes.
    return read_minisign_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tl::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                       std::string_view data) {
    if (!sodium_ready()) return tl::unexpected(std::string("Couldn't start the signature check"));
    const auto lines = lines_of(signature_file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature, in this order.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return tl::unexpected(std::string(kBadSignature));
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return tl::unexpected(std::string(kBadSignature));
    const auto signature = from_base64(lines[1]);
    const auto global = from_base64(lines[3]);
    // Algorithm ("Ed": the file itself, "ED": its BLAKE2b-512 hash), key id, signature.
    if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return tl::unexpected(std::string(kBadSignature));
    // Skips the algorithm and key id; the remaining 64 of the 74 bytes are the signature proper.
    const std::uint8_t* const sig = signature->data() + 10;
    const bool hashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
    if (!hashed && !((*signature)[0] == 'E' && (*signature)[1] == 'd'))
        return tl::unexpected(std::string("The update's signature uses an unknown algorithm"));
    // The id only picks out a wrong key early, for a clearer message; the proof is in the checks
    // below.
    if (std::memcmp(signature->data() + 2, key.id.data(), key.id.size()) != 0)
        return tl::unexpected(std::string("The update was signed with another key"));

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int checked = 0;
    if (hashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        // A null key of length 0 makes this a plain, unkeyed hash. Its 64 bytes, not the data, are
        // then what the signature covers.
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(sig, bytes, data.size(), key.key.data());
    }
    if (checked != 0) return tl::unexpected(std::string("The update's signature doesn't match its file"));

    // The global signature covers the signature and the trusted comment's text.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    // The order matters: the 64 signature bytes first, then the comment without its prefix or line
    // end.
    std::vector<std::uint8_t> covered(sig, sig + crypto_sign_BYTES);
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0)
        return tl::unexpected(std::string("The update's trusted comment doesn't match its signature"));
    return std::string(comment);
}

// Gives the first field that matches, as a view into the comment. In "version:1.6.0" the name
// takes 7 characters and the colon sits at index 7, so "1.6.0" comes back; "versions:2" doesn't
// match. "version:" gives an empty value, not none.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
    while (true) {
        const auto end = comment.find('\t');
        const std::string_view field = comment.substr(0, end);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return field.substr(name.size() + 1);
        if (end == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(end + 1);
    }
}

}  // namespace corvanel::updates
