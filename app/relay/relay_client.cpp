/*
 * Talks to the relay over HTTP and turns its JSON replies into typed results or errors. The
 * network calls go through request(), which resolves the path, adds the credentials when asked and
 * maps the reply to a JSON object or an exception. Browser sign-in is spread over several calls:
 * signIn() stores a promise beside a random state and opens the page, handle() takes the callback
 * URL, completeSignIn() trades the token for credentials, and finishSignIn() wakes the waiter. The
 * credentials live in `auth` and in a file tied to the base address, from which make() restores
 * them.
 */
#include "app/relay/relay_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "app/relay/gemini_live_messages.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http_awaitables.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/files.h"
#include "platform/system/url_scheme.h"
#include "platform/text/localization.h"
#include "platform/storage/json_coding.h"
#include "platform/text/unicode.h"
#include "platform/runtime/time_limits.h"

extern char** environ;

namespace ondrel {

using nlohmann::json;
using platform::text::localized;
namespace net = platform::net;
namespace runtime = platform::runtime;
namespace storage = platform::storage;

namespace {

std::vector<std::string>& arguments() {
    static std::vector<std::string> args;
    return args;
}

// Accepts "name=value" and "name value". The joined form is looked for in the whole list first, so
// it wins even when it stands later: {"--relay-api", "B", "--relay-api=A"} gives A. A bare name at
// the end gives nothing.
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args)
        if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

std::optional<std::string> lookup(const RelayClient::Environment& env, const char* key) {
    auto it = env.find(key);
    return it == env.end() ? std::nullopt : std::optional(it->second);
}

// Treats a missing key, a value of another type and a non-object alike, so the parsers below can
// read replies of any shape without running into nlohmann's type exceptions.
std::optional<std::string> stringAt(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const json* objectAt(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string origin(const net::Url& url) {
    std::string out = url.scheme() + "://";
    out += url.host().find(':') != std::string::npos ? "[" + url.host() + "]" : url.host();
    if (url.port()) out += ":" + std::to_string(*url.port());
    return out;
}

// Reads up to three dot-separated numbers from the start of the release string that uname()
// reports and leaves the rest at 0: "6.8-rc1" stops at the dash and gives "6.8.0". If uname()
// fails the result is "0.0.0".
std::string osVersion() {
    struct utsname name {};
    int parts[3] = {0, 0, 0};
    if (uname(&name) == 0) {
        std::string release = name.release;
        std::size_t i = 0;
        for (int k = 0; k < 3 && i < release.size() && std::isdigit(uint8_t(release[i])); ++k) {
            std::size_t end = i;
            while (end < release.size() && std::isdigit(uint8_t(release[end]))) ++end;
            parts[k] = std::stoi(release.substr(i, end - i));
            if (end >= release.size() || release[end] != '.') break;
            i = end + 1;
        }
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

}  // namespace

const net::Url& RelayClient::production() {
    static const net::Url url = *net::Url::parse("https://relay.ondrel.app");
    return url;
}

const net::Url& RelayClient::local() {
    static const net::Url url = *net::Url::parse("http://127.0.0.1:4000");
    return url;
}

void RelayClient::setProcessArguments(std::vector<std::string> args) { arguments() = std::move(args); }

// Splits at the first '=' so that a value may contain more of them: "A=b=c" gives A and "b=c".
// Entries without '=' are skipped, and emplace() keeps the first of two entries with the same
// name.
RelayClient::Environment RelayClient::processEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string item = *e;
        auto eq = item.find('=');
        if (eq != std::string::npos) env.emplace(item.substr(0, eq), item.substr(eq + 1));
    }
    return env;
}

// The qualifier is needed: an unqualified call would find this member and recurse without end.
std::string RelayClient::appVersion() { return ondrel::appVersion(); }

// Takes the first override that is present, even an empty one, and judges just that one. If it is
// unusable the later sources are not tried and the mode decides: an ftp address in
// ONDREL_API_BASE_URL hides a good ONDREL_RELAY_BASE_URL and ends at production() unless a local
// mode is set.
net::Url RelayClient::resolveBaseURL(const Environment& env, const std::vector<std::string>& args) {
    auto override_ = lookup(env, "ONDREL_API_BASE_URL");
    if (!override_) override_ = lookup(env, "ONDREL_RELAY_BASE_URL");
    if (!override_) override_ = option(args, "--relay-api");
    if (override_) {
        std::string text = withoutTrailingSlashes(platform::text::trimWhitespace(*override_));
        auto url = net::Url::parse(text);
        // Plain http carries the device secret in the clear: loopback hosts only.
        if (url && (url->scheme() == "https" || (url->scheme() == "http" && isLoopbackHost(url->host())))) return *url;
    }
    auto mode = lookup(env, "ONDREL_API_ENV");
    if (!mode) mode = option(args, "--ondrel-api");
    std::string m = mode.value_or("");
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool localFlag = std::find(args.begin(), args.end(), "--local-api") != args.end();
    if (m == "local" || m == "localhost" || localFlag) return local();
    return production();
}

// The constructor is private, hence the plain `new`, and a shared_ptr has to own the object
// because the coroutines call shared_from_this(). restore() runs before the caller can set
// folderOverride, so it reads the default folder; a caller that sets an override has to call
// restore() again.
std::shared_ptr<RelayClient> RelayClient::make(std::optional<net::Url> baseURL, net::HttpClient* http) {
    auto base = baseURL ? *baseURL : resolveBaseURL(processEnvironment(), arguments());
    auto client = std::shared_ptr<RelayClient>(new RelayClient(std::move(base), http));
    client->restore();
    return client;
}

RelayClient::RelayClient(net::Url baseURL, net::HttpClient* http) : baseURL_(std::move(baseURL)), http_(http) {
    openBrowser = [](const std::string& url) { platform::system::openURL(url); };
}

std::string RelayClient::baseText() const { return withoutTrailingSlashes(baseURL_.absoluteString()); }

std::optional<net::Url> RelayClient::resolve(const std::string& path) const {
    // A full address is taken as it is, even for another server; request() is what keeps the
    // credentials from going there.
    if (net::Url::hasScheme(path)) return net::Url::parse(path);
    if (path.starts_with("//")) return net::Url::parse(baseURL_.scheme() + ":" + path);
    if (path.starts_with("/")) return net::Url::parse(origin(baseURL_) + path);
    std::string dir = baseURL_.path();
    // Drops the last segment of the base path, as a browser does for a relative link: "/api/v1"
    // becomes "/api/", so "x" resolves to "/api/x". Without a slash rfind() gives npos, npos + 1
    // wraps to 0, and the empty result becomes "/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    if (path.starts_with("?")) return net::Url::parse(origin(baseURL_) + baseURL_.path() + path);
    return net::Url::parse(origin(baseURL_) + dir + path);
}

// The parameters come by value because the coroutine needs its own copies while suspended;
// references to a caller's temporaries could dangle. Throws on a transport failure and on a status
// outside 200 to 299. Otherwise it returns a JSON object, empty when the body was empty, not JSON
// or not an object.
runtime::Task<json> RelayClient::request(std::string path, std::string method, std::optional<json> body,
                                         bool authed) {
    auto url = resolve(path);
    if (!url) throw RelayError::server("Bad relay path");
    net::HttpRequest req;
    req.url = *url;
    req.method = method;
    req.timeout = std::chrono::seconds(30);
    req.setHeader("User-Agent", "Ondrel/" + appVersion() + " (macOS)");
    if (authed) {
        auto current = auth.peek();
        if (!current) throw RelayError::notSignedIn();
        // The credentials go only to the relay itself, whatever path a reply named.
        if (url->scheme() != baseURL_.scheme() || url->host() != baseURL_.host() || url->port() != baseURL_.port()) {
            debugLog("relay: refused to send credentials to another server");
            throw RelayError::server("Bad relay path");
        }
        req.setHeader("x-ondrel-user-id", current->userId);
        req.setHeader("x-ondrel-device-secret", current->deviceSecret);
    }
    if (body) {
        req.setHeader("Content-Type", "application/json");
        req.body = body->dump();
    }
    auto result = co_await net::fetch(std::move(req), http());
    if (auto* error = std::get_if<net::HttpError>(&result)) throw TransportError(error->description, error->transient);
    auto& reply = std::get<net::HttpReply>(result);
    int status = reply.response.status;
    auto parsed = platform::storage::decodeJsonOrDiscarded(reply.body);
    json map = parsed.is_object() ? std::move(parsed) : json::object();
    if (status >= 200 && status <= 299) co_return map;
    // The order of these checks decides the error: 401 wins over a reason in the body, and the
    // transcriber reason wins over 429.
    if (status == 401) throw RelayError::notSignedIn();
    if (stringAt(map, "reason") == "transcriber_not_enabled") throw RelayError::transcriberNotEnabled();
    if (status == 429) throw RelayError::rateLimited();
    auto error = stringAt(map, "error");
    auto message = stringAt(map, "message");
    // Joins the two texts without repeating one: "a" and "b" give "a: b", "down" twice gives
    // "down", and a message without an error stands alone. With neither, the fallbacks below
    // apply.
    std::string text = error.value_or("");
    if (message && message != error) text = text.empty() ? *message : text + ": " + *message;
    if (status == 503) throw RelayError::unavailable(text.empty() ? localized("翻译服务暂不可用") : text);
    throw RelayError::server(text.empty() ? "Relay request failed (" + std::to_string(status) + ")" : text);
}

// ---- sign-in and credentials ----------------------------------------------------------------------------

runtime::Task<void> RelayClient::signIn(double timeoutSeconds) {
    auto self = shared_from_this();
    // One sign-in waits at a time, so a new one ends the old. The member is emptied before the
    // rejection, so code woken by it does not find the old promise here.
    if (pendingContinuation_) {
        auto old = std::move(*pendingContinuation_);
        pendingContinuation_.reset();
        old.reject(std::make_exception_ptr(RelayError::server(localized("已重新开始登录"))));
    }
    // Sixteen random bytes, written as 32 hex digits. The callback has to bring this value back,
    // which ties it to the attempt that is waiting.
    std::string state = platform::crypto::randomHexToken(16);
    pendingState_ = state;
    signingIn.set(true);
    auto page = baseURL_.appendingPath("device/start").absoluteString();
    if (auto q = page.find('?'); q != std::string::npos) page.resize(q);
    page += "?state=" + state;
    auto [promise, future] = runtime::makePromise<void>();
    pendingContinuation_ = promise;
    std::weak_ptr<RelayClient> weak = self;
    // The timer is not cancelled when the sign-in ends sooner. It holds the client weakly, so it
    // does not prolong its life, and it compares the state, so a timer left from an earlier
    // attempt does not end a later one.
    runtime::RunLoop::main().postAfter(
        std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(timeoutSeconds)), [weak, state] {
            auto client = weak.lock();
            if (client && client->pendingState_ == state)
                client->finishSignIn(std::make_exception_ptr(RelayError::server(localized("登录超时，请再试一次"))));
        });
    // Opened last, so that the promise, the state and the timer are in place before a callback can
    // arrive.
    if (openBrowser) openBrowser(page);
    try {
        co_await future;
    } catch (...) {
        // A replacement still waiting keeps the flag up.
        signingIn.set(pendingContinuation_.has_value());
        throw;
    }
    // Awaited before the flag is set, so whoever sees signingIn turn false finds the result of the
    // refresh already published. The flag is worked out afresh because another sign-in may have
    // begun during the wait.
    co_await refreshAccount();
    signingIn.set(pendingContinuation_.has_value());
}

// Ends the waiting sign-in, with success when `error` is null, and forgets its state so that the
// same callback URL does not match again. With nobody waiting it just clears the state.
void RelayClient::finishSignIn(std::exception_ptr error) {
    auto taken = std::move(pendingContinuation_);
    // Moving from an optional leaves it engaged, so without the reset has_value() would still
    // report a waiting sign-in.
    pendingContinuation_.reset();
    pendingState_.reset();
    if (!taken) return;
    if (error) taken->reject(error);
    else taken->resolve();
}

void RelayClient::cancelSignIn() {
    if (pendingContinuation_) finishSignIn(std::make_exception_ptr(CancellationError()));
}

// The result says whether the URL carries this app's scheme, not whether the sign-in worked.
// Failures reach the caller of signIn() through the promise it awaits.
bool RelayClient::handle(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme = url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != platform::system::kAppURLScheme) return false;
    auto parts = platform::system::splitURL(url);
    if (parts.host != "auth" || parts.path != "/complete") return true;
    std::optional<std::string> token, state;
    for (const auto& [name, value] : parts.query) {
        if (name == "token" && !token) token = value;
        if (name == "state" && !state) state = value;
    }
    if (!token) {
        finishSignIn(std::make_exception_ptr(RelayError::server(localized("登录返回的信息不完整"))));
        return true;
    }
    if (!pendingState_ || !state || *state != *pendingState_) {
        finishSignIn(std::make_exception_ptr(RelayError::server(localized("这次登录已过期，请再试一次"))));
        return true;
    }
    runtime::spawn(completeSignIn(*token, *state));
    return true;
}

