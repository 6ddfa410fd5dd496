/*
 * Drives a LegacyStream with scripted recognisers: a test feeds 0.1 s buffers, checks which
 * requests were opened and how much audio each got, then plays drafts, finals or errors and reads
 * the pieces that come out. Each stream gets its own recogniser and reader at the same index. Line
 * timing follows the fed audio, while the closing timer follows the loop's time, which one test
 * advances. The gate is process-wide, so each test must leave its counters at 0.
 */
#include "app/listening/legacy_stream.h"

#include <gtest/gtest.h>

#include "app/listening/listening_fixtures_test.h"
#include "app/listening/recognition.h"
#include "app/listening/scripted_recognizer_test.h"
#include "app/settings/captured_log.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using listening_test::Reader;
using listening_test::ScriptedRecognizer;
using StreamRole = LegacyStream::Role;
using Gate = LegacyStream::Gate;

class LegacyStreamTest : public ondrel::testing::MainLoopTest {
protected:
    // Cancelling returns the gate counts of streams left open by a test; a count left over would
    // carry into the next test in the same process.
    void TearDown() override {
        for (auto& s : streams) runtime::spawn(s->cancel());
        runUntilIdle();
        readers.clear();
        streams.clear();
        runUntilIdle();
        EXPECT_EQ(Gate::read(), Gate::Values{}) << "the gate's counters are back at 0";
    }

    LegacyStream& open(StreamRole role = StreamRole::listen, bool drafts = false) {
        auto& recognizer = recognizers.emplace_back(std::make_shared<ScriptedRecognizer>());
        streams.push_back(LegacyStream::create("en-US", drafts, role, recognizer));
        readers.push_back(std::make_unique<Reader>(streams.back()->results()));
        return *streams.back();
    }
    ScriptedRecognizer& recognizer(std::size_t i = 0) { return *recognizers.at(i); }
    Reader& reader(std::size_t i = 0) { return *readers.at(i); }

    // 100 ms buffers of a loud tone or of silence.
    static void feed(LegacyStream& stream, double seconds, bool loud) {
        const int n = static_cast<int>(std::lround(seconds * 10));
        // 1600 samples at 16000 Hz make 0.1 s, and an amplitude of 0.2 is above the 0.01 that
        // counts as loud.
        for (int i = 0; i < n; ++i) stream.append(PCMBuffer::fromFloats(16000, std::vector<float>(1600, loud ? 0.2f : 0.0f)));
    }

    // Declared before log, so the log is destroyed before the folder it writes in.
    ondrel::testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.root() / "debug.log"};
    std::vector<std::shared_ptr<ScriptedRecognizer>> recognizers;
    std::vector<std::shared_ptr<LegacyStream>> streams;
    std::vector<std::unique_ptr<Reader>> readers;
};

// Without a recogniser passed in, create asks SpeechRecognizer::forLocale, which has none here.
TEST_F(LegacyStreamTest, NoRecognizerOnThisSystem) {
    EXPECT_EQ(LegacyStream::create("en-US", true, StreamRole::listen), nullptr);
}

TEST_F(LegacyStreamTest, ALineEndsAfterSevenTenthsOfQuietOnceVoiceWasHeardAndStartsWithItsPreRoll) {
    auto& stream = open();
    feed(stream, 1.0, false);
    EXPECT_TRUE(recognizer().requests.empty()) << "quiet alone opens no line";
    feed(stream, 1.0, true);
    ASSERT_EQ(recognizer().requests.size(), 1u);
    auto* request = recognizer().requests[0];
    // At most 0.3 s of the quiet before the speech went in with it, as whole buffers.
    EXPECT_GE(request->buffers, 12);
    EXPECT_LE(request->seconds, 1.3 + 1e-9);
    feed(stream, 0.6, false);
    EXPECT_FALSE(request->ended);
    feed(stream, 0.1, false);
    EXPECT_TRUE(request->ended);

    // The line starts 1.0 s in, less its pre-roll. With 0.2 s of pre-roll the request holds 1.9 s,
    // so 2.0 - 1.9 + 0.7 gives 0.8.
    const double start = 2.0 - request->seconds + 0.7;
    // The last segment has confidence 0 and stays out of the average, but it still sets the end:
    // 1.0 + 0.1 s after the start.
    recognizer().final(0, " Hello there. ", {{"Hello", 0.1, 0.4, 0.9}, {"there.", 0.5, 0.5, 0.6}, {"x", 1.0, 0.1, 0}});
    runUntilIdle();
    ASSERT_EQ(reader().pieces.size(), 1u);
    const auto& piece = reader().pieces[0];
    EXPECT_EQ(piece.text, "Hello there.");
    EXPECT_TRUE(piece.isFinal);
    EXPECT_NEAR(piece.start, start, 1e-9);
    EXPECT_NEAR(piece.end, start + 1.1, 1e-9);
    // Weighted by characters, segments without confidence left out: (5 × 0.9 + 6 × 0.6) / 11.
    ASSERT_TRUE(piece.confidence);
    EXPECT_NEAR(*piece.confidence, (5 * 0.9 + 6 * 0.6) / 11, 1e-9);
}

