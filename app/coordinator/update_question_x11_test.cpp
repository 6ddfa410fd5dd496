// The question before an update ends a recorded meeting, as the desktop shows it: a GTK dialog on a real X
// server (Xvfb), whose nested turn of the loop lets other requests in while it waits.
#include <gtk/gtk.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/updates/updates.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "testing/support/x_server.h"

namespace ondrel::coordinator_test {
namespace {

std::vector<GtkWidget*> shownQuestions() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
    g_list_free(all);
    return out;
}

// A GLib source every 10 ms of real time: it fires in the dialog's nested turn of the loop, as the
// desktop's events do (the loop's own timers run on its virtual clock, which a nested turn does not move).
class Ticker {
public:
    explicit Ticker(std::function<void()> fn) : fn_(std::move(fn)) {
        id_ = g_timeout_add(10, [](gpointer self) -> gboolean {
            static_cast<Ticker*>(self)->fn_();
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~Ticker() { stop(); }
    void stop() {
        if (id_) g_source_remove(std::exchange(id_, 0));
    }

private:
    std::function<void()> fn_;
    guint id_ = 0;
};

class UpdateQuestionX11Test : public AppModelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(ondrel::testing::sharedXServer().running()) << "Xvfb did not start";
        desktop_ = platform::ui::gtk::GtkBackend::create(loop());
        ASSERT_TRUE(desktop_) << "no X display";
        headless_ = platform::ui::Backend::install(desktop_);
    }
    void TearDown() override {
        model.reset();
        if (desktop_) platform::ui::Backend::install(headless_);
        desktop_.reset();
        runUntilIdle();
    }
    std::shared_ptr<platform::ui::gtk::GtkBackend> desktop_;
    std::shared_ptr<platform::ui::Backend> headless_;
};

TEST_F(UpdateQuestionX11Test, ASecondInstallRequestWhileTheQuestionIsOpenAsksNothingMore) {
    make();
    updates::Update update;
    update.version = "9.0.0";
    update.url = *platform::net::Url::parse("https://example.org/releases/v9.0.0");
    update.zip = platform::net::Url::parse("https://example.org/Ondrel-9.0.0-Linux.zip");
    update.checksums = platform::net::Url::parse("https://example.org/checksums.txt");
    model->updates().update.set(update);
    startLive();
    model->interpreter().onLine(Interpreter::Line{"them", "hi", "嗨", "en", "zh-CN", *model->store()->liveStart(), {}});
    runUntilIdle();

    // While the question shows, another request arrives (a click on the update notice, the menu item); then
    // the user cancels whatever questions are open.
    bool askedAgain = false, secondReturned = false;
    size_t mostShown = 0;
    Ticker second([&] {
        if (askedAgain || shownQuestions().empty()) return;
        askedAgain = true;
        loop().post([&] {
            model->updates().install();
            secondReturned = true;
        });
    });
    Ticker user([&] {
        auto shown = shownQuestions();
        mostShown = std::max(mostShown, shown.size());
        if (!askedAgain || (!secondReturned && shown.size() < 2)) return;
        for (GtkWidget* dialog : shown) gtk_dialog_response(GTK_DIALOG(dialog), 1);
    });
    model->updates().install();
    EXPECT_TRUE(askedAgain);
    EXPECT_TRUE(secondReturned);
    EXPECT_EQ(mostShown, 1u) << "one question at a time";
    EXPECT_EQ(logCount("update: asking \"正在记录会议\""), 1);
    EXPECT_TRUE(model->running.peek()) << "取消 leaves the meeting running";
    EXPECT_FALSE(model->updates().installing);

    // Once answered, the next request asks again.
    second.stop();
    Ticker answer([&] {
        for (GtkWidget* dialog : shownQuestions()) gtk_dialog_response(GTK_DIALOG(dialog), 1);
    });
    model->updates().install();
    EXPECT_EQ(logCount("update: asking \"正在记录会议\""), 2);
}

}  // namespace
}  // namespace ondrel::coordinator_test