// handle() starts this without awaiting it, so errors are caught and handed to finishSignIn().
// adoptAuth() has to come before that call, because the woken signIn() goes straight on to
// refreshAccount(), which does nothing without credentials.
runtime::Task<void> RelayClient::completeSignIn(std::string token, std::string state) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        json body = {{"token", token}, {"state", state}};
        auto reply = co_await request(std::string("/api/desktop/auth/device/complete"), std::string("POST"), body, false);
        adoptAuth(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    finishSignIn(failure);
}

void RelayClient::adoptAuth(const json& reply) {
    auto* inner = objectAt(reply, "auth");
    auto userId = inner ? stringAt(*inner, "userId") : std::nullopt;
    auto secret = inner ? stringAt(*inner, "deviceSecret") : std::nullopt;
    if (!userId || !secret || userId->empty() || secret->empty())
        throw RelayError::server(localized("登录没有返回设备凭证"));
    persist({*userId, *secret});
}

// Memory comes first, so a disk failure is logged and the sign-in still holds for this run, though
// the new credentials will not be there to restore. The base address is stored with them so that
// restore() can tell which server they belong to.
void RelayClient::persist(const DeviceAuth& value) {
    auth.set(value);
    std::string bytes = json{{"userId", value.userId}, {"deviceSecret", value.deviceSecret},
                             {"relayBaseUrl", baseText()}}.dump();
    auto file = authFile();
    if (auto error = storage::createPrivateFolder(file.parent_path())) {
        debugLog("relay: cannot store the sign-in: " + error->message());
        return;
    }
    if (auto error = storage::writePrivateFile(file, bytes)) debugLog("relay: cannot store the sign-in: " + error->message());
}

