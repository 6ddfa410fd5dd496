/*
 * Checks the hashes and key derivation against known vectors, the codecs by round trips and
 * malformed input, and the random helpers by shape and range. Digests are compared as hex text, so
 * the hash tests also lean on toHex(). Random results cannot be compared with fixed values; those
 * tests assert lengths, bounds and distinctness, which a working source fails only with negligible
 * probability.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace ondrel::platform::crypto {
namespace {

using namespace std::string_literals;

struct HashCase {
    std::string input;
    const char* hex;
};

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
    const HashCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Each input goes through three routes that must agree: the text overload, the byte overload
    // and the incremental hasher.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(sha256Hex(c.input), c.hex);
        EXPECT_EQ(toHex(sha256(bytesOf(c.input))), c.hex);
        // Uneven pieces, reusing the hasher after finish() to show it starts over.
        Sha256 hasher;
        // Were this text still in the state after finish(), each digest below would come out
        // wrong.
        hasher.update("garbage");
        (void)hasher.finish();
        for (std::size_t at = 0; at < c.input.size();) {
            // The piece size grows with the position and wraps at 4099: 1 byte at offset 0, 2 at
            // 1, 4 at 3, 8 at 7. Pieces therefore straddle the 64-byte blocks of SHA-256. The
            // empty input skips the loop and tests finish() with no update.
            const std::size_t n = std::min<std::size_t>(c.input.size() - at, 1 + at % 4099);
            hasher.update(std::string_view(c.input).substr(at, n));
            at += n;
        }
        EXPECT_EQ(toHex(hasher.finish()), c.hex);
    }
}

// Password and salt are std::string rather than char pointers so that cases with embedded NULs
// keep their full length.
struct Pbkdf2Case {
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    // In bytes, so the hex text is twice as long. Lengths 40 and 64 need a second 32-byte block of
    // output, and 16 cuts the first one short.
    std::size_t length;
    const char* hex;
};

TEST(Pbkdf2Test, MatchesPublishedHmacSha256Vectors) {
    const Pbkdf2Case cases[] = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        // Embedded NULs must be hashed, not treated as terminators.
        {"pass\0word"s, "sa\0lt"s, 4096, 16, "89b69d0516f829893c696226650a8687"},
        {"", "", 1, 32, "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
        EXPECT_EQ(toHex(pbkdf2HmacSha256(c.password, bytesOf(c.salt), c.iterations, c.length)), c.hex);
    }
}

// RFC 4231 test cases 1, 2, 3, 6 and 7 (a key longer than the block is hashed first), and the empty case.
TEST(HmacTest, MatchesRfc4231Vectors) {
    const struct {
        std::string key, data, hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // The last case passes an empty key and empty data, which takes the placeholder pointer path
    // in hmacSha256().
    for (const auto& c : cases) EXPECT_EQ(toHex(hmacSha256(bytesOf(c.key), bytesOf(c.data))), c.hex) << c.data;
}

TEST(Pbkdf2Test, RejectsZeroIterations) {
    // Zero is refused before any derivation, so the other arguments do not matter here.
    EXPECT_THROW(pbkdf2HmacSha256("p", bytesOf("s"), 0), std::invalid_argument);
}

TEST(EncodingTest, Base64UrlRfc4648VectorsRoundTrip) {
    // Input lengths cover all three remainders modulo 3. The bytes fb ff bf split into 62, 63, 62,
    // 63, which exercises the two characters that differ from plain base64.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
        {"\xfb\xff", "-_8"},
    };
    for (const auto& [raw, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64Url(bytesOf(raw)), encoded);
        auto back = fromBase64Url(encoded);
        // Stops here on a failed decode, since the next line dereferences the result.
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), raw);
    }
    EXPECT_EQ(fromBase64Url("Zm8="), fromBase64Url("Zm8"));
}

TEST(EncodingTest, MalformedInputIsRejected) {
    // In order: an impossible length, the two characters of plain base64, a space, nonzero
    // leftover bits, a third "=" and padding at the front. "Zh" decodes to one byte with 0001 left
    // over, where an encoder would have written "Zg".
    for (const char* bad : {"Z", "Zm9+", "Zm9/", "Zm 9", "Zh", "Zm9vY===", "=Zm8"}) {
        EXPECT_FALSE(fromBase64Url(bad)) << bad;
    }
    // An odd length, two letters outside the hex range, and a prefix whose "x" is no digit.
    for (const char* bad : {"abc", "zz", "0x"}) EXPECT_FALSE(fromHex(bad)) << bad;
    EXPECT_EQ(fromHex("00ffA0"), (Bytes{0x00, 0xff, 0xa0}));
}

TEST(RandomTest, TokensHaveTheAskedShapeAndDiffer) {
    const std::string hex = randomHexToken(16);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string salt = randomBase64UrlToken(16);
    // 16 bytes are five groups of three plus one byte: 20 + 2 characters. The 32 bytes of a digest
    // are ten groups plus two bytes: 40 + 3.
    EXPECT_EQ(salt.size(), 22u);
    EXPECT_EQ(base64Url(sha256("x")).size(), 43u);
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) seen.insert(randomHexToken(16));
    // Each token holds 128 random bits, so a repeat among 64 points to a broken source rather than
    // chance.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(randomBytes(0).size(), 0u);
    // Larger than one 1 MiB piece, so the filling loop has to run three times.
    EXPECT_EQ(randomBytes(3 << 20).size(), 3u << 20);
}

TEST(RandomTest, BoundedDrawsStayInRangeAndReachEveryValue) {
    std::array<int, 90> hits{};
    // The range has 90 values, so each is expected about 222 times, and one left at zero by chance
    // is practically impossible.
    for (int i = 0; i < 20000; ++i) {
        const auto v = randomInRange(10, 99);
        ASSERT_GE(v, 10);
        ASSERT_LE(v, 99);
        ++hits[v - 10];
    }
    for (int h : hits) EXPECT_GT(h, 0);
    // With a bound of 1 the only possible result is 0, whatever word is drawn.
    EXPECT_EQ(randomBelow(1), 0u);
    EXPECT_THROW(randomBelow(0), std::invalid_argument);
    EXPECT_THROW(randomInRange(5, 4), std::invalid_argument);
    (void)randomInRange(INT64_MIN, INT64_MAX);  // full range must not overflow
}

}  // namespace
}  // namespace ondrel::platform::crypto
