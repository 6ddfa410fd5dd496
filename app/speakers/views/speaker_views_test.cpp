/*
 * Checks the speaker strip, editor, picker and preview by hosting them, tapping and typing, then
 * reading back the store, the binding or the count of closes. Records are made through the store
 * in the order begin, append, end, and voice guesses are added afterwards. Views get either a copy
 * from `session(id)` or, where live updates matter, the store's own record. Bindings here are
 * backed by plain local variables, so tests that need the new value on screen invalidate and
 * render the host again.
 */
#include "app/speakers/views/speaker_views.h"

#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "app/records/speaker_labels.h"
#include "app/records/test_support.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tags.h"
#include "app/speakers/views/line_speaker_picker.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/golden_image.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Host;
using ui::Query;
using ui::View;

// Keeps the order in which the host finds the elements, so callers can compare the sequence of
// chips as well as their texts.
std::vector<std::string> texts(Host& host, const std::string& containing) {
    std::vector<std::string> out;
    for (auto& e : host.findAll(Query::containing(containing))) out.push_back(e.text());
    return out;
}

// The text of the first button that shows `text` (a header may show it too).
ui::Element inButton(Host& host, const std::string& text) {
    for (auto& b : host.findAll(Query::role("button")))
        if (auto t = b.find(Query::text(text))) return *t;
    // Throwing names the missing text in the failure, where an empty result would only fail later
    // at the tap.
    throw std::runtime_error("no button shows " + text);
}

