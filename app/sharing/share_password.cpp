/*
 * Proposes a readable password and turns the chosen one into the salted verifier that is sent in
 * its place. verifierObject derives a key with PBKDF2, hashes it and packs the hash with the salt
 * and the iteration count, which are needed to repeat the derivation when a password is checked.
 * The word list is the one thing kept between calls.
 */
#include "app/sharing/share_password.h"

#include <nlohmann/json.hpp>

#include "platform/text/unicode.h"

namespace ondrel {

namespace crypto = platform::crypto;

bool SharePassword::isBlank(std::string_view password) { return platform::text::trimWhitespaceAndNewlines(password).empty(); }

const std::vector<std::string>& SharePassword::words() {
    // Split on first use; C++ lets one thread initialise a local static while others wait.
    static const std::vector<std::string> list = [] {
        const std::string_view text =
            "amber apple arrow aspen basil beach birch bloom brook cedar cherry cloud coral comet dawn delta dune "
            "ember fern field flint frost grove harbor hazel honey iris island jade lake lark lemon lily linen maple "
            "meadow mint moss olive orbit pearl pine plum pond quartz rain reed river ruby sage sand shell silk sky "
            "slate snow spruce stone storm sun tide tulip velvet willow wind";
        std::vector<std::string> out;
        for (std::size_t start = 0; start < text.size();) {
            // After the last word find gives npos, and min turns that into the end of the text.
            std::size_t end = std::min(text.find(' ', start), text.size());
            out.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }();
    return list;
}

std::string SharePassword::make() {
    const auto& list = words();
    const std::string& first = list[crypto::randomBelow(list.size())];
    const std::int64_t number = crypto::randomInRange(10, 99);
    const std::string& second = list[crypto::randomBelow(list.size())];
    return first + "-" + std::to_string(number) + "-" + second;
}

crypto::Bytes SharePassword::verifier(std::string_view password, crypto::ByteView salt, std::uint32_t iterations) {
    return crypto::pbkdf2HmacSha256(password, salt, iterations, 32);
}

nlohmann::json SharePassword::verifierObject(std::string_view password, crypto::ByteView salt,
                                             std::uint32_t iterations) {
    const crypto::Bytes key = verifier(password, salt, iterations);
    // The object carries a hash of the derived key, not the key itself.
    const crypto::Sha256Digest hash = crypto::sha256(crypto::ByteView(key));
    return {{"salt", crypto::base64Url(salt)}, {"iter", iterations}, {"hash", crypto::base64Url(hash)}};
}

}  // namespace ondrel
