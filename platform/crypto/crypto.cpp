/*
 * Wraps OpenSSL for SHA-256, HMAC, PBKDF2 and random bytes, and implements the hex and base64url
 * codecs by hand. Bad arguments throw std::invalid_argument, a failing OpenSSL call throws
 * std::runtime_error, and malformed text given to a decoder returns nullopt. The one-shot hashes
 * run through the incremental Sha256 class, and the token helpers feed randomBytes() into the
 * encoders.
 */
#include "platform/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace ondrel::platform::crypto {

// Owns the OpenSSL context, which is ready for updates as soon as construction succeeds.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    State() : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            // A destructor does not run for an object whose constructor throws, so the context is
            // freed by hand here. Freeing null is allowed, which covers a failed allocation.
            EVP_MD_CTX_free(ctx);
            throw std::runtime_error("SHA-256 unavailable");
        }
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// The destructor and the moves are defaulted here because unique_ptr needs the complete State to
// delete it, and the header only declares it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
    // A moved-from hasher has no state; it gets a fresh one here and can be used again.
    if (!state_) state_ = std::make_unique<State>();
    if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

Sha256Digest Sha256::finish() {
    if (!state_) state_ = std::make_unique<State>();
    Sha256Digest digest{};
    unsigned int length = 0;
    // The context is initialised again straight after the digest is taken, so the next update()
    // begins a new message instead of continuing a finished one.
    if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size() ||
        EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 finish failed");
    }
    return digest;
}

Sha256Digest sha256(ByteView data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

Sha256Digest sha256(std::string_view data) { return sha256(bytesOf(data)); }

std::string sha256Hex(ByteView data) { return toHex(sha256(data)); }

std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }

Sha256Digest hmacSha256(ByteView key, ByteView data) {
    // OpenSSL takes the key length as an int, so a larger size is refused before the cast below
    // could change it.
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("HMAC key too large");
    Sha256Digest out{};
    unsigned int length = 0;
    // An empty view may hold a null pointer. This byte supplies a valid address while the length
    // stays zero, so it is not read.
    static const std::uint8_t kEmpty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
              data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &length) ||
        length != out.size()) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    return out;
}

Bytes pbkdf2HmacSha256(std::string_view password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    if (iterations == 0) throw std::invalid_argument("PBKDF2 needs at least one iteration");
    // All four values are narrowed to int for OpenSSL, so each is checked first.
    if (iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        salt.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("PBKDF2 input too large");
    }
    Bytes out(length);
    if (length == 0) return out;
    // OpenSSL wants a non-null salt pointer even for an empty salt.
    static const std::uint8_t kEmpty = 0;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                          out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
        // Pieces of at most 1 MiB keep the length within int for any count; 3 MiB takes three
        // calls, and a count of zero makes none.
        const std::size_t chunk = std::min<std::size_t>(count - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("secure random source failed");
        }
        done += chunk;
    }
    return out;
}

namespace {
// Every 64-bit pattern is a possible result, which randomInRange() relies on for the full range.
std::uint64_t randomWord() {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return value;
}
}  // namespace

std::uint64_t randomBelow(std::uint64_t bound) {
    if (bound == 0) throw std::invalid_argument("randomBelow needs a positive bound");
    // Values at or above the largest multiple of `bound` are redrawn so every result is equally likely.
    const std::uint64_t rejectFrom = std::numeric_limits<std::uint64_t>::max() -
                                     std::numeric_limits<std::uint64_t>::max() % bound;
    // With a bound of 10 the maximum leaves remainder 5, so the top six values are redrawn and
    // each remainder keeps the same number of sources. At most half of the draws are rejected for
    // any bound, so the loop ends quickly in practice.
    for (;;) {
        const std::uint64_t value = randomWord();
        if (value < rejectFrom) return value % bound;
    }
}

std::int64_t randomInRange(std::int64_t low, std::int64_t high) {
    if (high < low) throw std::invalid_argument("randomInRange: empty range");
    // The subtraction is done unsigned because high - low can exceed the signed range; -5 to 5
    // gives a span of 10.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // For the full 64-bit range span + 1 would wrap to 0, which randomBelow() refuses, so a raw
    // word is used there.
    const std::uint64_t offset = span == std::numeric_limits<std::uint64_t>::max() ? randomWord()
                                                                                   : randomBelow(span + 1);
    // The sum is also unsigned, so it wraps instead of overflowing: low -5 with offset 7 comes out
    // as 2.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + offset);
}

std::string randomHexToken(std::size_t byteCount) { return toHex(randomBytes(byteCount)); }

std::string randomBase64UrlToken(std::size_t byteCount) { return base64Url(randomBytes(byteCount)); }

std::string toHex(ByteView data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

namespace {
// Returns 0 to 15 for a digit in either case and -1 for anything else, which fromHex() turns into
// nullopt.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64UrlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::optional<Bytes> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string base64Url(ByteView data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is 4n/3 rounded up, the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4
    // characters.
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form 24 bits that are read as four 6-bit indexes, highest first: "foo" gives
        // 25, 38, 61, 47, which is "Zm9v".
        const std::uint32_t n = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out.push_back(kAlphabet[n >> 18 & 63]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.push_back(kAlphabet[n >> 6 & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    // One or two bytes may remain. Their missing low bits are zero, so "f" becomes indexes 25 and
    // 32, "Zg".
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t n = data[i] << 16;
        out.push_back(kAlphabet[n >> 18 & 63]);
        out.push_back(kAlphabet[n >> 12 & 63]);
    } else if (rest == 2) {
        const std::uint32_t n = data[i] << 16 | data[i + 1] << 8;
        out.push_back(kAlphabet[n >> 18 & 63]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.push_back(kAlphabet[n >> 6 & 63]);
    }
    return out;
}

std::optional<Bytes> fromBase64Url(std::string_view text) {
    // Padding is dropped only when it fills the text to a multiple of four. Any "=" still left
    // afterwards is refused as an unknown character.
    if (text.size() % 4 == 0) {
        // Up to two "=" of padding, only at the end.
        for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
    }
    // A lone last character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64UrlValue(c);
        if (v < 0) return std::nullopt;
        // Old bits shift out at the top of the unsigned accumulator harmlessly, since only the
        // lowest `bits` of it are still pending.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
        }
    }
    // Leftover bits must be zero, or the text was not produced by an encoder.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace ondrel::platform::crypto