std::filesystem::path RelayClient::authFile() const {
    return (folderOverride ? *folderOverride : supportFolder()) / "ondrel-auth.json";
}

void RelayClient::restore() {
    // A folder that is not privately ours may hold planted credentials.
    if (!storage::isFolder(authFile().parent_path())) return;
    if (auto error = storage::createPrivateFolder(authFile().parent_path())) {
        debugLog("relay: not reading the sign-in: " + error->message());
        return;
    }
    auto bytes = storage::readFile(authFile());
    if (!bytes) return;
    auto stored = platform::storage::decodeJsonOrDiscarded(*bytes);
    auto userId = stringAt(stored, "userId");
    auto secret = stringAt(stored, "deviceSecret");
    auto base = stringAt(stored, "relayBaseUrl");
    if (!userId || !secret || !base) return;
    // Credentials saved for one server are not loaded for another: a file written under
    // production() is ignored by a client on local().
    if (withoutTrailingSlashes(*base) != baseText()) return;
    if (userId->empty() || secret->empty()) return;
    auth.set(DeviceAuth{*userId, *secret});
}

void RelayClient::signOut() {
    auth.set(std::nullopt);
    account.set(std::nullopt);
    (void)storage::removeItem(authFile());
}

runtime::Task<void> RelayClient::devLogin(std::string email) {
    auto self = shared_from_this();
    json body = {{"email", email}};
    auto reply = co_await request(std::string("/api/desktop/auth/dev-login"), std::string("POST"), body, false);
    adoptAuth(reply);
    co_await refreshAccount();
}

