/*
 * Splits absolute URLs into their parts with libcurl's URL parser, and builds new URLs and
 * percent-encoded text. Url::parse fills a Url once from the text; appendingPath parses that
 * stored text again, swaps the path and returns a changed copy. The encoding helpers work without
 * curl, fileURL by encoding a path piece by piece.
 */
#include "platform/net/url.h"

#include <memory>

#include "platform/net/curl_library.h"

namespace ondrel::platform::net {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies curl's string so that it can be freed here. An absent part and a failed read both give
// nullopt, and the caller picks the default.
std::optional<std::string> part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.find("://") == std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    std::string s(text);
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url url;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    url.text_ = std::move(s);
    url.scheme_ = *scheme;
    if (auto host = part(u.get(), CURLUPART_HOST)) {
        std::string h = *host;
        // curl returns an IPv6 host in its brackets; host_ holds it bare, so "[::1]" becomes
        // "::1".
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        url.host_ = h;
    }
    // No default-port flag is passed, so a port is found only when the text names one; otherwise
    // port_ keeps its initial value.
    if (auto port = part(u.get(), CURLUPART_PORT)) {
        try {
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path_ = part(u.get(), CURLUPART_PATH).value_or("/");
    url.query_ = part(u.get(), CURLUPART_QUERY).value_or("");
    return url;
}

// True when a colon ends a valid scheme: "mailto:x" passes, while "a/b:c" stops at the slash and
// "abc" runs out without a colon.
bool Url::hasScheme(std::string_view reference) {
    auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (reference.empty() || !isAlpha(reference[0])) return false;
    for (char c : reference.substr(1)) {
        if (c == ':') return true;
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '.' && c != '-') return false;
    }
    return false;
}

Url Url::appendingPath(std::string_view component) const {
    std::string path = path_;
    // Exactly one slash joins the two: "/a" and "/b" give "/a/b". An empty component still leaves
    // "/a/".
    if (path.empty() || path.back() != '/') path += '/';
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    path += component;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    Url out = *this;
    // If curl refuses either step, the result is an unchanged copy of this URL.
    if (u && curl_url_set(u.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK) {
        if (auto full = part(u.get(), CURLUPART_URL)) out.text_ = *full;
        out.path_ = part(u.get(), CURLUPART_PATH).value_or(path);
    }
    return out;
}

std::string percentEncodeComponent(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, so "é" in UTF-8 becomes "%C3%A9". They must be unsigned, or a high byte
    // would give a negative index into `hex`.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string fileURL(std::string_view path) {
    std::string url = "file://";
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        url += percentEncodeComponent(path.substr(start, slash - start));
        if (slash < path.size()) url += '/';
        start = slash + 1;
    }
    return url;
}

}  // namespace ondrel::platform::net
