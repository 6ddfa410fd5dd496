/*
 * Tests build a SpeakTestView from function-backed inputs, render it headlessly in a Host, find
 * parts by id, text, role or label, and compare texts, frames and colours with tables of expected
 * values. Inputs read fixture members or test locals whenever they are called, so a test drives
 * the view by changing phase, result or mode. An open Host needs invalidate() and then render()
 * before such a change is queried. Actions reach the tests through a shared list of strings,
 * calls, which records both what was called and in which order. The first fixture tests separate
 * parts of the view; the second swaps the UI backend and tests the whole sheet.
 */
#include <gtest/gtest.h>

#include "app/ai/ai_provider.h"
#include "app/live/palette.h"
#include "app/speaktest/view/speak_test_view.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"
// Last: it brings Xlib's macros.
#include "testing/support/on_screen.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Host;
using ui::Query;
using ui::View;
using Stage = SpeakTestResult::Stage;
using Phase = SpeakTester::Phase;
using Meaning = SpeakTestResult::Meaning;

// A complete result with nothing broken, which tests copy and alter in one or two fields. Several
// numbers sit on an edge on purpose of the checks below: 200 clipped samples and a score of 60
// still pass, arrive is negative, and the peaks and the heard length carry fractions that show how
// they are rounded. Changing a value here shifts expected texts in many tests.
SpeakTestResult passed() {
    SpeakTestResult r;
    r.source = "今天下午三点开会";
    r.translation = "The meeting is at 3 pm";
    r.heard = "the meeting is at three pm";
    r.to = "en";
    r.via = "openai";
    r.voice = "system";
    r.outputName = "Ondrel Microphone";
    r.micPeakDB = -23.7;
    r.recognize = 0.8;
    r.translate = 0.4;
    r.synth = 0.3;
    r.arrive = -0.2;
    r.firstHeard = 1.6;
    r.heardSeconds = 2.34;
    r.heardPeakDB = -12.5;
    r.clipped = 200;
    r.meaning = Meaning::scored(60, "");
    r.bars = std::vector<float>(56, 0.5f);
    r.heardURL = "/tmp/heard.wav";
    r.micURL = "/tmp/mic.wav";
    return r;
}

class SpeakTestViewTest : public testing::MainLoopTest {
protected:
    // Returns a fresh view whose lambdas hold this, so it must not outlive the fixture. Inputs not
    // set here keep the defaults of SpeakTestViewInputs; with those, speaking is off and no voice
    // is found.
    SpeakTestView view() {
        SpeakTestView v;
        v.inputs.phase = [this] { return phase; };
        v.inputs.reached = [this] { return reached; };
        v.inputs.playing = [this] { return playing; };
        // The path is dereferenced without a check, so a view tapped through this recorder has to
        // pass a path. Stopping a playback passes one too: it is the same call with the path
        // already playing.
        v.inputs.play = [this](const std::optional<std::filesystem::path>& p) { calls.push_back("play " + p->string()); };
        v.inputs.start = [this](SpeakTester::Mode m) { calls.push_back("start " + std::string(SpeakTester::rawValue(m))); };
        // Fixed to sample, so a retry shows up in calls as "start sample". The sheet fixture
        // replaces it with a changeable mode.
        v.inputs.mode = [] { return SpeakTester::Mode::sample; };
        return v;
    }
    Phase phase = Phase::idle;
    std::optional<Stage> reached;
    std::optional<std::filesystem::path> playing;
    std::vector<std::string> calls;
};

