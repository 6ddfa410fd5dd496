/*
 * Checks the stream factories with real synthesized speech and the development flags with plain
 * values. The stream tests share one path: feed the first sentence, finish the stream, and collect
 * its pieces until the results end. The hearing hook is a process-wide variable, so a test that
 * installs one must clear it again, or later tests would start with it set.
 */
#include "app/listening/recognition.h"

#include <gtest/gtest.h>


#include "app/listening/listening_fixtures_test.h"
#include "app/settings/debug_log.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace runtime = platform::runtime;

// The first spoken sentence and the pause after it: one piece.
std::vector<int16_t> onePiece() {
    const auto& s = listening_test::speech();
    // Cuts at the onset of the second sentence, so the samples hold half a second of silence, the
    // first sentence and its one-second pause. `at` throws if the fixture could not make any
    // speech.
    return {s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.onsets.at(1) * 16000)};
}

void feed(RecognitionStream& stream, const std::vector<int16_t>& samples) { listening_test::feed(stream, samples); }

class RecognitionTest : public ondrel::testing::MainLoopTest {
protected:
    // Sends the debug log into the test's temporary folder; TearDown lifts the override before
    // `dirs` is destroyed.
    void SetUp() override { setDebugLogPathOverride((dirs.root() / "debug.log").string()); }
    void TearDown() override { setDebugLogPathOverride(std::nullopt); }
    // Feeds the first sentence, finishes and answers what the results held.
    std::vector<Recognition::Piece> finishedWithOneSentence(RecognitionStream& stream) {
        // The reader's coroutine keeps a pointer to this object, so it must stay in place until
        // the results have ended.
        listening_test::Reader reader(stream.results());
        feed(stream, onePiece());
        auto finishing = runtime::spawn(stream.finish());
        // Waits for both conditions, since finish being done does not by itself mean the reader
        // has taken the last piece and seen the end.
        EXPECT_TRUE(advanceUntil([&] { return finishing.isDone() && reader.ended; }, std::chrono::seconds(2)));
        return reader.pieces;
    }
    ondrel::testing::ScopedTempDirs dirs;
};

// Clears the hook on scope exit, including when an ASSERT returns early from the test.
struct HookGuard {
    ~HookGuard() { Recognition::cloudHear = nullptr; }
};

TEST_F(RecognitionTest, CloudStreamHandsTheHookEachPiecesWavDurationAndLocale) {
    HookGuard guard;
    struct Call {
        std::vector<uint8_t> wav;
        double seconds;
        std::optional<std::string> language;
    };
    std::vector<Call> calls;
    Recognition::cloudHear = [&](std::vector<uint8_t> wav, double seconds,
                                 std::optional<std::string> language) -> runtime::Task<std::optional<CloudHeard>> {
        calls.push_back({std::move(wav), seconds, std::move(language)});
        co_return CloudHeard{"ja", "こんにちは", std::nullopt};
    };
    auto stream = Recognition::cloudStream(std::string("ja-JP"));
    EXPECT_EQ(stream->format(), AudioFormat::int16Mono(16000));
    const auto pieces = finishedWithOneSentence(*stream);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].language, "ja-JP");
    // A 44-byte WAV header comes first, then two bytes per sample: 32044 bytes give 16000 samples,
    // which is 1 second at 16 kHz.
    const std::size_t samples = (calls[0].wav.size() - 44) / 2;
    EXPECT_DOUBLE_EQ(calls[0].seconds, static_cast<double>(samples) / 16000);
    EXPECT_EQ(std::string(calls[0].wav.begin(), calls[0].wav.begin() + 4), "RIFF");
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].text, "こんにちは");
    EXPECT_EQ(pieces[0].language, "ja");
}

TEST_F(RecognitionTest, WithoutAHookEveryPieceIsNothingHeard) {
    // A hook left over from another test would make the result below meaningless, so stop here if
    // there is one.
    ASSERT_FALSE(Recognition::cloudHear);
    auto stream = Recognition::cloudStream(std::nullopt);
    EXPECT_TRUE(finishedWithOneSentence(*stream).empty());
}

