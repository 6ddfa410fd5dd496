#include "platform/system/keychain.h"

#include <gtest/gtest.h>

namespace ondrel::platform::system {
namespace {

TEST(SimulatedKeychain, StoresReadsAndRemovesPerServiceAndAccount) {
    SimulatedKeychain k;
    EXPECT_FALSE(k.exists("app.ai", "dora"));
    ASSERT_TRUE(k.store("app.ai", "dora", "secret"));
    EXPECT_TRUE(k.exists("app.ai", "dora"));
    EXPECT_EQ(k.read("app.ai", "dora"), "secret");
    EXPECT_FALSE(k.read("app.ai", "other"));
    EXPECT_FALSE(k.read("other.ai", "dora"));
    EXPECT_TRUE(k.remove("app.ai", "dora"));
    EXPECT_TRUE(k.remove("app.ai", "dora"));  // absent is fine
    EXPECT_FALSE(k.exists("app.ai", "dora"));
}

TEST(SimulatedKeychain, UnavailableStoreFailsEveryOperation) {
    SimulatedKeychain k;
    ASSERT_TRUE(k.store("s", "a", "x"));
    k.unavailable = true;
    EXPECT_FALSE(k.exists("s", "a"));
    EXPECT_FALSE(k.read("s", "a"));
    EXPECT_FALSE(k.store("s", "a", "y"));
    EXPECT_FALSE(k.remove("s", "a"));
    k.unavailable = false;
    EXPECT_EQ(k.read("s", "a"), "x");
}

}  // namespace
}  // namespace ondrel::platform::system
