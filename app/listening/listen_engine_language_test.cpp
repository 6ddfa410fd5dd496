/*
 * Drives the engine with hand-made rankings, recognition pieces and synthetic audio on a clock the
 * tests move themselves, then checks its flags, delivered lines and log text. The detection table
 * calls applyDetection directly, while the schedule test sends audio through the router so that
 * maybeDetectLanguage has to find its own window. The cutting tests feed audio and drafts and read
 * the times at which a fake recognizer was asked to finalize. Switches and finalize requests are
 * carried out by tasks, so the main loop has to run until idle before their results are checked.
 */
#include "app/listening/listen_engine.h"

#include "app/listening/listen_engine_fixture_test.h"
#include "app/listening/listening_fixtures_test.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using namespace listening_test;
using Candidate = LanguageDetector::Candidate;

// The defaults clear the 0.6 confidence floor and the 3-character minimum, so a row that gives
// only a score tests the score rules alone.
Candidate cand(const Lang& lang, double score, double confidence = 0.8, int chars = 10) {
    return Candidate{lang, confidence, chars, "text", score};
}

// ---- the detection state machine ------------------------------------------------------------------------

struct Start {
    bool confirmed = false;
    bool mismatch = false;
};
struct End {
    // needsDetection describes the last pass only, because the test clears it before each one.
    bool confirmed, mismatch, needsDetection;
    std::optional<Lang> pendingSwitch;
    bool switched;  // hearing restarted on another language
};
struct DetectionCase {
    std::string name;
    Start start;
    // Applied one after another to the same engine, so streaks and a pending switch carry over.
    // The best candidate has to come first in a ranking.
    std::vector<std::vector<Candidate>> passes;
    End end;
    std::vector<std::string> lines;  // the "detect" lines, in order
};

class DetectionTest : public ListenEngineTest, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(DetectionTest, RankingInStateAndLinesOut) {
    const DetectionCase& c = GetParam();
    auto e = make();
    run(*e);
    // Starting the engine sets up its own state, so the row's start values have to be written
    // after run.
    e->languageConfirmed = c.start.confirmed;
    e->mismatch = c.start.mismatch;
    e->needsDetection = false;
    // Taken after the start so that log lines from starting up are not compared.
    const std::size_t from = logLines().size();
    for (const auto& ranking : c.passes) {
        e->needsDetection = false;
        e->applyDetection(ranking);
    }
    // switchTo only spawns a task; without this the switch would not have happened when the flags
    // are read.
    mainLoop.runUntilIdle();
    EXPECT_EQ(e->languageConfirmed, c.end.confirmed);
    EXPECT_EQ(e->mismatch, c.end.mismatch);
    EXPECT_EQ(e->needsDetection, c.end.needsDetection);
    EXPECT_EQ(e->pendingSwitch, c.end.pendingSwitch);
    // In this setup a switch ends with cloudListening on, which makes it the sign that hearing
    // restarted.
    EXPECT_EQ(e->cloudListening, c.end.switched);
    std::vector<std::string> detect;
    for (const auto& line : loggedFrom(from))
        if (line.rfind("detect", 0) == 0) detect.push_back(line);
    EXPECT_EQ(detect, c.lines);
}

const Lang& en = english();
const Lang& de = german();