// Reports through the published values: success sets `account` and clears lastError, a 401 signs
// out, and another failure sets lastError while the account stays as it was.
runtime::Task<void> RelayClient::refreshAccount() {
    auto self = shared_from_this();
    auto current = auth.peek();
    if (!current) co_return;
    std::optional<RelayError> relayError;
    std::optional<std::string> otherError;
    try {
        auto reply = co_await request("/api/desktop/account?userId=" + net::percentEncodeComponent(current->userId), std::string("GET"),
                                      std::nullopt, true);
        account.set(parseAccount(reply));
        lastError.set(std::nullopt);
        co_return;
    } catch (const RelayError& e) {
        relayError = e;
    } catch (const std::exception& e) {
        otherError = e.what();
    }
    if (relayError && relayError->kind() == RelayError::Kind::notSignedIn) {
        signOut();
        co_return;
    }
    lastError.set(relayError ? relayError->description() : *otherError);
}

// Looks for each field at the top level first and inside "account" second. A value of the wrong
// type counts as missing, so {"email":3,"account":{"email":"e@x"}} gives e@x.
RelayClient::Account RelayClient::parseAccount(const json& reply) {
    static const json empty = json::object();
    const json* inner = objectAt(reply, "account");
    if (!inner) inner = &empty;
    auto pick = [&](const char* key) {
        auto top = stringAt(reply, key);
        return top ? top : stringAt(*inner, key);
    };
    Account a;
    a.email = pick("email");
    a.name = pick("name");
    if (auto image = pick("image")) {
        auto url = net::Url::parse(*image);
        if (url && image->starts_with("https:")) a.image = url->absoluteString();
    }
    return a;
}

