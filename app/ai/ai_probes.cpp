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

// An HTTPS proxy, a SOCKS proxy or automatic configuration in effect for HTTPS traffic, whichever of the
// environment and the desktop's settings says so: the same answer every connection takes its proxy from,
// looked up off the main thread (it may fetch a PAC file).
rt::Task<bool> systemProxyOn() {
    auto [promise, future] = rt::makePromise<bool>();
    net::lookUpProxy(net::ProxySettings::fromDesktop(), *net::Url::parse("https://www.example.com/"),
                     [promise = promise](std::string proxy) {
                         rt::RunLoop::main().post([promise, on = !proxy.empty()] { promise.resolve(on); });
                     });
    co_return co_await future;
}

rt::Task<bool> listening(int port) {
    auto r = co_await probe("127.0.0.1", port, std::chrono::milliseconds(300));
    co_return r.outcome == net::TcpProbeResult::Outcome::ready;
}

rt::Task<AICheck::ProxyHint> hint(std::vector<int> candidates, bool systemProxy) {
    if (systemProxy) co_return AICheck::ProxyHint::systemOn();
    for (int port : candidates)
        if (co_await listening(port)) co_return AICheck::ProxyHint::appRunning(port);
    co_return AICheck::ProxyHint::none();
}

rt::Task<AICheck::ProxyHint> hint() { co_return co_await hint(ports(), co_await systemProxyOn()); }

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
    int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
    if (port <= 0 || port > 65535) co_return false;
    auto r = co_await probe(url.host(), port, std::chrono::seconds(2));
    debugLog("local network: " + url.host() + ":" + std::to_string(port) + " denied=" +
             (r.localNetworkDenied ? "true" : "false") + " (" + r.reason + ")");
    co_return r.localNetworkDenied;
}

}  // namespace LocalNetworkProbe

}  // namespace ondrel