INSTANTIATE_TEST_SUITE_P(
    ListenEngine, DetectionTest,
    ::testing::Values(
        DetectionCase{"EmptyRankingChangesNothing", {}, {{}}, {false, false, false, std::nullopt, false}, {}},
        DetectionCase{"OneSureCandidateConfirms", {}, {{cand(en, 0.65, 0.7)}}, {true, false, false, std::nullopt, false}, {}},
        DetectionCase{"OneWeakCandidateHoldsOnceLogged",
                      {},
                      {{cand(en, 0.55, 0.7)}, {cand(en, 0.55, 0.7)}},
                      {false, true, false, std::nullopt, false},
                      {"detect: not en-US, holding lines for another model"}},
        DetectionCase{"TwoUnsurePassesHoldWhileUnconfirmed",
                      {},
                      {{cand(en, 0.7), cand(de, 0.6)}, {cand(en, 0.7), cand(de, 0.6)}},
                      {false, true, true, std::nullopt, false},
                      {"detect: none of en-US, de-DE, holding lines"}},
        DetectionCase{"AConfirmedLanguageStaysConfirmed",
                      {true},
                      {{cand(en, 0.7), cand(de, 0.6)}, {cand(en, 0.7), cand(de, 0.6)}},
                      {true, false, false, std::nullopt, false},
                      {}},
        DetectionCase{"ShortTextsAskForAnotherPassUnlessSettled",
                      {},
                      {{cand(en, 0.9, 0.8, 3), cand(de, 0.2, 0.8, 2)}},
                      {false, false, true, std::nullopt, false},
                      {}},
        DetectionCase{"AfterAMismatchTheFirstSurePassOnlyAsksAgain",
                      {false, true},
                      {{cand(en, 0.9), cand(de, 0.5)}},
                      {false, true, true, std::nullopt, false},
                      {}},
        DetectionCase{"AfterAMismatchTheSecondSurePassDecides",
                      {false, true},
                      {{cand(en, 0.9), cand(de, 0.5)}, {cand(en, 0.9), cand(de, 0.5)}},
                      {true, false, false, std::nullopt, false},
                      {}},
        DetectionCase{"ACloseRunnerUpIsAmbiguous",
                      {},
                      {{cand(de, 0.80), cand(en, 0.75)}},
                      {false, false, true, std::nullopt, false},
                      {"detect: ambiguous, keeping en-US"}},
        DetectionCase{"AnUnconfirmedLanguageSwitchesAtOnce",
                      {},
                      {{cand(de, 0.9), cand(en, 0.8)}},
                      {true, false, false, std::nullopt, true},
                      {"detect: switching en-US → de-DE"}},
        DetectionCase{"AConfirmedLanguageChallengedByLessThanThreeTenthsWaitsForASecondPass",
                      {true},
                      {{cand(de, 0.9), cand(en, 0.7)}},
                      {true, false, true, de, false},
                      {}},
        DetectionCase{"TheSecondDecidedPassSwitches",
                      {true},
                      {{cand(de, 0.9), cand(en, 0.7)}, {cand(de, 0.9), cand(en, 0.7)}},
                      {true, false, false, std::nullopt, true},
                      {"detect: switching en-US → de-DE"}},
        DetectionCase{"AConfirmationInBetweenForgetsThePendingSwitch",
                      {true},
                      {{cand(de, 0.9), cand(en, 0.7)}, {cand(en, 0.9), cand(de, 0.7)}, {cand(de, 0.9), cand(en, 0.7)}},
                      {true, false, true, de, false},
                      {}},
        DetectionCase{"AChallengerThreeTenthsAboveSwitchesAtOnce",
                      {true},
                      {{cand(de, 0.95), cand(en, 0.6)}},
                      {true, false, false, std::nullopt, true},
                      {"detect: switching en-US → de-DE"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ListenEngineTest, TwoAmbiguousPassesLetTheHeldLinesThrough) {
    auto e = make();
    run(*e);
    // handle drops a piece whose generation differs from the engine's, so the current one is
    // passed along.
    e->handle(finalPiece("waiting for the language", 0, 1), e->generation);
    ASSERT_EQ(e->unconfirmed.size(), 1u);
    // The lead of 0.05 is ambiguous. The first such pass leaves the line held; the second makes
    // the engine recordable, and the same call then delivers it.
    e->applyDetection({cand(de, 0.80), cand(en, 0.75)});
    EXPECT_TRUE(finals.empty());
    e->applyDetection({cand(de, 0.80), cand(en, 0.75)});
    EXPECT_TRUE(e->recordable());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].text, "waiting for the language");
}

TEST_F(ListenEngineTest, ASwitchDropsTheHeldLinesAndAConfirmationReleasesThem) {
    for (bool same : {true, false}) {
        finals.clear();
        auto e = make();
        run(*e);
        e->handle(finalPiece("held until settled", 0, 1), e->generation);
        // The top leads by 0.4 and nothing is confirmed yet, so a single pass decides. Releasing
        // or dropping the held line happens inside this call, which is why the loop need not run
        // before the checks.
        e->applyDetection({cand(same ? en : de, 0.9), cand(same ? de : en, 0.5)});
        EXPECT_EQ(finals.size(), same ? 1u : 0u);
        EXPECT_TRUE(e->unconfirmed.empty());
        EXPECT_EQ(defaults.string("lastDetected"), same ? "en-US" : "de-DE");
    }
}

// ---- the schedule ---------------------------------------------------------------------------------------

TEST_F(ListenEngineTest, APassNeedsThreeSecondsOfSpeechWithTwoAndAHalfOfVoice) {
    auto e = make();
    run(*e);
    // Two candidates are needed, or the pass would be refused before the audio is looked at.
    e->candidates = {en, de};
    int passes = 0;
    e->detectionStep = [&](std::vector<PCMBufferPtr> buffers, Lang lang) -> runtime::Task<std::optional<Candidate>> {
        ++passes;
        double seconds = 0;
        for (const auto& b : buffers) seconds += b->duration();
        // The character count is derived from the audio handed over, so 35 in the log line below
        // proves that the pass got the whole 3.5 seconds.
        co_return cand(lang, lang == de ? 0.9 : 0.5, 0.8, static_cast<int>(seconds * 10));
    };
    auto feed = [&](double seconds, bool loud) {
        // A buffer of 1600 samples at 16000 Hz lasts 0.1 s, so ten make a second.
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i)
            e->router().push(PCMBuffer::fromFloats(16000, std::vector<float>(1600, loud ? 0.2f : 0.0f)));
        e->router().drain();
    };
    feed(2.5, true);
    e->maybeDetectLanguage();
    mainLoop.runUntilIdle();
    EXPECT_EQ(passes, 0) << "a stretch of 2.5 s is too short";
    // The total is now 3.5 s, all of it loud, which satisfies both the 3-second window and the 2.5
    // seconds of voice.
    feed(1.0, true);
    e->maybeDetectLanguage();
    // Set before the spawned task finishes, so it can be seen without running the loop.
    EXPECT_TRUE(e->detecting);
    mainLoop.runUntilIdle();
    // One call for each of the two candidates.
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(e->detecting);
    EXPECT_TRUE(logged("detect (0.00s): de-DE s=0.90 c=0.80 n=35 | en-US s=0.50 c=0.80 n=35"));
    EXPECT_TRUE(logged("detect: switching en-US → de-DE"));
    // The pass ran at 3.5 voiced seconds and the next periodic one is due 20 later. The tolerance
    // is a little more than one 0.1 s buffer.
    EXPECT_NEAR(e->nextPeriodicDetection, 3.5 + 20, 0.11);
}

