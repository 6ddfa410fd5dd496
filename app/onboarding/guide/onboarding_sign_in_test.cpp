#include "app/onboarding/guide/onboarding_sign_in.h"

#include "app/onboarding/guide/onboarding_test_fixture.h"
#include "app/relay/relay_client.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using onboarding_test::GuideTest;
using ui::Query;
using namespace std::chrono_literals;

// Opens every test on step 2, signed out, with addresses recorded instead of opened.
class SignInTest : public GuideTest {
protected:
    SignInTest() {
        make(false);
        // Replaced before the guide is shown, so no tap can reach a real browser.
        model->relay()->openBrowser = [this](const std::string& url) { opened.push_back(url); };
        model->onboardingStep.set(2);
        show();
    }
    RelayClient& relay() { return *model->relay(); }
    std::vector<std::string> opened;
};

// Covers the order name, e-mail, "已登录", including the name made of blanks and the one with blanks
// around it, which is kept unchanged.
TEST(SignInLines, NameOrEmailOrSignedIn) {
    using Lines = std::pair<std::string, std::optional<std::string>>;
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, Lines>> cases{
        {"Ada", "ada@example.com", {"Ada", "ada@example.com"}},
        {" Ada\t", "ada@example.com", {" Ada\t", "ada@example.com"}},
        {" \t ", "ada@example.com", {"ada@example.com", std::nullopt}},
        {"", std::nullopt, {"已登录", std::nullopt}},
        {"Ada", std::nullopt, {"Ada", std::nullopt}},
        {std::nullopt, std::nullopt, {"已登录", std::nullopt}},
    };
    for (const auto& [name, email, lines] : cases) EXPECT_EQ(OnboardingSignInStep::accountLines(name, email), lines);
}

// Follows one user through signed out, waiting, signed in and signed out again, all on the same
// host.
TEST_F(SignInTest, TheThreeStatesAndTheirFooters) {
    EXPECT_EQ(host->get(Query::id("heading")).text(), "登录 Ondrel");
    EXPECT_TRUE(host->find(Query::id("skipHint")));
    EXPECT_FALSE(host->find(Query::id("waiting")));
    ASSERT_TRUE(tapText("在浏览器中登录"));
    EXPECT_TRUE(relay().signingIn.peek());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(host->find(Query::id("waiting")));
    EXPECT_EQ(footer(), (std::vector<std::string>{"上一步", "先跳过", "等待登录…"}));
    // A press while waiting starts nothing.
    ASSERT_TRUE(tapText("等待登录…"));
    EXPECT_EQ(opened.size(), 1u);
    // The stand-in's browser completes the sign-in; the account loads twice (the sign-in's own reload and
    // the page's, once it shows signed in).
    int accountLoads = 0;
    // Counts the account values that are present; a change to an empty account adds 0.
    auto loads = relay().account.sink([&](const auto& account) { accountLoads += account.has_value(); });
    std::optional<std::string> callback;
    relayServer.browse(opened[0], [&](std::optional<std::string> url) {
        // Hands the answer over through the main run loop, so that the variable is written where
        // the test reads it. The address is copied because the block runs later.
        platform::runtime::RunLoop::main().post([&callback, url] { callback = url; });
    });
    ASSERT_TRUE(waitFor([&] { return callback.has_value(); }));
    ASSERT_TRUE(relay().handle(*callback));
    // Waits for both loads and for the end of waiting, so the checks that follow don't meet a
    // state halfway.
    ASSERT_TRUE(waitFor([&] {
        settle();
        return accountLoads == 2 && !relay().signingIn.peek();
    }));
    EXPECT_EQ(host->get(Query::id("heading")).text(), "已登录 Ondrel");
    EXPECT_EQ(host->get(Query::id("accountName")).text(), "Ada");
    EXPECT_FALSE(host->find(Query::id("skipHint")));
    EXPECT_EQ(footer(), (std::vector<std::string>{"上一步", "继续"}));
    EXPECT_EQ(model->onboardingStep.peek(), 2) << "the guide does not move on by itself";
    // "换个账号" signs out; an error line stays.
    relay().lastError.set(std::string("网络不通"));
    settle();
    ASSERT_TRUE(tapText("换个账号"));
    EXPECT_FALSE(relay().auth.peek());
    EXPECT_EQ(host->get(Query::id("heading")).text(), "登录 Ondrel");
    EXPECT_EQ(host->get(Query::id("error")).text(), "网络不通");
}

