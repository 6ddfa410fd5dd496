/*
 * Looks for local causes when a service cannot be reached: a proxy that is on, a proxy application
 * that is running, or denied access to the local network. Callback-based network calls are wrapped
 * in a promise and future, so callers simply await them, and results are resolved on the main
 * loop. The proxy hint asks the desktop first and tries local ports only when no system proxy is
 * found.
 */
#include "app/ai/ai_probes.h"

#include "app/settings/debug_log.h"
#include "platform/net/proxy_settings.h"
#include "platform/net/tcp_probe.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace rt = platform::runtime;
namespace net = platform::net;

namespace {

// Takes the host by value because the coroutine suspends and a reference could dangle by then. The
// callback holds its own copy of the promise.
rt::Task<net::TcpProbeResult> probe(std::string host, int port, std::chrono::milliseconds limit) {
    auto [promise, future] = rt::makePromise<net::TcpProbeResult>();
    net::probeTcpAsync(std::move(host), port, limit, [](std::function<void()> fn) { rt::RunLoop::main().post(std::move(fn)); },
                       [promise = promise](net::TcpProbeResult r) { promise.resolve(std::move(r)); });
    co_return co_await future;
}

const char* productSite = "https://ondrel.app";

}  // namespace

namespace ProxyProbe {

const std::vector<int>& ports() {
    static const std::vector<int> list{7890, 7897, 1080};
    return list;
}

// What the desktop's proxy mode says, without fetching anything: automatic configuration counts even when
// the PAC file sends this address direct. Else the desktop's answer for the service's own address, from
// settings the mode does not show; looked up off the main thread.
rt::Task<bool> systemProxyOn(std::optional<net::Url> service) {
    if (net::desktopProxyMode().on()) co_return true;
    if (!service) co_return false;
    auto [promise, future] = rt::makePromise<bool>();
    // Unread settings when that lookup takes longer than the hint may wait.
    net::lookUpProxy(net::ProxySettings::fromDesktop(), *service, std::chrono::seconds(1),
                     [promise = promise](std::optional<std::string> proxy) {
                         // The answer is reduced to a bool before it is posted to the main loop.
                         // No value and an empty string both mean no proxy.
                         rt::RunLoop::main().post([promise, on = proxy && !proxy->empty()] { promise.resolve(on); });
                     });
    co_return co_await future;
}

rt::Task<bool> listening(int port) {
    auto r = co_await probe("127.0.0.1", port, std::chrono::milliseconds(300));
    co_return r.outcome == net::TcpProbeResult::Outcome::ready;
}

// A system proxy wins without any port being tried. Otherwise ports are tried in turn and the
// first that answers is reported; three silent ports cost about 3 x 300 ms = 0.9 s.
rt::Task<AICheck::ProxyHint> hint(std::vector<int> candidates, bool systemProxy) {
    if (systemProxy) co_return AICheck::ProxyHint::systemOn();
    for (int port : candidates)
        if (co_await listening(port)) co_return AICheck::ProxyHint::appRunning(port);
    co_return AICheck::ProxyHint::none();
}

rt::Task<AICheck::ProxyHint> hint(std::optional<net::Url> service) {
    co_return co_await hint(ports(), co_await systemProxyOn(std::move(service)));
}

std::string helpURL(const std::vector<std::string>& localizations) {
    std::string first = localizations.empty() ? "zh" : localizations.front();
    std::string url = productSite;
    for (const char* code : {"en", "ja", "ko"}) {
        if (first.rfind(code, 0) == 0) {
            url += '/';
            url += code;
            break;
        }
    }
    url += "/start/#proxy";
    return url;
}

std::string helpURL() { return helpURL(platform::text::preferredLocalizations()); }

}  // namespace ProxyProbe

namespace LocalNetworkProbe {

rt::Task<bool> denied(net::Url url) {
    if (url.host().empty()) co_return false;
    // Without an explicit port, https means 443 and any other scheme 80.
    int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
    if (port <= 0 || port > 65535) co_return false;
    auto r = co_await probe(url.host(), port, std::chrono::seconds(2));
    debugLog("local network: " + url.host() + ":" + std::to_string(port) + " denied=" +
             (r.localNetworkDenied ? "true" : "false") + " (" + r.reason + ")");
    co_return r.localNetworkDenied;
}

}  // namespace LocalNetworkProbe

}  // namespace ondrel