// ---- sessions, captions, notes, readiness --------------------------------------------------------------

runtime::Task<RelayClient::TranslationPlan> RelayClient::createTranslationSession(std::string userLanguage,
                                                                                  std::string remoteLanguage) {
    auto self = shared_from_this();
    auto current = auth.peek();
    if (!current) throw RelayError::notSignedIn();
    json body = {
        {"userId", current->userId},
        {"userLanguage", userLanguage},
        {"remoteLanguage", remoteLanguage},
        {"provider", "gemini-live"},
        {"client", {{"platform", "macOS"}, {"appVersion", appVersion()}, {"osVersion", osVersion()},
                    {"deviceName", "Ondrel"}}},
    };
    // Declared outside the try block so that parsing happens after it: an incomplete plan then
    // keeps its own error text instead of being turned into the general one below.
    json reply;
    try {
        reply = co_await request(std::string("/api/desktop/translation-sessions"), std::string("POST"), body, true);
    } catch (const RelayError& e) {
        // The relay's own words go to the log and the caller gets a localized text. Other kinds,
        // such as rateLimited, pass through unchanged.
        if (e.kind() == RelayError::Kind::server) {
            debugLog("relay: translation session failed: " + e.text());
            throw RelayError::server(localized("翻译连不上"));
        }
        if (e.kind() == RelayError::Kind::unavailable) {
            debugLog("relay: translation session unavailable: " + e.text());
            throw RelayError::unavailable(localized("翻译服务暂不可用"));
        }
        throw;
    }
    co_return parseTranslationPlan(reply);
}

// The provider, the model, the address and both legs are required. Whatever concerns captions is
// optional, and a malformed part there is dropped without failing the plan.
RelayClient::TranslationPlan RelayClient::parseTranslationPlan(const json& reply) {
    if (stringAt(reply, "provider") != "gemini-live") throw RelayError::unavailable(localized("翻译服务暂不可用"));
    auto incomplete = [] { return RelayError::server("Relay returned an incomplete translation session."); };
    auto model = stringAt(reply, "model");
    auto ws = stringAt(reply, "wsUrl");
    auto wsURL = ws ? net::Url::parse(*ws) : std::nullopt;
    if (!model || !wsURL) throw incomplete();
    std::optional<std::string> captionModel;
    std::optional<TranslationPlan::CaptionTranscriber> transcriber;
    if (auto* captions = objectAt(reply, "captions")) {
        captionModel = stringAt(*captions, "model");
        if (auto* t = objectAt(*captions, "transcriber")) {
            auto provider = stringAt(*t, "provider");
            auto path = stringAt(*t, "path");
            if (provider && path && !path->empty()) {
                TranslationPlan::CaptionTranscriber ct;
                ct.provider = *provider;
                ct.path = *path;
                ct.model = stringAt(*t, "model").value_or(*provider);
                auto seconds = t->find("maxSegmentSeconds");
                if (seconds != t->end() && seconds->is_number()) ct.maxSegmentSeconds = seconds->get<double>();
                transcriber = ct;
            }
        }
    }
    static const json empty = json::object();
    const json* sessions = objectAt(reply, "sessions");
    if (!sessions) sessions = &empty;
    auto leg = [&](const char* key) {
        auto* l = objectAt(*sessions, key);
        if (!l) throw incomplete();
        auto token = stringAt(*l, "ephemeralToken");
        auto code = stringAt(*l, "targetLanguageCode");
        if (!token || !code) throw incomplete();
        TranslationPlan::Leg out;
        out.ephemeralToken = *token;
        out.targetLanguageCode = *code;
        out.targetLanguage = stringAt(*l, "targetLanguage").value_or(*code);
        auto expires = l->find("expiresAt");
        if (expires != l->end() && expires->is_number()) {
            out.expiresAt = runtime::dateFromUnixMilliseconds(expires->get<double>());
        }
        return out;
    };
    // Filled by position, in the order the struct declares. Both legs have the same type, so
    // swapping them would still compile.
    TranslationPlan plan{*model, *wsURL, leg("userToRemote"), leg("remoteToUser"), captionModel, transcriber};
    return plan;
}