TEST_F(ListenEngineTest, FixedModeRunsNoPassAndIgnoresPicks) {
    fixed(german());
    auto e = make();
    run(*e, german());
    e->candidates = {en, de};
    // With the flag raised and two candidates present, the source mode is what has to stop the
    // pass.
    e->needsDetection = true;
    e->maybeDetectLanguage();
    EXPECT_FALSE(e->detecting);
    e->pickLanguage(en);
    EXPECT_EQ(e->activeLang, german());
    EXPECT_FALSE(e->asksLanguage());
    EXPECT_EQ(e->languageSummary(), "Deutsch → " + targetName("zh-CN"));
}

TEST_F(ListenEngineTest, TheQuestionAboutTheLanguage) {
    auto e = make();
    run(*e);
    EXPECT_FALSE(e->asksLanguage()) << "nothing heard yet";
    // A draft containing letters sets firstHeardAt, from which the 20 seconds are counted.
    e->handle(draftPiece("hallo zusammen", 1), e->generation);
    EXPECT_TRUE(e->identifyingLanguage());
    advance(19s);
    EXPECT_FALSE(e->asksLanguage());
    // 19 s plus 1 s reaches the limit exactly, and the comparison includes it.
    advance(1s);
    EXPECT_TRUE(e->asksLanguage());
    e->detecting = true;
    EXPECT_FALSE(e->asksLanguage()) << "not while a pass runs";
    // detecting is still true here, which shows that a mismatch outranks a running pass.
    e->mismatch = true;
    EXPECT_TRUE(e->asksLanguage()) << "at once on a mismatch";
    EXPECT_EQ(e->languageSummary(), "English（识别中…）→ " + targetName("zh-CN"));
    // On a mismatch the offered languages leave out the candidates and the failed fetches.
    e->candidates = {en};
    e->fetchFailed = {"ja-JP"};
    // English is a candidate and Japanese a failed fetch, so both are passed over and the next
    // languages move up into the three places.
    EXPECT_EQ(e->askChoices(), (std::vector<Lang>{chinese(), sourceLanguages()[3], sourceLanguages()[4]}));
}

