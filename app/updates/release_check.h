#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace ondrel::updates {

// The expected SHA-256 (lower case) of `fileName` in a checksum list as SHA-256 tools print it: per line a
// digest, blanks and the name, which may carry asterisks. Lines are cut at line feeds only, so a CRLF
// file is one long line that matches nothing.
std::optional<std::string> expectedHash(std::string_view fileName, std::string_view checksums);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under `publicKey`, given as 64
// hex digits or as a PEM public key. An empty or unreadable key verifies nothing.
bool verifyEd25519(std::string_view message, std::string_view signature, std::string_view publicKey);

// Whether a download address from the feed may be fetched: https, http only from a loopback feed to a
// loopback host, file: only from a file feed.
bool allowedDownload(const platform::net::Url& address, const platform::net::Url& feed);

}  // namespace ondrel::updates
