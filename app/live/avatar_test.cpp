#include <gtest/gtest.h>

#include "app/live/avatar.h"

namespace ondrel {
namespace {

// The first user-perceived character, whatever its script or how it is composed, upper-cased by the
// Unicode rules rather than ASCII's.
TEST(AvatarInitial, FirstGraphemeUpperCased) {
    struct Case {
        const char* email;
        const char* initial;
    };
    for (auto c : std::vector<Case>{{"ada@example.com", "A"},
                                    {"\xC3\xA9lise@example.fr", "\xC3\x89"},      // é, precomposed
                                    {"e\xCC\x81lise@example.fr", "E\xCC\x81"},    // e + combining acute
                                    {"\xCE\xB1lpha@example.gr", "\xCE\x91"},      // Greek alpha
                                    {"\xE5\xBC\xA0\xE4\xB8\x89@example.cn", "\xE5\xBC\xA0"},  // 张 stays
                                    {"7up@example.com", "7"},
                                    {"", ""}})
        EXPECT_EQ(AccountAvatar::initial(c.email), c.initial) << c.email;
}

}  // namespace
}  // namespace ondrel
