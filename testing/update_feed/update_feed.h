#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/ai_service/ai_service.h"

namespace ondrel::testing {

// An Ed25519 key pair made fresh for a test.
struct SigningKey {
    SigningKey();
    std::string publicKeyHex;  // the 32-byte raw public key as 64 hex digits
    std::string privateKey;    // 32 raw bytes
    // 64-byte detached signature of `message`.
    std::string sign(const std::string& message) const;
};

// A release feed on 127.0.0.1 (ephemeral port) in the release JSON format, serving the archive,
// "checksums.txt" and "checksums.txt.sig" of one release under "/download/<tag>/".
class UpdateFeedStandIn {
public:
    struct Release {
        std::string tag = "v9.0.0";
        std::string archiveName = "Ondrel-9.0.0-Linux.zip";
        std::string archive = "archive bytes";
        std::optional<std::string> checksums;  // default: "<sha256>  <archiveName>\n"
        std::optional<std::string> signature;  // default: signed with the feed's key
        bool withSignature = true;
        bool draft = false;
        bool prerelease = false;
    };

    UpdateFeedStandIn();

    // Serves "/feed.json" with these releases (an array) and their files.
    void publish(const std::vector<Release>& releases);
    // Serves "/feed.json" with any body.
    void setFeedBody(int status, std::string body);

    std::string feedUrl() const { return server.url("/feed.json"); }
    std::string url(const std::string& path) const { return server.url(path); }
    std::string releaseJson(const Release& release) const;
    std::string checksumsFor(const Release& release) const;

    SigningKey key;
    AIServiceStandIn server;
};

}  // namespace ondrel::testing
