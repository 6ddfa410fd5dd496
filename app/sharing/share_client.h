#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/records/session.h"
#include "app/sharing/share_doc.h"
#include "app/sharing/share_store.h"
#include "platform/runtime/task.h"

namespace ondrel {

class RelayClient;

// The client of the relay service's share API: publishes a meeting record as a web page, closes pages and
// reads their view counts. It holds the relay client (base address, device credentials, connection) and
// the share store; every call reads the relay's state afresh. Main thread; the password derivation runs
// on a background queue.
class ShareClient {
public:
    struct Options {
        ShareScope scope = ShareScope::full;
        std::int64_t days = 7;  // 0: never expires
        bool names = false;
        std::optional<std::string> password;
    };
    struct Failed {
        std::string code;  // "unauthorized", "bad_document", "bad_password", "network", "server_error", or the service's reason
        bool operator==(const Failed&) const = default;
    };
    using Outcome = std::variant<ShareRecord, Failed>;

    struct Stats {
        std::string id;
        std::optional<double> expiresAt;
        std::string state;  // "live" while the page is up
        std::int64_t views = 0;
        bool operator==(const Stats&) const = default;
    };

    explicit ShareClient(std::shared_ptr<RelayClient> relay, ShareStore store = ShareStore::standard());

    const std::shared_ptr<RelayClient>& relay() const { return relay_; }
    const ShareStore& store() const { return store_; }

    platform::runtime::Task<Outcome> share(Session session, Options options);
    // Whether the page is gone (204 or 404); then the meeting record's local record is removed when given.
    platform::runtime::Task<bool> revoke(ShareRecord record, std::optional<std::string> sessionID);
    platform::runtime::Task<std::optional<Stats>> stats(std::string id);

    // The key a publish carries: record id, "-", 16 hex digits of HMAC-SHA-256 under `secret` over the
    // canonical document and the options' material text.
    static std::string idempotencyKey(const std::string& sessionID, const std::string& canonicalDoc,
                                      const Options& options, const std::string& secret);

private:
    struct Reply {
        std::string body;
        int status = 0;
    };
    platform::runtime::Task<std::optional<Reply>> send(std::string method, std::string path,
                                                       std::optional<std::string> body,
                                                       std::map<std::string, std::string> headers);
    platform::runtime::Task<std::optional<int>> close(std::string id);
    platform::runtime::Task<void> closePending(std::string sessionID);

    std::shared_ptr<RelayClient> relay_;
    ShareStore store_;
};

}  // namespace ondrel