TEST_F(ListenEngineTest, PickingTheHeardLanguageReleasesTheHeldLinesAndPickingAnotherDropsThem) {
    for (bool same : {true, false}) {
        finals.clear();
        auto e = make();
        run(*e);
        e->handle(finalPiece("held line", 0, 1), e->generation);
        // run leaves a recognizer in place, so picking en takes the short path that delivers held
        // lines. Picking de clears them before the switch is even spawned, so the checks need no
        // loop run.
        e->pickLanguage(same ? en : de);
        EXPECT_TRUE(e->languageConfirmed);
        EXPECT_EQ(finals.size(), same ? 1u : 0u);
        EXPECT_TRUE(e->unconfirmed.empty());
        EXPECT_EQ(defaults.string("lastDetected"), same ? "en-US" : "de-DE");
        EXPECT_TRUE(logged(same ? "language picked: en-US (was en-US)" : "language picked: de-DE (was en-US)"));
    }
}

// ---- sentence cutting -----------------------------------------------------------------------------------

class CuttingTest : public ListenEngineTest {
protected:
    // run hands back the fake recognizer, whose finalized list records the audio time of each cut.
    void SetUp() override {
        engine = make();
        fake = run(*engine);
    }
    void feed(double seconds, bool loud) {
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i)
            engine->router().push(PCMBuffer::fromFloats(16000, std::vector<float>(1600, loud ? 0.2f : 0.0f)));
        engine->router().drain();
    }
    // The draft ends at the audio fed so far, so tests have to feed first and draft afterwards for
    // the times to fit.
    void draft(const std::string& text) { engine->handle(draftPiece(text, engine->router().fedSeconds()), engine->generation); }
    std::shared_ptr<ListenEngine> engine;
    std::shared_ptr<FakeRecognizer> fake;
};

TEST_F(CuttingTest, AnEnglishDraftNeedsTenWordsBeforeQuietCutsIt) {
    feed(2, true);
    draft(listening_test::words(9));
    // The quiet is long enough for a cut, so only the missing tenth word holds it back.
    feed(0.3, false);
    engine->maybeCutSentence();
    EXPECT_TRUE(fake->finalized.empty());
    draft(listening_test::words(10));
    engine->maybeCutSentence();
    mainLoop.runUntilIdle();
    ASSERT_EQ(fake->finalized.size(), 1u);
    // 2 s of speech and 0.3 s of quiet: the cut goes through everything fed.
    EXPECT_NEAR(fake->finalized[0], 2.3, 1e-6);
    EXPECT_TRUE(engine->cutAsked);
    // A cut at quiet ends the whole line, so there is nothing to divide when the final arrives.
    EXPECT_FALSE(engine->pendingSplit);
    EXPECT_TRUE(logged("cut: line of 59 chars ended after 0.0 s (quiet) at 2.3 s of 2.3 s"));
}