TEST_F(RecognitionTest, StartNowCutsButNeverDelivers) {
    const AudioFormat given(platform::audio::CommonFormat::int16, 16000, 1, false);
    auto stream = Recognition::startNow("en-US", true, given);
    EXPECT_EQ(stream->format(), given);
    // The factory returns the base type; the cast confirms that a cloud stream is behind it.
    auto* cloud = dynamic_cast<CloudStream*>(stream.get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_TRUE(finishedWithOneSentence(*stream).empty());
    // The format asked for is not necessarily the one used: a 48 kHz float request still gives a
    // stream that takes 16 kHz 16-bit mono.
    EXPECT_EQ(Recognition::startNow("en-US", false, AudioFormat::float32Mono(48000))->format(),
              AudioFormat::int16Mono(16000));
}

TEST(Recognition, InstalledLocalesAreTheEightSourceLanguages) {
    // Comparing whole sets fails on an extra locale as well as on a missing one.
    EXPECT_EQ(Recognition::installedLocales(),
              (std::set<std::string>{"en-US", "ja-JP", "zh-CN", "ko-KR", "es-ES", "fr-FR", "de-DE", "pt-BR"}));
}

TEST(Recognition, DictationOff) {
    const auto& error = Recognition::dictationOff();
    EXPECT_EQ(error.domain, "OndrelSpeech");
    EXPECT_EQ(error.code, 3);
    EXPECT_STREQ(error.what(), "这台电脑没有本机语音识别");
    // Equal addresses show that each call returns the same static object.
    EXPECT_EQ(&error, &Recognition::dictationOff());
}

TEST(Recognition, DevelopmentFlagsReadTheEnvironmentOnlyInDevelopmentBuildsAndExactly) {
    struct Case {
        bool development;
        const char* recognizer;
        const char* recordTrack;
        bool legacy, cloud, trackOff;
    };
    // The first row has valid values but no development build, so nothing is set. The rows with
    // other capitals, a trailing space or a newline show that values are neither trimmed nor
    // case-folded.
    const Case cases[] = {
        {false, "legacy", "off", false, false, false},
        {true, "legacy", nullptr, true, false, false},
        {true, "cloud", "off", false, true, true},
        {true, "Legacy", "OFF", false, false, false},
        {true, "legacy ", "off\n", false, false, false},
        {true, nullptr, nullptr, false, false, false},
        {true, "", "", false, false, false},
    };
    for (const auto& c : cases) {
        const auto flags = Recognition::DevelopmentFlags::read(c.development, c.recognizer, c.recordTrack);
        // Null is swapped for "(unset)" because a null char pointer must not be streamed.
        EXPECT_EQ(flags.forceLegacy, c.legacy) << c.development << (c.recognizer ? c.recognizer : "(unset)");
        EXPECT_EQ(flags.forceCloud, c.cloud) << c.development << (c.recognizer ? c.recognizer : "(unset)");
        EXPECT_EQ(flags.recordTrackOff, c.trackOff) << c.development << (c.recordTrack ? c.recordTrack : "(unset)");
    }
}

TEST(Recognition, DebugCommandsOverrideTheFlags) {
    auto flags = Recognition::DevelopmentFlags::read(true, "legacy", "off");
    flags.recognizerCommand("cloud");
    EXPECT_FALSE(flags.forceLegacy);
    EXPECT_TRUE(flags.forceCloud);
    // An unknown word is not ignored: it clears the choice made by the command before it.
    flags.recognizerCommand("anything");
    EXPECT_FALSE(flags.forceLegacy);
    EXPECT_FALSE(flags.forceCloud);
    flags.recordTrackCommand("on");
    EXPECT_FALSE(flags.recordTrackOff);
    // Also in a build that is not a development build.
    auto release = Recognition::DevelopmentFlags::read(false, "legacy", "off");
    // The build type is checked only in `read`; the commands set the flags regardless.
    release.recognizerCommand("legacy");
    release.recordTrackCommand("off");
    EXPECT_TRUE(release.forceLegacy);
    EXPECT_TRUE(release.recordTrackOff);
    // The process's flags are one object, writable.
    auto& shared = Recognition::developmentFlags();
    const bool before = shared.forceCloud;
    shared.recognizerCommand("cloud");
    // Fetched again on purpose: the change made through the first reference must show up in a
    // second call.
    EXPECT_TRUE(Recognition::developmentFlags().forceCloud);
    shared.forceCloud = before;
}

}  // namespace
}  // namespace ondrel