// Checks how a row's state is worked out from three sources. A reached stage counts as passed and
// the one after it is in progress: with translate (index 2) reached, the states are {2, 2, 2, 1,
// 0}. While talking, or working with nothing reached, the first row is in progress. A broken
// result decides over reached: broken at translate gives 3 there, passed before it and waiting
// after it, although reached says recognize.
TEST_F(SpeakTestViewTest, StageStatesFollowPhaseReachedAndResult) {
    SpeakTestResult brokeAtTranslate = passed();
    brokeAtTranslate.broken = Stage::translate;
    struct Case {
        const char* what;
        Phase phase;
        std::optional<Stage> reached;
        std::optional<SpeakTestResult> result;
        std::vector<int> states;
    } cases[] = {
        {"ready", Phase::ready, std::nullopt, std::nullopt, {0, 0, 0, 0, 0}},
        {"talking", Phase::talking, std::nullopt, std::nullopt, {1, 0, 0, 0, 0}},
        {"working, nothing reached", Phase::working, std::nullopt, std::nullopt, {1, 0, 0, 0, 0}},
        {"working, translated", Phase::working, Stage::translate, std::nullopt, {2, 2, 2, 1, 0}},
        {"scoring", Phase::scoring, Stage::voice, std::nullopt, {2, 2, 2, 2, 1}},
        {"passed", Phase::done, Stage::room, passed(), {2, 2, 2, 2, 2}},
        {"broke at translate", Phase::done, Stage::recognize, brokeAtTranslate, {2, 2, 3, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        phase = c.phase;
        reached = c.reached;
        auto rows = view().stages(c.result);
        // Stops the test on a wrong count, because the loop below indexes five rows.
        ASSERT_EQ(rows.size(), 5u);
        for (int s = 0; s < 5; ++s) {
            EXPECT_EQ(rows[s].state, c.states[s]) << s;
            // Ties the enum's numeric order to the row order; the stage ids and the passed/waiting
            // comparison depend on stages standing in the order they run.
            EXPECT_EQ(static_cast<int>(rows[s].id), s);
        }
    }
}

// Compares the detail texts before a run, during scoring, after a pass and after changes to the
// result. It calls stages() directly, so no Host is needed.
TEST_F(SpeakTestViewTest, RowTexts) {
    phase = Phase::ready;
    auto none = view().stages(std::nullopt);
    EXPECT_EQ(none[1].name, "识别");
    EXPECT_EQ(none[1].detail, "云端转写定稿");
    EXPECT_EQ(none[4].detail, "同时录下对方那一侧");
    phase = Phase::scoring;
    EXPECT_EQ(view().stages(std::nullopt)[4].detail, "正在重新听写对方收到的声音…");

    auto r = passed();
    auto rows = view().stages(r);
    // The microphone peak loses its fraction: -23.7 shows as -23. The heard peak in the checks
    // tiles is rounded instead, where -12.5 shows as -13.
    EXPECT_EQ(rows[0].detail, "麦克风峰值 -23 dB");
    EXPECT_EQ(rows[0].playable, r.micURL);
    EXPECT_EQ(rows[4].time, 0.0);  // -0.2 s shows as 0
    // One decimal is kept, so 2.34 seconds reads 2.3.
    EXPECT_EQ(rows[4].detail, "录到 2.3 秒声音");
    EXPECT_EQ(rows[4].playable, r.heardURL);
    EXPECT_EQ(rows[2].time, 0.4);

    r.sample = true;
    // With this route recognition and translation are one step, so row 1 takes the joint name. Row
    // 2 then has no time, even though r.translate still holds 0.4, and its detail says that there
    // is no translation.
    r.via = "zuzi";
    r.translation.reset();
    rows = view().stages(r);
    EXPECT_EQ(rows[0].detail, "示例句子");
    EXPECT_EQ(rows[1].name, "识别 + 翻译");
    EXPECT_EQ(rows[2].time, std::nullopt);
    EXPECT_EQ(rows[2].detail, "没有译文");
    // A break at the room replaces the recorded length in the detail, although heardSeconds is
    // still 2.34.
    r.broken = Stage::room;
    EXPECT_EQ(view().stages(r)[4].detail, "只录到静音");

    r.source = "50% %@ 完成";  // verbatim, never a format
    EXPECT_EQ(view().stages(r)[1].detail, "50% %@ 完成");
    // The formatter keeps the sign of negative zero. Raising a negative arrival time to 0 is the
    // work of stages(), not of this function.
    EXPECT_EQ(SpeakTestView::seconds(-0.0), "-0.0 秒");
    // 1.25 is exact in binary and therefore a true tie, which goes to the even digit: 1.2, not
    // 1.3.
    EXPECT_EQ(SpeakTestView::seconds(1.25), "1.2 秒");
}

// The voice text selects the name and the output device follows the arrow. An unrecognised text
// falls back to the Dora provider's name, while an empty one means nothing was synthesised and
// drops the device as well. The function is static, so the test needs no fixture.
TEST(SpeakTestVoiceName, ByVoiceText) {
    struct Case {
        std::string voice;
        std::string shown;
    } cases[] = {
        {"system", "本机声音 → Speakers"},
        {"system (zuzi failed)", "本机（Zuzi 失败） → Speakers"},
        {"openai", AIProvider::openai().name + " → Speakers"},
        {"unknown", AIProvider::dora().name + " → Speakers"},
        {"", "没有合成声音"},
    };
    for (const auto& c : cases) {
        SpeakTestResult r;
        r.voice = c.voice;
        r.outputName = "Speakers";
        EXPECT_EQ(SpeakTestView::voiceName(r), c.shown) << c.voice;
    }
}

TEST_F(SpeakTestViewTest, StageListMarksAndPlayButton) {
    phase = Phase::ready;
    Host idle([this] { return view().stageList(std::nullopt); }, {520, 400});
    // Ids count from 0 but the visible marks count from 1, so stage0 shows "1".
    for (int i = 0; i < 5; ++i) {
        auto row = idle.get(Query::id("stage" + std::to_string(i)));
        EXPECT_EQ(row.get(Query::id("mark")).text(), std::to_string(i + 1));
    }
    // Dividers stand between rows only: five rows have divider0 to divider3 and none after the
    // last.
    EXPECT_FALSE(idle.find(Query::id("divider4")));
    EXPECT_TRUE(idle.find(Query::id("divider3")));

    auto broken = passed();
    broken.broken = Stage::translate;
    // Makes the microphone row the one being played, which turns its button into the stop button
    // tapped below.
    playing = broken.micURL;
    Host host([&] { return view().stageList(broken); }, {520, 400});
    auto translate = host.get(Query::id("stage2"));
    EXPECT_EQ(*translate.get(Query::id("name")).foreground(), Palette::accentInk);
    EXPECT_EQ(translate.get(Query::id("mark")).get(Query::role("image")).symbolName(), "xmark");
    EXPECT_EQ(host.get(Query::id("stage0")).get(Query::id("mark")).get(Query::role("image")).symbolName(), "checkmark");
    // A stage after the break never ran, so it keeps its number instead of a tick or a cross.
    EXPECT_EQ(host.get(Query::id("stage3")).get(Query::id("mark")).text(), "4");
    host.get(Query::text("停")).tap();
    // Stopping goes through play with the path that is already playing; there is no separate stop
    // input.
    EXPECT_EQ(calls, std::vector<std::string>{"play /tmp/mic.wav"});
    // The single button is the microphone row's. The room row gets none although heardURL is still
    // set, since the run broke before that stage.
    EXPECT_EQ(host.findAll(Query::role("button")).size(), 1u);  // none for the room row
}

// Lays out the whole sheet at its real width, because the title could wrap or the hint be cut only
// when they compete for the same line.
TEST_F(SpeakTestViewTest, TheTalkButtonKeepsItsTitleOnOneLineBesideEitherHint) {
    phase = Phase::ready;
    for (bool rightAlt : {true, false}) {
        SCOPED_TRACE(rightAlt ? "right Alt" : "a shortcut");
        Host host(
            [&] {
                auto v = view();
                // The hint is drawn only when speaking is on and no permission is missing, so both
                // inputs must be set for it to be found.
                v.inputs.speakEnabled = [] { return true; };
                v.inputs.talkNeedsPermission = [] { return false; };
                v.inputs.talkKeyIsRightOption = [rightAlt] { return rightAlt; };
                // The sheet's own width, inside its padding.
                return View(v).frame(560.0, std::nullopt);
            },
            {560, 900});
        const auto title = host.get(Query::id("talk")).get(Query::text("按住说话"));
        EXPECT_EQ(title.lineCount(), 1);
        EXPECT_EQ(title.shownText(), "按住说话");
        const auto hint = host.get(Query::id("hint"));
        // The shown text equals the full text only if nothing was truncated.
        EXPECT_EQ(hint.shownText(), hint.text());
    }
}

// Takes each of the three tiles to both sides of its limit. 200 clipped samples pass and 201 fail;
// 0.6 of the words matched passes and 0.59 fails; a score of 60 passes and 59 fails. Unchecked
// intelligibility and a back translation without a score count as fine, so a missing check does
// not raise a warning.
TEST_F(SpeakTestViewTest, ChecksTiles) {
    struct Case {
        int clipped;
        double peak;
        std::optional<double> intelligibility;
        Meaning meaning;
        std::vector<std::string> values;
        std::vector<bool> ok;
        std::string dB;
    } cases[] = {
        {200, -12.5, std::nullopt, Meaning::scored(60, ""), {"音量正常", "未检查", "一致 60"}, {true, true, true}, "-13 dB"},
        {201, -12.4, 0.59, Meaning::scored(59, "x"), {"有削波", "59% 词对上", "走样 59"}, {false, false, false}, "-12 dB"},
        {0, -3, 0.6, Meaning::backTranslated("back"), {"音量正常", "60% 词对上", "请看上面"}, {true, true, true}, "-3 dB"},
    };
    for (const auto& c : cases) {
        auto r = passed();
        r.clipped = c.clipped;
        r.heardPeakDB = c.peak;
        r.intelligibility = c.intelligibility;
        r.meaning = c.meaning;
        Host host([&] { return view().checks(r); }, {600, 120});
        for (int i = 0; i < 3; ++i) {
            auto tile = host.get(Query::id("tile" + std::to_string(i)));
            EXPECT_TRUE(tile.find(Query::text(c.values[i]))) << c.values[i];
            EXPECT_EQ(tile.get(Query::role("image")).symbolName(), c.ok[i] ? "checkmark" : "exclamationmark.triangle.fill");
        }
        // The heard peak is rounded to the nearest whole number, halves away from zero: -12.5
        // gives -13 and -12.4 gives -12.
        EXPECT_TRUE(host.find(Query::text(c.dB))) << c.dB;
    }
}

// Checks which parts of the delay become segments, and how the bar shares out its width. Of the
// four times, 0.5 s belongs to recognition and 0.004 s is too short to show, which leaves 3.0 and
// 0.006 and a total of 3.006. The total counts shown segments only, so that their shares add up to
// the whole.
TEST_F(SpeakTestViewTest, LatencySegmentsAndBar) {
    auto r = passed();
    r.via = "zuzi";
    r.recognize = 3.0;
    r.translate = 0.5;  // folded into recognition
    r.synth = 0.004;    // left out
    r.arrive = 0.006;
    double total = 0;
    auto shown = SpeakTestView::latencySegments(r, &total);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].label, "识别 + 翻译");
    EXPECT_EQ(shown[1].label, "到达虚拟麦克风");
    EXPECT_DOUBLE_EQ(total, 3.006);

    Host host([&] { return view().latency(r); }, {400, 200});
    auto bar = host.get(Query::id("latencyBar"));
    double w = bar.frame().width;
    // 6 pt come off the bar's width before it is divided by time, and this segment takes 3.0 /
    // 3.006 of the remainder.
    EXPECT_NEAR(host.get(Query::id("segment0")).frame().width, (w - 6) * 3.0 / 3.006, 1e-6);
    // By its share it would be under 1 pt wide: even with a bar of 400 pt, 394 * 0.006 / 3.006 is
    // about 0.8.
    EXPECT_EQ(host.get(Query::id("segment1")).frame().width, 2);  // drawn at least 2 pt
    EXPECT_FALSE(host.find(Query::text("翻译 0.5 秒")));
    // This is firstHeard, a value of its own and not the sum of the segments.
    EXPECT_TRUE(host.find(Query::text("1.6 秒")));

    r = passed();
    r.recognize = r.translate = r.synth = 0.004;
    r.arrive = std::nullopt;
    r.firstHeard.reset();
    shown = SpeakTestView::latencySegments(r, &total);
    EXPECT_TRUE(shown.empty());
    // With no segment shown the total is 0.01, not 0, so dividing by it stays defined. The hidden
    // 0.004 s parts are not added either; they would make 0.012.
    EXPECT_DOUBLE_EQ(total, 0.01);
    Host empty([&] { return view().latency(r); }, {400, 200});
    // A dash stands in for firstHeard when it was never measured.
    EXPECT_TRUE(empty.find(Query::text("-")));
}

