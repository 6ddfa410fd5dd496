/*
 * Runs a local HTTP server that plays the relay for tests, with answers that a test can script.
 * Each request is recorded, then answered from the queue for its method and path, else from the
 * default set for them, else from built-in endpoint logic that reads the configured tokens,
 * credentials and shares. One mutex guards what the server's threads and the test's threads share,
 * so the setters can be called while the server runs. The constructor returns only once the server
 * is listening, and the destructor stops it before joining the browser threads.
 */
#include "testing/relay/relay_stand_in.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <list>
#include <mutex>
#include <strings.h>
#include <thread>

namespace ondrel::testing {

using nlohmann::json;

// Lengths are compared first because a string_view need not end in a null, and so that a mere
// prefix does not match. When a header came twice, the first one wins.
std::optional<std::string> RelayRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

// Everything the handlers and the public methods both touch is accessed under `mutex`. The
// exceptions are `server`, `thread` and `base`, which the constructor sets up before a request can
// arrive.
struct RelayStandIn::State {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, std::deque<RelayReply>> queued;
    std::map<std::string, RelayReply> defaults;
    std::vector<RelayRequest> requests;
    std::string userId = "user-1", deviceSecret = "secret-1", signInToken = "signin-token";
    std::string wsUrl = "ws://127.0.0.1:9/ws", upToken = "token-up", downToken = "token-down";
    std::optional<std::string> captionModel, transcriberPath, transcriberModel;
    std::list<std::thread> browsers;
    std::vector<RelayStandIn::Share> shares;
    std::string base;  // "http://127.0.0.1:<port>"

    // Expects the caller to hold `mutex`, as answer() does: it reads and changes `shares` without
    // locking.
    RelayReply shareAPI(const RelayRequest& r, const json& body) {
        const std::string prefix = "/api/desktop/shares/";
        if (r.method == "POST" && r.path == "/api/desktop/shares") {
            // The order matters: a body that failed to parse is not an object, and indexing a
            // const json with a missing key is undefined, so "doc" is looked up only after
            // contains().
            if (!body.is_object() || !body.contains("doc") || !body["doc"].is_object() || !body.contains("days"))
                return {400, R"({"reason":"bad_request"})"};
            // Shares are revoked but never erased, so the size gives unique ids: share-1, share-2
            // and so on.
            Share share{"share-" + std::to_string(shares.size() + 1), "live", 0, r.body};
            json reply = {{"id", share.id}, {"url", base + "/s/" + share.id}};
            // "days" must be present but may be something other than an integer, such as null; the
            // reply then has no "expiresAt". With 7 days it is the current Unix time plus 604800
            // seconds.
            if (body["days"].is_number_integer()) {
                auto now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch());
                reply["expiresAt"] = now.count() + body["days"].get<std::int64_t>() * 86400;
            }
            shares.push_back(std::move(share));
            return {201, reply.dump()};
        }
        if (r.method == "DELETE" && r.path.starts_with(prefix)) {
            std::string id = r.path.substr(prefix.size());
            for (auto& share : shares) {
                // Only a live share can be closed, so a second DELETE of the same id falls through
                // to 404.
                if (share.id == id && share.state == "live") {
                    share.state = "revoked";
                    return {204, ""};
                }
            }
            return {404, R"({"reason":"not_found"})"};
        }
        if (r.method == "GET" && r.path == "/api/desktop/shares") {
            httplib::Params params;
            httplib::detail::parse_query_text(r.query, params);
            json list = json::array();
            // The query repeats the key for several shares, as in ids=share-1&ids=share-2. Unknown
            // ids are left out of the list, while revoked shares still appear with their state.
            for (auto [it, end] = params.equal_range("ids"); it != end; ++it)
                for (const auto& share : shares)
                    if (share.id == it->second)
                        list.push_back({{"id", share.id}, {"state", share.state}, {"views", share.views}});
            return {200, json{{"shares", list}}.dump()};
        }
        return {404, R"({"error":"not found"})"};
    }

    // A missing header yields an empty optional, which never equals a string, so it fails the
    // check like a wrong value does.
    bool authed(const RelayRequest& r) const {
        return r.header("x-ondrel-user-id") == userId && r.header("x-ondrel-device-secret") == deviceSecret;
    }

