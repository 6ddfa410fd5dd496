// Renders at scale 2 of the notes views and the transcript list in Chinese, compared with the PNGs kept in
// app/notesviews/golden (ONDREL_WRITE_GOLDEN=1 writes them after a change meant to be seen).
#include <gtest/gtest.h>

#include "app/notes/notes_test_support.h"
#include "app/notesviews/notes_views.h"
#include "app/notesviews/transcript_list.h"
#include "app/records/test_support.h"
#include "platform/ui/host.h"
#include "testing/support/golden_image.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using records_test::line;
using ui::View;

// The launch diagram with a fifth cause, which a wide card still fits.
Fishbone diagram() {
    Fishbone f = notes_test::launchDiagram();
    f.branches.push_back(FishboneBranch{"审批流程长", "", 520, 1});
    return f;
}

TranscriptListView transcript() {
    TranscriptListView list;
    NoteTopic a, b;
    a.start = 0;
    a.title = "上线时间";
    b.start = 60;
    b.title = "预算";
    list.topics = {a, b};
    list.lines = {line("a", 3, "them", "We need two more weeks for testing.", std::string("我们还需要两周做测试。"), 0),
                  line("b", 9, "them", "The staging servers restart every afternoon.", std::string("测试服务器每天下午都会重启。"), 0),
                  line("c", 20, "me", "那我们把上线推迟到月底。", std::string("Then let's move the launch to the end of the month."), std::nullopt),
                  line("d", 45, "them", "Fine by me.", std::string("我没问题。"), 1, std::string("room")),
                  line("e", 70, "them", "The budget stays at two hundred thousand.", std::string("预算维持二十万。"), 0),
                  line("f", 90, "me", "好的，外包费用另外申请。", std::string("OK, we'll request the outsourcing cost separately."), std::nullopt)};
    list.speakers = {{"a", 1}, {"b", 1}, {"d", 2}, {"e", 1}};
    list.voices = {{0, 1}, {1, 2}};
    list.places = true;
    list.terms = {"budget"};
    list.currentMatch = "e";
    return list;
}

std::unique_ptr<ui::Bitmap> renderAtIdealHeight(View v, double width) {
    ui::Host host(std::move(v), {width, 100});
    ui::Size s = host.idealSize(width);
    host.setSize(s);
    return host.snapshot(2);
}

class NotesGoldens : public ::testing::Test {
protected:
    void SetUp() override { records_test::pinTimeZone(); }
    // A date on whole periods of the animated marks, so shimmer and pulses are drawn alike every run.
    testing::ScopedMainLoop loop{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1} + std::chrono::seconds(831600000)};
};

TEST_F(NotesGoldens, CauseDiagram) {
    testing::expectMatchesGolden(*renderAtIdealHeight(View(FishboneView{diagram(), {}}), 460), "app/notesviews/golden", "fishbone@2x.png");
}

TEST_F(NotesGoldens, CardNotes) {
    NotesContentView view;
    view.notes = notes_test::chineseNotes(diagram());
    view.endedAt = 900;
    testing::expectMatchesGolden(*renderAtIdealHeight(View(view).padding(20), 640), "app/notesviews/golden", "notes-cards@2x.png");
}

TEST_F(NotesGoldens, DocumentNotes) {
    NotesContentView view;
    view.notes = notes_test::chineseNotes(diagram());
    view.document = true;
    testing::expectMatchesGolden(*renderAtIdealHeight(View(view).padding(24), 640), "app/notesviews/golden", "notes-document@2x.png");
}

TEST_F(NotesGoldens, TranscriptList) {
    ui::Host host(View(transcript()), {560, 520});
    host.render();
    testing::expectMatchesGolden(*host.snapshot(2), "app/notesviews/golden", "transcript-list@2x.png");
}

}  // namespace
}  // namespace ondrel