TEST_F(SpeakTestViewTest, FixesCallInOrder) {
    // Captured by reference by the input below, so assigning to it later changes what the open
    // host sees after its next render.
    std::optional<std::string> previewing;
    auto withModel = [&] {
        auto v = view();
        v.inputs.clearSpeakOutput = [this] { calls.push_back("speakOutput ''"); };
        v.inputs.resetOutput = [this] { calls.push_back("resetOutput"); };
        v.inputs.openVoicePicker = [this] { calls.push_back("voicePickerOpen"); };
        v.inputs.close = [this] { calls.push_back("close"); };
        // Puts the language into the id, so the recorded preview shows that the voice was looked
        // up for the result's target language.
        v.inputs.voiceID = [](const std::string& language) { return std::optional<std::string>("voice-" + language); };
        v.inputs.previewing = [&] { return previewing; };
        v.inputs.previewVoice = [this](const std::string& id, const std::string& to, const std::string& text) {
            calls.push_back("preview " + id + " " + to + " " + text);
        };
        return v;
    };
    auto r = passed();
    r.broken = Stage::room;
    r.outputIsVirtualMic = false;
    Host host([&] { return withModel().fix(r); }, {600, 80});
    host.get(Query::text("改回虚拟麦克风并重试")).tap();
    // The order matters: the output setting is cleared and reset before the new run starts,
    // otherwise the retry would begin with the old output. The run keeps the current mode, which
    // is sample here.
    EXPECT_EQ(calls, (std::vector<std::string>{"speakOutput ''", "resetOutput", "start sample"}));
    calls.clear();
    host.get(Query::text("在扬声器上听译文")).tap();
    EXPECT_EQ(calls, std::vector<std::string>{"preview voice-en en The meeting is at 3 pm"});

    // Any preview blocks the button, but its title changes only for its own voice. "another"
    // leaves the title and disables it; "voice-en" matches the looked-up voice and shows that it
    // is playing.
    previewing = "another";
    host.invalidate();
    host.render();
    EXPECT_FALSE(host.get(Query::text("在扬声器上听译文")).isEnabled());
    previewing = "voice-en";
    host.invalidate();
    host.render();
    EXPECT_FALSE(host.get(Query::text("正在播放…")).isEnabled());

    // The host's closure holds r by reference, so the new broken stage swaps the offered fix after
    // a render, without a new host.
    r.broken = Stage::voice;
    calls.clear();
    host.invalidate();
    host.render();
    host.get(Query::text("换个声音")).tap();
    // The picker is asked to open first and then the sheet closes.
    EXPECT_EQ(calls, (std::vector<std::string>{"voicePickerOpen", "close"}));

    // The translate hint.
    struct Hint {
        // The hint appears when the key is invalid, or when there is neither a relay nor a key. A
        // relay alone or a valid key alone is enough to hide it, and an invalid key shows it even
        // with the relay available.
        bool relay, key, invalid, shown;
    } hints[] = {{false, false, false, true}, {true, false, false, false}, {true, true, true, true}, {false, true, false, false}};
    r.broken = Stage::translate;
    for (auto h : hints) {
        auto v = withModel();
        v.inputs.relayAvailable = [h] { return h.relay; };
        v.inputs.hasKey = [h] { return h.key; };
        v.inputs.keyInvalid = [h] { return h.invalid; };
        Host hint([&] { return v.fix(r); }, {600, 80});
        EXPECT_EQ(hint.find(Query::containing("Google")).has_value(), h.shown);
    }
}

