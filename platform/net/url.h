#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::platform::net {

// An absolute URL, parsed once. Parts are kept as text so the value is cheap to copy and
// compare; parsing is done by libcurl's URL API so what we accept is exactly what the transport accepts.
class Url {
public:
    // Absolute URLs with a scheme only; any scheme is accepted (callers decide which they allow).
    static std::optional<Url> parse(std::string_view text);
    // Whether a reference starts with a scheme ("mailto:", "https:"), so it is absolute, not relative.
    static bool hasScheme(std::string_view reference);

    // The text exactly as parsed (no "/" added to a bare host, no case folded).
    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }   // lower case
    // Host without the brackets of an IPv6 literal; empty when the URL has none.
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }       // only when written in the URL
    const std::string& path() const { return path_; }       // "/" at least for hierarchical URLs
    const std::string& query() const { return query_; }     // without "?"

    // The path component appended: "chat/completions" on ".../v1/" gives ".../v1/chat/completions".
    // A base path without a trailing "/" gets one between.
    Url appendingPath(std::string_view component) const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_, scheme_, host_, path_, query_;
    std::optional<int> port_;
};

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with upper-case digits: safe as one path
// segment and as a query value, so the text can never add a segment, a query or a fragment.
std::string percentEncodeComponent(std::string_view text);
// A file URL of an absolute path ("file:///a/b%20c/"), each segment percent-encoded.
std::string fileURL(std::string_view path);

}  // namespace ondrel::platform::net
