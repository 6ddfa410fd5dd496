/*
 * Acts as a release feed on a scripted server: publish() turns releases into one JSON list at
 * /feed.json and sets up the downloads its links name. Each release has an archive, a checksums
 * text and, if wanted, a signature over that text made with a fresh Ed25519 key. Tests can
 * override the checksums or the signature to present a release that does not match.
 */
#include "testing/update_feed/update_feed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace ondrel::testing {

namespace {

// Two lowercase digits a byte, high half first: 0xAF gives "af".
std::string hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex(digest, sizeof digest);
}

}  // namespace

// The private key is 32 random bytes, which Ed25519 accepts as they are; the public key is derived
// from them and kept as 64 hex digits. Throws if either step fails.
SigningKey::SigningKey() {
    privateKey.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(privateKey.data()), 32) != 1)
        throw std::runtime_error("no random bytes");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(privateKey.data()), 32),
        EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t length = sizeof pub;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub, &length) != 1) throw std::runtime_error("no key");
    publicKeyHex = hex(pub, length);
}

// Rebuilds the key from the raw bytes on each call and returns the raw 64-byte signature, not hex.
std::string SigningKey::sign(const std::string& message) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(privateKey.data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 hashes internally, so the digest argument stays null and the message has to go
    // through the one-shot EVP_DigestSign.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    return signature;
}

UpdateFeedStandIn::UpdateFeedStandIn() = default;

std::string UpdateFeedStandIn::checksumsFor(const Release& release) const {
    // The default is one line in the sha256sum layout: hash, two spaces, archive name.
    return release.checksums.value_or(sha256Hex(release.archive) + "  " + release.archiveName + "\n");
}

// The links built here must match the paths publish() registers, since both put them together from
// the tag and file name.
std::string UpdateFeedStandIn::releaseJson(const Release& release) const {
    const std::string base = "/download/" + release.tag + "/";
    nlohmann::json assets = nlohmann::json::array();
    assets.push_back({{"name", release.archiveName},
                      {"browser_download_url", url(base + release.archiveName)},
                      {"size", release.archive.size()}});
    assets.push_back({{"name", "checksums.txt"}, {"browser_download_url", url(base + "checksums.txt")}});
    if (release.withSignature)
        assets.push_back({{"name", "checksums.txt.sig"}, {"browser_download_url", url(base + "checksums.txt.sig")}});
    return nlohmann::json{{"tag_name", release.tag},
                          {"html_url", url("/releases/" + release.tag)},
                          {"draft", release.draft},
                          {"prerelease", release.prerelease},
                          {"assets", assets}}
        .dump();
}

void UpdateFeedStandIn::publish(const std::vector<Release>& releases) {
    std::string body = "[";
    for (const auto& release : releases) {
        // The body is longer than the opening bracket only once a release is in it, so the first
        // gets no comma; an empty list gives "[]".
        if (body.size() > 1) body += ",";
        body += releaseJson(release);
        const std::string base = "/download/" + release.tag + "/";
        // The same text is served and signed, so an overridden checksums file still carries a
        // matching signature unless that is overridden too.
        auto checksums = checksumsFor(release);
        server.setDefault("GET", base + release.archiveName,
                          ScriptedReply::text(200, release.archive, "application/zip"));
        server.setDefault("GET", base + "checksums.txt", ScriptedReply::text(200, checksums));
        if (release.withSignature)
            server.setDefault("GET", base + "checksums.txt.sig",
                              ScriptedReply::text(200, release.signature.value_or(key.sign(checksums)),
                                                  "application/octet-stream"));
    }
    // The feed is replaced last, when the files it links to can already be fetched.
    setFeedBody(200, body + "]");
}

// Also lets a test serve an error status or a body that is not a valid feed.
void UpdateFeedStandIn::setFeedBody(int status, std::string body) {
    server.setDefault("GET", "/feed.json", ScriptedReply::json(status, std::move(body)));
}

}  // namespace ondrel::testing
