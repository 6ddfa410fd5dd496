/*
 * Checks text editing at two levels: the bare TextEditing model first, then text fields running
 * inside a Host or a Window on a headless backend. The model tests pin down caret offsets,
 * selection, undo and compositions. The field tests send taps, keys and input-method text, then
 * read the outcome mainly from the bound FieldModel, the focused editing state and the built view.
 * An edit travels from the host through the binding's setter into the model, which invalidates the
 * host so that the next build shows it. The model therefore has to be connected to its host before
 * the first edit.
 */
#include <gtest/gtest.h>

#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/text_editing.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::platform::ui {
namespace {

// ---- The editing model ----

TEST(TextEditingModel, CaretMovesByCharacterOverChineseEmojiAndAccents) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> stops;  // caret offsets from the end back to the start
    };
    // Offsets count UTF-8 bytes, not code points. In the skin-tone case "a" takes 1 byte, the
    // thumb and its tone 4 each and "b" 1, which gives 10, 9, 1, 0 and no stop at 5 between thumb
    // and tone. The family is three 4-byte people and two 3-byte joiners, 18 bytes crossed in one
    // step.
    const Case cases[] = {
        {"chinese", "中文字", {9, 6, 3, 0}},
        {"skin-tone emoji", "a\U0001F44D\U0001F3FDb", {10, 9, 1, 0}},
        {"family emoji (joined)", "\U0001F468\u200D\U0001F469\u200D\U0001F467!", {19, 18, 0}},
        {"flag", "\U0001F1E8\U0001F1F3x", {9, 8, 0}},
        {"combining accent", "e\u0301t", {4, 3, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextEditing e(c.text);
        std::vector<size_t> seen{e.caret()};
        // The loop ends only once the caret reaches 0, so moveLeft has to make progress on each
        // call.
        while (e.caret() > 0) {
            e.moveLeft();
            seen.push_back(e.caret());
        }
        EXPECT_EQ(seen, c.stops);
        // Starts at 0, where the walk back ended, and must meet the same stops in reverse. A
        // character boundary that depended on the direction of travel would show up here.
        std::vector<size_t> forward{e.caret()};
        while (e.caret() < c.text.size()) {
            e.moveRight();
            forward.push_back(e.caret());
        }
        EXPECT_EQ(forward, std::vector<size_t>(c.stops.rbegin(), c.stops.rend()));
    }
}

TEST(TextEditingModel, BackspaceAndDeleteRemoveWholeCharacters) {
    TextEditing e("中\U0001F44D\U0001F3FD文");
    // The text is 3 + 8 + 3 bytes long, so this puts the caret at 11, right behind the emoji. The
    // backward delete takes eight bytes and leaves the caret at 3, with the last character ahead
    // of it for the forward delete.
    e.moveLeft();
    EXPECT_TRUE(e.deleteBackward());
    EXPECT_EQ(e.text(), "中文") << "the emoji goes with its skin tone";
    EXPECT_TRUE(e.deleteForward());
    EXPECT_EQ(e.text(), "中");
    EXPECT_FALSE(e.deleteForward()) << "nothing after the caret";
    e.moveToStart();
    EXPECT_FALSE(e.deleteBackward());
}

TEST(TextEditingModel, SelectionGrowsWithShiftAndTypingReplacesIt) {
    TextEditing e("hello world");
    e.moveToStart();
    // With shift the anchor stays at 0 while the caret walks to 5. The shifted move left below
    // pulls only the caret back to 4, so the selection shrinks instead of starting anew.
    for (int i = 0; i < 5; ++i) e.moveRight(true);
    EXPECT_EQ(e.selectedText(), "hello");
    e.moveLeft(true);
    EXPECT_EQ(e.selectedText(), "hell");
    // Four selected bytes give way to one, so the caret ends at 1, just after the J.
    e.insert("J");
    EXPECT_EQ(e.text(), "Jo world");
    EXPECT_EQ(e.caret(), 1u);
    EXPECT_FALSE(e.hasSelection());
    e.selectAll();
    e.moveRight();
    EXPECT_EQ(e.caret(), e.text().size()) << "an arrow without shift drops the selection at its end";
    e.select(1, 4);
    e.moveLeft();
    EXPECT_EQ(e.caret(), 1u) << "and at its start";
    // The text is "Jo world" by now, so offset 5 falls on the "r" and the selection widens from
    // there to both edges of the word.
    e.selectWord(5);
    EXPECT_EQ(e.selectedText(), "world");
}

TEST(TextEditingModel, SelectionEndsSnapToCharacterBoundaries) {
    TextEditing e("中文");
    // Both offsets fall inside a 3-byte character: 1 is within bytes 0 to 3 and 4 within bytes 3
    // to 6. Each snaps back to the start of its character, giving 0 and 3.
    e.select(1, 4);
    EXPECT_EQ(e.anchor(), 0u);
    EXPECT_EQ(e.caret(), 3u);
    // An end past the text is cut to its length, here 6.
    e.select(0, 100);
    EXPECT_EQ(e.selectedText(), "中文");
}

TEST(TextEditingModel, TypingUndoesAsOneStepAndRedoBringsItBack) {
    TextEditing e("");
    // Inserts that follow each other with no caret move between them join into one undo step, so
    // "abc" later disappears in a single undo.
    for (const char* s : {"a", "b", "c"}) e.insert(s);
    e.moveLeft();
    e.insert("X");
    EXPECT_EQ(e.text(), "abXc");
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(e.text(), "abc") << "a caret move ends the typing run";
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(e.text(), "");
    EXPECT_FALSE(e.undo());
    ASSERT_TRUE(e.redo());
    EXPECT_EQ(e.text(), "abc");
    EXPECT_EQ(e.caret(), 2u) << "the caret comes back where it was before the undo";
    // Only the first of the two undone steps was brought back, so the insertion of "X" could still
    // be redone here. Deleting the "b" is a new change and discards it.
    e.deleteBackward();
    EXPECT_FALSE(e.canRedo()) << "a new change drops what could be redone";
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(e.text(), "abc");
}

TEST(TextEditingModel, PreeditShowsAtTheCaretUntilCommitted) {
    TextEditing e("我说");
    e.moveLeft();
    // The second argument is the caret's place within the composition, in bytes. At 6 it stands
    // after "ni hao", so the displayed caret is 3 bytes of text before it plus 6.
    e.setPreedit("ni hao", 6);
    EXPECT_EQ(e.text(), "我说") << "a composition is not part of the text";
    EXPECT_EQ(e.displayText(), "我ni hao说");
    EXPECT_EQ(e.displayCaret(), 3u + 6u);
    // The committed text replaces the composition at the real caret, which moves from 3 to 9
    // because the two characters take six bytes. One undo takes back the whole commit.
    e.commit("你好");
    EXPECT_EQ(e.text(), "我你好说");
    EXPECT_EQ(e.preedit(), "");
    EXPECT_EQ(e.caret(), 9u);
    ASSERT_TRUE(e.undo());
    EXPECT_EQ(e.text(), "我说");
}

TEST(TextEditingModel, InvalidBytesAreEditedAsReplacementCharacters) {
    // The byte 0xFF cannot occur in valid UTF-8, so it is replaced when the text is taken in. The
    // replacement is three bytes long, and one backward delete has to remove all of them.
    TextEditing e(std::string("a\xff", 2));
    EXPECT_EQ(e.text(), "a\uFFFD");
    e.deleteBackward();
    EXPECT_EQ(e.text(), "a");
}

// ---- Fields in a host ----

class Fields : public testing::MainLoopTest {
protected:
    // Installing hands back the backend that was active before. It is kept so that TearDown can
    // restore it; otherwise tests run later in the same process would go on using this one.
    void SetUp() override {
        backend = std::make_shared<HeadlessBackend>();
        previous = Backend::install(backend);
    }
    void TearDown() override {
        Backend::install(previous);
    }
    std::shared_ptr<HeadlessBackend> backend;
    std::shared_ptr<Backend> previous;
};

// Stands in for an application's state behind a text field. The binding captures this object's
// address, so a model must stay in place and outlive the host that uses its binding; the tests
// declare it before the host for that reason.
struct FieldModel {
    std::string text;
    // One entry per call of the setter, in order, so a test can tell one write from several that
    // end in the same text.
    std::vector<std::string> writes;
    // Null until the test has built its host, since the host's own builder already needs the
    // model. Writes made before then change the text without asking for a rebuild.
    Host* host = nullptr;
    Binding<std::string> binding() {
        return {[this] { return text; }, [this](std::string v) {
                    // Copied before the move on the next line, which leaves v without a dependable
                    // value.
                    text = v;
                    writes.push_back(std::move(v));
                    if (host) host->invalidate();
                }};
    }
};

TEST_F(Fields, KeysEditAtTheCaretAndTheFieldShowsIt) {
    FieldModel m;
    m.text = "中文";
    Host host([&] { return TextField("Name", m.binding()).frame(200.0, 24.0); }, {200, 24});
    m.host = &host;
    ASSERT_TRUE(host.get(Query::role("textField")).tap());
    const TextEditing* e = host.focusedEditing();
    ASSERT_NE(e, nullptr);
    // The caret stands at the end after the tap, so one step left puts it between the two
    // characters, where the emoji then lands.
    EXPECT_TRUE(host.editKey(Key::leftArrow));
    host.typeText("\U0001F600");
    EXPECT_EQ(m.text, "中\U0001F600文");
    EXPECT_TRUE(host.editKey(Key::backspace));
    EXPECT_EQ(m.text, "中文");
    // Backspace left the caret at 3, so extending to the start selects just the first character,
    // which the next typed text replaces.
    EXPECT_TRUE(host.editKey(Key::home, {.shift = true}));
    EXPECT_EQ(host.focusedEditing()->selectedText(), "中");
    host.typeText("英");
    EXPECT_EQ(m.text, "英文");
    EXPECT_EQ(host.get(Query::role("textField")).text(), "英文");
    EXPECT_TRUE(host.editKey("z", KeyModifiers::cmd()));
    EXPECT_EQ(m.text, "中文");
    // With shift held the key arrives as a capital "Z", and the same shortcut redoes instead of
    // undoing.
    EXPECT_TRUE(host.editKey("Z", {.command = true, .shift = true}));
    EXPECT_EQ(m.text, "英文");
    EXPECT_FALSE(host.editKey("s", KeyModifiers::cmd())) << "other shortcuts pass by the field";
}

// The caret blinks on the run loop's clock, shows again at once when the text changes, and a blink redraws
// only the caret without building anything.
TEST_F(Fields, TheCaretBlinksAndShowsAgainOnEachEdit) {
    FieldModel m;
    Host host([&] { return TextField("Name", m.binding()).frame(200.0, 24.0); }, {200, 24});
    m.host = &host;
    host.get(Query::role("textField")).tap();
    // This bitmap is kept and updated by each redraw, while a new snapshot draws everything again.
    // Comparing the two catches a redraw that leaves an old caret behind or misses a new one.
    auto backing = host.snapshot(1);
    host.redraw(*backing, 1);
    // Taken while the field is empty, so the place is right only until text is typed. After
    // typing, the test asks caretShown instead of reading this pixel.
    Rect caret = *host.caretRect();
    // The caret's pixel in the kept drawing, which must match a drawing from scratch.
    auto caretPixel = [&] {
        host.redraw(*backing, 1);
        auto p = backing->pixel(int(caret.x), int(caret.midY()));
        EXPECT_EQ(p, host.snapshot(1)->pixel(int(caret.x), int(caret.midY())));
        return p;
    };
    // Counted once the field has its focus and has been drawn, so that only builds caused by
    // blinking could raise the sum.
    int builds = host.fullBuilds() + host.partialBuilds();
    EXPECT_TRUE(host.caretShown());
    auto shown = caretPixel();
    advance(Host::kCaretBlink);
    EXPECT_FALSE(host.caretShown());
    EXPECT_NE(caretPixel(), shown);
    advance(Host::kCaretBlink);
    EXPECT_TRUE(host.caretShown());
    EXPECT_EQ(caretPixel(), shown);
    EXPECT_EQ(host.fullBuilds() + host.partialBuilds(), builds) << "blinking builds nothing";
    // This third blink hides the caret again, so finding it shown after the next line can only
    // come from the typing.
    advance(Host::kCaretBlink);
    host.typeText("a");
    EXPECT_TRUE(host.caretShown()) << "typing shows the caret at once";
    advance(Host::kCaretBlink / 2);
    EXPECT_TRUE(host.caretShown()) << "and the blink starts over";
    advance(Host::kCaretBlink / 2);
    EXPECT_FALSE(host.caretShown());
}

TEST_F(Fields, CutCopyAndPasteGoThroughThePasteboard) {
    FieldModel m;
    m.text = "hello world";
    Host host([&] { return TextField("Name", m.binding()); }, {200, 24});
    m.host = &host;
    host.get(Query::role("textField")).tap();
    // A tap places the caret by the pointer's position, so End fixes it before the selection is
    // made. Five steps back then cover exactly "world".
    host.editKey(Key::end);
    for (int i = 0; i < 5; ++i) host.editKey(Key::leftArrow, {.shift = true});
    // Control works like Command here. Copying leaves the text and the selection alone, which lets
    // the cut below take the same word.
    EXPECT_TRUE(host.editKey("c", {.control = true}));
    EXPECT_EQ(Pasteboard::string(), "world");
    EXPECT_EQ(m.text, "hello world");
    EXPECT_TRUE(host.editKey("x", KeyModifiers::cmd()));
    EXPECT_EQ(m.text, "hello ");
    Pasteboard::setString("new\nline");
    EXPECT_TRUE(host.editKey("v", KeyModifiers::cmd()));
    EXPECT_EQ(m.text, "hello new line") << "a field of one line takes a pasted line break as a space";
    host.editKey("a", KeyModifiers::cmd());
    EXPECT_EQ(host.focusedEditing()->selectedText(), "hello new line");
}

TEST_F(Fields, ControlCharactersNeverEnterAField) {
    struct Case {
        const char* what;
        std::string input;
        bool pasted;
        std::string text;
    };
    // Typed controls vanish, while pasted tabs and line breaks turn into a space and other pasted
    // controls vanish. Some literals are split in two because a following "a" or "b" would
    // otherwise be read as part of the hex escape. The explicit length 5 keeps the NUL and the "z"
    // after it in the string.
    const Case cases[] = {
        {"a Backspace typed as text", "ab\x7f", false, "ab"},
        {"Escape and a bell", "\x1b" "a\x07", false, "a"},
        {"a function key's private character", "x\xEF\x9C\x82y", false, "xy"},
        {"C1 controls", "a\xC2\x85\xC2\x9B" "b", true, "a b"},
        {"a pasted tab and NUL", std::string("x\ty\0z", 5), true, "x yz"},
        {"a pasted line separator", "one\xE2\x80\xA8two", true, "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FieldModel m;
        Host host([&] { return TextField("Name", m.binding()); }, {200, 24});
        m.host = &host;
        host.get(Query::role("textField")).tap();
        if (c.pasted) {
            Pasteboard::setString(c.input);
            EXPECT_TRUE(host.editKey("v", KeyModifiers::cmd()));
        } else {
            host.typeText(c.input);
        }
        EXPECT_EQ(m.text, c.text);
    }
}

TEST_F(Fields, ASecureFieldShowsBulletsPerCharacterAndNeverCopies) {
    FieldModel m;
    // One byte for "p", two for the accented letter and eight for the emoji with its tone: eleven
    // bytes and four code points, yet three bullets.
    m.text = "p\u00e9\U0001F44D\U0001F3FD";
    Host host([&] { return SecureField("Key", m.binding()); }, {200, 24});
    m.host = &host;
    auto field = host.get(Query::role("secureField"));
    EXPECT_EQ(field.text(), "\u2022\u2022\u2022") << "three characters as the user sees them";
    field.tap();
    // A known value to compare with: if copy or cut wrote anything at all, this string would be
    // gone. Both keys still report true, so the field takes them even though nothing is copied.
    Pasteboard::setString("before");
    host.editKey("a", KeyModifiers::cmd());
    EXPECT_TRUE(host.editKey("c", KeyModifiers::cmd()));
    EXPECT_TRUE(host.editKey("x", KeyModifiers::cmd()));
    EXPECT_EQ(Pasteboard::string(), "before");
    EXPECT_EQ(m.text, "p\u00e9\U0001F44D\U0001F3FD") << "cut does nothing in a secure field";
    EXPECT_EQ(host.get(Query::role("secureField")).text().find("p"), std::string::npos);
    EXPECT_EQ(host.dump().find("p\u00e9"), std::string::npos) << "nor in the tree dump";
}

TEST_F(Fields, PreeditIsShownThenCommittedInOneWrite) {
    FieldModel m;
    m.text = "说";
    Host host([&] { return TextField("Name", m.binding()).frame(200.0, 24.0); }, {200, 24});
    m.host = &host;
    host.get(Query::role("textField")).tap();
    // Puts the caret before the existing character, so the composition must show in front of it.
    host.editKey(Key::home);
    host.setPreedit("ni", 2);
    EXPECT_EQ(host.get(Query::role("textField")).text(), "ni说");
    // Each call replaces the whole composition instead of adding to it, so the result is "nihao"
    // and not "ninihao".
    host.setPreedit("nihao", 5);
    EXPECT_EQ(host.get(Query::role("textField")).text(), "nihao说");
    EXPECT_EQ(m.text, "说");
    EXPECT_TRUE(m.writes.empty()) << "the binding never sees the composition";
    // Measured with the composition still open, so the caret stands after its five letters. After
    // the commit it stands after two characters, at byte 6.
    auto caret = host.caretRect();
    ASSERT_TRUE(caret);
    host.commitText("你好");
    EXPECT_EQ(m.text, "你好说");
    EXPECT_EQ(m.writes, std::vector<std::string>{"你好说"});
    EXPECT_EQ(host.focusedEditing()->caret(), 6u);
    auto after = host.caretRect();
    ASSERT_TRUE(after);
    EXPECT_LT(after->x, caret->x) << "two characters are narrower than 'nihao' here";
}

TEST_F(Fields, ReturnAndEscapeEndACompositionBeforeTheyReachTheField) {
    FieldModel m;
    std::vector<std::string> log;
    Host host([&] {
        return TextField("Name", m.binding()).onSubmit([&] { log.push_back("submit " + m.text); }).onExitCommand([&] { log.push_back("exit"); });
    }, {200, 24});
    m.host = &host;
    host.get(Query::role("textField")).tap();
    host.setPreedit("abc", 3);
    // Escape throws the composition away, whereas Return below keeps its text. Either way the key
    // is used up, and the field's own handlers run only for the next press.
    host.pressEscape();
    EXPECT_EQ(host.focusedEditing()->preedit(), "");
    EXPECT_EQ(m.text, "");
    EXPECT_TRUE(log.empty());
    host.setPreedit("abc", 3);
    host.pressReturn();
    EXPECT_EQ(m.text, "abc") << "Return commits the composition as it stands";
    EXPECT_TRUE(log.empty());
    host.pressReturn();
    host.pressEscape();
    EXPECT_EQ(log, (std::vector<std::string>{"submit abc", "exit"}));
}

TEST_F(Fields, PlaceholderShowsWhileEmptyAndAnOutsideChangeRestartsEditing) {
    FieldModel m;
    Host host([&] { return TextField("输入名字", m.binding()); }, {200, 24});
    m.host = &host;
    EXPECT_TRUE(host.find(Query::text("输入名字")));
    host.get(Query::role("textField")).tap();
    EXPECT_TRUE(host.find(Query::text("输入名字"))) << "a focused empty field still shows its placeholder";
    host.typeText("ab");
    EXPECT_FALSE(host.find(Query::text("输入名字")));
    // Changed behind the binding's back, so nothing has invalidated the host and the test has to
    // do it. On rendering, the editing state no longer matches the bound text and starts over with
    // the caret at the end, byte 7, and no undo history.
    m.text = "outside";
    host.invalidate();
    host.render();
    EXPECT_EQ(host.focusedEditing()->text(), "outside");
    EXPECT_EQ(host.focusedEditing()->caret(), 7u);
    EXPECT_FALSE(host.focusedEditing()->canUndo());
}

TEST_F(Fields, AClickPlacesTheCaretUnderThePointer) {
    FieldModel m;
    m.text = "abcdefgh";
    Host host([&] { return TextField("Name", m.binding()).environment<TextFieldStyleKey>(TextFieldStyle::plain).frame(200.0, 24.0); }, {200, 24});
    m.host = &host;
    // The frame of the text itself, not of the field, so one point inside its left edge is before
    // the "a" and one point inside its right edge is after the "h".
    Rect frame = host.get(Query::text("abcdefgh")).frame();
    ASSERT_TRUE(host.tapAt({frame.x + 1, frame.midY()}));
    EXPECT_EQ(host.focusedEditing()->caret(), 0u);
    ASSERT_TRUE(host.tapAt({frame.maxX() - 1, frame.midY()}));
    EXPECT_EQ(host.focusedEditing()->caret(), 8u);
}

TEST_F(Fields, ALongTextSlidesSoTheCaretStaysInView) {
    FieldModel m;
    // Far wider than the 120-point field. After End the text must have slid left, leaving the
    // caret in the right half of the field; Home must slide it back.
    m.text = std::string(200, 'w');
    Host host([&] { return TextField("Name", m.binding()).frame(120.0, 24.0); }, {120, 24});
    m.host = &host;
    host.get(Query::role("textField")).tap();
    host.editKey(Key::end);
    auto caret = host.caretRect();
    ASSERT_TRUE(caret);
    EXPECT_LE(caret->x, 120.0);
    EXPECT_GE(caret->x, 60.0);
    host.editKey(Key::home);
    EXPECT_LT(host.caretRect()->x, 10.0);
}

TEST_F(Fields, WindowsPassKeysAndTheInputMethodToTheFocusedField) {
    FieldModel m;
    Window w([&] { return TextField("Name", m.binding()); }, {});
    m.host = &w.host();
    w.show();
    EXPECT_FALSE(w.textInputActive());
    w.host().get(Query::role("textField")).tap();
    // Lets the work queued by the focus change run before the window is asked about its text
    // input.
    runUntilIdle();
    EXPECT_TRUE(w.textInputActive());
    EXPECT_GT(backend->textInputChanges, 0) << "the backend hears that a field took the focus";
    // The input method's path: marked text first, then the text that replaces it. The key events
    // below take the other path, through sendEvent, and must reach the same field.
    w.setMarkedText("zhong", 5);
    w.insertText("中");
    Event key;
    key.type = Event::Type::keyDown;
    key.characters = Key::backspace;
    EXPECT_TRUE(w.sendEvent(key));
    EXPECT_EQ(m.text, "");
    // A key event carrying a plain character is inserted as text, while the Backspace before it
    // was carried out as a command.
    key.characters = "x";
    EXPECT_TRUE(w.sendEvent(key));
    EXPECT_EQ(m.text, "x");
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

// Tab, a click on nothing and the field leaving the tree each take the focus away, and the field's focus
// binding hears it.
TEST_F(Fields, FocusLeavesOnTabAClickElsewhereAndRemoval) {
    FieldModel a, b;
    bool aFocused = false, bFocused = false, shown = true;
    std::vector<std::string> heard;
    // Makes a binding that logs each write as the name with "+" for gained or "-" for lost focus.
    // The flag is held by reference, so it must outlive the host; the name is a copied pointer to
    // a literal.
    auto track = [&](bool& flag, const char* name) {
        return Binding<bool>{[&flag] { return flag; }, [&flag, &heard, name](bool v) {
                                 flag = v;
                                 heard.push_back(std::string(name) + (v ? "+" : "-"));
                             }};
    };
    Host host(
        [&] {
            return VStack(HorizontalAlignment::leading, 8.0,
                          {TextField("A", a.binding()).focused(track(aFocused, "a")),
                           shown ? TextField("B", b.binding()).focused(track(bFocused, "b")) : View(),
                           Text("elsewhere").frame(200.0, 40.0)});
        },
        {300, 200});
    a.host = b.host = &host;
    host.get(Query::role("textField")).tap();
    EXPECT_EQ(heard, (std::vector<std::string>{"a+"}));
    EXPECT_TRUE(host.pressKey(Key::tab));
    // The old field hears its loss before the new one hears its gain, so the two flags are not
    // both true during the change.
    EXPECT_EQ(heard, (std::vector<std::string>{"a+", "a-", "b+"}));
    host.typeText("x");
    EXPECT_EQ(b.text, "x") << "the field after it takes the typing";
    EXPECT_TRUE(host.pressKey(Key::tab, KeyModifiers{.shift = true}));
    EXPECT_TRUE(aFocused);
    // This text has no gesture of its own, so the tap reaches nothing that would take the focus.
    host.get(Query::text("elsewhere")).tap();
    EXPECT_FALSE(aFocused) << "a click on nothing";
    EXPECT_FALSE(host.focusedIdentity());
    EXPECT_TRUE(host.pressKey(Key::tab));
    EXPECT_TRUE(aFocused) << "with nothing focused, Tab starts at the first field";

    host.findAll(Query::role("textField"))[1].tap();
    ASSERT_TRUE(bFocused);
    // The builder reads this flag, but changing it tells the host nothing. The field leaves the
    // tree only with the invalidate and render that follow.
    shown = false;
    host.invalidate();
    host.render();
    EXPECT_FALSE(host.focusedIdentity()) << "the field left the tree";
    // With no field focused the typed letter goes nowhere, which both models confirm.
    host.typeText("y");
    EXPECT_EQ(b.text, "x");
    EXPECT_EQ(a.text, "");
    EXPECT_TRUE(host.pressKey(Key::tab, KeyModifiers{.shift = true}));
    EXPECT_TRUE(aFocused) << "Shift+Tab from nothing: the last field left";
}

}  // namespace
}  // namespace ondrel::platform::ui
