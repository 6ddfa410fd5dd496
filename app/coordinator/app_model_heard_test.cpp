#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/speakers/speaker_tagger.h"

namespace ondrel::coordinator_test {
namespace {

class HeardTest : public AppModelTest {
protected:
    HeardTest() { make(); }
    std::string begin() {
        model->store()->begin();
        return *model->store()->liveID.peek();
    }
    static Segment segment(int id, std::string text, std::optional<std::string> translation = std::nullopt) {
        Segment s;
        s.id = id;
        s.text = std::move(text);
        s.sourceCode = "en";
        s.translation = std::move(translation);
        return s;
    }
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
    const Case cases[] = {
        {"four seconds ago", 4.0, 6.0},
        {"longer than the record", 30.0, 0.0},
        {"negative", -3.0, 10.0},
        {"not a number", std::nan(""), 10.0},
        {"infinite", std::numeric_limits<double>::infinity(), 10.0},
    };
    struct Engine {
        const char* name;
        void (AppModel::*heard)(const Segment&, double);
        std::optional<std::string> via;
    };
    const Engine engines[] = {{"main", &AppModel::heardOnline, std::nullopt}, {"room", &AppModel::heardInRoom, "room"}};
    int id = 0;
    for (const auto& engine : engines)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(engine.name) + ": " + c.name);
            const auto record = begin();
            advance(10s);
            ++id;
            ((*model).*engine.heard)(segment(id, "Hello there", "你好"), c.duration);
            const auto got = line(record, "h" + std::to_string(id));
            ASSERT_TRUE(got);
            EXPECT_DOUBLE_EQ(got->t, c.t);
            EXPECT_EQ(got->speaker, "them");
            EXPECT_EQ(got->src, "Hello there");
            EXPECT_EQ(got->dst, "你好");
            EXPECT_EQ(got->srcLang, "en");
            EXPECT_EQ(got->dstLang, model->settings().resolvedTarget("en"));
            EXPECT_EQ(got->via, engine.via);
            model->store()->end(std::nullopt, true);
        }
    model->heardOnline(segment(40, "Nobody records this"), 1.0);
    model->heardInRoom(segment(41, "Nor this"), 1.0);
    model->appendHeard(segment(42, "Nor this either"), 1.0, std::nullopt, false);
    for (const auto& s : model->store()->sessions.peek())
        for (const char* absent : {"h40", "h41", "h42"}) EXPECT_FALSE(line(s.id, absent)) << "no live record, no line";
}

TEST_F(HeardTest, ARoomLineIsNeverGivenAVoiceAndTakesItsLaterAnswers) {
    model->settings().speakerVoices.set(true);
    const auto record = begin();
    auto s = segment(1000001, "Good morning", "早上好");
    s.voiceSamples = std::vector<float>(16000 * 3, 0.2f);
    model->heardInRoom(s, 0);
    model->translated(1000001, "早安");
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
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = begin();
        // Segment ids are never reused within a process.
        id += 10;
        auto s = segment(id, "first text", "draft");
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
    model->recordHeard(s, 2.0);
    EXPECT_FALSE(line(first, "h9")) << "appended from the tagger's answer";
    model->translated(9, "早安");
    model->refined(9, "Good morning.");
    model->store()->end(std::nullopt, true);
    const auto second = begin();
    advance(1s);

    auto short_ = segment(10, "好", "good");
    short_.voiceSamples = std::vector<float>(16000, 0.01f);
    model->recordHeard(short_, 0);
    EXPECT_TRUE(line(second, "h10")) << "one letter is not worth a voice";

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
    model->recordHeard(s, 1.0);
    model->stop(std::nullopt);
    const auto written = line(record, "h9");
    ASSERT_TRUE(written) << "the record was taken for empty and dropped";
    EXPECT_EQ(written->dst, "早上好");
    EXPECT_DOUBLE_EQ(written->t, 2.0);

    model->speakers().drain();
    runUntilIdle();
    const auto session = model->store()->session(record);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->lines.size(), 1u) << "the voice's answer writes no second line";
    ASSERT_EQ(session->lines.size(), 1u);
    EXPECT_TRUE(session->lines[0].voice.has_value()) << log.text();
}

TEST_F(HeardTest, AMeetingStartForgetsTheLinesStillAwaitingRefinement) {
    begin();
    auto s = segment(1, "still settling");
    s.refining = true;
    model->heardOnline(s, 0);
    ASSERT_EQ(model->settling.peek(), (std::set<std::string>{"h1"}));
    model->store()->end(std::nullopt, true);
    startLive();
    EXPECT_TRUE(model->settling.peek().empty());
}

}  // namespace
}  // namespace ondrel::coordinator_test