    // Called with `mutex` held. The order of the branches is part of the behaviour: the sign-in
    // and readiness endpoints come before the credential check, and everything after it needs the
    // headers.
    RelayReply builtIn(const RelayRequest& r) {
        // With exceptions off, malformed or empty JSON gives a discarded value. It is not an
        // object, which is why the branches test is_object() before calling value(), which throws
        // on other types.
        auto body = json::parse(r.body, nullptr, false);
        json authReply = {{"auth", {{"userId", userId}, {"deviceSecret", deviceSecret}}}};
        if (r.method == "GET" && r.path.ends_with("/device/start")) {
            std::string state;
            httplib::Params params;
            httplib::detail::parse_query_text(r.query, params);
            if (auto it = params.find("state"); it != params.end()) state = it->second;
            // For a 302 the reply's body holds the redirect target; answer() moves it into the
            // Location header.
            return {302, "ondrel://auth/complete?token=" + signInToken + "&state=" + state};
        }
        if (r.path == "/api/desktop/auth/device/complete") {
            if (body.is_object() && body.value("token", "") == signInToken) return {200, authReply.dump()};
            return {400, R"({"error":"bad token"})"};
        }
        if (r.path == "/api/desktop/auth/dev-login") return {200, authReply.dump()};
        if (r.path == "/api/relay/readiness") return {200, R"({"checks":{"geminiApiKey":true}})"};
        // Unknown paths also stop here without credentials, so they get 401 rather than 404.
        if (!authed(r)) return {401, R"({"error":"unauthorized"})"};
        if (r.path == "/api/desktop/account")
            return {200, json{{"email", "ada@example.com"}, {"name", "Ada"}, {"image", "https://img.example.com/a.png"}}.dump()};
        if (r.path == "/api/desktop/translation-sessions") {
            std::string user = body.is_object() ? body.value("userLanguage", "zh-Hans") : "zh-Hans";
            std::string remote = body.is_object() ? body.value("remoteLanguage", "en") : "en";
            // Each direction targets the listener's language: with user "zh-Hans" and remote "en",
            // userToRemote carries "en" and remoteToUser "zh-Hans".
            json reply = {{"provider", "gemini-live"},
                          {"model", "live-model"},
                          {"wsUrl", wsUrl},
                          {"sessions",
                           {{"userToRemote", {{"ephemeralToken", upToken}, {"targetLanguageCode", remote}}},
                            {"remoteToUser", {{"ephemeralToken", downToken}, {"targetLanguageCode", user}}}}}};
            // "captions" is left out entirely when neither a model nor a transcriber path is set.
            // A transcriber model without a path has no effect.
            json captions = json::object();
            if (captionModel) captions["model"] = *captionModel;
            if (transcriberPath) {
                captions["transcriber"] = {{"provider", "zuzi"}, {"path", *transcriberPath}};
                if (transcriberModel) captions["transcriber"]["model"] = *transcriberModel;
            }
            if (!captions.empty()) reply["captions"] = captions;
            return {200, reply.dump()};
        }
        if (r.path == "/api/desktop/caption-translations") {
            std::string text = body.is_object() ? body.value("text", "") : "";
            return {200, json{{"translation", "译：" + text}}.dump()};
        }
        if (r.path == "/api/desktop/notes") return {200, R"({"text":"notes"})"};
        if (r.path == "/api/desktop/shares" || r.path.starts_with("/api/desktop/shares/")) return shareAPI(r, body);
        // This path is chosen by the test, so it is matched after the fixed routes; one equal to a
        // fixed route would get that route's answer.
        if (transcriberPath && r.path == *transcriberPath)
            return {200, R"({"heard":true,"original":"hello there","translation":"你好","language":"en"})"};
        return {404, R"({"error":"not found"})"};
    }

    // Runs on the server's worker threads. The request is copied before locking, then recorded and
    // matched to a reply under one lock, so concurrent requests take queued replies in the order
    // they are recorded.
    void answer(const httplib::Request& req, httplib::Response& res) {
        RelayRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = req.body;
        std::optional<RelayReply> reply;
        {
            std::lock_guard lock(mutex);
            requests.push_back(r);
            // The key leaves out the query, so "GET /a?x=1" is served by a reply queued for "GET
            // /a".
            std::string key = r.method + " " + r.path;
            // A drained queue stays in the map, hence the test for emptiness. Queued and default
            // replies skip the credential check, since that lives in builtIn().
            if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
                reply = std::move(it->second.front());
                it->second.pop_front();
            } else if (auto d = defaults.find(key); d != defaults.end()) {
                reply = d->second;
            } else {
                reply = builtIn(r);
            }
        }
        res.status = reply->status;
        if (reply->status == 302) res.set_header("Location", reply->body);
        else if (!reply->body.empty()) res.set_content(reply->body, "application/json");
    }
};