TEST_F(SpeakTestViewTest, HeardCardAndResultArea) {
    auto r = passed();
    // An empty transcript is a valid outcome of a passed run and shows a placeholder in place of a
    // blank row.
    r.heard = "";
    r.meaning = Meaning::backTranslated("译回 50%");
    Host host([&] { return view().resultView(r); }, {560, 700});
    EXPECT_TRUE(host.find(Query::text("（没听写出来）")));
    EXPECT_TRUE(host.find(Query::text("译回 50%")));
    EXPECT_EQ(host.findAll(Query::containing("bar")).size(), 0u);
    auto wave = host.get(Query::id("wave"));
    EXPECT_EQ(wave.frame().height, 30);
    // A bar's height is its level times the wave's height: 0.5 * 30 = 15.
    EXPECT_EQ(host.get(Query::id("bar0")).frame().height, 15);
    // The 56 levels have ids from bar0 to bar55, so finding the last one shows that none were
    // dropped.
    EXPECT_TRUE(host.find(Query::id("bar55")));
    host.get(Query::label("播放对方听到的声音")).tap();
    host.get(Query::text("听我的原声")).tap();
    EXPECT_EQ(calls, (std::vector<std::string>{"play /tmp/heard.wav", "play /tmp/mic.wav"}));
    // The result area shows either the heard card or the stage list. A pass shows the card; the
    // break set below shows the list in its place, as there is then nothing worth playing back.
    EXPECT_FALSE(host.find(Query::id("stages")));

    r.broken = Stage::mic;
    host.invalidate();
    host.render();
    EXPECT_TRUE(host.find(Query::id("stages")));
    EXPECT_FALSE(host.find(Query::id("heard")));
}

