#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Incremental SHA-256, for inputs read in pieces (files).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView data);
    void update(std::string_view data) { update(bytesOf(data)); }
    // Ends the hash; the object starts over afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view data);
// 64 lower-case hex digits.
std::string sha256Hex(ByteView data);
std::string sha256Hex(std::string_view data);

// HMAC-SHA-256 (RFC 2104) of `data` under `key`; any key length.
Sha256Digest hmacSha256(ByteView key, ByteView data);

// PBKDF2 with HMAC-SHA-256 over the password's bytes as given (no terminator).
Bytes pbkdf2HmacSha256(std::string_view password, ByteView salt, std::uint32_t iterations,
                       std::size_t length = 32);

// From the system's secure random source; throws std::runtime_error if it fails (never falls back).
Bytes randomBytes(std::size_t count);
// Uniform in [0, bound) without modulo bias; bound must be > 0.
std::uint64_t randomBelow(std::uint64_t bound);
// Uniform in [low, high] inclusive.
std::int64_t randomInRange(std::int64_t low, std::int64_t high);
// `byteCount` random bytes as 2 * byteCount lower-case hex digits.
std::string randomHexToken(std::size_t byteCount);
// `byteCount` random bytes in base64url without padding.
std::string randomBase64UrlToken(std::size_t byteCount);

// Lower-case hex, no separators.
std::string toHex(ByteView data);
std::optional<Bytes> fromHex(std::string_view hex);
// RFC 4648 base64 with "-" for "+", "_" for "/" and no trailing "=".
std::string base64Url(ByteView data);
// Accepts input with or without padding; nullopt on any other character or an impossible length.
std::optional<Bytes> fromBase64Url(std::string_view text);

}  // namespace ondrel::platform::crypto