RelayStandIn::RelayStandIn() : state_(std::make_shared<State>()) {
    auto* s = state_.get();
    // The raw pointer stays valid because the destructor joins the server thread before `state_`
    // is released.
    auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->answer(req, res); };
    s->server.Get(".*", handler);
    s->server.Post(".*", handler);
    s->server.Delete(".*", handler);
    // One request per connection ("Connection: close"): a worker waiting for a further request on a kept-
    // alive connection would hold up stopping for seconds.
    s->server.set_keep_alive_max_count(1);
    port_ = s->server.bind_to_any_port("127.0.0.1");
    // Set before the thread starts, since handlers read it for share links; it needs the port that
    // binding has just chosen.
    s->base = url();
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // stop() before the listening loop started would leave it waiting forever.
    while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RelayStandIn::~RelayStandIn() {
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
    std::list<std::thread> browsers;
    {
        std::lock_guard lock(state_->mutex);
        // The threads are taken out under the lock but joined without it: a `deliver` callback
        // still running may call a method that locks the same mutex, and joining while holding it
        // would deadlock.
        browsers.swap(state_->browsers);
    }
    for (auto& t : browsers) t.join();
}

std::string RelayStandIn::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RelayStandIn::enqueue(const std::string& method, const std::string& path, RelayReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queued[method + " " + path].push_back(std::move(reply));
}

// Unlike a queued reply, a default is copied for each request and so serves until replaced.
void RelayStandIn::setDefault(const std::string& method, const std::string& path, RelayReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->defaults[method + " " + path] = std::move(reply);
}

std::vector<RelayRequest> RelayStandIn::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Takes no lock of its own: requests() locks, and the mutex is not recursive.
std::vector<RelayRequest> RelayStandIn::requests(const std::string& path) const {
    std::vector<RelayRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void RelayStandIn::setCredentials(std::string userId, std::string deviceSecret) {
    std::lock_guard lock(state_->mutex);
    state_->userId = std::move(userId);
    state_->deviceSecret = std::move(deviceSecret);
}

// Changes both sides of the sign-in: the token in the redirect and the one the completion endpoint
// accepts.
void RelayStandIn::setSignInToken(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->signInToken = std::move(token);
}

// All three change under one lock, so a session reply never mixes old and new values.
void RelayStandIn::setLivePlan(std::string wsUrl, std::string up, std::string down) {
    std::lock_guard lock(state_->mutex);
    state_->wsUrl = std::move(wsUrl);
    state_->upToken = std::move(up);
    state_->downToken = std::move(down);
}

// Replaces all three settings at once; passing nothing for one withdraws it.
void RelayStandIn::setCaptions(std::optional<std::string> captionModel, std::optional<std::string> transcriberPath,
                               std::optional<std::string> transcriberModel) {
    std::lock_guard lock(state_->mutex);
    state_->captionModel = std::move(captionModel);
    state_->transcriberPath = std::move(transcriberPath);
    state_->transcriberModel = std::move(transcriberModel);
}

std::vector<RelayStandIn::Share> RelayStandIn::shares() const {
    std::lock_guard lock(state_->mutex);
    return state_->shares;
}

void RelayStandIn::setShareViews(const std::string& id, std::int64_t views) {
    std::lock_guard lock(state_->mutex);
    for (auto& share : state_->shares)
        if (share.id == id) share.views = views;
}

// The thread captures the port and not the object, and the destructor joins it. `deliver` runs
// without the lock held, and gets nothing at once, with no request made, when the address is not
// on this server.
void RelayStandIn::browse(const std::string& url, std::function<void(std::optional<std::string>)> deliver) {
    int port = port_;
    std::lock_guard lock(state_->mutex);
    state_->browsers.emplace_back([url, port, deliver = std::move(deliver)] {
        std::string prefix = "http://127.0.0.1:" + std::to_string(port);
        std::optional<std::string> target;
        if (url.starts_with(prefix)) {
            httplib::Client client("127.0.0.1", port);
            // httplib's client does not follow redirects unless told to, so the 302 itself arrives
            // here with its Location.
            auto res = client.Get(url.substr(prefix.size()));
            if (res && res->status == 302 && res->has_header("Location")) target = res->get_header_value("Location");
        }
        deliver(target);
    });
}

}  // namespace ondrel::testing