// The heard card's texts stand in two columns: the labels' as wide as the widest label, every text 12 pt
// beside it and wrapping there, rows 6 pt apart, each label centred on its row.
TEST_F(SpeakTestViewTest, HeardTextsStandInAGrid) {
    auto r = passed();
    r.heard = "the meeting is at three pm and then we will talk about the launch plan, the schedule and the tests";
    r.meaning = Meaning::backTranslated("会议在下午三点");
    Host host([&] { return view().heardCard(r); }, {420, 700});
    const auto grid = host.get(Query::id("textGrid")).frame();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"你说", r.source}, {"送出的译文", *r.translation}, {"对方那边听写", r.heard}, {"再译回来", "会议在下午三点"}};
    double widest = 0;
    // Measures the label column from the rendered labels, so the expected positions do not depend
    // on a font's exact widths.
    for (const auto& [label, text] : rows) widest = std::max(widest, host.get(Query::text(label)).frame().width);
    EXPECT_DOUBLE_EQ(widest, host.get(Query::text("对方那边听写")).frame().width);
    // Holds the expected top of the next row. Each pass checks a row against it and then moves it
    // to that row's bottom plus the 6 pt gap.
    double top = grid.y;
    for (const auto& [label, text] : rows) {
        SCOPED_TRACE(label);
        const auto l = host.get(Query::text(label)).frame();
        const auto t = host.get(Query::text(text)).frame();
        EXPECT_DOUBLE_EQ(l.x, grid.x);
        EXPECT_DOUBLE_EQ(t.x, grid.x + widest + 12);
        EXPECT_LE(t.maxX(), grid.maxX() + 0.01);
        // A row is as tall as the taller of its two cells. With the wrapped transcript that is the
        // text, and the label must sit at the middle of that height.
        const double bottom = std::max(l.maxY(), t.maxY());
        EXPECT_NEAR(std::min(l.y, t.y), top, 0.01);
        EXPECT_NEAR(l.midY(), (top + bottom) / 2, 0.01);
        top = bottom + 6;
    }
    // The loop adds a gap after the last row too; taking it off must give the grid's own bottom
    // edge.
    EXPECT_NEAR(top - 6, grid.maxY(), 0.01);
    const auto heard = host.get(Query::text(r.heard)).frame();
    // The source text serves as the height of one line. Twice that, less 1 pt for rounding, means
    // the transcript takes at least two lines.
    EXPECT_GT(heard.height, 2 * host.get(Query::text(r.source)).frame().height - 1) << "the long text wraps";
}