runtime::Task<std::optional<RelayClient::CaptionTranscription>> RelayClient::transcribeCaption(
    std::vector<uint8_t> wav, std::string path, std::string targetLanguage, std::optional<std::string> languageHint) {
    // An empty result means that nothing was heard, while failures throw. `path` may be a full
    // address, which request() refuses if it leads to another server.
    auto self = shared_from_this();
    // The view carries its length, so zero bytes in the audio do not cut it short. The bytes 1, 2,
    // 3 become "AQID".
    json body = {{"audio", gemini::base64Encode(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()))},
                 {"targetLanguage", targetLanguage}};
    if (languageHint) body["languageHint"] = *languageHint;
    auto reply = co_await request(path, std::string("POST"), body, true);
    auto heard = reply.find("heard");
    if (heard == reply.end() || !heard->is_boolean() || !heard->get<bool>()) co_return std::nullopt;
    auto original = stringAt(reply, "original");
    if (!original || platform::text::trimWhitespaceAndNewlines(*original).empty()) co_return std::nullopt;
    CaptionTranscription out;
    out.original = platform::text::trimWhitespaceAndNewlines(*original);
    if (auto t = stringAt(reply, "translation"); t && !platform::text::trimWhitespaceAndNewlines(*t).empty())
        out.translation = platform::text::trimWhitespaceAndNewlines(*t);
    out.language = stringAt(reply, "language");
    co_return out;
}

runtime::Task<std::string> RelayClient::translateCaption(std::string text, std::string targetLanguage,
                                                         std::vector<std::map<std::string, std::string>> context) {
    auto self = shared_from_this();
    json list = json::array();
    for (const auto& entry : context) list.push_back(entry);
    json body = {{"text", text}, {"targetLanguage", targetLanguage}, {"context", list}};
    auto reply = co_await request(std::string("/api/desktop/caption-translations"), std::string("POST"), body, true);
    co_return stringAt(reply, "translation").value_or("");
}

runtime::Task<std::string> RelayClient::notesCompletion(std::string system, std::string user, int maxTokens,
                                                        bool asJson) {
    auto self = shared_from_this();
    json body = {{"system", system}, {"user", user}, {"maxTokens", maxTokens}, {"json", asJson}};
    auto reply = co_await request(std::string("/api/desktop/notes"), std::string("POST"), body, true);
    auto text = stringAt(reply, "text");
    if (!text) throw RelayError::server("Relay returned no notes.");
    co_return *text;
}

runtime::Task<void> RelayClient::refreshBootstrap() {
    auto self = shared_from_this();
    try {
        auto reply = co_await request(std::string("/api/desktop/bootstrap"), std::string("GET"), std::nullopt, false);
        // A real `true` is needed to turn the flag on. The null check is there because objectAt()
        // gives a null pointer when "featureFlags" is missing; either place is enough to set the
        // flag.
        auto flag = [](const json* object) {
            if (!object) return false;
            auto it = object->find("developmentAccountLogin");
            return it != object->end() && it->is_boolean() && it->get<bool>();
        };
        bootstrap.set(Bootstrap{flag(&reply) || flag(objectAt(reply, "featureFlags"))});
    } catch (const std::exception&) {
        // The last answer stands.
    }
}

// Turns failures into a pair of false and a message, with the error's text in place of "%@",
// instead of throwing.
runtime::Task<std::pair<bool, std::string>> RelayClient::readiness() {
    auto self = shared_from_this();
    std::string failure;
    try {
        auto reply = co_await request(std::string("/api/relay/readiness"), std::string("GET"), std::nullopt, false);
        bool ready = false;
        if (auto* checks = objectAt(reply, "checks")) {
            auto key = checks->find("geminiApiKey");
            ready = key != checks->end() && key->is_boolean() && key->get<bool>();
        }
        co_return std::pair{ready, ready ? localized("翻译服务正常") : localized("翻译服务暂不可用")};
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return std::pair{false, localized("连不上 Ondrel：%@", failure)};
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    // An address as written, never a name that merely starts like one ("127.0.0.1.example").
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace ondrel
