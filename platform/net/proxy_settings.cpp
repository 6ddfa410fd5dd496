#include "platform/net/proxy_settings.h"

#include "platform/net/url.h"
#include "platform/text/unicode.h"

#include <proxy.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/runtime/lazy_library.h"

// libproxy, opened at the first desktop proxy lookup (platform/runtime/lazy_library.h).
#define ONDREL_PROXY_FUNCTIONS(X) X(px_proxy_factory_new) X(px_proxy_factory_get_proxies) X(px_proxy_factory_free_proxies)

namespace ondrel::platform::net {

namespace detail {

struct ProxyLibrary {
    ONDREL_PROXY_FUNCTIONS(ONDREL_LAZY_MEMBER)
    // Without the library there is no factory, as when libproxy cannot make one: the lookup finds none.
    template <class R>
    static R failure() {
        if constexpr (!std::is_void_v<R>) return nullptr;
    }
};

const ProxyLibrary* proxyLibrary() {
    ONDREL_LAZY_TABLE(ProxyLibrary, ONDREL_PROXY_FUNCTIONS, "libproxy.so.1");
}

}  // namespace detail

#define ONDREL_PROXY_CALL(name) ONDREL_LAZY_CALL(detail::ProxyLibrary, detail::proxyLibrary, name)
ONDREL_PROXY_FUNCTIONS(ONDREL_PROXY_CALL)
#undef ONDREL_PROXY_CALL

namespace {

std::string env(const char* lower, const char* upper) {
    if (const char* v = std::getenv(lower); v && *v) return v;
    if (const char* v = std::getenv(upper); v && *v) return v;
    return {};
}

// Host names compare in ASCII, whatever the process locale.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return s;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
    ProxySettings p;
    p.http = env("http_proxy", "HTTP_PROXY");
    p.https = env("https_proxy", "HTTPS_PROXY");
    p.all = env("all_proxy", "ALL_PROXY");
    std::string list = env("no_proxy", "NO_PROXY");
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry = lowered(text::trimWhitespaceAndNewlines(
            std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        while (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
        if (!entry.empty()) p.noProxy.push_back(entry);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return p;
}

bool ProxySettings::bypasses(const std::string& host) const {
    std::string h = lowered(host);
    for (const auto& entry : noProxy) {
        if (entry == "*") return true;
        if (h == entry) return true;
        if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

namespace {

// The first of the desktop's proxies for the URL, in the form curl and the WebSocket tunnel take.
std::string desktopProxyFor(const Url& url) {
    // One factory for the process: it loads the configuration modules once and is safe across threads.
    static pxProxyFactory* factory = px_proxy_factory_new();
    if (!factory) return {};
    // A WebSocket address takes the proxy of the HTTP scheme it starts from, as the desktop settings
    // and PAC files know only those.
    std::string asked = url.absoluteString();
    if (url.scheme() == "ws" || url.scheme() == "wss") asked.replace(0, 2, "http");
    char** proxies = px_proxy_factory_get_proxies(factory, asked.c_str());
    if (!proxies) return {};
    std::string first = proxies[0] ? proxies[0] : "direct://";
    px_proxy_factory_free_proxies(proxies);
    if (first == "direct://") return {};
    // libproxy's SOCKS of no stated version (GNOME's): version 5, names resolved by the proxy.
    if (first.starts_with("socks://")) return "socks5h://" + first.substr(8);
    return first;
}

// Lookups queue for one thread: a PAC file fetched for one of them holds up no connection's own thread.
class LookupThread {
public:
    static LookupThread& shared() {
        static auto* thread = new LookupThread;  // never destroyed: a lookup may still run at exit
        return *thread;
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    LookupThread() {
        std::thread([this] {
            while (true) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

ProxySettings ProxySettings::fromDesktop() {
    ProxySettings p;
    p.desktop = true;
    return p;
}

void lookUpProxy(const ProxySettings& settings, const Url& url, std::function<void(std::string proxy)> done) {
    if (!settings.desktop) return done(settings.proxyFor(url));
    LookupThread::shared().post([url, done = std::move(done)] { done(desktopProxyFor(url)); });
}

std::string ProxySettings::proxyFor(const Url& url) const {
    if (desktop) return desktopProxyFor(url);
    if (bypasses(url.host())) return {};
    // WebSocket addresses take the proxy of the HTTP scheme they start from.
    if (url.scheme() == "https" || url.scheme() == "wss") return !https.empty() ? https : all;
    if (url.scheme() == "http" || url.scheme() == "ws") return !http.empty() ? http : all;
    return all;
}

bool ProxySettings::httpsProxyOn() const { return !https.empty(); }

bool ProxySettings::socksProxyOn() const { return lowered(all).rfind("socks", 0) == 0; }

}  // namespace ondrel::platform::net
