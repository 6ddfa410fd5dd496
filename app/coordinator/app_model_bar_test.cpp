/*
 * Checks the subtitle bar through the whole model: tests push lines, live text, speaking phases
 * and button hooks in, then read the overlay's view and the model's settings. Bar mode is stored
 * before the model exists, so each test calls make() first and, where it needs a meeting,
 * startLive() next. The longest test replays lists of steps on one model and works out the
 * expected strings alongside, to show that text which grows piece by piece ends up the same as the
 * published pair.
 */
#include <gtest/gtest.h>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/overlay_controller.h"

namespace ondrel::coordinator_test {
namespace {

class BarTest : public AppModelTest {
protected:
    // Stored in the constructor because make() runs later, in the test body, and the model then
    // starts with this mode.
    BarTest() { defaults->setString("displayMode", "bar"); }
    OverlayView& view() { return model->overlay().view; }
    // Delivers one finished line from the other side. It needs a live record, since liveStart() is
    // dereferenced without a check, so startLive() must come first.
    void said() {
        const auto started = *model->store()->liveStart();
        model->interpreter().onLine(Interpreter::Line{"them", "hello", "你好", "en", "zh-CN", started, {}});
    }
};

TEST_F(BarTest, AUserStartShowsTheBarAndOnlySelectsTheRecordAStopHidesIt) {
    make();
    int opened = 0;
    model->openMainWindow = [&] { ++opened; };
    startLive();
    EXPECT_TRUE(model->overlay().isShown());
    EXPECT_EQ(opened, 0);
    // The live record is selected for the main window although the window was not opened: the
    // value is the record's id followed by the page to show.
    EXPECT_EQ(model->mainShow.peek(), *model->store()->liveID.peek() + ",transcript");
    // The status flag alone is accepted here; what must not appear is a status that has text.
    EXPECT_FALSE(view().isStatus.peek() && !view().translation.peek().empty()) << "going live shows no status";
    model->stop();
    EXPECT_FALSE(model->overlay().isShown());

    // The same counter carries on through the second meeting, so going from 0 to 1 shows that this
    // start, and not the earlier one, opened the window.
    defaults->setString("displayMode", "notes");
    model->setSubtitleBar(false);
    startLive();
    EXPECT_FALSE(model->overlay().isShown());
    EXPECT_EQ(opened, 1) << "any other mode opens the main window at the live record";
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
}

TEST_F(BarTest, TheRunningPairIsReducedToTheSubtitlesModeAndReplacesAStatus) {
    make();
    startLive();
    // A status is put up first so that the next live pair has something to replace.
    model->overlay().setStatus("某个状态");
    ASSERT_TRUE(view().isStatus.peek());
    model->interpreter().liveThem.set({"Hello", "你好"});
    EXPECT_FALSE(view().isStatus.peek());
    EXPECT_EQ(view().source.peek(), "Hello");
    EXPECT_EQ(view().translation.peek(), "你好");
    model->setSubtitles("translation", true);
    model->interpreter().liveThem.set({"Hello again", ""});
    EXPECT_EQ(view().source.peek(), "Hello again") << "no translation yet: the source in the source part";
    EXPECT_EQ(view().translation.peek(), "");
    // In this mode the original words are shown in the translation part and the source part stays
    // empty. The "translation" mode above uses the source part only while there is no translation
    // yet.
    model->setSubtitles("original", true);
    model->interpreter().liveThem.set({"Bye", "再见"});
    EXPECT_EQ(view().source.peek(), "");
    EXPECT_EQ(view().translation.peek(), "Bye");

    model->setSubtitleBar(false);
    EXPECT_FALSE(model->overlay().isShown()) << "off during a meeting hides the bar at once";
    model->interpreter().liveThem.set({"Unseen", "看不见"});
    EXPECT_EQ(view().source.peek(), "") << "in another display mode the bar is not touched";
}

// The live line's copies follow a growing turn by its new bytes: at every step they must hold what the
// published pair gives, whatever wrote them in between.
TEST_F(BarTest, TheLiveLinesShowEachPublishedPairAcrossTurnsCaptionsAndOtherWriters) {
    using Kind = GeminiLiveLeg::TextKind;
    // The steps reach the text by different routes. them and me feed a turn, caption and newTurn
    // replace the published pair, draft, collapse and sourceElsewhere write to the model or the
    // overlay directly, and the rest change what the bar shows.
    enum class Step { them, me, caption, newTurn, draft, collapse, sourceElsewhere, mode, notBar, bar };
    struct S {
        Step step;
        // kind matters only to them and me. For caption and draft, text is the source and other
        // the translation; for mode, text is the name of the mode.
        Kind kind = Kind::source;
        std::string text = {}, other = {};
    };
    // The pieces are awkward on purpose: leading and trailing spaces, a lone line break, and one
    // three-byte UTF-8 character split after its first byte, so that a piece can end in the middle
    // of a character.
    const S grow[] = {{Step::them, Kind::source, " Good"}, {Step::them, Kind::source, " morning, everyone "},
                      {Step::them, Kind::translation, "大家"}, {Step::them, Kind::source, "\n"},
                      {Step::them, Kind::translation, "早上好\xE3"}, {Step::them, Kind::translation, "\x80\x82 "},
                      {Step::them, Kind::source, "and welcome back."}};
    std::vector<std::vector<S>> cases;
    cases.push_back(std::vector<S>(std::begin(grow), std::end(grow)));
    // Puts the given steps after the first three pieces, when the source is at "Good morning,
    // everyone" and the translation at "大家". The other four pieces follow, which shows whether
    // growth goes on correctly after the interruption.
    auto with = [&](std::vector<S> middle) {
        std::vector<S> c(std::begin(grow), std::begin(grow) + 3);
        c.insert(c.end(), middle.begin(), middle.end());
        c.insert(c.end(), std::begin(grow) + 3, std::end(grow));
        return c;
    };
    cases.push_back(with({{Step::caption, Kind::source, "A caption line, longer than the turn so far", "字幕"}}));
    // Shorter than what is already shown, so adding bytes to the old text could not produce it.
    cases.push_back(with({{Step::caption, Kind::source, "Short", ""}}));
    // The new turn starts with the same words as the old one, so a matching beginning must not be
    // taken for the same turn growing.
    cases.push_back(with({{Step::newTurn}, {Step::them, Kind::source, "Good morning, everyone and"}}));
    cases.push_back(with({{Step::draft, Kind::source, "A draft of the listening engine", "草稿"}}));
    cases.push_back(with({{Step::collapse}}));
    cases.push_back(with({{Step::sourceElsewhere, Kind::source, "Good morning, everyone XX"}}));
    cases.push_back(with({{Step::mode, Kind::source, "translation"}}));
    cases.push_back(with({{Step::mode, Kind::source, "original"}, {Step::them, Kind::source, " more"}}));
    // One piece arrives while the bar is off. The model's own lines must follow it, while the
    // bar's text must not change.
    cases.push_back(with({{Step::notBar}, {Step::them, Kind::source, " unseen"}, {Step::bar}}));
    cases.push_back(with({{Step::me, Kind::source, "I am speaking now"}, {Step::me, Kind::translation, "我在说"},
                          {Step::me, Kind::source, " for a while"}}));
    // Stands without the common pieces: the two sides alternate, so each growing text must replace
    // the other side's in the shared live lines.
    cases.push_back({{Step::me, Kind::source, "Mine first"}, {Step::them, Kind::source, "Then theirs, which grows"},
                     {Step::me, Kind::source, " and mine again"}, {Step::them, Kind::source, " and grows"}});
    make();
    startLive();
    // Each piece carries the same time, so no outcome depends on the gaps between pieces.
    const Interpreter::Date at{std::chrono::seconds(5)};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        auto& interp = model->interpreter();
        // One model serves all the cases, so the mode and both live pairs are reset here, and the
        // turns and expected strings start fresh.
        model->setSubtitles("both", true);
        interp.liveThem.set({});
        interp.liveMe.set({});
        Interpreter::Turn them, me;
        std::string source, translation;
        bool barOn = true;
        // The bar may still hold text from the case before, so its starting expectation is read
        // from the view instead of being assumed empty.
        std::pair<std::string, std::string> bar = {view().source.peek(), view().translation.peek()};
        for (std::size_t i = 0; i < cases[c].size(); ++i) {
            const auto& s = cases[c][i];
            switch (s.step) {
                case Step::them:
                    them.add(s.kind, s.text, at);
                    // modify changes the published pair in place, and the turn writes its text
                    // into it. This is the growing path; the set() calls in other steps replace
                    // the whole pair.
                    interp.liveThem.modify([&](Interpreter::LiveText& live) { them.show(live); });
                    break;
                case Step::me:
                    me.add(s.kind, s.text, at);
                    interp.liveMe.modify([&](Interpreter::LiveText& live) { me.show(live); });
                    break;
                case Step::caption:
                    them.forget();
                    interp.liveThem.set({s.text, s.other});
                    break;
                case Step::newTurn:
                    them = {};
                    interp.liveThem.set({});
                    break;
                case Step::draft: model->heardDraft(ListenEngine::Role::main, s.text, s.other); break;
                case Step::collapse: model->overlay().setSubtitle("", ""); break;
                case Step::sourceElsewhere: model->liveSource.set(s.text); break;
                case Step::mode: model->setSubtitles(s.text, true); break;
                case Step::notBar:
                    model->setSubtitleBar(false);
                    barOn = false;
                    break;
                case Step::bar:
                    model->setSubtitleBar(true);
                    barOn = true;
                    break;
            }
            // The expectation comes from the published pair and not from the step's text, so this
            // test judges the copies and leaves the joining of pieces to the turn.
            const auto& pair = s.step == Step::me ? interp.liveMe.peek() : interp.liveThem.peek();
            if (s.step == Step::them || s.step == Step::caption || s.step == Step::newTurn) {
                source = pair.src;
                translation = pair.dst;
                // displayed() applies the current mode to the pair. While the bar is off, its
                // expected text is left alone; the mode and notBar steps have no branch here
                // because they change no text by themselves.
                if (barOn) bar = model->displayed(pair.src, pair.dst);
            } else if (s.step == Step::me) {
                // The user's own words are marked with a prefix in the model's live source, and
                // they do not reach the bar, so its expectation stays as it was.
                source = "你：" + pair.src;
                translation = pair.dst;
            } else if (s.step == Step::draft) {
                source = s.text;
                translation = s.other;
                // A draft reaches both the model's lines and the bar, and the bar's copy is
                // reduced by the mode like a published pair.
                bar = model->displayed(s.text, s.other);
            } else if (s.step == Step::collapse) {
                // Only the bar is emptied. The model's lines keep their text, and the next piece
                // must bring the full text back to the bar.
                bar = {"", ""};
            } else if (s.step == Step::sourceElsewhere) {
                // Only the model's source line is overwritten, so the translation and the bar keep
                // their earlier values until the next piece.
                source = s.text;
            } else if (s.step == Step::bar) {
                bar = {view().source.peek(), view().translation.peek()};  // showing the bar again clears it
            }
            EXPECT_EQ(model->liveSource.peek(), source) << "case " << c << " step " << i;
            EXPECT_EQ(model->liveTranslation.peek(), translation) << "case " << c << " step " << i;
            EXPECT_EQ(view().source.peek(), bar.first) << "case " << c << " step " << i;
            EXPECT_EQ(view().translation.peek(), bar.second) << "case " << c << " step " << i;
        }
    }
}

TEST_F(BarTest, ThePendingEndCountsDownOnTheBarAndWordsClearIt) {
    make();
    startLive();
    said();
    // Ten minutes are 600 seconds; the limit of 610 leaves some room for the pending end to
    // appear. The line from said() comes before the silence.
    ASSERT_TRUE(advanceUntil([&] { return model->ending.peek().has_value(); }, 610s));
    EXPECT_TRUE(view().isStatus.peek());
    EXPECT_EQ(view().translation.peek(), "已经 10 分钟没人说话 · 60 秒后结束");
    advance(2s);
    EXPECT_EQ(view().translation.peek(), "已经 10 分钟没人说话 · 58 秒后结束");
    // New words call off the pending end, and its countdown must leave the bar as well, both the
    // flag and the text.
    model->interpreter().onWords();
    EXPECT_FALSE(model->ending.peek());
    EXPECT_FALSE(view().isStatus.peek());
    EXPECT_EQ(view().translation.peek(), "");
}

TEST_F(BarTest, PushToTalkShowsTheSpeakingBlockAndAQuietIdleClearsIt) {
    make();
    auto& engine = model->speak();
    // No meeting is started here: the speaking phase alone must bring up the bar.
    engine.onLive(SpeakPhase::listening, "我想", "");
    EXPECT_TRUE(model->overlay().isShown());
    ASSERT_TRUE(view().speaking.peek());
    EXPECT_EQ(view().speaking.peek()->source, "我想");
    engine.onLive(SpeakPhase::idle, "", "");
    EXPECT_FALSE(view().speaking.peek()) << "cleared, not an empty block";
}

TEST_F(BarTest, TheBarsHooksActOnTheModel) {
    make();
    auto& bar = model->overlay();
    EXPECT_EQ(bar.mode().hideAfter, 4.0);
    // The hook must change the stored setting, and mode(), which the bar asks, must then report
    // the new value.
    bar.onSetAuto(false);
    EXPECT_FALSE(model->settings().overlayAuto.peek());
    EXPECT_FALSE(bar.mode().automatic);
    bar.onSettings();
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::overlay);
    EXPECT_EQ(model->mainPane.peek(), MainPane::settings);
    bar.onClose();
    EXPECT_EQ(model->settings().displayMode.peek(), "notes");
    // Pressing twice goes from the system source to both and back; the bar's microphone flag has
    // to follow the setting each time.
    bar.onMic();
    EXPECT_EQ(model->settings().listenSource.peek(), "both");
    EXPECT_TRUE(view().micOn.peek());
    model->stop();
    bar.onMic();
    EXPECT_EQ(model->settings().listenSource.peek(), "system");
    EXPECT_FALSE(view().micOn.peek());
    // Copied before the model goes, since bar refers to an overlay that the model owns. Automatic
    // folding was switched off above, so a true result afterwards can only be the fallback and not
    // the old setting.
    auto mode = bar.mode;
    model.reset();
    EXPECT_TRUE(mode().automatic) << "gone: fold automatically";
    EXPECT_EQ(mode().hideAfter, 4.0);
}

}  // namespace
}  // namespace ondrel::coordinator_test
