#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/diagnostics/page/diagnostics_page.h"
#include "app/speaktest/sheet/speak_test_sheet.h"
#include "platform/ui/host.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ui::Query;

class ModelViewsTest : public AppModelTest {};

TEST_F(ModelViewsTest, SheetDrivesTheRealTester) {
    AppModel& m = make();
    int closes = 0;
    ui::Host host([&] { return ui::View(speakTestSheet(m, [&] { ++closes; })); }, {560, 900});
    host.render();
    host.get(Query::text("用示例句子")).tap();
    EXPECT_EQ(m.speakTester().mode.peek(), SpeakTester::Mode::sample);
    host.get(Query::text("开始")).tap();
    platform::runtime::RunLoop::main().runUntilIdle();
    EXPECT_NE(m.speakTester().phase.peek(), SpeakTester::Phase::idle);
    host.render();
    EXPECT_TRUE(host.find(Query::id("stages")));
    host.get(Query::text("取消")).tap();
    EXPECT_EQ(m.speakTester().phase.peek(), SpeakTester::Phase::idle);
    EXPECT_EQ(closes, 1);
    platform::runtime::RunLoop::main().runUntilIdle();  // the cancelled run ends
    host.render();
    host.get(Query::text("取消")).tap();  // idle: only closes
    EXPECT_EQ(closes, 2);
}

TEST_F(ModelViewsTest, DiagnosticsPageReadsTheModel) {
    AppModel& m = make();
    ui::Host host([&] { return ui::View(diagnosticsView(m)); }, {640, 900});
    host.render();
    EXPECT_TRUE(host.find(Query::text("开始同传后，这里会显示每句话的耗时")));
    EXPECT_TRUE(host.find(Query::text("未连接")));
    host.get(Query::text("打开日志")).tap();
    ASSERT_FALSE(ui->openedURLs.empty());
    EXPECT_EQ(ui->openedURLs.back().rfind("file:///tmp/ondrel-dev-debug", 0), 0u);
}

}  // namespace
}  // namespace ondrel::coordinator_test
