/*
 * Publishes a session as a web page through the relay, and closes or queries such pages. All
 * requests go through send, which adds the signed-in user's credentials and turns a missing answer
 * into nullopt. share creates the new page first, then closes the session's older one and saves
 * the new record; an older page that could not be closed is put on the store's pending list, which
 * closePending works through on later calls. The methods are coroutines that use the client after
 * suspending, so it must outlive their tasks.
 */
#include "app/sharing/share_client.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/records/records_locale.h"
#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "app/sharing/share_password.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http_awaitables.h"
#include "platform/net/url.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/json_coding.h"

namespace ondrel {

namespace {

using nlohmann::json;
namespace crypto = platform::crypto;
namespace net = platform::net;
namespace runtime = platform::runtime;
namespace storage = platform::storage;
using platform::runtime::Date;

// The derivation's own thread: 210000 rounds never run on the main thread.
runtime::SerialQueue& derivationQueue() {
    static runtime::SerialQueue queue("app.ondrel.desktop.share");
    return queue;
}

// A body that is not a JSON object becomes an empty one, so callers can look up fields without
// checking first; an HTML error page simply has no "reason".
json objectOf(const std::string& body) {
    auto parsed = storage::decodeJson(body);
    return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

// A missing field and one of another type give the same nullopt.
std::optional<std::string> textAt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Seconds since 1970 as a date, held inside the years 1 to 9999 so that no later arithmetic overflows.
Date dateFromSeconds(double seconds) {
    // Even the upper bound times 1e6 is about 2.5e17 microseconds, well inside 64 bits. 1.5
    // seconds becomes 1500000.
    const double clamped = std::clamp(seconds, -62135596800.0, 253402300799.0);
    return Date(std::chrono::microseconds(std::llround(clamped * 1e6)));
}

// A service's text in one log line: no line breaks, and not longer than a line should be.
std::string forLog(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    if (text.size() > 200) text = text.substr(0, 200) + "…";
    return text;
}

void keepPending(const ShareStore& store, const std::string& sessionID, const ShareRecord& older) {
    auto pending = store.pendingCloses(sessionID);
    PendingClose page{older.id, older.url};
    // Adds the page only once, so repeated failures for the same page do not lengthen the list.
    if (std::find(pending.begin(), pending.end(), page) == pending.end()) pending.push_back(page);
    store.setPendingCloses(sessionID, pending);
    debugLog("share: " + sessionID + " could not close the older page " + forLog(older.id) + ", will try again");
}

void logShared(const std::string& sessionID, const ShareClient::Options& options) {
    std::string how = std::string(rawValue(options.scope)) + ", ";
    how += options.days != 0 ? std::to_string(options.days) + " days" : std::string("never expires");
    // Says only that there is a password; the password itself stays out of the log.
    if (options.password) how += ", password";
    debugLog("share: " + sessionID + " shared (" + how + ")");
}

std::map<std::string, std::string> noHeaders() { return {}; }

// 404 counts as closed because the page no longer exists, so trying again would gain nothing. An
// empty status, meaning no answer, equals neither number and gives false.
bool gone(const std::optional<int>& status) { return status == 204 || status == 404; }

std::optional<std::int64_t> wholeNumber(const json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return std::nullopt;  // beyond the signed range
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Accepts a float only if it is whole: 3.0 gives 3, 3.5 gives nothing. The bound keeps the
        // cast inside the signed 64-bit range, where it is defined, and also turns infinity away.
        if (d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Rejects the entry as a whole if id, state or views is missing or of the wrong type. expiresAt
// may be absent or null, which leaves it empty, but any other non-number rejects the entry too.
std::optional<ShareClient::Stats> statsOf(const json& e) {
    if (!e.is_object()) return std::nullopt;
    auto id = textAt(e, "id");
    auto state = textAt(e, "state");
    auto views = e.contains("views") ? wholeNumber(e["views"]) : std::nullopt;
    if (!id || !state || !views) return std::nullopt;
    ShareClient::Stats stats{*id, std::nullopt, *state, *views};
    if (auto it = e.find("expiresAt"); it != e.end() && !it->is_null()) {
        if (!it->is_number()) return std::nullopt;
        stats.expiresAt = it->get<double>();
    }
    return stats;
}

}  // namespace

ShareClient::ShareClient(std::shared_ptr<RelayClient> relay, ShareStore store)
    : relay_(std::move(relay)), store_(std::move(store)) {}

// Repeating the same share gives the same key, while a change to the document, scope, days, names
// or password gives another. Seven days with names adds "|7|true|" after the scope, followed by
// the password if there is one.
std::string ShareClient::idempotencyKey(const std::string& sessionID, const std::string& canonicalDoc,
                                        const Options& options, const std::string& secret) {
    std::string input = canonicalDoc;
    input += rawValue(options.scope);
    input += "|" + std::to_string(options.days) + "|" + (options.names ? "true" : "false") + "|";
    input += options.password.value_or("");
    const crypto::Sha256Digest mac = crypto::hmacSha256(crypto::bytesOf(secret), crypto::bytesOf(input));
    // Eight bytes of the digest make 16 hex digits after the session's id.
    return sessionID + "-" + crypto::toHex(crypto::ByteView(mac.data(), 8));
}

// Gives nullopt when nobody is signed in, the path does not resolve or no reply arrives; a reply
// with an error status is still a Reply. The parameters are taken by value because the coroutine
// may outlive the caller's arguments.
runtime::Task<std::optional<ShareClient::Reply>> ShareClient::send(std::string method, std::string path,
                                                                   std::optional<std::string> body,
                                                                   std::map<std::string, std::string> headers) {
    const auto auth = relay_->auth.peek();
    if (!auth) co_return std::nullopt;
    auto url = relay_->resolve(path);
    if (!url) co_return std::nullopt;
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = *url;
    request.timeout = std::chrono::seconds(60);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("User-Agent", "Ondrel/" + RelayClient::appVersion() + " (macOS)");
    request.setHeader("x-ondrel-user-id", auth->userId);
    request.setHeader("x-ondrel-device-secret", auth->deviceSecret);
    for (auto& [name, value] : headers) request.setHeader(name, value);
    if (body) request.body = std::move(*body);
    auto result = co_await net::fetch(std::move(request), relay_->http());
    auto* reply = std::get_if<net::HttpReply>(&result);
    if (!reply) co_return std::nullopt;
    co_return Reply{std::move(reply->body), reply->response.status};
}

runtime::Task<ShareClient::Outcome> ShareClient::share(Session session, Options options) {
    if (!relay_->signedIn()) co_return Failed{std::string("unauthorized")};
    // An empty password would protect nothing while the page claims a password.
    if (options.password && SharePassword::isBlank(*options.password)) co_return Failed{std::string("bad_password")};

    // This one encoding serves both the body and the idempotency key, so the key describes the
    // document that is sent.
    const std::string canonical = ShareProjection::encode(ShareProjection::doc(session, options.scope, options.names));
    json body = json::object();
    auto doc = storage::decodeJson(canonical);
    body["doc"] = doc && doc->is_object() ? std::move(*doc) : json::object();
    // Zero days stands for a page without expiry and is sent as the word "never", not as a number.
    if (options.days != 0)
        body["days"] = options.days;
    else
        body["days"] = "never";
    if (options.password) {
        // The salt is drawn here and the lambda owns copies of both inputs, so the work on the
        // other thread touches nothing of this coroutine. Only the verifier enters the body, not
        // the password.
        auto derive = [password = *options.password, salt = crypto::randomBytes(SharePassword::saltBytes)] {
            return SharePassword::verifierObject(password, salt);
        };
        json verifier = co_await runtime::onQueue(derivationQueue(), std::move(derive));
        body["password"] = std::move(verifier);
    }
    auto bytes = storage::encodeJson(body, {.pretty = false});
    if (!bytes) co_return Failed{std::string("bad_document")};

    std::map<std::string, std::string> headers;
    const std::string secret = co_await store_.idempotencySecret();
    // Built from the password and not from the verifier: the verifier's random salt differs at
    // each attempt and would give a repeated share a new key.
    headers.emplace(std::string("Idempotency-Key"), idempotencyKey(session.id, canonical, options, secret));
    auto reply = co_await send(std::string("POST"), std::string("/api/desktop/shares"), std::move(*bytes), headers);
    if (!reply) co_return Failed{std::string("network")};
    // Any reply shows that the service can be reached, so earlier failed closes are tried again
    // here, even if this share was refused. It runs before the older page may join the list below,
    // so that page is not tried twice in a row.
    co_await closePending(session.id);

    const json answer = objectOf(reply->body);
    if (reply->status != 200 && reply->status != 201) {
        // Prefers the service's own reason. Without one, 401 becomes "unauthorized" and other
        // statuses "server_error".
        std::string code = textAt(answer, "reason").value_or(reply->status == 401 ? std::string("unauthorized") : std::string("server_error"));
        debugLog("share: " + session.id + " failed " + std::to_string(reply->status) + " " + forLog(code));
        co_return Failed{std::move(code)};
    }
    auto id = textAt(answer, "id");
    auto url = textAt(answer, "url");
    if (!id || !url) co_return Failed{std::string("server_error")};
    ShareRecord record{*id, *url, std::nullopt, std::string(rawValue(options.scope)), options.password,
                       records_locale::now()};
    if (auto it = answer.find("expiresAt"); it != answer.end() && it->is_number())
        record.expiresAt = dateFromSeconds(it->get<double>());

    const std::optional<ShareRecord> older = co_await store_.read(session.id);
    // The service may answer with the page the session already has; closing it then would take
    // down the page just shared.
    if (older && older->id != record.id) {
        // Passes no session, so revoke neither removes the stored record nor runs the pending
        // list; save replaces the record below.
        const bool closed = co_await revoke(*older, std::nullopt);
        // The older page stays public until the service closes it: keep it to try again.
        if (!closed) keepPending(store_, session.id, *older);
    }
    // Comes after the older record has been read and dealt with, since saving under the same
    // session replaces it.
    store_.save(record, session.id);

    logShared(session.id, options);
    co_return record;
}

runtime::Task<std::optional<int>> ShareClient::close(std::string id) {
    // The id is encoded so that a character such as "/" stays within its path segment: "a/b"
    // becomes "a%2Fb".
    std::string path = "/api/desktop/shares/" + net::percentEncodeComponent(id);
    auto reply = co_await send(std::string("DELETE"), std::move(path), std::nullopt, noHeaders());
    if (!reply) co_return std::nullopt;
    co_return reply->status;
}

runtime::Task<void> ShareClient::closePending(std::string sessionID) {
    auto pages = store_.pendingCloses(sessionID);
    if (pages.empty()) co_return;
    std::vector<PendingClose> left;
    for (const PendingClose& page : pages) {
        auto status = co_await close(page.id);
        // A closed page is dropped from the list; the others are kept in their order for the next
        // call.
        if (gone(status)) continue;
        left.push_back(page);
        debugLog("share: " + sessionID + " could not close " + forLog(page.id) + " (" +
                 (status ? std::to_string(*status) : std::string("no answer")) + ")");
    }
    // Writes only if at least one page was closed, otherwise the stored list is already right.
    if (left != pages) store_.setPendingCloses(sessionID, left);
}

// Returns whether this page is closed, whatever becomes of the pending ones. With a session given,
// its record is removed only on success, so after a failure the page can still be found and
// revoked again.
runtime::Task<bool> ShareClient::revoke(ShareRecord record, std::optional<std::string> sessionID) {
    const std::optional<int> status = co_await close(record.id);
    const bool closed = gone(status);
    if (sessionID) {
        if (closed) store_.remove(*sessionID);
        co_await closePending(*sessionID);
    }
    co_return closed;
}

runtime::Task<std::optional<ShareClient::Stats>> ShareClient::stats(std::string id) {
    std::string path = "/api/desktop/shares?ids=" + net::percentEncodeComponent(id);
    auto reply = co_await send(std::string("GET"), std::move(path), std::nullopt, noHeaders());
    if (!reply || reply->status != 200) co_return std::nullopt;
    auto parsed = storage::decodeJson(reply->body);
    if (!parsed || !parsed->is_object()) co_return std::nullopt;
    // Every member must be a list of statistics, as a strict decoder of the whole reply would have it.
    std::optional<Stats> found;
    // A reply such as {"shares": [], "total": 3} gives nullopt, because "total" is not a list.
    for (const auto& [name, value] : parsed->items()) {
        if (!value.is_array()) co_return std::nullopt;
        for (const json& e : value) {
            auto stats = statsOf(e);
            if (!stats) co_return std::nullopt;
            // Takes the first match under "shares" and keeps looping, so a malformed entry later
            // in the reply still rejects it. A well-formed reply without the id also ends in
            // nullopt.
            if (name == "shares" && !found && stats->id == id) found = std::move(stats);
        }
    }
    co_return found;
}

}  // namespace ondrel