// The tone never pauses, so only the 45 s limit can cut it; the remaining 5 s are held until the
// first final.
TEST_F(LegacyStreamTest, FiftySecondsOfSpeechAreSplitAtFortyFive) {
    auto& stream = open();
    feed(stream, 50, true);
    ASSERT_EQ(recognizer().requests.size(), 1u) << "the next line waits for the first one's final";
    EXPECT_TRUE(recognizer().requests[0]->ended);
    EXPECT_NEAR(recognizer().requests[0]->seconds, 45, 0.11);
    recognizer().final(0, "first");
    // Held audio moves into a line only during append here, so one more buffer is needed: 5.0 +
    // 0.1 s.
    feed(stream, 0.1, true);
    ASSERT_EQ(recognizer().requests.size(), 2u);
    // The held five seconds start the next line.
    EXPECT_NEAR(recognizer().requests[1]->seconds, 5.1, 0.11);
    recognizer().final(1, "second");
    runUntilIdle();
    ASSERT_EQ(reader().pieces.size(), 2u);
    EXPECT_NEAR(reader().pieces[1].start, reader().pieces[0].end, 0.11);
}

TEST_F(LegacyStreamTest, WhilePushToTalkCountsAListenStreamEndsItsLineAndKeepsTwelveSeconds) {
    auto& listen = open(StreamRole::listen);
    feed(listen, 1, true);
    ASSERT_EQ(recognizer(0).requests.size(), 1u);
    auto& speak = open(StreamRole::speak);
    EXPECT_EQ(Gate::read().speakers, 1);
    // The first buffer ends the line at 1.0 s; of the 20 s fed here the newest 12 are kept.
    feed(listen, 20, true);
    EXPECT_TRUE(recognizer(0).requests[0]->ended);
    EXPECT_NEAR(recognizer(0).requests[0]->seconds, 1.0, 0.01);
    runtime::spawn(speak.finish());
    runUntilIdle();
    EXPECT_EQ(Gate::read().speakers, 0);
    recognizer(0).final(0, "before");
    feed(listen, 0.1, true);
    ASSERT_EQ(recognizer(0).requests.size(), 2u);
    EXPECT_NEAR(recognizer(0).requests[1]->seconds, 12.1, 0.11);
    recognizer(0).final(1, "after");
    runUntilIdle();
    ASSERT_EQ(reader(0).pieces.size(), 2u);
    // 21 s were fed before the last buffer and 12 s of them held, so the line starts near 9 s.
    EXPECT_NEAR(reader(0).pieces[1].start, 21.1 - 12, 0.11);
}

TEST_F(LegacyStreamTest, DraftsLeaveInLineOrder) {
    auto& stream = open(StreamRole::listen, true);
    EXPECT_EQ(Gate::read().liveLines, 0);
    feed(stream, 1, true);
    feed(stream, 0.7, false);
    EXPECT_EQ(Gate::read().liveLines, 1);
    // A second line opens only once 12 s were held back.
    feed(stream, 12.3, true);
    ASSERT_EQ(recognizer().requests.size(), 2u);
    EXPECT_TRUE(recognizer().requests[1]->partials);
    EXPECT_EQ(Gate::read().liveLines, 2);
    recognizer().draft(1, "second draft");
    recognizer().draft(1, "second draft, newer");
    recognizer().draft(0, "first draft");
    recognizer().final(0, "first final");
    runUntilIdle();
    EXPECT_EQ(reader().texts(), (std::vector<std::string>{"first draft", "first final", "second draft, newer"}));
    EXPECT_FALSE(reader().pieces[0].isFinal);
    EXPECT_TRUE(reader().pieces[1].isFinal);
    EXPECT_FALSE(reader().pieces[2].isFinal);
    EXPECT_TRUE(log.contains(" legacy line 0: "));
    EXPECT_TRUE(log.contains(", final, 11 chars\n")) << log.text();
}

// All four errors close only their line, which repeats its draft as the final text, and leave the
// stream open. Two of them are not logged.
TEST_F(LegacyStreamTest, RecognitionErrors) {
    struct Case {
        std::string domain;
        int code;
        bool logged;
    };
    const Case cases[] = {{"kAFAssistantErrorDomain", 1110, false}, {"kAFAssistantErrorDomain", 216, false},
                          {"kAFAssistantErrorDomain", 203, true}, {"OtherDomain", 1, true}};
    for (const auto& c : cases) {
        auto& stream = open(StreamRole::other, true);
        const std::size_t i = streams.size() - 1;
        feed(stream, 1, true);
        recognizer(i).draft(0, "half a sentence");
        recognizer(i).error(0, c.domain, c.code, "went wrong");
        runUntilIdle();
        // The line closes with its last draft as its final text.
        EXPECT_EQ(reader(i).texts(), (std::vector<std::string>{"half a sentence", "half a sentence"})) << c.code;
        EXPECT_TRUE(reader(i).pieces.back().isFinal);
        const std::string line = "legacy recognizer line 0: " + c.domain + " " + std::to_string(c.code) + " went wrong\n";
        EXPECT_EQ(log.contains(line), c.logged) << line;
        EXPECT_FALSE(reader(i).ended);
    }
}

