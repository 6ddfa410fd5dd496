#include "platform/net/proxy_settings.h"

#include "platform/net/url.h"
#include "platform/text/unicode.h"

#include <gio/gio.h>
#include <proxy.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/runtime/lazy_library.h"
#include "platform/runtime/timer.h"

// libproxy, opened at the first desktop proxy lookup (platform/runtime/lazy_library.h).
#define ONDREL_PROXY_FUNCTIONS(X) \
    X(px_proxy_factory_new) X(px_proxy_factory_get_proxies) X(px_proxy_factory_free_proxies) X(px_proxy_factory_free)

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

// libproxy reads GNOME's settings on these desktops only, and the environment everywhere else.
bool followsGnomeSettings() {
    if (std::getenv("GNOME_DESKTOP_SESSION_ID")) return true;
    const char* session = std::getenv("DESKTOP_SESSION");
    if (!session) return false;
    const std::string_view s = session;
    return s == "gnome" || s == "gnome-wayland" || s == "mate";
}

std::string stringSetting(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// A proxy of that kind is set: a host and a port, as libproxy takes one.
bool proxySet(GSettings* settings, const char* kind) {
    GSettings* child = g_settings_get_child(settings, kind);
    const bool set = !stringSetting(child, "host").empty() && g_settings_get_int(child, "port") > 0;
    g_object_unref(child);
    return set;
}

// Empty when the schema is not installed (GSettings would abort on it).
std::optional<DesktopProxyMode> gnomeProxyMode() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) return std::nullopt;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    DesktopProxyMode mode;
    const std::string kind = stringSetting(settings, "mode");
    if (kind == "auto") {
        mode.automatic = true;
    } else if (kind == "manual") {
        mode.https = proxySet(settings, "https");
        mode.socks = proxySet(settings, "socks");
    }
    g_object_unref(settings);
    return mode;
}

// libproxy's pacrunner runs PAC files in JavaScriptCore, which cannot be unloaded and loaded again: a
// factory freed after its lookup would unload it. Kept loaded for the process instead.
void keepPacRunnerLoaded() {
    static void* kept = ::dlopen("libjavascriptcoregtk-4.0.so.18", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    (void)kept;
}

// The first of the desktop's proxies for the URL, in the form curl and the WebSocket tunnel take.
std::string desktopProxyFor(const Url& url) {
    // A factory keeps the first PAC file it fetched and holds its lock while fetching: with automatic
    // configuration every lookup takes a factory of its own, so an edited PAC file counts at once and one
    // that is slow to come holds no other lookup. Otherwise one factory for the process.
    const bool automatic = desktopProxyMode().automatic;
    if (automatic) keepPacRunnerLoaded();
    auto shared = [] {
        static pxProxyFactory* factory = px_proxy_factory_new();
        return factory;
    };
    pxProxyFactory* factory = automatic ? px_proxy_factory_new() : shared();
    if (!factory) return {};
    // A WebSocket address takes the proxy of the HTTP scheme it starts from, as the desktop settings
    // and PAC files know only those.
    std::string asked = url.absoluteString();
    if (url.scheme() == "ws" || url.scheme() == "wss") asked.replace(0, 2, "http");
    char** proxies = px_proxy_factory_get_proxies(factory, asked.c_str());
    if (automatic) px_proxy_factory_free(factory);
    if (!proxies) return {};
    std::string first = proxies[0] ? proxies[0] : "direct://";
    px_proxy_factory_free_proxies(proxies);
    if (first == "direct://") return {};
    // libproxy's SOCKS of no stated version (GNOME's): version 5, names resolved by the proxy.
    if (first.starts_with("socks://")) return "socks5h://" + first.substr(8);
    return first;
}

// The desktop's lookups, asked one at a time on a thread that runs while any is waiting. A PAC file's server
// may never answer, and libproxy gives its fetch no time limit: the one lookup that waits for it holds the
// thread (and its factory's settings helper), the ones behind it answer nothing by their own limits, and
// the thread goes on with whatever still waits once the server answers. Each limit is a timer on the main
// loop, so a lookup's wait is measured on the loop's clock.
class DesktopLookups {
public:
    static DesktopLookups& shared() {
        static auto* lookups = new DesktopLookups;  // a lookup may still hold it as the process ends
        return *lookups;
    }

    void add(const Url& url, std::chrono::milliseconds limit, std::function<void(std::optional<std::string>)> done) {
        uint64_t id;
        bool start;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
            waiting_.emplace(id, Lookup{url, std::move(done), {}});
            start = !asking_;
            asking_ = true;
        }
        // Scheduled once the lookup is listed, so a limit that fires at once finds it.
        auto timer = runtime::Timer::after(limit, [this, id] { answer(id, std::nullopt); });
        {
            std::lock_guard lock(mutex_);
            if (auto it = waiting_.find(id); it != waiting_.end()) it->second.limit = std::move(timer);
        }
        // timer, when the lookup has already been answered, cancels here.
        if (start) std::thread([this] { ask(); }).detach();
    }

private:
    struct Lookup {
        Url url;
        std::function<void(std::optional<std::string>)> done;
        runtime::Timer limit;
    };

    // The asking thread: the oldest waiting lookup first, until none waits.
    void ask() {
        for (;;) {
            uint64_t id;
            std::optional<Url> url;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    asking_ = false;
                    return;
                }
                id = waiting_.begin()->first;
                url = waiting_.begin()->second.url;
            }
            answer(id, desktopProxyFor(*url));
        }
    }

    // The lookup's first answer, by the desktop or by its limit, is its only one.
    void answer(uint64_t id, std::optional<std::string> proxy) {
        Lookup lookup;
        {
            std::lock_guard lock(mutex_);
            auto it = waiting_.find(id);
            if (it == waiting_.end()) return;
            lookup = std::move(it->second);
            waiting_.erase(it);
        }
        lookup.limit.cancel();
        lookup.done(std::move(proxy));
    }

    std::mutex mutex_;
    std::map<uint64_t, Lookup> waiting_;  // by id: in the order asked
    uint64_t nextId_ = 1;
    bool asking_ = false;  // the asking thread runs
};

}  // namespace

DesktopProxyMode desktopProxyMode() {
    if (followsGnomeSettings())
        if (auto mode = gnomeProxyMode()) return *mode;
    const auto environment = ProxySettings::fromEnvironment();
    DesktopProxyMode mode;
    // libproxy takes the HTTP proxy for HTTPS addresses when no HTTPS proxy is set.
    mode.https = environment.httpsProxyOn() || !environment.http.empty();
    return mode;
}

ProxySettings ProxySettings::fromDesktop() {
    ProxySettings p;
    p.desktop = true;
    return p;
}

void lookUpProxy(const ProxySettings& settings, const Url& url, std::chrono::milliseconds limit,
                 std::function<void(std::optional<std::string> proxy)> done) {
    if (!settings.desktop) return done(settings.proxyFor(url));
    DesktopLookups::shared().add(url, limit, std::move(done));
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
