#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/crypto/crypto.h"

namespace ondrel {

// The readable password a share proposes, and the verifier a share request carries in its place: the
// password itself never leaves this machine.
struct SharePassword {
    static constexpr std::uint32_t iterations = 210000;
    static constexpr std::size_t saltBytes = 16;

    // word-number-word: two words of the list (possibly the same) around a number from 10 to 99.
    static std::string make();
    // Blanks alone (or nothing) protect nothing: the share client refuses such a password and the sheet
    // does not offer to send it.
    static bool isBlank(std::string_view password);
    static const std::vector<std::string>& words();
    // PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes: the 32-byte derived key.
    static platform::crypto::Bytes verifier(std::string_view password, platform::crypto::ByteView salt,
                                            std::uint32_t iterations);
    // {"salt": base64url(salt), "iter": iterations, "hash": base64url(SHA-256(derived key))}. Slow (the
    // derivation): call it off the main thread.
    static nlohmann::json verifierObject(std::string_view password, platform::crypto::ByteView salt,
                                         std::uint32_t iterations = SharePassword::iterations);
};

}  // namespace ondrel