// The open line is dropped with no final piece, both of its gate counts return to 0, and later
// audio is refused.
TEST_F(LegacyStreamTest, DictationOffEndsTheStreamWithItsError) {
    auto& stream = open(StreamRole::background, true);
    feed(stream, 1, true);
    EXPECT_EQ(Gate::read().backgroundLines, 1);
    recognizer().error(0, "kLSRErrorDomain", 201);
    runUntilIdle();
    EXPECT_TRUE(reader().handle.isDone());
    ASSERT_TRUE(reader().handle.error());
    try {
        std::rethrow_exception(reader().handle.error());
    } catch (const Recognition::SpeechError& e) {
        EXPECT_EQ(e.domain, "OndrelSpeech");
        EXPECT_EQ(e.code, 3);
    }
    EXPECT_TRUE(log.contains(" legacy recognizer: Siri and Dictation are off\n"));
    EXPECT_EQ(Gate::read(), Gate::Values{});
    feed(stream, 1, true);
    EXPECT_EQ(recognizer().requests.size(), 1u) << "a failed stream takes no more audio";
}

// The line ran 2.7 s, so the timer is due at 15.4 s: nothing has changed at 15 s, and the draft is
// final by 15.5 s.
TEST_F(LegacyStreamTest, ALineWhoseFinalNeverComesIsClosedWithItsDraftByTheCheck) {
    auto& stream = open(StreamRole::listen, true);
    feed(stream, 2, true);
    feed(stream, 0.7, false);
    recognizer().draft(0, "never settled");
    // Lets the task posted by end arm the timer before time moves.
    runUntilIdle();
    // The line held 2.3 s of audio (pre-roll none, 0.7 s of quiet in it): checked after 2 × 2.7 + 10 s.
    advance(15s);
    EXPECT_EQ(reader().pieces.size(), 1u);
    advance(500ms);
    ASSERT_EQ(reader().pieces.size(), 2u);
    EXPECT_TRUE(reader().pieces[1].isFinal);
    EXPECT_EQ(reader().pieces[1].text, "never settled");
    EXPECT_TRUE(log.contains(", draft, 13 chars\n")) << log.text();
}

TEST_F(LegacyStreamTest, AFinalThatTrimsToNothingYieldsNoPieceButReleasesTheHeldDraft) {
    auto& stream = open(StreamRole::listen, true);
    feed(stream, 1, true);
    feed(stream, 0.7, false);
    feed(stream, 12.3, true);
    recognizer().draft(1, "newer");
    recognizer().final(0, "  \n");
    runUntilIdle();
    EXPECT_EQ(reader().texts(), (std::vector<std::string>{"newer"}));
}

// Quiet sits in the pre-roll without being held for a line, so finish has no audio to open one
// with and ends the channel at once.
TEST_F(LegacyStreamTest, FinishWithNothingOpenReturnsAtOnce) {
    auto& stream = open();
    feed(stream, 0.5, false);
    auto finishing = runtime::spawn(stream.finish());
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    EXPECT_TRUE(reader().ended);
    EXPECT_TRUE(recognizer().requests.empty());
}

// finish ends the request's audio itself, with no 0.7 s of quiet, and returns only when the final
// closes the last line.
TEST_F(LegacyStreamTest, FinishEndsTheOpenLineAndWaitsForItsFinal) {
    auto& stream = open();
    feed(stream, 1, true);
    auto finishing = runtime::spawn(stream.finish());
    runUntilIdle();
    EXPECT_FALSE(finishing.isDone());
    EXPECT_TRUE(recognizer().requests[0]->ended);
    recognizer().final(0, "done");
    runUntilIdle();
    EXPECT_TRUE(finishing.isDone());
    EXPECT_EQ(reader().texts(), (std::vector<std::string>{"done"}));
    EXPECT_TRUE(reader().ended);
}

TEST_F(LegacyStreamTest, AListenStreamHoldsItsAudioWhileBackgroundLinesAreOpen) {
    auto& background = open(StreamRole::background);
    feed(background, 1, true);
    EXPECT_EQ(Gate::read().backgroundLines, 1);
    auto& listen = open(StreamRole::listen);
    feed(listen, 1, true);
    EXPECT_TRUE(recognizer(1).requests.empty());
    EXPECT_TRUE(Gate::read().meetingWaiting);
    // 0.7 s of quiet ends the background line, but it counts as open until its final arrives.
    feed(background, 0.7, false);
    recognizer(0).final(0, "background");
    EXPECT_EQ(Gate::read().backgroundLines, 0);
    // The waiting audio is looked at again only on the next buffer, so the line opens with 1.0 +
    // 0.1 s.
    feed(listen, 0.1, true);
    ASSERT_EQ(recognizer(1).requests.size(), 1u);
    EXPECT_FALSE(Gate::read().meetingWaiting);
    EXPECT_NEAR(recognizer(1).requests[0]->seconds, 1.1, 0.01);
}

}  // namespace
}  // namespace ondrel
