#include "platform/net/proxy_settings.h"
#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ondrel::platform::net {
namespace {

struct UrlCase {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    int port;  // -1: none written
    const char* path;
};

TEST(Url, ParsesParts) {
    const UrlCase cases[] = {
        {"https://api.example.com/v1/", true, "https", "api.example.com", -1, "/v1/"},
        {"http://192.168.1.5:8080/v1/", true, "http", "192.168.1.5", 8080, "/v1/"},
        {"http://[::1]:11434/", true, "http", "::1", 11434, "/"},
        {"HTTP://Example.COM", true, "http", "Example.COM", -1, "/"},
        {"ftp://files.example.com/x", true, "ftp", "files.example.com", -1, "/x"},
        {"no scheme here", false, "", "", -1, ""},
        {"http://exa mple.com/", false, "", "", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = Url::parse(c.text);
        ASSERT_EQ(u.has_value(), c.valid);
        if (!u) continue;
        EXPECT_EQ(u->scheme(), c.scheme);
        EXPECT_EQ(u->host(), c.host);
        EXPECT_EQ(u->port(), c.port < 0 ? std::nullopt : std::optional<int>(c.port));
        EXPECT_EQ(u->path(), c.path);
    }
}

TEST(Url, TextStaysAsParsed) {
    for (const char* text : {"http://127.0.0.1:8080", "https://relay.example.com/api", "HTTP://Example.COM",
                             "https://relay.example.com/api/", "http://[::1]:11434"}) {
        auto u = Url::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->absoluteString(), text);
    }
    EXPECT_EQ(Url::parse("http://127.0.0.1:8080")->path(), "/");
    EXPECT_EQ(Url::parse("http://127.0.0.1:8080")->appendingPath("v1").absoluteString(), "http://127.0.0.1:8080/v1");
}

TEST(Url, TellsAbsoluteReferencesFromRelativeOnes) {
    for (const char* absolute : {"https://x", "mailto:a@b", "a+b.c-d:rest", "z:"})
        EXPECT_TRUE(Url::hasScheme(absolute)) << absolute;
    for (const char* relative : {"", "/api/x", "//host/x", "api/x:y", "1http://x", "?q=1", "a b:c"})
        EXPECT_FALSE(Url::hasScheme(relative)) << relative;
    // Long references are read without recursion (a regular expression would overflow the stack).
    std::string reference(1 << 20, 'a');
    EXPECT_FALSE(Url::hasScheme(reference));
    reference.back() = ':';
    EXPECT_TRUE(Url::hasScheme(reference));
}

TEST(Url, AppendsPathComponents) {
    auto base = Url::parse("https://api.example.com/api/v1/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->appendingPath("chat/completions").absoluteString(), "https://api.example.com/api/v1/chat/completions");
    auto bare = Url::parse("http://127.0.0.1:9/v1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->appendingPath("models").absoluteString(), "http://127.0.0.1:9/v1/models");
    EXPECT_EQ(bare->appendingPath("models").path(), "/v1/models");
}

TEST(ProxySettings, ChoosesProxyBySchemeAndNoProxy) {
    ProxySettings p;
    p.http = "http://proxy:3128";
    p.https = "";
    p.all = "socks5://127.0.0.1:1080";
    p.noProxy = {"internal.example", "localhost"};
    struct Case {
        const char* url;
        const char* proxy;
    } cases[] = {
        {"http://api.example.com/", "http://proxy:3128"},
        {"https://api.example.com/", "socks5://127.0.0.1:1080"},
        {"https://a.internal.example/", ""},
        {"https://internal.example/", ""},
        {"https://notinternal.example/", "socks5://127.0.0.1:1080"},
        {"http://localhost:8080/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(p.proxyFor(*Url::parse(c.url)), c.proxy);
    }
    EXPECT_TRUE(p.socksProxyOn());
    EXPECT_FALSE(p.httpsProxyOn());
    p.noProxy = {"*"};
    EXPECT_EQ(p.proxyFor(*Url::parse("https://x.example/")), "");
}

TEST(ProxySettings, ReadsEnvironment) {
    setenv("https_proxy", "http://p:1", 1);
    // Any white space around an entry, line breaks and non-ASCII spaces too.
    setenv("no_proxy", " .corp.example ,\n10.0.0.1,\xC2\xA0Internal.Example\xE3\x80\x80,", 1);
    unsetenv("HTTPS_PROXY");
    auto p = ProxySettings::fromEnvironment();
    unsetenv("https_proxy");
    unsetenv("no_proxy");
    EXPECT_EQ(p.https, "http://p:1");
    EXPECT_EQ(p.noProxy, (std::vector<std::string>{"corp.example", "10.0.0.1", "internal.example"}));
    EXPECT_TRUE(p.httpsProxyOn());
}

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percentEncodeComponent("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percentEncodeComponent("a/../b?x&y=1#f %+"), "a%2F..%2Fb%3Fx%26y%3D1%23f%20%25%2B");
    EXPECT_EQ(percentEncodeComponent("中"), "%E4%B8%AD");
    EXPECT_EQ(percentEncodeComponent(std::string("\0\xff", 2)), "%00%FF");
    EXPECT_EQ(percentEncodeComponent(""), "");
}

// libproxy stands in for the system's settings; without a desktop session it reads the environment.
TEST(SystemProxy, ComesFromLibproxy) {
    testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr), kde("KDE_FULL_SESSION", nullptr),
        gnome("GNOME_DESKTOP_SESSION_ID", nullptr), none("no_proxy", nullptr), all("all_proxy", nullptr),
        httpProxy("http_proxy", nullptr);
    const auto url = *Url::parse("https://www.example.com/");
    const auto libproxy = ProxySettings::fromDesktop();
    {
        testing::ScopedEnv https("https_proxy", "http://127.0.0.1:3128");
        EXPECT_EQ(libproxy.proxyFor(url), "http://127.0.0.1:3128");
        EXPECT_EQ(libproxy.proxyFor(*Url::parse("wss://www.example.com/live")), "http://127.0.0.1:3128")
            << "a WebSocket address takes the proxy of its HTTP scheme";
        testing::ScopedEnv bypass("no_proxy", "www.example.com");
        EXPECT_EQ(libproxy.proxyFor(url), "");
    }
    testing::ScopedEnv https("https_proxy", nullptr);
    EXPECT_EQ(libproxy.proxyFor(url), "");
}

// GNOME's proxy settings, through libproxy's GSettings module, with no proxy in the environment. libproxy
// looks at the desktop once per process, so the check runs in a process of its own.
TEST(SystemProxyDeathTest, ComesFromTheDesktopsSettings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::ScopedTempDirs dirs;
    const auto keyfile = dirs.configHome() / "glib-2.0" / "settings" / "keyfile";
    std::filesystem::create_directories(keyfile.parent_path());
    std::ofstream(keyfile) << "[system/proxy]\nmode='manual'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=3129\n";
    auto check = [] {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "GNOME_DESKTOP_SESSION_ID", "XDG_CURRENT_DESKTOP",
                                 "KDE_FULL_SESSION"})
            ::unsetenv(name);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("DESKTOP_SESSION", "gnome", 1);
        const auto desktop = ProxySettings::fromDesktop();
        const bool proxied = desktop.proxyFor(*Url::parse("https://www.example.com/")) == "http://127.0.0.1:3129";
        const bool ignored = desktop.proxyFor(*Url::parse("https://localhost/")).empty();  // GNOME's default list
        return proxied && ignored ? 0 : 1;
    };
    EXPECT_EXIT(std::exit(check()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ondrel::platform::net
