/*
 * Feeds segments and running texts to an AppModel made by the fixture, then reads the results back
 * from the session store, the published values and the log. Most tests open a record with begin(),
 * let time pass with advance(), and look a line up as "h" plus its segment id. With voices on, an
 * answer from the tagger lands only after speakers().drain() and runUntilIdle(), so checks before
 * those calls describe the waiting state. The last test scripts a chat reply and compares what the
 * log holds with the debug flag on and off.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/diagnostics/diagnostics.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tagger.h"

namespace ondrel::coordinator_test {
namespace {

class HeardTest : public AppModelTest {
protected:
    // The helpers and the tests dereference model, so it has to exist before a test body runs.
    HeardTest() { make(); }
    // Opens a record on the store alone: the interpreter is not started and none of the resets in
    // startInterpreting() happen. Tests about those go through a meeting start instead.
    std::string begin() {
        model->store()->begin();
        return *model->store()->liveID.peek();
    }
    // The source language is "en" whatever the text is. Voice samples and the refining flag keep
    // their defaults, and a test that needs them sets them before handing the segment over.
    static Segment segment(int id, std::string text, std::optional<std::string> translation = std::nullopt) {
        Segment s;
        s.id = id;
        s.text = std::move(text);
        s.sourceCode = "en";
        s.translation = std::move(translation);
        return s;
    }
    // Gives a copy, so a line read earlier does not follow later changes and has to be looked up
    // again. An unknown record and a missing line both come back empty.
    std::optional<TranscriptLine> line(const std::string& record, const std::string& id) const {
        const auto session = model->store()->session(record);
        if (!session) return std::nullopt;
        for (const auto& l : session->lines)
            if (l.id == id) return l;
        return std::nullopt;
    }
};

TEST_F(HeardTest, AFinishedLineIsTheOtherSidesDatedFromWhenItBeganAndBadDurationsDateItNow) {
    struct Case {
        const char* name;
        double duration;
        double t;
    };
    // Each t is for a line finished 10 seconds into its record: 10 - 4 gives 6, and 10 - 30 gives
    // -20, which is raised to 0. A negative, NaN or infinite duration counts as 0, which leaves
    // 10.
    const Case cases[] = {
        {"four seconds ago", 4.0, 6.0},
        {"longer than the record", 30.0, 0.0},
        {"negative", -3.0, 10.0},
        {"not a number", std::nan(""), 10.0},
        {"infinite", std::numeric_limits<double>::infinity(), 10.0},
    };
    // Through each engine's finished-line hook.
    struct Engine {
        const char* name;
        ListenEngine& (AppModel::*engine)();
        std::optional<std::string> via;
    };
    const Engine engines[] = {{"main", &AppModel::listen, std::nullopt}, {"room", &AppModel::roomListen, "room"}};
    int id = 0;
    for (const auto& engine : engines)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(engine.name) + ": " + c.name);
            const auto record = begin();
            advance(10s);
            // Counts on across both engines, because the model keeps what it knows of heard lines
            // in one map keyed by segment id.
            ++id;
            ((*model).*engine.engine)().onFinal(segment(id, "Hello there", "你好"), c.duration);
            const auto got = line(record, "h" + std::to_string(id));
            ASSERT_TRUE(got);
            EXPECT_DOUBLE_EQ(got->t, c.t);
            EXPECT_EQ(got->speaker, "them");
            EXPECT_EQ(got->src, "Hello there");
            EXPECT_EQ(got->dst, "你好");
            EXPECT_EQ(got->srcLang, "en");
            // The target language is worked out from the settings and the segment's source
            // language; the segment itself carries none.
            EXPECT_EQ(got->dstLang, model->settings().resolvedTarget("en"));
            EXPECT_EQ(got->via, engine.via);
            model->store()->end(std::nullopt, true);
        }
    // The last loop pass ended its record, so recordHeard(), heardInRoom() and appendHeard() each
    // return before a line is made.
    model->listen().onFinal(segment(40, "Nobody records this"), 1.0);
    model->roomListen().onFinal(segment(41, "Nor this"), 1.0);
    model->appendHeard(segment(42, "Nor this either"), 1.0, std::nullopt, false);
    for (const auto& s : model->store()->sessions.peek())
        for (const char* absent : {"h40", "h41", "h42"}) EXPECT_FALSE(line(s.id, absent)) << "no live record, no line";
}

TEST_F(HeardTest, ARoomLineIsNeverGivenAVoiceAndTakesItsLaterAnswers) {
    // With voices on and three seconds' worth of samples, recordHeard() would hold this line back
    // for the tagger. heardInRoom() passes no voice and does not ask for one.
    model->settings().speakerVoices.set(true);
    const auto record = begin();
    auto s = segment(1000001, "Good morning", "早上好");
    s.voiceSamples = std::vector<float>(16000 * 3, 0.2f);
    model->heardInRoom(s, 0);
    // Comes before the tagger is drained and still reaches the store, because heardLine() has
    // already noted the line written for this segment.
    model->translated(1000001, "早安");
    // Gives any voice answer its chance to land; without this the missing voice below would prove
    // nothing.
    model->speakers().drain();
    runUntilIdle();
    const auto got = line(record, "h1000001");
    ASSERT_TRUE(got) << "written at once, not after a voice";
    EXPECT_FALSE(got->voice);
    EXPECT_EQ(got->dst, "早安");
    EXPECT_EQ(got->via, "room");
}

TEST_F(HeardTest, LaterTranslationsAndRefinedTextsReachTheLineOfTheirSegment) {
    struct Case {
        const char* name;
        bool refining;
        std::function<void(AppModel&, int)> then;
        std::string src;
        std::optional<std::string> dst;
        bool settling;
    };
    // An ideographic space counts as blank, so that answer ends the settling but leaves the text.
    // Answers for id + 1 find no remembered segment and are dropped, so the line under test goes
    // on settling.
    const Case cases[] = {
        {"nothing more", false, [](AppModel&, int) {}, "first text", "draft", false},
        {"awaiting its refined text", true, [](AppModel&, int) {}, "first text", "draft", true},
        {"translated", false, [](AppModel& m, int id) { m.translated(id, "终稿"); }, "first text", "终稿", false},
        {"refined", true, [](AppModel& m, int id) { m.refined(id, "First text."); }, "First text.", "draft", false},
        {"refined to nothing keeps its text", true, [](AppModel& m, int id) { m.refined(id, "\u3000"); }, "first text",
         "draft", false},
        {"another segment's answers", true,
         [](AppModel& m, int id) {
             m.translated(id + 1, "别的");
             m.refined(id + 1, "other");
         },
         "first text", "draft", true},
    };
    // The first case uses 110 and each later one ten more, which leaves id + 1 free for the case
    // that answers for another segment.
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = begin();
        // Segment ids are never reused within a process.
        id += 10;
        auto s = segment(id, "first text", "draft");
        // Has to be set before the segment is handed over: heardLine() looks at it once, while
        // writing, to decide whether the line joins settling.
        s.refining = c.refining;
        model->heardOnline(s, 0);
        c.then(*model, id);
        const auto lineID = "h" + std::to_string(id);
        const auto got = line(record, lineID);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->src, c.src);
        EXPECT_EQ(got->dst, c.dst);
        EXPECT_EQ(model->settling.peek().contains(lineID), c.settling);
        model->store()->end(std::nullopt, true);
        // The model remembers the record beside the line, so a translation needs no live record to
        // find its place.
        model->translated(id, "after the end");
        EXPECT_EQ(line(record, lineID)->dst, "after the end") << "a finished record still takes its translation";
    }
}

TEST_F(HeardTest, WithVoicesOnALineWaitsForItsVoiceKeepsWhatArrivesMeanwhileAndStaysInItsOwnRecord) {
    model->settings().speakerVoices.set(true);
    const auto first = begin();
    model->heardOnline(segment(8, "a"), 0);  // a record without lines is not kept at its end
    advance(5s);
    auto s = segment(9, "Good morning", "早上好");
    s.voiceSamples = std::vector<float>(16000, 0.01f);
    // Heard at 5 seconds with a duration of 2, so the line belongs at 3.0. That time is fixed here
    // and does not move while the tagger works.
    model->recordHeard(s, 2.0);
    EXPECT_FALSE(line(first, "h9")) << "appended from the tagger's answer";
    // No line exists yet, so both answers are kept with the remembered segment and go into the
    // line when heardLine() builds it.
    model->translated(9, "早安");
    model->refined(9, "Good morning.");
    // Ends the store's record directly. model->stop() would write the waiting line at once, and
    // the late landing in an ended record could not be seen.
    model->store()->end(std::nullopt, true);
    const auto second = begin();
    advance(1s);

    auto short_ = segment(10, "好", "good");
    short_.voiceSamples = std::vector<float>(16000, 0.01f);
    model->recordHeard(short_, 0);
    EXPECT_TRUE(line(second, "h10")) << "one letter is not worth a voice";

    // The answer arrives while the second record is live; the line must still go to the first,
    // whose id was taken along when it was heard.
    model->speakers().drain();
    runUntilIdle();
    const auto got = line(first, "h9");
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->t, 3.0);
    EXPECT_EQ(got->dst, "早安");
    EXPECT_EQ(got->src, "Good morning.");
    EXPECT_FALSE(line(second, "h9"));
}

TEST_F(HeardTest, AMeetingWhoseEveryLineAwaitsItsVoiceIsKeptAtItsEndAndTheVoiceFollows) {
    model->settings().speakerVoices.set(true);
    const auto record = begin();
    advance(3s);
    auto s = segment(9, "Good morning", "早上好");
    std::vector<float> voice(16000 * 3);  // long enough to open a voice of its own
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = 0.3f * std::sin(float(i) * 0.07f) * std::sin(float(i) * 0.0013f);
    s.voiceSamples = voice;
    // Heard at 3 seconds with a duration of 1, hence the 2.0 expected below.
    model->recordHeard(s, 1.0);
    // stop() writes waiting lines without a voice before it closes the record, so the line can be
    // read before the tagger has answered.
    model->stop(std::nullopt);
    const auto written = line(record, "h9");
    ASSERT_TRUE(written) << "the record was taken for empty and dropped";
    EXPECT_EQ(written->dst, "早上好");
    EXPECT_DOUBLE_EQ(written->t, 2.0);

    // This time voiceFound() sees that the line is already written, so it only adds the voice to
    // it.
    model->speakers().drain();
    runUntilIdle();
    const auto session = model->store()->session(record);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lines.size(), 1u) << "the voice's answer writes no second line";
    // Repeats the check as a fatal one, since the next line indexes into the vector.
    ASSERT_EQ(session->lines.size(), 1u);
    EXPECT_TRUE(session->lines[0].voice.has_value()) << log.text();
}

TEST_F(HeardTest, AMeetingStartForgetsTheLinesStillAwaitingRefinement) {
    begin();
    auto s = segment(1, "still settling");
    s.refining = true;
    model->heardOnline(s, 0);
    ASSERT_EQ(model->settling.peek(), (std::set<std::string>{"h1"}));
    // Closing the store's record does not touch settling. The set is emptied by
    // startInterpreting(), when the next meeting begins.
    model->store()->end(std::nullopt, true);
    startLive();
    EXPECT_TRUE(model->settling.peek().empty());
}

// ---- the listening engines' other hooks ---------------------------------------------------------------------

TEST_F(HeardTest, TranslationsRefinedTextsAndTimingsOfEitherEngineReachTheRecordAndTheDiagnostics) {
    const auto record = begin();
    model->settings().diagnostics.set(true);
    int id = 0;
    for (auto* engine : {&model->listen(), &model->roomListen()}) {
        SCOPED_TRACE(engine->role == ListenEngine::Role::main ? "main" : "room");
        ++id;
        // No time has passed since begin(), so going back one second would give -1; the line is
        // placed at 0.
        engine->onFinal(segment(id, "Good morning"), 1.0);
        // Has to follow onFinal(): translated() and refined() ignore a segment id the model does
        // not know.
        engine->onTranslated(id, "早上好");
        engine->onRefined(id, "Good morning, all");
        const auto got = line(record, "h" + std::to_string(id));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dst, "早上好");
        EXPECT_EQ(got->src, "Good morning, all");
        SentenceTiming timing;
        timing.id = "timing-" + std::to_string(id);
        timing.side = "them";
        engine->onTiming(timing);
        // Stops the test here if nothing was recorded, because back() on an empty list is
        // undefined.
        ASSERT_FALSE(model->diagnostics().sentences.peek().empty());
        EXPECT_EQ(model->diagnostics().sentences.peek().back().id, timing.id);
    }
}

TEST_F(HeardTest, TranslationIsOffWhileTheSubtitlesSettingIsOriginalAndTheRoomMicrophoneSkipsTheGoneOnes) {
    for (auto* engine : {&model->listen(), &model->roomListen()}) {
        // The first pair is spelled out so that the list's element type can be deduced; the others
        // can then be bare braces.
        for (const auto& [mode, off] : {std::pair{"original", true}, {"both", false}, {"translation", false}}) {
            model->settings().subtitles.set(mode);
            EXPECT_EQ(engine->translationOff(), off) << mode;
        }
        // The pass for the previous engine leaves the microphone marked as gone, so each pass
        // starts by clearing that.
        model->fakeGoneMics.clear();
        const auto device = engine->roomDevice();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->uid, "usb-mic");
        model->fakeGoneMics = {"usb-mic"};
        EXPECT_FALSE(engine->roomDevice()) << "the only microphone is treated as gone";
        EXPECT_EQ(engine->translator, model->translator());
        EXPECT_EQ(engine->voiceMic.get(), &model->voiceMic());
    }
}

TEST_F(HeardTest, EachSidesRunningTextIsKeptAndShownAndAMismatchedLanguageHidesItsSource) {
    begin();
    advance(3s);
    model->listen().onSubtitle("Hello", "你好");
    EXPECT_EQ(model->liveMain.src, "Hello");
    EXPECT_EQ(model->liveMain.dst, "你好");
    EXPECT_EQ(model->liveMain.at, platform::runtime::RunLoop::main().date());
    EXPECT_EQ(model->liveSource.peek(), "Hello");
    EXPECT_EQ(model->liveTranslation.peek(), "你好");
    // A room draft changes liveRoom only. The published source and translation go on showing the
    // main side's texts.
    model->roomListen().onSubtitle("From the room", "房间里");
    EXPECT_EQ(model->liveRoom.src, "From the room");
    EXPECT_EQ(model->liveRoom.dst, "房间里");
    EXPECT_EQ(model->liveMain.src, "Hello") << "each side keeps its own";

    // Automatic mode, a language the meeting is not in, nothing confirmed: not recordable.
    model->settings().sourceMode.set(SourceMode::automatic());
    auto& engine = model->listen();
    // heardDraft() drops the source only when the language mismatches and the engine is not
    // recordable. The translation is still shown.
    engine.mismatch = true;
    ASSERT_FALSE(engine.recordable());
    engine.onSubtitle("Bonjour", "你好");
    EXPECT_EQ(model->liveMain.src, "");
    EXPECT_EQ(model->liveMain.dst, "你好");
    engine.mismatch = false;

    model->store()->end(std::nullopt, true);
    // startInterpreting() assigns an empty value to liveRoom, which also puts its time back to the
    // earliest date.
    model->start(true);
    EXPECT_EQ(model->liveRoom.src, "") << "a meeting starts with an empty room side";
    EXPECT_EQ(model->liveRoom.at, AppModel::Date::min());
}

TEST_F(HeardTest, WordsOnTheMeetingSideTellTheRoomsEchoGateThatNoMusicPlays) {
    auto& gate = *model->roomListen().echoGate;
    // Reads the clock afresh at each call, so that the gate sees time move as the test advances
    // it.
    auto seconds = [] {
        return std::chrono::duration<double>(platform::runtime::RunLoop::main().date().time_since_epoch()).count();
    };
    // Six holds a second apart and one more after the loop: sound at seconds 0 to 6 with no words
    // between.
    for (int i = 0; i < 6; ++i) {
        gate.hold(seconds());
        advance(1s);
    }
    gate.hold(seconds());
    ASSERT_TRUE(gate.playingMusic(seconds())) << "a long loud stretch without words";
    model->listen().onWords();
    EXPECT_FALSE(gate.playingMusic(seconds()));
    EXPECT_FALSE(model->roomListen().onWords) << "only the meeting side's words count";
}

TEST_F(HeardTest, AStopEndsBothEnginesAndWhatTheyStillHoldReachesTheRecordBeforeItCloses) {
    const auto record = begin();
    model->settings().sourceMode.set(SourceMode::automatic());
    auto& engine = model->listen();
    ASSERT_FALSE(engine.recordable());
    // Puts a finished segment among those the engine holds back while the language is unconfirmed.
    // Only a flush during the stop can bring it into the record.
    engine.unconfirmed.push_back({segment(9, "Held back"), platform::runtime::RunLoop::main().date(), 1.0});
    // Read before the stop, so that each engine can be seen to step its generation exactly once.
    const int main = engine.generation, room = model->roomListen().generation;
    model->stop();
    EXPECT_EQ(engine.generation, main + 1);
    EXPECT_EQ(model->roomListen().generation, room + 1);
    EXPECT_EQ(model->status.peek(), "已暂停") << "the main engine's pause is the status";
    EXPECT_TRUE(log.contains("room engine: 已暂停"));
    const auto closed = model->store()->session(record);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->endedAt);
    EXPECT_TRUE(line(record, "h9")) << "the held line was written before the record closed";
}

}  // namespace
}  // namespace ondrel::coordinator_test

namespace ondrel::coordinator_test {
namespace {

// A voice given to a line of the live record asks the language model who it is; with the "debug" flag on,
// its raw reply goes to the log too.
TEST_F(HeardTest, ANamingReplyIsLoggedWholeOnlyWhileTheDebugFlagIsOn) {
    useAIStandIn();
    model->settings().aiProvider.set("custom");
    model->settings().aiCustomBase.set(ai.url("/v1/"));
    model->settings().aiModels.set({{"custom", "local-model"}});
    const std::string reply = R"({"speakers": [{"speaker": 1, "name": "George", "evidence": "L1"}]})";
    // The flag is on in the first round. After the second round the count must still be one, which
    // shows that the reply was not logged while the flag was off.
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug on" : "debug off");
        defaults->setBool("debug", debug);
        ai.enqueue("POST", "/v1/chat/completions", ondrel::testing::ScriptedReply::chatCompletion(reply));
        advance(2s);  // a record of its own, named by the time it began
        const auto record = begin();
        // Two voices of five lines each: the first introduces itself.
        const int first = debug ? 500 : 600;
        for (int i = 0; i < 10; ++i) {
            const int id = first + i;
            model->heardOnline(segment(id, i == 0 ? "Hi, I am George from the sales team."
                                                  : "We should look at the numbers again, line " + std::to_string(i) + "."),
                               0);
            model->speakers().onVoice("h" + std::to_string(id), i % 2 == 0 ? 1 : 2);
        }
        // Waits for the namer to be done with this record as well as for the log line, so that its
        // guesses can be read next.
        ASSERT_TRUE(waitFor([&] {
            return log.contains("speaker names: 1 found, 0 without evidence for " + record) &&
                   !model->speakerNamer().busy.peek().count(record);
        })) << log.text();
        EXPECT_EQ(model->store()->session(record)->voiceGuesses->at("1").name, "George");
        // On first: the reply of the record asked while the flag was on, and none after it was switched off.
        EXPECT_EQ(logCount("speaker names reply: " + reply), 1) << log.text();
        EXPECT_EQ(logCount("speaker names reply: "), 1);
        model->store()->end(std::nullopt, true);
    }
}

}  // namespace
}  // namespace ondrel::coordinator_test
