#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::testing {

struct RelayRequest {
    std::string method;
    std::string path;   // without the query, percent-decoded
    std::string target; // path and query exactly as sent
    std::string query;  // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct RelayReply {
    int status = 200;
    std::string body;  // JSON, or anything
    static RelayReply json(int status, std::string body) { return {status, std::move(body)}; }
};

// A stand-in for the relay service on 127.0.0.1 (ephemeral port). Replies queued for a method and path
// go first, then the default for that path, then the built-in answers of every endpoint the app calls.
// Authed endpoints answer 401 unless the credential headers match `userId` / `deviceSecret`.
class RelayStandIn {
public:
    RelayStandIn();
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn&) = delete;
    RelayStandIn& operator=(const RelayStandIn&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const;  // "http://127.0.0.1:<port>" + path

    void enqueue(const std::string& method, const std::string& path, RelayReply reply);
    void setDefault(const std::string& method, const std::string& path, RelayReply reply);
    std::vector<RelayRequest> requests() const;
    std::vector<RelayRequest> requests(const std::string& path) const;

    // What the built-in answers hand out.
    void setCredentials(std::string userId, std::string deviceSecret);
    void setSignInToken(std::string token);
    // The translation session's live address, tokens and caption offer. The built-in transcriber (provider
    // "zuzi") hears every piece as "hello there" with the translation "你好".
    void setLivePlan(std::string wsUrl, std::string userToRemoteToken, std::string remoteToUserToken);
    void setCaptions(std::optional<std::string> captionModel, std::optional<std::string> transcriberPath,
                     std::optional<std::string> transcriberModel = std::nullopt);

    // The share API: publish (201 with "id", "url" and, for a validity in days, "expiresAt"), close (204, or
    // 404 for a page it does not hold live) and statistics ({"shares": [...]} of the asked ids it knows).
    struct Share {
        std::string id;
        std::string state = "live";  // "revoked" once closed
        std::int64_t views = 0;
        std::string body;  // the publish request's body
    };
    std::vector<Share> shares() const;
    void setShareViews(const std::string& id, std::int64_t views);

    // The browser: loads the sign-in page (GET, real HTTP on its own thread), and hands the app URL the
    // page redirects to to `deliver` (on that thread). `deliver` gets nothing when the page did not redirect.
    void browse(const std::string& url, std::function<void(std::optional<std::string>)> deliver);

    struct State;

private:
    std::shared_ptr<State> state_;
    int port_ = 0;
};

}  // namespace ondrel::testing
