// The notes panel on a real X server (Xvfb) through the GTK backend.
#include <cmath>
#include <cstdlib>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/notes/notes_engine.h"
#include "app/notes/notes_test_support.h"
#include "app/notesviews/notes_views.h"
#include "app/notesviews/transcript_list.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/records/speaker_labels.h"
#include "app/records/test_support.h"
#include "app/speakers/speaker_tags.h"
#include "app/speakers/views/speaker_views.h"
#include "platform/ui/graphics.h"
#include "platform/ui/window.h"
// Last: Xlib's macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"
#include <X11/Xatom.h>

namespace ondrel {
namespace {

namespace ui = platform::ui;
using notes_test::pointsTopic;
using records_test::line;

// Puts the model on a GTK backend that draws to a live X server, so the checks can ask the server
// itself rather than the kit. x_ is a raw pointer obtained from desktop_, so it is usable only
// while desktop_ holds a value.
class NotesPanelX11Test : public coordinator_test::AppModelTest {
protected:
    void SetUp() override {
        desktop_.emplace(platform::runtime::RunLoop::main());
        // An assertion here ends SetUp at once, so backend_ and x_ are not read from a desktop
        // that reported a problem. The model comes last, when the backend is already there.
        ASSERT_EQ(desktop_->problem(), "");
        backend_ = desktop_->backend();
        x_ = desktop_->x();
        make();
    }
    void TearDown() override {
        // The fixture lets go of its backend before the desktop it came from. Work still queued on
        // the run loop gets its turn after both.
        backend_.reset();
        desktop_.reset();
        runUntilIdle();
    }
    bool waitFor(const std::function<bool()>& done) { return desktop_->waitFor(done); }
    ::Window xWindow(const NotesWindowController& c) { return ::Window(backend_->xWindowOf(*c.panel())); }
    int mapState(::Window id) {
        XWindowAttributes a;
        // A failed query gives -1, which is none of X's map states (0 to 2). It therefore compares
        // unequal to both IsViewable and IsUnmapped, and a waiting check goes on polling.
        return XGetWindowAttributes(x_, id, &a) ? a.map_state : -1;
    }
    std::vector<std::string> states(::Window id) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<std::string> out;
        // Reads at most 64 atoms. Xlib hands over 32-bit properties as an array of C longs
        // whatever the platform's long is, which is why the bytes are cast to Atom and not to a
        // 32-bit type. A window without the property leaves the list empty.
        if (XGetWindowProperty(x_, id, XInternAtom(x_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(x_, reinterpret_cast<Atom*>(data)[i]);
                // The name is copied into the list before XFree releases Xlib's buffer; the
                // property data needs its own XFree after the loop.
                out.push_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }
    bool has(const std::vector<std::string>& list, const char* s) { return std::find(list.begin(), list.end(), s) != list.end(); }

    // A live meeting in both languages, with notes on two topics.
    void liveMeeting() {
        const char* said[] = {"我们先看一下上线时间。", "The test environment restarts every afternoon.", "那回归测试就跑不完了。",
                              "Then we move the launch by two weeks.", "预算维持二十万元。", "I will send the plan on Wednesday."};
        const char* heard[] = {"Let's look at the launch date first.", "测试环境每天下午都会重启。", "Then the regression tests never finish.",
                               "那我们把上线推迟两周。", "The budget stays at two hundred thousand.", "我周三把计划发出来。"};
        model->store()->begin();
        // Odd indexes are the other side: i = 3 appends r3 at 75.0 from "them", with said[3] as
        // the text and heard[3] as its translation. The two arrays must stay the same length and
        // in step.
        for (int i = 0; i < 6; ++i)
            model->store()->append(line("r" + std::to_string(i), i * 25.0, i % 2 ? "them" : "me", said[i], std::string(heard[i])));
        // Marks the meeting as running; a test that calls this sets it back to false when it is
        // done.
        model->running.set(true);
        model->notes().notes.set(notes_test::launchLiveNotes());
    }
    // Shows `content` in a window `width` wide and as tall as the content (up to the screen's 760 points).
    std::unique_ptr<ui::Window> open(std::function<ui::View()> content, double width, const std::string& title) {
        ui::WindowOptions options;
        options.title = title;
        options.size = {width, 760};
        auto w = std::make_unique<ui::Window>(std::move(content), options);
        // The window is first made 760 high and then cut to the height its content wants at this
        // width, rounded up so no fraction of a point is lost. With the top offset of 10 even the
        // tallest window ends at 770, inside the 800-point screen.
        const double tall = std::min(std::ceil(w->host().idealSize(width).height), 760.0);
        w->host().setSize({width, tall});
        w->setFrame({20, 10, width, tall});
        w->show();
        // Both conditions are needed: a frame may be drawn before the server has mapped the
        // window, and a mapped window may still be blank. It is an EXPECT because a fatal
        // assertion cannot be used in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return backend_->framesDrawn(*w) > 0 && mapState(::Window(backend_->xWindowOf(*w))) == IsViewable; }))
            << title;
        return w;
    }
    // Waits until the server shows what the kit draws (over the window's background) and keeps the server's
    // pixels as NAME.png in ONDREL_SCREENSHOT_DIR when that is set.
    void expectShown(ui::Window& w, const std::string& name) {
        // Starts at -1 so that the failure message can tell "never compared" from a real count of
        // pixels.
        int differing = -1;
        EXPECT_TRUE(waitFor([&] { return (differing = compare(w, {})) == 0; })) << name << ": " << differing << " pixels differ";
        // The polling above passes an empty name, so the picture is kept once, after the wait has
        // ended. This also runs when the wait failed, which leaves the mismatching pixels to look
        // at.
        compare(w, name);
    }
    int compare(ui::Window& w, const std::string& keepAs) { return desktop_->differingPixels(w, keepAs); }

    // Optional so that SetUp and TearDown decide when the desktop starts and ends, not the
    // fixture's constructor and destructor.
    std::optional<testing::GtkOnXServer> desktop_;
    std::shared_ptr<ui::gtk::GtkBackend> backend_;
    Display* x_ = nullptr;
};

// Checks what the server holds for the panel: its state atoms, its input hint, the focus and its
// place on the root window. A new controller is needed for each pass because the level is chosen
// when the panel is built.
TEST_F(NotesPanelX11Test, ThePanelFloatsOnEveryDesktopOutOfTheTaskbarWithoutTakingTheFocus) {
    for (bool onTop : {true, false}) {
        SCOPED_TRACE(onTop ? "notesOnTop absent" : "notesOnTop false");
        // Has to be stored before show, which reads it while building the panel. The first pass
        // runs with the key absent and so covers the default.
        if (!onTop) defaults->setBool("notesOnTop", false);
        NotesWindowController c(*model);
        c.show(true);
        ASSERT_TRUE(waitFor([&] { return xWindow(c) && mapState(xWindow(c)) == IsViewable; }));
        const ::Window id = xWindow(c);
        // Of these atoms only ABOVE depends on the preference; the sticky and skip-taskbar states
        // are expected in both passes.
        const auto st = states(id);
        EXPECT_EQ(has(st, "_NET_WM_STATE_ABOVE"), onTop);
        EXPECT_TRUE(has(st, "_NET_WM_STATE_STICKY")) << "on all desktops";
        EXPECT_TRUE(has(st, "_NET_WM_STATE_SKIP_TASKBAR"));
        XWMHints* hints = XGetWMHints(x_, id);
        ASSERT_TRUE(hints);
        // The InputHint flag says that the input field is filled in at all. Without that test a
        // window that gave no hint could pass for one that declines the keyboard.
        EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "shown without taking the keyboard";
        XFree(hints);
        ::Window focus;
        int revert;
        XGetInputFocus(x_, &focus, &revert);
        EXPECT_NE(focus, id);
        // Where the server put it: the default frame on the 1280 x 800 screen, 16 pt from the right edge.
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(x_, id, &a));
        int rx = 0, ry = 0;
        ::Window child;
        // The attributes give a position relative to the parent window, so the panel's corner is
        // translated to root coordinates. With a width of 460 the left edge comes out at 1280 - 16
        // - 460 = 804.
        XTranslateCoordinates(x_, id, DefaultRootWindow(x_), 0, 0, &rx, &ry, &child);
        EXPECT_EQ(rx + a.width, 1280 - 16);
        EXPECT_EQ(a.width, 460);
        c.hide();
        // The server unmaps the window some time after hide returns, so this waits before the pass
        // ends and its controller goes away.
        ASSERT_TRUE(waitFor([&] { return mapState(id) != IsViewable; }));
    }
}

// Follows an unmap that the controller did not ask for: the kit reports it as miniaturising, the
// controller's handler answers with hide, and the panel ends up ordered out with notesShown false.
TEST_F(NotesPanelX11Test, IconifiedByTheDesktopThePanelIsHiddenInstead) {
    NotesWindowController c(*model);
    c.show(true);
    // Drawn: GTK has seen the window mapped too, so an unmap now is the desktop's.
    ASSERT_TRUE(waitFor([&] { return xWindow(c) && mapState(xWindow(c)) == IsViewable && backend_->framesDrawn(*c.panel()) > 0; }));
    // Kept so that the later check for IsUnmapped looks at the same window that was unmapped here;
    // the last check asks for the id again.
    const ::Window id = xWindow(c);
    // Without a window manager, a window unmapped by another client counts as iconified by the desktop.
    XUnmapWindow(x_, id);
    ASSERT_TRUE(waitFor([&] { return !c.isVisible(); }));
    EXPECT_FALSE(c.panel()->isMiniaturized());
    EXPECT_FALSE(model->notesShown.peek());
    // The kit's own idea of the window changes first. Waiting for the server as well makes sure
    // the next show starts from a window that is really unmapped.
    ASSERT_TRUE(waitFor([&] { return mapState(id) == IsUnmapped; }));
    c.show(true);
    EXPECT_TRUE(waitFor([&] { return mapState(xWindow(c)) == IsViewable; })) << "shown again normally";
}

TEST_F(NotesPanelX11Test, ClosingTheInlineSpeakerEditorGivesTheKeyboardBackToTheOtherApplication) {
    auto focused = [&] {
        ::Window id = 0;
        int revert = 0;
        XGetInputFocus(x_, &id, &revert);
        return id;
    };
    // Another application's window has the keyboard.
    ::Window other = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 200, 200, 0, 0, 0);
    XMapWindow(x_, other);
    // X refuses to focus a window that is not viewable with a BadMatch error, so the mapping has
    // to be complete before the next call.
    ASSERT_TRUE(waitFor([&] { return mapState(other) == IsViewable; }));
    XSetInputFocus(x_, other, RevertToPointerRoot, CurrentTime);
    // Uses the model's own controller, made by the installed maker, instead of a local one as in
    // the tests above.
    NotesWindowController::install(*model);
    NotesWindowController& c = *NotesWindowController::of(*model);
    c.show(true);
    ASSERT_TRUE(waitFor([&] { return xWindow(c) && mapState(xWindow(c)) == IsViewable && backend_->framesDrawn(*c.panel()) > 0; }));
    // The baseline for the rest: showing the panel left the keyboard where it was, so any later
    // change comes from makeKey.
    ASSERT_EQ(focused(), other);
    // The panel takes the keyboard for a field (the inline editor's name field).
    c.panel()->makeKey();
    ASSERT_TRUE(waitFor([&] { return focused() == xWindow(c); }));
    runUntilIdle();
    EXPECT_FALSE(ui::Application::isActive()) << "a panel that does not activate Ondrel has the keyboard";
    // Zero is a speaker being edited; only nullopt means that no editor is open. closeInline gets
    // a getter and a setter for this variable, so the check below sees what it wrote.
    std::optional<int64_t> editing = 0;
    SpeakerStrip::closeInline({[&] { return editing; }, [&](std::optional<int64_t> v) { editing = v; }});
    EXPECT_EQ(editing, std::nullopt);
    // The server's focus and the kit's key state are waited for separately, as one may change
    // before the other.
    EXPECT_TRUE(waitFor([&] { return focused() == other; })) << "the keyboard went back";
    EXPECT_TRUE(waitFor([&] { return !c.panel()->isKey(); }));
    c.hide();
    XDestroyWindow(x_, other);
    // Sends the destroy request and waits until the server has handled it, so the foreign window
    // is gone when the test ends.
    XSync(x_, False);
}

// The panel's layouts, the conversation, the notes views and the speaker preview as the server shows them.
TEST_F(NotesPanelX11Test, ThePanelsThreeLayoutsAndTheConversation) {
    records_test::pinTimeZone();
    // Holds one window at a time. Since open returns before the assignment, the previous window is
    // destroyed only after the next one is on screen.
    std::unique_ptr<ui::Window> shown;
    liveMeeting();
    auto hosts = std::make_shared<const NotesWindowHosts>(NotesWindowHosts::real(*model));
    auto state = std::make_shared<NotesWindowState>();
    // The resize hook does nothing here, so a view that asks for another size cannot disturb the
    // sizes set below. All passes share one state object.
    NotesWindowView v{*model, model->notes(), *model->store(), model->settings(), state, [](double, std::optional<double>) {}, hosts};
    // The names go only into traces, titles and picture names. The view is given nothing but a
    // different size in each pass.
    const std::pair<const char*, ui::Size> layouts[] = {{"card", {320, 420}}, {"sidebar", {460, 760}}, {"wide", {820, 760}}};
    for (const auto& [name, size] : layouts) {
        SCOPED_TRACE(name);
        // The size is captured by an initialiser because a plain capture of a structured binding
        // is not allowed before C++20. The view is captured by value, so the content does not
        // depend on the loop's variables.
        shown = open([v, size = size] { return ui::View(v).frame(size.width, size.height); }, size.width, std::string("notes ") + name);
        expectShown(*shown, std::string("notes-window-") + name);
    }
    ConversationView c{*model, hosts, "conversation"};
    shown = open([c] { return ui::View(c).frame(460.0, 760.0); }, 460, "conversation");
    expectShown(*shown, "conversation");
    // Undoes the running flag that liveMeeting set.
    model->running.set(false);
}

TEST_F(NotesPanelX11Test, CardAndDocumentNotesTheTranscriptListAndTheSpeakerPreview) {
    records_test::pinTimeZone();
    std::unique_ptr<ui::Window> shown;
    // The same notes are drawn twice, so the two pictures differ by the document flag alone.
    for (bool document : {false, true}) {
        NotesContentView notes;
        notes.notes = notes_test::chineseNotes();
        notes.document = document;
        notes.endedAt = 900;
        shown = open([notes] { return ui::View(notes).padding(20); }, 640, "notes");
        expectShown(*shown, document ? "notes-document" : "notes-cards");
    }

    TranscriptListView list;
    // The second topic starts at 60, which puts lines a to d (3 to 45) in the first and e and f
    // (70 and 90) in the second.
    list.topics = {pointsTopic(0, "上线时间", {}), pointsTopic(60, "预算", {})};
    list.lines = {line("a", 3, "them", "We need two more weeks for testing.", std::string("我们还需要两周做测试。"), 0),
                  line("b", 9, "them", "The staging servers restart every afternoon.", std::string("测试服务器每天下午都会重启。"), 0),
                  line("c", 20, "me", "那我们把上线推迟到月底。", std::string("Then let's move the launch to the end of the month.")),
                  line("d", 45, "them", "Fine by me.", std::string("我没问题。"), 1, std::string("room")),
                  line("e", 70, "them", "The budget stays at two hundred thousand.", std::string("预算维持二十万。"), 0),
                  line("f", 90, "me", "好的，外包费用另外申请。", std::string("OK, we'll request the outsourcing cost separately."))};
    // These must agree with the lines: a, b and e carry 0 and d carries 1, which the next table
    // turns into 1 and 2. The "me" lines c and f have no entry.
    list.speakers = {{"a", 1}, {"b", 1}, {"d", 2}, {"e", 1}};
    list.voices = {{0, 1}, {1, 2}};
    list.places = true;
    // Line e is the one that contains the term, and it is also the current match, so both kinds of
    // marking meet on one line.
    list.terms = {"budget"};
    list.currentMatch = "e";
    shown = open([list] { return ui::View(list).padding(ui::EdgeInsets{0, 16, 0, 16}).frame(560.0, 600.0); }, 560, "transcript");
    expectShown(*shown, "transcript-list");

    model->store()->begin();
    // Copied while the meeting is live, since the id is still needed after end for the guesses and
    // for reading the session back.
    const auto id = *model->store()->liveID.peek();
    const char* said[] = {"我们先对一下上线时间。", "We need two more weeks for testing, the servers keep restarting.",
                          "The customer also asked for an export feature.", "That is going to take another sprint at least.",
                          "那预算够不够？", "Budget is fine if we keep the team as it is.", "I would rather not add people now.",
                          "We can ask the vendor for an earlier date.", "Their contract says next Friday at the latest."};
    const std::optional<int64_t> voices[] = {std::nullopt, 0, 0, 1, std::nullopt, 0, 1, 1, 0};
    // The test is whether a voice is present, not its value, so voice 0 counts as "them". For
    // example i = 1 appends p1 at 7.0 from "them" with voice 0, and i = 4 appends p4 at 28.0 from
    // "me".
    for (int i = 0; i < 9; ++i)
        model->store()->append(TranscriptLine{"p" + std::to_string(i), double(i * 7), voices[i] ? "them" : "me", said[i], std::nullopt, "en",
                                              "zh-CN", voices[i], std::nullopt});
    // Enough substantive lines for both voices to be numbered.
    for (const auto& l : records_test::substantiveLines(9, 19)) model->store()->append(l);
    model->store()->end(std::nullopt, true);
    // Only voice 1 gets a guessed name, so the preview shows one voice with a guess beside one
    // without.
    model->store()->setVoiceGuesses(id, {{1, VoiceGuess{"王经理", "我是王经理"}}}, {});
    // Read after the guesses are stored, because both the preview and the names passed through the
    // environment come from this copy.
    const Session s = *model->store()->session(id);
    AppModel& m = *model;
    shown = open([&m, s] { return ui::View(SpeakerPreview{m, s}).environment<SpeakerNamesKey>(SpeakerLabels::names(s)); }, 520,
                  "speaker preview");
    expectShown(*shown, "speaker-preview");
}

}  // namespace
}  // namespace ondrel

// Xlib's macros end with this file: the files compiled after it in one batch spell these names as their own.
#undef Bool
#undef Status
