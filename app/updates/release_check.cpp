/*
 * Answers three separate questions about a release: which digest a checksum list gives for a file
 * name, whether a signature over some bytes holds under a key, and whether a download address is
 * acceptable for the feed that named it. The functions share no state and call neither one another
 * nor the network. Input that does not fit yields nullopt or false.
 */
#include "app/updates/release_check.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <vector>

#include "platform/crypto/crypto.h"

namespace ondrel::updates {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // `tolower` is undefined for negative values, which a plain `char` above 127 can be, hence the
    // detour through `unsigned char`.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Blank-separated pieces of a line, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        auto end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

bool isLoopback(const platform::net::Url& url) {
    const auto& host = url.host();
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr readKey(std::string_view text) {
    // Text that decodes to exactly 32 bytes is the raw key; anything else is tried as PEM below.
    if (auto raw = platform::crypto::fromHex(text); raw && raw->size() == 32)
        return {EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()), EVP_PKEY_free};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return {nullptr, EVP_PKEY_free};
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // PEM can carry other key types, so callers get an Ed25519 key or null.
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
}

}  // namespace

std::optional<std::string> expectedHash(std::string_view fileName, std::string_view checksums) {
    // Invalid UTF-8 cannot produce a line that matches a valid name, so the bytes are read as they are;
    // a CR before LF stays in the line, and since "\r\n" is one character there, it is no line end either.
    std::size_t start = 0;
    while (start <= checksums.size()) {
        auto end = checksums.find('\n', start);
        if (end == std::string_view::npos) end = checksums.size();
        // A CRLF pair is not a break: continue the line past it.
        while (end < checksums.size() && end > start && checksums[end - 1] == '\r') {
            // With "aa  f\r\nbb  g" the line runs to the end of the text and splits into "aa",
            // "f\r\nbb" and "g": three pieces, so it is no candidate.
            auto next = checksums.find('\n', end + 1);
            end = next == std::string_view::npos ? checksums.size() : next;
        }
        auto line = checksums.substr(start, end - start);
        auto parts = pieces(line);
        if (parts.size() == 2) {
            auto name = parts[1];
            while (!name.empty() && name.front() == '*') name.remove_prefix(1);
            while (!name.empty() && name.back() == '*') name.remove_suffix(1);
            if (name == fileName) return lower(parts[0]);
        }
        if (end >= checksums.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool verifyEd25519(std::string_view message, std::string_view signature, std::string_view publicKey) {
    if (signature.size() != 64 || publicKey.empty()) return false;
    auto key = readKey(publicKey);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest type must be null and the message is given in
    // one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Errors can come back as negative numbers, so the result is compared with 1 rather than used
    // as a truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool allowedDownload(const platform::net::Url& address, const platform::net::Url& feed) {
    if (address.scheme() == "https") return !address.host().empty();
    if (address.scheme() == "http") return feed.scheme() == "http" && isLoopback(feed) && isLoopback(address);
    if (address.scheme() == "file") return feed.scheme() == "file";
    return false;
}

}  // namespace ondrel::updates
