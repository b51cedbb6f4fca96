// Signatures and keys made by minisign itself: what verifies, a sentence for every
// tampering, and the compiled-in updater configuration.
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "update_peer.h"
#include "updates/updater.h"

namespace corvanel::updates {
namespace {

using testing::MinisignKeyPair;

// Each test gets two fresh key pairs: `release` signs, and `other` stands for a key that had no
// part in the signature.
struct Signatures : ::testing::Test {
    corvanel::testing::TempDir dir;
    MinisignKeyPair release{dir.path(), "release"};
    MinisignKeyPair other{dir.path(), "other"};
};

// Lines count from 0, and every line written ends in a line break, even if the last one had none.
// With "a\nb\n", index 1 and "x", the first pass copies "a", the second writes "x", and start
// reaches the end of the text: "a\nx\n". An index past the last line replaces nothing.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; start < text.size(); ++i) {
        const auto end = text.find('\n', start);
        const auto length = (end == std::string::npos ? text.size() : end) - start;
        out += (i == index ? line : text.substr(start, length)) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The text must have the line asked for: when no further line break is found, npos + 1 wraps round
// to 0 and the count starts again at the first line. For "a\nb\n" and index 1, start becomes 2 and
// the result is "b".
std::string line_at(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(Signatures, MinisignsOwnSignaturesVerifyAndEveryTamperingHasItsSentence) {
    const std::string data = "#!/bin/sh\necho installer\n";
    const std::string hashed = release.sign(data);
    const std::string legacy = release.sign(data, /*legacy=*/true);
    std::string flipped = data;
    // Changes a single bit, turning the "b" of "/bin" into "c"; the length stays the same, so only
    // the content can give it away.
    flipped[3] ^= 0x01;
    const std::string comment = replace_line(hashed, 2, "trusted comment: timestamp:0\tfile:other");
    // The signature line of another file signed by the same key, under this file's
    // trusted comment.
    const std::string swapped_signature = replace_line(hashed, 1, line_at(release.sign("something else"), 1));

    const auto key = read_minisign_key(release.public_key_file());
    const auto other_key = read_minisign_key(other.public_key_file());
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(other_key) << other_key.error();

    struct Case {
        const char* what;
        // A reference into `key` or `other_key`, which therefore have to outlive the table.
        const MinisignKey& key;
        std::string signature;
        std::string data;
        std::string error;  // empty: verifies
    };
    const Case cases[] = {
        {"hashed", *key, hashed, data, ""},
        {"legacy", *key, legacy, data, ""},
        {"flipped byte", *key, hashed, flipped, "The update's signature doesn't match its file"},
        {"flipped byte, legacy", *key, legacy, flipped, "The update's signature doesn't match its file"},
        {"wrong key", *other_key, hashed, data, "The update was signed with another key"},
        {"tampered trusted comment", *key, comment, data,
         "The update's trusted comment doesn't match its signature"},
        {"signature of another file", *key, swapped_signature, data,
         "The update's signature doesn't match its file"},
        {"not a signature", *key, "hello\n", data, "The update's signature isn't a minisign signature"},
        {"broken base64", *key, replace_line(hashed, 1, "RW**"), data,
         "The update's signature isn't a minisign signature"},
        {"empty", *key, "", data, "The update's signature isn't a minisign signature"},
    };
    for (const auto& c : cases) {
        const auto verified = verify_minisign(c.key, c.signature, c.data);
        if (c.error.empty()) {
            EXPECT_TRUE(verified) << c.what << ": " << verified.error();
        } else {
            // An error may be read only from a failed result, so the test stops here if the
            // signature verified.
            ASSERT_FALSE(verified) << c.what;
            EXPECT_EQ(verified.error(), c.error) << c.what;
        }
    }
}

TEST_F(Signatures, KeysAreReadFromTheFileTheLineOrTheConfiguredBase64) {
    const auto from_file = read_minisign_key(release.public_key_file());
    ASSERT_TRUE(from_file);
    const auto text = release.public_key_file();
    // Dropping everything up to the first line break removes the comment line and leaves the bare
    // key line, the second accepted form.
    const auto line = text.substr(text.find('\n') + 1);
    const auto from_line = read_minisign_key(line);
    const auto configured = read_configured_key(release.configured_key());
    ASSERT_TRUE(from_line);
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_EQ(from_line->key, from_file->key);
    EXPECT_EQ(configured->key, from_file->key);
    EXPECT_EQ(configured->id, from_file->id);

    // Whatever is wrong with the text, from empty to broken or too short, the reader gives the
    // same sentence, so callers needn't tell the cases apart.
    for (std::string bad :
         {"", "untrusted comment: x\n", "RWQ=", "untrusted comment: x\nRW!!\n", "bm90IGEga2V5"}) {
        const auto read = read_configured_key(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error(), "The update key isn't a minisign public key") << bad;
    }
}

// Looks at the values built into the program, not at a test fixture, so a slip in editing them
// shows up here and not first in an installed copy.
TEST(UpdaterConfiguration, HoldsOneHttpsEndpointThePassiveModeAndAReadableReleaseKey) {
    const auto config = app_updater_config();
    ASSERT_EQ(config.endpoints.size(), 1u);
    EXPECT_TRUE(config.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(config.endpoints[0].ends_with("/updates/corvanel/latest.json"));
    EXPECT_EQ(config.install_mode, "passive");
    // The length catches a key that was cut or gained a character when pasted; the next check
    // shows that it also parses.
    EXPECT_EQ(config.pubkey.size(), 152u);
    EXPECT_TRUE(read_configured_key(config.pubkey));
    // Written out as a literal, so raising the program's version means changing this line too.
    EXPECT_EQ(config.version, "1.5.0");
}

}  // namespace
}  // namespace corvanel::updates