// Three ways for a waiting sign-in to end without success: time runs out, another one replaces it,
// or it is cancelled.
TEST_F(SignInTest, TimeoutReplacementAndCancel) {
    ASSERT_TRUE(tapText("在浏览器中登录"));
    // 179 seconds still wait; one more reaches the footer's limit of 180.
    advance(179s);
    settle();
    EXPECT_TRUE(host->find(Query::id("waiting")));
    advance(1s);
    settle();
    EXPECT_FALSE(host->find(Query::id("waiting")));
    EXPECT_EQ(host->get(Query::id("error")).text(), "登录超时，请再试一次");
    EXPECT_EQ(footer(), (std::vector<std::string>{"上一步", "先跳过", "在浏览器中登录"}));
    // Another part of the application starts a sign-in while this one waits.
    relay().lastError.set(std::nullopt);
    ASSERT_TRUE(tapText("在浏览器中登录"));
    // The first sign-in fails with a message of its own while the second goes on waiting, so the
    // error and the waiting line are visible together.
    model->signIn();
    settle();
    EXPECT_EQ(host->get(Query::id("error")).text(), "已重新开始登录");
    EXPECT_TRUE(host->find(Query::id("waiting")));
    // A cancel from the account page: no error line of its own.
    relay().lastError.set(std::nullopt);
    relay().cancelSignIn();
    settle();
    EXPECT_FALSE(host->find(Query::id("waiting")));
    EXPECT_FALSE(host->find(Query::id("error")));
}

// Skipping changes the step and leaves the sign-in alone; its timeout is still recorded after the
// page has gone.
TEST_F(SignInTest, SkipWhileWaitingMovesOnAndTheSignInKeepsWaiting) {
    ASSERT_TRUE(tapText("在浏览器中登录"));
    ASSERT_TRUE(tapText("先跳过"));
    EXPECT_EQ(model->onboardingStep.peek(), 3);
    EXPECT_TRUE(relay().signingIn.peek());
    advance(180s);
    EXPECT_FALSE(relay().signingIn.peek());
    EXPECT_EQ(relay().lastError.peek(), "登录超时，请再试一次");
}

TEST_F(SignInTest, ASignedInPageReloadsTheAccountWhenShown) {
    const size_t before = relayServer.requests("/api/desktop/account").size();
    // Sets the credentials directly, bypassing the sign-in and its own reload. The one extra
    // request is therefore the page's.
    relay().auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    settle();
    EXPECT_TRUE(host->get(Query::id("accountName")).text() == "已登录" || relay().account.peek());
    ASSERT_TRUE(waitFor([&] { return relayServer.requests("/api/desktop/account").size() == before + 1; }));
    // Shown again on a signed-in computer: once more.
    model->onboardingStep.set(3);
    settle();
    // Coming back makes the page appear anew, which asks for the account a second time: before +
    // 2.
    model->onboardingStep.set(2);
    settle();
    ASSERT_TRUE(waitFor([&] { return relayServer.requests("/api/desktop/account").size() == before + 2; }));
}

TEST_F(SignInTest, LongAccountTextsAndErrorsStayInsideThePage) {
    relay().auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    // A name of three blanks counts as none, so the address of 312 characters takes the first line
    // and no second line appears.
    relay().account.set(RelayClient::Account{std::string(300, 'e') + "@example.com", std::string("   "), std::nullopt});
    relay().lastError.set(std::string(1200, 'x'));
    settle();
    EXPECT_EQ(host->get(Query::id("accountName")).text().substr(0, 3), "eee");
    EXPECT_FALSE(host->find(Query::id("accountEmail")));
    // The right edge of the content is 860 − 64 = 796, with half a point for rounding.
    for (const char* id : {"accountCard", "error", "footer"}) EXPECT_LE(host->get(Query::id(id)).frame().maxX(), 860 - 64 + 0.5) << id;
    EXPECT_LE(host->get(Query::id("footer")).frame().maxY(), 640.0);
}

}  // namespace
}  // namespace ondrel
