/*
 * Pins down the checksum, signature and download-address rules. The checksum and address tests run
 * a table row by row and name the failing row in the message; the signature test signs one text,
 * checks that it verifies, then changes one input at a time and expects a refusal.
 */
#include "app/updates/release_check.h"

#include <gtest/gtest.h>

#include "testing/update_feed/update_feed.h"

namespace ondrel::updates {
namespace {

const std::string digest(64, 'a');
const std::string upperDigest(64, 'A');

TEST(ExpectedHash, FollowsTheChecksumLineRules) {
    // The "bbb" row shows that the digest's length and form are not examined. The "any bytes" row
    // gives its length, 8, because the zero byte in it would end a plain C string.
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> hash;
    } cases[] = {
        {"two spaces", digest + "  Ondrel.zip\n", digest},
        {"asterisk (binary mode)", digest + " *Ondrel.zip\n", digest},
        {"upper case is lowered", upperDigest + "  Ondrel.zip", digest},
        {"first matching line wins", "\n\nbbb  Ondrel.zip\n" + digest + "  Ondrel.zip\n", "bbb"},
        {"other names ignored", digest + "  Other.zip\n", std::nullopt},
        {"three pieces is no candidate", digest + "  Ondrel.zip extra\n", std::nullopt},
        {"CRLF is one line", digest + "  Other.zip\r\n" + digest + "  Ondrel.zip\r\n", std::nullopt},
        {"bare CR stays in the name", digest + "  Ondrel.zip\r", std::nullopt},
        {"any bytes", std::string("\xff\xfe\0 a b\n", 8) + digest + "  Ondrel.zip", digest},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expectedHash("Ondrel.zip", c.file), c.hash) << c.name;
}

TEST(ReleaseSignature, OnlyTheReleaseKeyOverTheExactBytesVerifies) {
    testing::SigningKey key, other;
    const std::string sums = digest + "  Ondrel.zip\n";
    const std::string signature = key.sign(sums);
    EXPECT_TRUE(verifyEd25519(sums, signature, key.publicKeyHex));
    EXPECT_FALSE(verifyEd25519(sums + " ", signature, key.publicKeyHex));  // other bytes
    EXPECT_FALSE(verifyEd25519(sums, signature, other.publicKeyHex));       // wrong key
    EXPECT_FALSE(verifyEd25519(sums, "", key.publicKeyHex));                // missing
    EXPECT_FALSE(verifyEd25519(sums, signature, ""));                       // no key set
    // Neither 32 bytes of hex nor PEM, so no key is read and the check stops before verifying.
    EXPECT_FALSE(verifyEd25519(sums, signature, "not a key"));
    auto flipped = signature;
    // One flipped bit keeps the length at 64, so the refusal comes from the signature check and
    // not from the size test.
    flipped[3] ^= 1;
    EXPECT_FALSE(verifyEd25519(sums, flipped, key.publicKeyHex));
}

TEST(ReleaseDownloads, OnlySafeSchemesForTheFeedKind) {
    using platform::net::Url;
    struct Case {
        const char* address;
        const char* feed;
        bool allowed;
    } cases[] = {
        {"https://example.org/a.zip", "https://example.org/feed.json", true},
        {"http://example.org/a.zip", "https://example.org/feed.json", false},
        {"http://127.0.0.1:9/a.zip", "http://127.0.0.1:8/feed.json", true},
        {"http://example.org/a.zip", "http://127.0.0.1:8/feed.json", false},
        {"http://127.0.0.1:9/a.zip", "https://example.org/feed.json", false},
        {"file:///tmp/a.zip", "file:///tmp/feed.json", true},
        {"file:///tmp/a.zip", "https://example.org/feed.json", false},
        {"ftp://example.org/a.zip", "https://example.org/feed.json", false},
    };
    // The table must hold addresses that parse, since the results are dereferenced directly.
    for (const auto& c : cases)
        EXPECT_EQ(allowedDownload(*Url::parse(c.address), *Url::parse(c.feed)), c.allowed) << c.address;
}

}  // namespace
}  // namespace ondrel::updates
