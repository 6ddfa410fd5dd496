#include "platform/system/url_scheme.h"

#include <gtest/gtest.h>

namespace ondrel::platform::system {
namespace {

TEST(UrlScheme, SplitsCallbackUrls) {
    auto u = splitURL("ONDREL://auth/complete?token=a%2Bb&state=s1&token=second#frag");
    EXPECT_EQ(u.scheme, "ondrel");
    EXPECT_EQ(u.host, "auth");
    EXPECT_EQ(u.path, "/complete");
    using Q = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(u.query, (Q{{"token", "a+b"}, {"state", "s1"}, {"token", "second"}}));
    auto bare = splitURL("ondrel://auth");
    EXPECT_EQ(bare.host, "auth");
    EXPECT_EQ(bare.path, "");
    EXPECT_TRUE(bare.query.empty());
}

TEST(UrlScheme, DeliversToTheInstalledHandler) {
    EXPECT_FALSE(deliverURL("ondrel://x"));
    std::vector<std::string> seen;
    setURLHandler([&](const std::string& url) {
        seen.push_back(url);
        return true;
    });
    EXPECT_TRUE(deliverURL("ondrel://auth/complete"));
    setURLHandler(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"ondrel://auth/complete"});
    EXPECT_NE(desktopEntry("/opt/ondrel/bin/ondrel").find("MimeType=x-scheme-handler/ondrel;"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::platform::system