TEST_F(CuttingTest, AnOldChineseDraftIsCutAfterShorterQuiet) {
    engine->activeLang = chinese();
    settings.sourceMode.set(SourceMode::fixed(chinese()));
    // Both ages get the same 0.2 s of quiet and the same 30 characters; only the draft's age
    // decides.
    for (int age : {7, 9}) {
        fake->finalized.clear();
        engine->lastCut.clear();
        // handle restarts the line's start time only when the draft was empty, so without this the
        // second round would inherit the first one's age.
        engine->volatileText.clear();
        feed(1, true);
        draft(listening_test::repeat("我们今天讨论一下计划", 3));
        advance(std::chrono::seconds(age));
        engine->volatileChangedAt = mainLoop.clock().date();  // not stalled
        feed(0.2, false);
        engine->maybeCutSentence();
        mainLoop.runUntilIdle();
        EXPECT_EQ(fake->finalized.size(), age == 9 ? 1u : 0u) << age;
    }
}

TEST_F(CuttingTest, ASentenceEndIsCutOnceTwoMoreCharactersFollowIt) {
    engine->activeLang = chinese();
    settings.sourceMode.set(SourceMode::fixed(chinese()));
    feed(2, true);
    draft("今天");
    feed(2, true);
    const std::string sentence = "今天我们先把第一季度的销售数字和利润都过一遍。";  // 23 characters
    // Arrives with 4 s fed, so the engine remembers this sentence with the end time 4.0.
    draft(sentence);
    ASSERT_TRUE(engine->volatileSentence);
    feed(1, true);
    // This draft no longer ends a sentence, so it does not replace the remembered one although
    // another second has been fed.
    draft(sentence + "然");  // one character past the mark
    // Without the collected boundaries only the remembered sentence can cause the cut.
    engine->seenBoundaries.clear();
    engine->maybeCutSentence();
    EXPECT_TRUE(fake->finalized.empty());
    draft(sentence + "然后");
    engine->maybeCutSentence();
    mainLoop.runUntilIdle();
    ASSERT_EQ(fake->finalized.size(), 1u);
    EXPECT_NEAR(fake->finalized[0], 4.0, 1e-6) << "through the end time of the sentence's draft";
    ASSERT_TRUE(engine->pendingSplit);
    EXPECT_EQ(engine->pendingSplit->kind, HeardText::Boundary::sentence);
    EXPECT_EQ(engine->pendingSplit->near, 23);
    // When the final comes, handle compares it with this head instead of the running draft, which
    // already holds the words after the mark.
    EXPECT_EQ(engine->sentenceCutHead, sentence);
    EXPECT_FALSE(engine->cutAsked);
}

TEST_F(CuttingTest, APendingSplitHoldsTheNextCutForTwoSecondsAndAFailedSettleForgetsIt) {
    feed(2, true);
    engine->pendingSplit = ListenEngine::Split{5, HeardText::Boundary::clause};
    // The wait is counted from this time, so it has to be set along with the split.
    engine->cutAskedAt = mainLoop.clock().date();
    draft(listening_test::words(12));
    feed(0.3, false);
    advance(1s);
    engine->maybeCutSentence();
    EXPECT_TRUE(fake->finalized.empty());
    // 2.1 s have now passed since the split was asked for, so the next cut may go out, and it is
    // made to fail.
    advance(1100ms);
    fake->failFinalize = true;
    engine->maybeCutSentence();
    mainLoop.runUntilIdle();
    ASSERT_EQ(fake->finalized.size(), 1u);
    EXPECT_TRUE(logged("cut: finalize failed no line open"));
    // A split left behind here would be applied to a later line it was not meant for.
    EXPECT_FALSE(engine->pendingSplit);
    EXPECT_FALSE(engine->cutAsked);
    EXPECT_FALSE(engine->cutting);
}