// A tile's value shrinks to 80 % of its size before it is cut.
TEST_F(SpeakTestViewTest, TileValuesShrinkBeforeTheyTruncate) {
    // The widths cover three outcomes: at 200 pt the value fits at full size, at 112 it fits once
    // scaled down, and at 70 it is still too long at the 0.8 limit and is cut.
    const struct Case {
        double width;
        bool shrunk, cut;
    } cases[] = {{200, false, false}, {112, true, false}, {70, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        Host host([&] { return SpeakTestView::tile("听得清", "100% 词对上", true, "重新听写").frame(c.width, std::nullopt); },
                  {c.width, 100});
        const auto value = host.get(Query::id("value"));
        if (c.shrunk) {
            EXPECT_LT(value.textScale(), 1);
            EXPECT_GE(value.textScale(), 0.8);
        } else {
            EXPECT_DOUBLE_EQ(value.textScale(), 1);
        }
        EXPECT_EQ(value.shownText() != "100% 词对上", c.cut);
    }
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

// Runs the whole sheet on a headless backend, with the result, the mode and the talk-key settings
// as changeable members. Set them before host() is called, or invalidate and render afterwards.
class SpeakTestSheetTest : public SpeakTestViewTest {
protected:
    void SetUp() override {
        backend = std::make_shared<ui::HeadlessBackend>();
        // install() hands back the backend it replaces; it is kept so that TearDown can restore it
        // for later tests in the same process.
        previous = ui::Backend::install(backend);
    }
    void TearDown() override { ui::Backend::install(previous); }

    SpeakTestView sheet() {
        auto v = view();
        v.inputs.result = [this] { return result; };
        v.inputs.mode = [this] { return mode; };
        // Writes the choice back to the fixture, as the tester would, so the next render shows the
        // mode that was picked.
        v.inputs.setMode = [this](SpeakTester::Mode m) { mode = m; };
        v.inputs.beginTalking = [this] { calls.push_back("beginTalking"); };
        v.inputs.endTalking = [this] { calls.push_back("endTalking"); };
        v.inputs.cancel = [this] { calls.push_back("cancel"); };
        v.inputs.close = [this] { calls.push_back("close"); };
        v.inputs.speakEnabled = [this] { return speakEnabled; };
        v.inputs.talkNeedsPermission = [this] { return needsPermission; };
        v.inputs.talkKeyIsRightOption = [this] { return rightOption; };
        return v;
    }
    // Opens the sheet and renders it once, so the caller can query it at once. The closure asks
    // for a new sheet() at each rebuild, while the view state stays with the host.
    std::unique_ptr<Host> host() {
        auto h = std::make_unique<Host>([this] { return View(sheet()); }, ui::Size{560, 900});
        h->render();
        return h;
    }

    std::shared_ptr<ui::HeadlessBackend> backend;
    std::shared_ptr<ui::Backend> previous;
    std::optional<SpeakTestResult> result;
    SpeakTester::Mode mode = SpeakTester::Mode::voice;
    bool speakEnabled = true, needsPermission = false, rightOption = true;
};

TEST_F(SpeakTestSheetTest, TitleSubtitleAndDotByVerdict) {
    // Starts from a passed result with the meaning unchecked, so that each case's verdict comes
    // only from the change it makes.
    auto with = [](auto change) {
        auto r = passed();
        r.meaning = Meaning::unchecked();
        change(r);
        return std::optional<SpeakTestResult>(r);
    };
    struct Case {
        const char* what;
        Phase phase;
        // The verdict needs both the done phase and a result. This case has the result but is
        // still working, the next is done without a result, and both keep the neutral title and
        // have no dot.
        std::optional<SpeakTestResult> result;
        std::string title, subtitle;
        std::optional<ui::Color> dot;
    } cases[] = {
        {"running", Phase::working, with([](auto&) {}), "试一句", "走一遍真实流程，录下对方会听到的声音，再放给你听", std::nullopt},
        {"done without a result", Phase::done, std::nullopt, "试一句", "走一遍真实流程，录下对方会听到的声音，再放给你听", std::nullopt},
        {"clear", Phase::done, with([](auto&) {}), "对方听得到，也听得懂", "下面是对方那边收到的原样声音", Palette::ok},
        {"score 59", Phase::done, with([](auto& r) { r.meaning = Meaning::scored(59, ""); }), "对方听得到，但可能听不清",
         "下面是对方那边收到的原样声音", Palette::accent},
        {"score 60", Phase::done, with([](auto& r) { r.meaning = Meaning::scored(60, ""); }), "对方听得到，也听得懂",
         "下面是对方那边收到的原样声音", Palette::ok},
        {"room", Phase::done, with([](auto& r) { r.broken = Stage::room; r.problem = "50% %@ 没录到"; }), "对方听不到",
         "50% %@ 没录到", Palette::accent},
        {"voice", Phase::done, with([](auto& r) { r.broken = Stage::voice; }), "这句话没送出去", "下面是对方那边收到的原样声音",
         Palette::accent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        phase = c.phase;
        result = c.result;
        auto h = host();
        EXPECT_EQ(h->get(Query::id("title")).text(), c.title);
        // The result's problem text, shown verbatim, replaces the general subtitle. The voice case
        // sets none and so keeps the general one, even though it broke.
        EXPECT_EQ(h->get(Query::id("subtitle")).text(), c.subtitle);
        auto dot = h->find(Query::id("verdict"));
        EXPECT_EQ(dot.has_value(), c.dot.has_value());
        // The presence check above does not end the test on failure, so both optionals are tested
        // again before they are dereferenced.
        if (dot && c.dot) {
            EXPECT_EQ(*dot->fill(), *c.dot);
        }
    }
}

// The talk key is mentioned only if it would work: speaking is on and no permission is missing. If
// either fails, the instruction names the button alone and the hint is absent, whatever the key
// is.
TEST_F(SpeakTestSheetTest, InstructionAndHintByTalkKey) {
    struct Case {
        bool enabled, permission, rightOption;
        std::string instruction;
        std::optional<std::string> hint;
    } cases[] = {
        {true, false, true, "点开始后按住按钮或右 Alt，说一句话再松开", "或按住右 Alt"},
        {true, false, false, "点开始后按住按钮或说话快捷键，说一句话再松开", "或按住说话快捷键"},
        {false, false, true, "点开始后按住按钮，说一句话再松开", std::nullopt},
        {true, true, true, "点开始后按住按钮，说一句话再松开", std::nullopt},
    };
    for (const auto& c : cases) {
        speakEnabled = c.enabled;
        needsPermission = c.permission;
        rightOption = c.rightOption;
        phase = Phase::idle;
        auto h = host();
        EXPECT_EQ(h->get(Query::id("instruction")).text(), c.instruction);
        // The instruction belongs to the idle phase and the hint to ready, so one host is taken
        // through both.
        phase = Phase::ready;
        h->invalidate();
        h->render();
        auto hint = h->find(Query::id("hint"));
        EXPECT_EQ(hint ? std::optional<std::string>(hint->text()) : std::nullopt, c.hint);
    }
    phase = Phase::idle;
    auto h = host();
    h->get(Query::text("用示例句子")).tap();
    EXPECT_EQ(mode, SpeakTester::Mode::sample);
    h->invalidate();
    h->render();
    EXPECT_EQ(h->get(Query::id("instruction")).text(),
              "用本机声音读一句中文：「" + SpeakTester::sampleSentence("zh-CN") + "」");
}

// Follows one press from start to end. Movement must not begin talking again, and the release must
// end it wherever the pointer is, or the recording would go on after the user has let go.
TEST_F(SpeakTestSheetTest, HoldingTheTalkButtonBeginsOnceAndEndsOutside) {
    phase = Phase::ready;
    auto h = host();
    auto talk = h->get(Query::id("talk")).frame();
    ui::Point centre{talk.x + talk.width / 2, talk.y + talk.height / 2};
    EXPECT_TRUE(h->mouseDown(centre));
    EXPECT_EQ(calls, std::vector<std::string>{"beginTalking"});
    // The recorded beginTalking only logs, so the test moves the phase itself. The rebuild happens
    // in the middle of the hold, and the release must still be delivered to the new button.
    phase = Phase::talking;
    h->invalidate();
    h->render();
    EXPECT_TRUE(h->find(Query::text("松开就发送")));
    for (ui::Point p : {ui::Point{centre.x + 3, centre.y}, ui::Point{centre.x + 200, centre.y + 300}, ui::Point{-40, -80}})
        h->mouseDragged(p);
    h->mouseUp({-40, -80});  // let go outside the window
    EXPECT_EQ(calls, (std::vector<std::string>{"beginTalking", "endTalking"}));
}

// Cancelling while idle only closes, as nothing is running. In preparing and scoring it first
// cancels the run and then closes, in that order. After a run, the footer offers another try in
// the current mode or closes.
TEST_F(SpeakTestSheetTest, FooterByPhase) {
    struct Case {
        Phase phase;
        std::string press;
        std::vector<std::string> calls;
    } cases[] = {
        {Phase::idle, "取消", {"close"}},
        {Phase::idle, "开始", {"start voice"}},
        {Phase::scoring, "取消", {"cancel", "close"}},
        {Phase::preparing, "取消", {"cancel", "close"}},
        {Phase::done, "再试一句", {"start voice"}},
        {Phase::done, "完成", {"close"}},
    };
    for (const auto& c : cases) {
        phase = c.phase;
        calls.clear();
        auto h = host();
        h->get(Query::text(c.press)).tap();
        EXPECT_EQ(calls, c.calls) << c.press;
    }
}

TEST_F(SpeakTestSheetTest, CopyReportWithAndWithoutResult) {
    phase = Phase::done;
    // Known old contents, so the empty string below proves that copying without a result
    // overwrites the pasteboard instead of leaving it alone.
    backend->setPasteboardString("old");
    auto h = host();
    h->get(Query::text("复制报告")).tap();
    EXPECT_EQ(backend->pasteboardString(), "");
    EXPECT_TRUE(h->find(Query::text("已复制")));

    result = passed();
    h->invalidate();
    h->render();
    // The button is found under its new title and still copies, so a second press replaces the
    // empty text with the report.
    h->get(Query::text("已复制")).tap();
    EXPECT_EQ(backend->pasteboardString(), result->report());
    // "再试一句" keeps the copied title for the presentation's life.
    phase = Phase::ready;
    h->invalidate();
    h->render();
    phase = Phase::done;
    h->invalidate();
    h->render();
    EXPECT_TRUE(h->find(Query::text("已复制")));
}

// The sheet with a passed and a broken result, on the X server.
TEST_F(SpeakTestSheetTest, ResultsOnTheScreen) {
    phase = Phase::done;
    testing::OnScreen screen(loop());
    result = passed();
    auto& host = screen.open([this] { return View(sheet()); }, 560, "Speak test");
    screen.expectShown("speak-test-passed");
    // Breaks at the room with an output other than the virtual microphone, the combination for
    // which the fix area offers to switch back and retry.
    auto broken = passed();
    broken.broken = Stage::room;
    broken.problem = "虚拟麦克风只录到静音";
    broken.outputIsVirtualMic = false;
    broken.heardSeconds = 0;
    result = broken;
    // The window stays open between the two pictures, so the changed result is drawn only after
    // this call.
    host.invalidate();
    screen.expectShown("speak-test-broken");
}

}  // namespace
}  // namespace ondrel