// Nearby voices that have a number lead in the order given, and the rest follow by speaker number.
// In the first case 8 and 3 lead and 5 trails; in the third, 3 comes before 5 although 5 is
// speaker 1. With no voices the order is empty, whatever is nearby.
TEST(LineSpeakerPickerTest, NearbyVoicesLeadThenSpeakerNumbers) {
    struct Case {
        std::map<int64_t, int> voices;
        std::vector<int64_t> nearby, order;
    };
    const std::vector<Case> cases = {
        {{{3, 1}, {5, 2}, {8, 3}}, {8, 3}, {8, 3, 5}},
        {{{3, 1}, {5, 2}, {8, 3}}, {}, {3, 5, 8}},
        {{{3, 2}, {5, 1}}, {9, 3, 3}, {3, 5}},  // an unknown voice is ignored, a repeat counts once
        {{}, {1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ((LineSpeakerPicker{c.voices, std::nullopt, c.nearby, false, {}}.order()), c.order);
}

class SpeakerViewsTest : public coordinator_test::AppModelTest {
protected:
    // A finished record of `voices` voices with `each` substantive lines apiece, voice v numbered v + 1.
    std::string record(int voices, int each = 5) {
        // The id is read while the record is still live, before `end` finishes it.
        model->store()->begin();
        const auto id = *model->store()->liveID.peek();
        // `n` runs across all rounds, so voices alternate line by line: two voices give l0 to
        // voice 0, l1 to voice 1, l2 to voice 0, five seconds apart.
        int n = 0;
        for (int round = 0; round < each; ++round)
            for (int v = 0; v < voices; ++v, ++n)
                model->store()->append(TranscriptLine{"l" + std::to_string(n), double(n * 5), "them",
                                                      "This is a substantive sentence number " + std::to_string(n), "译文", "en",
                                                      "zh-CN", int64_t(v), std::nullopt});
        model->store()->end(std::nullopt, true);
        return id;
    }
    // Returns a copy, so a strip built from it keeps a snapshot. The id must exist, since the
    // result is dereferenced unchecked.
    Session session(const std::string& id) { return *model->store()->session(id); }
    View editor(const std::string& id, int64_t voice, bool inlineForm) {
        return SpeakerEditor{*model, model->speakerNamer(), id, voice, inlineForm, [this] { ++closed; }};
    }
    // Counts calls of the editor's close callback; tests compare it to show whether an action
    // ended the form or left it open.
    int closed = 0;
};

TEST_F(SpeakerViewsTest, PickerChipsOutlineTheCurrentVoiceAndPickHandsItOn) {
    make();
    std::vector<int64_t> picked;
    // Voice 5 is speaker 2 and the current voice. The environment names speakers by number, so its
    // chip reads Ann.
    Host host(View(LineSpeakerPicker{{{3, 1}, {5, 2}}, 5, {}, true, [&](int64_t v) { picked.push_back(v); }})
                  .environment<SpeakerNamesKey>({{2, "Ann"}}),
              {400, 120});
    EXPECT_TRUE(host.find(Query::text("这段是谁说的")));
    auto ann = host.get(Query::text("Ann"));
    EXPECT_EQ(*ann.foreground(), SpeakerColor::ink(2));
    std::vector<ui::Color> outlines;
    // Chip outlines are the shapes with a stroke of width 1. The first chip has the plain line
    // colour, the current one the ink of its speaker number.
    for (auto& s : host.findAll(Query::role("shape")))
        if (s.strokeWidth() == 1.0) outlines.push_back(*s.strokeColor());
    EXPECT_EQ(outlines, (std::vector<ui::Color>{Palette::line, SpeakerColor::ink(2)}));
    ASSERT_TRUE(ann.tap());
    // The callback receives the voice id 5, not the speaker number 2, and it fires even though
    // that voice is already the current one.
    EXPECT_EQ(picked, std::vector<int64_t>{5});
    // The flag switches the question from the passage to the single line. The current voice 9 has
    // no number here, and the picker still draws.
    Host one(View(LineSpeakerPicker{{{3, 1}}, 9, {}, false, {}}), {400, 120});
    EXPECT_TRUE(one.find(Query::text("这句是谁说的")));
}

TEST_F(SpeakerViewsTest, SuggestionsPutTheNameInForceFirstAndSkipTakenNames) {
    make();
    Session s;
    // Guesses are keyed by the voice as a string, names by speaker number. The calls below use
    // number 2 and voice 1, so this guess belongs to the speaker being edited.
    s.voiceGuesses = VoiceGuesses{{"1", VoiceGuess{"Gail", "she said so"}}};
    MeetingNotes notes;
    for (const char* name : {"Ann", "Bo", "Cy", "Di", "Ed", "Fay"}) notes.terms.push_back(NoteTerm{name, "产品经理", {}});
    s.notes = notes;
    struct Case {
        const char* name;
        std::map<int, std::string> names;
        std::optional<VoiceGuess> guess;
        std::vector<std::string> expect;
    };
    // Six people plus the guess make seven candidates, so the cut at four shows. Putting Zed in
    // front pushes Cy off the end, while Bo, already on the list, keeps third place.
    const std::vector<Case> cases = {
        {"stored guess first, people after, four at most", {}, std::nullopt, {"Gail", "Ann", "Bo", "Cy"}},
        {"a person who is another speaker's name is skipped", {{3, "Ann"}}, std::nullopt, {"Gail", "Bo", "Cy", "Di"}},
        {"the user's name in front", {{2, "Zed"}}, std::nullopt, {"Zed", "Gail", "Ann", "Bo"}},
        {"the name in force already listed stays put", {{2, "Bo"}}, std::nullopt, {"Gail", "Ann", "Bo", "Cy"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SpeakerEditor::suggestions(s, c.names, 2, c.guess, 1), c.expect) << c.name;
    Session bare;
    // A guess passed by the caller is enough by itself, with no stored guess and no notes.
    EXPECT_EQ(SpeakerEditor::suggestions(bare, {}, 1, VoiceGuess{"G", ""}, 0), std::vector<std::string>{"G"});
    EXPECT_TRUE(SpeakerEditor::suggestions(bare, {}, 1, std::nullopt, 0).empty());
}

TEST_F(SpeakerViewsTest, ApplyGoesThroughTheCoordinatorsSpeakerEdits) {
    make();
    const auto id = record(2);
    model->store()->setVoiceGuesses(id, {{1, VoiceGuess{"Gail", "I'm Gail"}}}, {});
    SpeakerEditor e{*model, model->speakerNamer(), id, 1, true, [this] { ++closed; }};
    const std::optional<VoiceGuess> guess = VoiceGuess{"Gail", "I'm Gail"};
    // The typed text is trimmed before it is compared, so it equals the guess and nothing is
    // written.
    e.apply(session(id), guess, "  Gail \n");
    EXPECT_FALSE(session(id).voiceNames && session(id).voiceNames->count("1")) << "the guess stays the name; none is stored";
    e.apply(session(id), guess, "Grace");
    EXPECT_EQ(session(id).voiceNames->at("1"), "Grace");
    // Clearing stores an empty string under the voice instead of removing the entry, so the key is
    // still there to read.
    e.apply(session(id), std::nullopt, "");
    EXPECT_EQ(session(id).voiceNames->at("1"), "") << "a stored name is cleared";
    // Voice 0 has neither a name nor a guess, so blank input has nothing to clear.
    SpeakerEditor other{*model, model->speakerNamer(), id, 0, true, [this] { ++closed; }};
    other.apply(session(id), std::nullopt, "   ");
    EXPECT_FALSE(session(id).voiceNames->count("0")) << "an unnamed voice left empty writes nothing";
    // All four calls close the form, including the two that wrote nothing.
    EXPECT_EQ(closed, 4);
    EXPECT_EQ(model->speakerUndo().peek().has_value(), true);
}

TEST_F(SpeakerViewsTest, GuessLineRefusalAndTheStatusLineOrder) {
    make();
    const auto id = record(2);
    model->store()->setVoiceGuesses(id, {{1, VoiceGuess{"Gail", "I'm Gail"}}}, {});
    // The status line shows one message at a time. This test walks through the guess with its
    // reason, the keyboard hint once the field has focus, and the search notice while the namer is
    // busy.
    Host host(editor(id, 1, true), {400, 400});
    EXPECT_TRUE(host.find(Query::text("Dora 从对话里认出：I'm Gail")));
    auto chip = inButton(host, "Gail");
    EXPECT_EQ(*chip.foreground(), ui::Color::white(1)) << "the name in force is the dark chip";
    EXPECT_EQ(host.get(Query::role("textField")).value(), "Gail");
    // Focus in the field takes the status line's place.
    ASSERT_TRUE(host.get(Query::role("textField")).tap());
    // Focus changes what the form shows, so it is rendered again before the new status is looked
    // up.
    host.render();
    EXPECT_TRUE(host.find(Query::text("键盘暂时在这里，会议软件收不到 · 回车保存 · Esc 交还")));
    EXPECT_FALSE(host.find(Query::containing("从对话里认出")));
    host.pressEscape();
    EXPECT_EQ(closed, 1);
    Host refuse(editor(id, 1, true), {400, 400});
    // Refusing stores an empty name, the same value as clearing one. That overrides the guess, and
    // voice 1 falls back to its numbered label, speaker 2.
    ASSERT_TRUE(refuse.get(Query::text("不是 TA")).tap());
    EXPECT_EQ(session(id).voiceNames->at("1"), "");
    EXPECT_EQ(SpeakerLabels::label(2, SpeakerLabels::names(session(id))), "说话人 2");
    Host again(editor(id, 1, true), {400, 400});
    EXPECT_FALSE(again.find(Query::containing("从对话里认出"))) << "a refused guess is not offered as the status";
    EXPECT_TRUE(again.find(Query::text("Gail"))) << "but stays the first suggestion";
    // `busy` holds record ids, so the search notice appears for an editor whose record is in the
    // set.
    model->speakerNamer().busy.set({id});
    again.render();
    EXPECT_TRUE(again.find(Query::text("Dora 正在从对话里找名字…")));
}

TEST_F(SpeakerViewsTest, PopoverSuggestionsFillTheFieldAndDoneSaves) {
    make();
    const auto id = record(2);
    model->store()->setVoiceGuesses(id, {{0, VoiceGuess{"Gail", "I'm Gail"}}}, {});
    Host host(editor(id, 0, false), {400, 400});
    EXPECT_TRUE(host.find(Query::containing("Dora 从对话里认出")));
    // The popover form has a cancel button in place of the inline card's labelled close button.
    EXPECT_TRUE(host.find(Query::text("取消")));
    EXPECT_FALSE(host.find(Query::label("收起")));
    host.get(Query::role("textField")).tap();
    host.typeText("Hal");
    // The field starts with the guessed name and typing adds to its end.
    EXPECT_EQ(host.get(Query::role("textField")).value(), "GailHal");
    // A suggestion chip only fills the field.
    ASSERT_TRUE(inButton(host, "Gail").tap());
    // The chip replaces the whole text, dropping the typed part, and does not save, so `closed` is
    // still 0.
    EXPECT_EQ(host.get(Query::role("textField")).value(), "Gail");
    EXPECT_EQ(closed, 0);
    ASSERT_TRUE(host.get(Query::text("完成")).tap());
    EXPECT_EQ(closed, 1);
    // The saved text equals the guess, so the guess remains the name and no entry is stored.
    EXPECT_FALSE(session(id).voiceNames && session(id).voiceNames->count("0"));
}

TEST_F(SpeakerViewsTest, MergeChipsShowThreeAndMoreThenAllByNumber) {
    make();
    const auto id = record(6);
    // Voice 0 is edited, which leaves five merge targets: three are shown at first, the other two
    // after the tap on the button for more.
    Host host(editor(id, 0, true), {420, 600});
    EXPECT_EQ(texts(host, "并入"), (std::vector<std::string>{"并入 说话人 2", "并入 说话人 3", "并入 说话人 4"}));
    EXPECT_TRUE(host.find(Query::text("说了 5 句")));
    ASSERT_TRUE(host.get(Query::text("更多")).tap());
    EXPECT_EQ(texts(host, "并入"),
              (std::vector<std::string>{"并入 说话人 2", "并入 说话人 3", "并入 说话人 4", "并入 说话人 5", "并入 说话人 6"}));
    EXPECT_FALSE(host.find(Query::text("更多")));
    ASSERT_TRUE(host.get(Query::text("并入 说话人 3")).tap());
    EXPECT_EQ(closed, 1);
    // Speaker 3 is voice 2. Line l0 was spoken by voice 0, so after the merge it must carry voice
    // 2.
    for (const auto& l : session(id).lines) {
        if (l.id == "l0") {
            EXPECT_EQ(l.voice, 2);
        }
    }
    EXPECT_EQ(model->speakerUndo().peek()->text, "说话人 1 已并入 说话人 3");
    // Four voices leave exactly three targets, the limit, so there is nothing to expand.
    Host three(editor(record(4), 0, true), {420, 600});
    EXPECT_EQ(texts(three, "并入").size(), 3u);
    EXPECT_FALSE(three.find(Query::text("更多")));
}

TEST_F(SpeakerViewsTest, AnEditorForAMissingRecordOrAnUnnumberedVoiceIsEmpty) {
    make();
    const auto id = record(2);
    // One pair has an unknown record id, the other a real record in which voice 7 has no lines and
    // so no number.
    for (auto [sid, voice] : std::vector<std::pair<std::string, int64_t>>{{"gone", 0}, {id, 7}}) {
        Host host(editor(sid, voice, true), {400, 300});
        EXPECT_FALSE(host.find(Query::role("text")));
    }
}

TEST_F(SpeakerViewsTest, StripChipsToggleTheInlineEditorAndTheLinkTurnsVoicesOff) {
    make();
    const auto id = record(3);
    model->store()->setVoiceGuesses(id, {{2, VoiceGuess{"Gail", "x"}}}, {});
    std::optional<int64_t> editing;
    // The binding writes a local variable and does not tell the host, so a changed value shows
    // only after `invalidate` and `render`.
    ui::Binding<std::optional<int64_t>> binding{[&] { return editing; }, [&](std::optional<int64_t> v) { editing = v; }};
    Host host([&] { return View(SpeakerStrip{*model, session(id), binding}); }, {500, 500});
    host.render();
    // The link that turns voices off is a button too, so its text is filtered out to leave the
    // chips.
    std::vector<std::string> chips;
    for (auto& e : host.findAll(Query::role("button")))
        if (auto t = e.find(Query::role("text")); t && t->text() != "不准？关掉") chips.push_back(t->text());
    EXPECT_EQ(chips, (std::vector<std::string>{"说话人 1", "说话人 2", "Gail"}));
    std::optional<std::string> tip;
    // The tooltip sits on the chip, above the text element, so the search climbs the parents until
    // one has it.
    for (std::optional<ui::Element> e = host.get(Query::text("Gail")); e && !tip; e = e->parent()) tip = e->tooltip();
    EXPECT_EQ(tip, "Dora 从对话里认出，点一下可以改");
    ASSERT_TRUE(host.get(Query::text("说话人 2")).tap());
    // The chip for speaker 2 writes voice 1, since voices count from 0 and speakers from 1.
    EXPECT_EQ(editing, 1);
    host.invalidate();
    host.render();
    EXPECT_TRUE(host.find(Query::text("是谁")));
    // The open editor can show the same label, so the first match is taken as the chip.
    EXPECT_EQ(*host.findAll(Query::text("说话人 2")).front().foreground(), ui::Color::white(1)) << "the selected chip";
    ASSERT_TRUE(host.findAll(Query::text("说话人 2")).front().tap());
    EXPECT_EQ(editing, std::nullopt) << "a second click closes";
    ASSERT_TRUE(host.get(Query::text("不准？关掉")).tap());
    EXPECT_FALSE(model->settings().speakerVoices.peek());
}

TEST_F(SpeakerViewsTest, EscapeInTheInlineEditorHandsTheKeyboardBack) {
    struct Case {
        const char* name;
        bool typed;         // the field took the keyboard, so the panel is key
        bool ondrelActive;  // one of our own windows had the keyboard before
        bool keyAfter;      // the panel keeps the keyboard
    };
    const Case cases[] = {{"from another application: it goes back", true, false, false},
                          {"from a window of ours: the panel keeps it", true, true, true},
                          {"the panel never had it", false, false, false}};
    make();
    const auto id = record(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at voice 0 puts the inline editor in the panel from its first build.
        std::optional<int64_t> editing = 0;
        ui::Binding<std::optional<int64_t>> binding{[&] { return editing; }, [&](std::optional<int64_t> v) { editing = v; }};
        ui::WindowOptions o;
        // `closeInline` tests the last of these flags; without it the key panel would return early
        // and keep the keyboard in every case.
        o.panel = o.nonActivating = o.becomesKeyOnlyIfNeeded = true;
        o.size = {500, 500};
        // The notes panel holding the strip: it takes the keyboard only for a field.
        ui::Window panel([&] { return View(SpeakerStrip{*model, session(id), binding}); }, o);
        panel.show();
        ui::Application::setActive(c.ondrelActive);
        if (c.typed) {
            ASSERT_TRUE(panel.host().get(Query::role("textField")).tap());
            runUntilIdle();
            // Without a key panel here, the later check that it lost the keyboard would prove
            // nothing.
            ASSERT_TRUE(panel.isKey());
        }
        // Escape reaches `closeInline` through the editor's close callback. With another
        // application active the panel gives up the keyboard; with Ondrel active it stays key. In
        // the third case the panel is not key, so the function returns early, yet the editor still
        // closes.
        panel.host().pressEscape();
        // The rebuild drops the editor's field from the tree, and the focus checked below goes
        // with it.
        panel.host().invalidate();
        panel.host().render();
        EXPECT_EQ(editing, std::nullopt);
        EXPECT_EQ(panel.host().focusedIdentity(), std::nullopt);
        EXPECT_EQ(panel.isKey(), c.keyAfter);
    }
}

// Built once from the store's own record, the strip follows the record's later edits without its host
// building it again, also after the store's list moved, and shows nothing once the record is gone.
TEST_F(SpeakerViewsTest, StripFollowsTheStoresRecordAfterItWasBuilt) {
    make();
    const auto id = record(2);
    // The store's own record is passed by reference, so the strip keeps no copy and looks it up at
    // each build. With `session(id)` it would hold a snapshot and miss the steps below.
    Host host(View(SpeakerStrip{*model, *model->store()->find(id)}), {500, 300});
    host.render();
    auto chips = [&] {
        std::vector<std::string> out;
        for (auto& e : host.findAll(Query::role("button")))
            if (auto t = e.find(Query::role("text")); t && t->text() != "不准？关掉") out.push_back(t->text());
        return out;
    };
    ASSERT_EQ(chips(), (std::vector<std::string>{"说话人 1", "说话人 2"}));
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> chips;
    };
    // The steps build on one another in the same host: the name given in the first must survive
    // the list growing in the second.
    const Step steps[] = {
        {"a voice named", [&] { model->store()->setVoiceName(id, 1, "Hana"); }, {"说话人 1", "Hana"}},
        {"more records in the list", [&] { for (int i = 0; i < 8; ++i) record(1, 1); }, {"说话人 1", "Hana"}},
        {"the record removed", [&] { model->store()->remove(id); }, {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        // There is no `invalidate` here: the change must reach the strip through its own read of
        // the store's list.
        runUntilIdle();
        host.render();
        EXPECT_EQ(chips(), s.chips);
    }
    EXPECT_FALSE(host.find(Query::text("不准？关掉")));
}

TEST_F(SpeakerViewsTest, StripWithoutBindingOpensAPopoverOnTheChip) {
    make();
    const auto id = record(2);
    Host host(View(SpeakerStrip{*model, session(id), std::nullopt}), {500, 300});
    ASSERT_TRUE(host.get(Query::text("说话人 1")).tap());
    const auto& shown = host.presentations();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].arrowEdge, ui::Edge::bottom);
    // The popover's content has a host of its own, which is rendered before its texts can be
    // found.
    shown[0].host->render();
    EXPECT_TRUE(shown[0].host->find(Query::text("完成")));
    // Dismissal goes through the chip's binding, which clears the popover state, so the next
    // render presents nothing.
    host.dismissPopovers();
    host.render();
    EXPECT_TRUE(host.presentations().empty());
}

TEST_F(SpeakerViewsTest, PreviewShowsTwelveLinesWithRunHeaders) {
    make();
    model->store()->begin();
    const auto id = *model->store()->liveID.peek();
    int n = 0;
    auto add = [&](const char* speaker, std::optional<int64_t> voice) {
        model->store()->append(TranscriptLine{"p" + std::to_string(n), double(n), speaker, "This is a substantive sentence, line " + std::to_string(n), std::nullopt, "en",
                                              "zh-CN", voice, std::nullopt});
        ++n;
    };
    add("me", std::nullopt);
    add("me", std::nullopt);
    for (int i = 0; i < 8; ++i) add("them", int64_t(i % 2));
    add("them", std::nullopt);  // a run of the other side without a number
    add("them", std::nullopt);
    for (int i = 0; i < 18; ++i) add("them", int64_t(i % 2));
    model->store()->end(std::nullopt, true);
    Host host(View(SpeakerPreview{*model, session(id)}), {500, 1200});
    EXPECT_TRUE(host.find(Query::text("This is a substantive sentence, line 11")));
    EXPECT_FALSE(host.find(Query::containing("line 12")));
    EXPECT_EQ(host.findAll(Query::text("你")).size(), 1u) << "one header for the user's run";
    EXPECT_EQ(host.findAll(Query::text("说话人 1")).size(), 5u) << "the strip's chip and four run headers";
    EXPECT_EQ(host.findAll(Query::text("未识别")).size(), 1u) << "one header for the unnumbered run";
    Session plain = session(id);
    // With no voices there are no numbers, so the strip and the unknown tags both go, while the
    // header of the user's run stays.
    for (auto& l : plain.lines) l.voice.reset();
    Host unnumbered(View(SpeakerPreview{*model, plain}), {500, 1200});
    EXPECT_FALSE(unnumbered.find(Query::containing("说话人")));
    EXPECT_FALSE(unnumbered.find(Query::text("未识别")));
    EXPECT_EQ(unnumbered.findAll(Query::text("你")).size(), 1u);
}

TEST_F(SpeakerViewsTest, PreviewRendersAsKept) {
    make();
    model->store()->begin();
    const auto id = *model->store()->liveID.peek();
    const char* said[] = {"我们先对一下上线时间。", "We need two more weeks for testing, the servers keep restarting.",
                          "The customer also asked for an export feature.", "That is going to take another sprint at least.",
                          "那预算够不够？", "Budget is fine if we keep the team as it is.", "I would rather not add people now.",
                          "We can ask the vendor for an earlier date.", "Their contract says next Friday at the latest.",
                          "好，那就按月底上线。", "Agreed, end of the month then.", "I will send the new plan tonight.",
                          "This line is the thirteenth and is not shown."};
    // Runs parallel to `said`; an entry without a voice makes the line the user's own.
    const std::optional<int64_t> voices[] = {std::nullopt, 0, 0, 1, std::nullopt, 0, 1, 1, 0, std::nullopt, 1, 0, 0};
    for (int i = 0; i < 13; ++i)
        model->store()->append(TranscriptLine{"p" + std::to_string(i), double(i * 7), voices[i] ? "them" : "me", said[i], std::nullopt,
                                              "en", "zh-CN", voices[i], std::nullopt});
    // Enough substantive lines for both voices to be numbered.
    for (const auto& l : records_test::substantiveLines(13, 23)) model->store()->append(l);
    model->store()->end(std::nullopt, true);
    model->store()->setVoiceGuesses(id, {{1, VoiceGuess{"王经理", "我是王经理"}}}, {});
    // Copied after the guesses are stored, so the guessed name is part of the picture.
    const Session s = session(id);
    Host host(View(SpeakerPreview{*model, s}).environment<SpeakerNamesKey>(SpeakerLabels::names(s)), {520, 100});
    // The width stays at 520 and the height grows to fit the content, replacing the initial 100,
    // so the image holds the whole preview.
    host.setSize(host.idealSize(520));
    testing::expectMatchesGolden(*host.snapshot(2), "app/speakers/views/golden", "speaker-preview@2x.png");
}

}  // namespace
}  // namespace ondrel