TEST_F(CuttingTest, AForcedBoundaryCutOfAChineseDraftDependsOnTheDisplayMode) {
    engine->activeLang = chinese();
    struct Case {
        std::string mode;
        int size;
        bool cut;
    };
    // The pairs sit on both sides of the limits: 59 and 60 characters for the bar, 79 and 80 for
    // notes.
    const Case cases[] = {{"bar", 60, true}, {"bar", 59, false}, {"notes", 79, false}, {"notes", 80, true}};
    for (const Case& c : cases) {
        settings.displayMode.set(c.mode);
        engine->volatileText = listening_test::repeat("很", c.size);
        engine->volatileStartClock = 0;
        engine->lastCutThrough = 0;
        // The boundary lies 10 characters before the end in all four cases, so only the size and
        // the display mode vary.
        engine->seenBoundaries = {{c.size - 10, HeardText::Boundary::word, 1.0}};
        const auto cut = engine->boundaryCut(5.0, 1.0);
        EXPECT_EQ(cut.has_value(), c.cut) << c.mode << " " << c.size;
    }
    // Two candidates at the same place: the earlier entry wins.
    settings.displayMode.set("bar");
    engine->volatileText = listening_test::repeat("很", 60);
    engine->seenBoundaries = {{40, HeardText::Boundary::clause, 1.0}, {40, HeardText::Boundary::sentence, 1.2}};
    EXPECT_EQ(engine->boundaryCut(5.0, 1.0)->kind, HeardText::Boundary::clause);
}

TEST_F(CuttingTest, LatinLettersFromAChineseRecogniserAskForACheckAtMostEveryEightSeconds) {
    engine->activeLang = chinese();
    engine->needsDetection = false;
    engine->checkForeignLetters("我们开会。please send me the report");
    EXPECT_TRUE(engine->needsDetection);
    EXPECT_TRUE(logged("detect: Latin letters from the zh-CN model, checking the language"));
    engine->needsDetection = false;
    // 7 s is still inside the interval; the extra second below makes it exactly 8, which is
    // enough.
    advance(7s);
    engine->checkForeignLetters("我们开会。please send me the report");
    EXPECT_FALSE(engine->needsDetection);
    advance(1s);
    engine->checkForeignLetters("我们开会。please send me the report");
    EXPECT_TRUE(engine->needsDetection);
    engine->needsDetection = false;
    // 9 s rule out the interval as the reason, leaving the fixed mode.
    advance(9s);
    settings.sourceMode.set(SourceMode::fixed(chinese()));
    engine->checkForeignLetters("我们开会。please send me the report");
    EXPECT_FALSE(engine->needsDetection) << "never in fixed mode";
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using namespace listening_test;

TEST_F(ListenEngineTest, TheTickShowsTheQuestionOnceItIsDueAndLogsTheChange) {
    auto e = make();
    run(*e);
    e->startTickTimer();
    e->handle(draftPiece("hallo zusammen", 1), e->generation);
    // Cleared so that the last event checked below comes from the ticks.
    events.clear();
    advance(19s);
    EXPECT_FALSE(e->askShown);
    // That makes 20.25 s since the first words, enough for a tick to fall after the 20-second
    // mark.
    advance(1250ms);
    EXPECT_TRUE(e->askShown);
    EXPECT_TRUE(logged("language ask shown"));
    EXPECT_EQ(events.back(), "subtitle hallo zusammen | 听不出是哪种语言，到状态区的面板里选一下");
    e->pickLanguage(german());
    EXPECT_FALSE(e->askShown);
    e->stop();
    // Counted after stop, so a change reported by stop itself does not matter.
    const int changes = stateChanges;
    advance(5s);
    EXPECT_EQ(stateChanges, changes) << "the tick stops with the engine";
}

}  // namespace
}  // namespace ondrel
