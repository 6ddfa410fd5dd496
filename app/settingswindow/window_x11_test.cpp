// Settings pages in a real window on an X server (Xvfb) through the GTK backend: each row's title is drawn
// once, and the controls beside it leave the detail line its room.
#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/settingswindow/settings_view.h"
#include "app/speaktest/speak_tester.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/ui/graphics.h"
#include "platform/ui/window.h"
// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ui::Query;

// Opens the settings view on one section in a real window and checks the laid-out elements. The
// sheet test also clicks and types through the desktop.
class PagesX11Test : public AppModelTest {
protected:
    void SetUp() override {
        desktop_.emplace(loop());
        ASSERT_EQ(desktop_->problem(), "");
        backend_ = desktop_->backend();
    }
    // The window goes first because its builder refers to the model, and the desktop last because
    // the backend came from it.
    void TearDown() override {
        window_.reset();
        model.reset();
        backend_.reset();
        desktop_.reset();
    }
    // The settings pane at `section`, on the screen.
    ui::Host& open(SettingsSection section) {
        // Keeps a model the test has already made, so that settings changed before open() are in
        // force when the page is first built.
        AppModel& m = model ? *model : make();
        m.setSettingsSection(section);
        ui::WindowOptions options;
        options.title = "Settings";
        options.size = {720, 900};
        window_ = std::make_unique<ui::Window>([&m] { return ui::View(SettingsView(m, m.settings(), m.installer())); }, options);
        window_->setFrame({0, 0, 720, 900});
        window_->show();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(desktop_->waitFor([&] { return backend_->framesDrawn(*window_) > 0; }));
        return window_->host();
    }
    std::uint64_t xWindow() const { return backend_->xWindowOf(*window_); }
    // Gives 0 while no sheet is presented, which the tests use as the sign that it has closed.
    std::uint64_t sheetWindow() const {
        auto shown = backend_->presentedXWindows(*window_);
        return shown.empty() ? 0 : shown.front();
    }
    // at(0) throws when nothing is presented, so wait for sheetWindow() to be nonzero before
    // calling this.
    ui::Host& sheet() { return *window_->host().presentations().at(0).host; }
    static ui::Point centre(const ui::Element& e) { return {e.frame().midX(), e.frame().midY()}; }

    std::optional<ondrel::testing::GtkOnXServer> desktop_;
    std::shared_ptr<ui::gtk::GtkBackend> backend_;
    std::unique_ptr<ui::Window> window_;
};

TEST_F(PagesX11Test, TheImportLanguageRowShowsItsTitleOnce) {
    auto& host = open(SettingsSection::records);
    EXPECT_EQ(host.findAll(Query::text("文件里说的")).size(), 1u);
    const auto picker = host.get(Query::id("importLanguage"));
    EXPECT_EQ(picker.text(), "自动识别");
    // The title sits on the picker as its accessibility label, while the search above finds it as
    // text only once: the picker does not draw it a second time.
    EXPECT_EQ(picker.accessibilityLabel(), "文件里说的");
    // The row's title and detail keep the width the picker does not need.
    const auto detail = host.get(Query::text("译成“翻译成”里的语言"));
    EXPECT_EQ(detail.lineCount(), 1);
    // The detail must end to the left of where the picker begins, so the two do not overlap.
    EXPECT_LT(detail.frame().maxX(), picker.frame().x);
}

TEST_F(PagesX11Test, TheSpeakingSwitchHasNoVisibleTitleAndTheHintItsRoom) {
    // Set before open(), which then shows the page for speaking switched off, the state in which
    // the hint below is expected.
    make().settings().speakEnabled.set(false);
    auto& host = open(SettingsSection::interpret);
    EXPECT_EQ(host.findAll(Query::text("翻译我的声音")).size(), 1u);
    const auto toggle = host.get(Query::id("speaking"));
    EXPECT_EQ(toggle.accessibilityLabel(), "翻译我的声音");
    // A title drawn beside the switch would widen the element well past 60.
    EXPECT_LT(toggle.frame().width, 60) << "the switch alone";
    const auto hint = host.get(Query::text("现在对方听到你的原声。打开后：装 Ondrel Audio，会议软件的麦克风选 Ondrel Microphone"));
    EXPECT_GT(hint.frame().width, 400) << "the hint is not squeezed by a label beside the switch";
    EXPECT_LE(hint.lineCount(), 2);
}

TEST_F(PagesX11Test, TheSpeakTestSheetOpensAtTheClickAndClosesByEachWayOut) {
    // The driver is installed and the audio server restarted before the page opens, because the
    // button that opens the sheet depends on the virtual microphone being there.
    ASSERT_TRUE(platform::audio::testing::installBuiltDriver(*system));
    system->restartServer();
    auto& host = open(SettingsSection::speak);
    ASSERT_TRUE(host.find(Query::id("try"))) << "the virtual microphone is there, so is the test's button";
    enum class Way { cancel, done, escape, returnKey };
    // One way of closing the sheet, together with the state the tester is in when the sheet opens.
    struct Case {
        const char* name;
        Way way;
        bool finished;  // the run has ended, its result shown
    };
    const Case cases[] = {{"取消 before a run", Way::cancel, false}, {"Escape before a run", Way::escape, false},
                          {"完成", Way::done, true}, {"Escape on the result", Way::escape, true},
                          {"Return on the result", Way::returnKey, true}};
    // The five cases share one window and one model, so each starts from the closed sheet the case
    // before it left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& tester = model->speakTester();
        // Puts the tester straight into the wanted state, without running a speak test: a result
        // and the done phase, or no result and idle.
        if (c.finished) {
            SpeakTestResult result;
            result.source = "你好";
            result.translation = "Hello";
            result.heard = "Hello";
            tester.result.set(result);
            tester.phase.set(SpeakTester::Phase::done);
        } else {
            tester.result.set(std::nullopt);
            tester.phase.set(SpeakTester::Phase::idle);
        }
        desktop_->click(xWindow(), centre(host.get(Query::id("try"))));
        ASSERT_TRUE(desktop_->waitFor([&] { return sheetWindow() != 0 && desktop_->viewable(*window_); }))
            << "the sheet shows at the click, with nothing else redrawn";
        ASSERT_TRUE(model->speakTestShown.peek());
        // The sheet's X window can exist before its content is ready, so this waits for a button
        // that belongs to the state: 完成 with a result, 开始 without.
        ASSERT_TRUE(desktop_->waitFor([&] { return sheet().find(Query::text(c.finished ? "完成" : "开始")).has_value(); }));
        switch (c.way) {
            case Way::cancel: desktop_->click(sheetWindow(), centre(sheet().get(Query::text("取消")))); break;
            case Way::done: desktop_->click(sheetWindow(), centre(sheet().get(Query::text("完成")))); break;
            // Keys carry no target window; they go to whatever has the focus, so this also checks
            // that the sheet has taken it.
            case Way::escape: desktop_->key(XK_Escape); break;
            case Way::returnKey: desktop_->key(XK_Return); break;
        }
        EXPECT_TRUE(desktop_->waitFor([&] { return sheetWindow() == 0; })) << "the sheet goes";
        EXPECT_FALSE(model->speakTestShown.peek());
        // Closing must leave the phase as it was. For Return on a result this shows that the key
        // closed the sheet and did not begin another run.
        EXPECT_EQ(tester.phase.peek(), c.finished ? SpeakTester::Phase::done : SpeakTester::Phase::idle) << "nothing started";
    }
}

}  // namespace
}  // namespace ondrel::coordinator_test

// The folder's other tests share a batch with this one: Xlib's macros stop here.
#undef Bool
#undef Status
