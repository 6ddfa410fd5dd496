// The coordinator's update hooks: the question before an update ends a recorded meeting, the release page
// after a failed install, and the running copy as the install target.
#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/updates/updates.h"

namespace ondrel::coordinator_test {
namespace {

using Phase = Interpreter::Phase;

// Both tests call make() and then announce(), because announce() writes through model, which is
// null until make() has run.
class AppModelUpdatesTest : public AppModelTest {
protected:
    const platform::net::Url page = *platform::net::Url::parse("https://example.org/releases/v9.0.0");

    // Sets the update value directly, as if a newer release had been found. Its page address is
    // what the tests expect to see opened once the install has failed.
    void announce() {
        updates::Update update;
        update.version = "9.0.0";
        update.url = page;
        update.zip = platform::net::Url::parse("https://example.org/Ondrel-9.0.0-Linux.zip");
        update.checksums = platform::net::Url::parse("https://example.org/checksums.txt");
        model->updates().update.set(update);
    }
};

TEST_F(AppModelUpdatesTest, AnUpdateAsksBeforeEndingARecordedMeetingAndOpensThePageAfterAFailure) {
    make();
    announce();
    startLive();
    // Copied out now, because liveID is empty once the meeting has ended and the record is still
    // looked up by this id below.
    const auto id = *model->store()->liveID.peek();
    // One line in the record is what makes install() ask; the test below has a live meeting
    // without lines and gets no question.
    model->interpreter().onLine(Interpreter::Line{"them", "hi", "嗨", "en", "zh-CN", *model->store()->liveStart(), {}});
    runUntilIdle();

    // Responses are button indexes in the order checked below, so 1 picks 取消 and 0 picks 结束并更新.
    ui->alertResponses = {1};
    model->updates().install();
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, "正在记录会议");
    EXPECT_EQ(ui->alerts[0].informativeText, "安装更新会结束这场记录，已记下的内容会保存。");
    EXPECT_EQ(ui->alerts[0].buttons, (std::vector<std::string>{"结束并更新", "取消"}));
    EXPECT_TRUE(model->running.peek()) << "取消 leaves the meeting running";
    EXPECT_EQ(model->store()->liveID.peek(), id);
    EXPECT_FALSE(model->updates().installing);
    EXPECT_FALSE(model->updates().progress.peek());

    ui->alertResponses = {0};
    model->updates().install();
    ASSERT_EQ(ui->alerts.size(), 2u);
    EXPECT_FALSE(model->running.peek()) << "结束并更新 ends the meeting first";
    EXPECT_FALSE(model->store()->liveID.peek());
    auto ended = model->store()->session(id);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->endedAt);
    EXPECT_EQ(ended->lines.size(), 1u) << "what was recorded is kept";
    // install() returns while the attempt is still under way; the failure arrives through the run
    // loop, hence the wait before failure and openedURLs are read.
    EXPECT_TRUE(model->updates().installing);

    // This test program is no installed copy, so the install fails with that cause and the page opens.
    ASSERT_TRUE(waitFor([&] { return !model->updates().installing; }));
    EXPECT_EQ(model->updates().failure.peek(), "这份应用不是安装好的发布版本，不能自动更新");
    // Exactly one entry also shows that the cancelled attempt opened nothing.
    EXPECT_EQ(ui->openedURLs, std::vector<std::string>{page.absoluteString()});
}

TEST_F(AppModelUpdatesTest, AMeetingWithoutLinesIsNotAskedAboutNorEnded) {
    make();
    announce();
    startLive();
    model->updates().install();
    EXPECT_TRUE(ui->alerts.empty());
    EXPECT_TRUE(model->running.peek());
    // The attempt fails here too, so the page opens although no question came first.
    ASSERT_TRUE(waitFor([&] { return !model->updates().installing; }));
    EXPECT_EQ(ui->openedURLs.size(), 1u);
}

}  // namespace
}  // namespace ondrel::coordinator_test
