/*
 * Runs the whole scoring on a made-up probe and tone, with scripted server replies in place of the
 * model. The fixture's goodProbe() and heardTone() describe a run in which everything works, and
 * the tests damage one or more parts before passing them to score(). They cover the choice of
 * broken stage, the judge and its fallback, the files left on disk, missing times and the
 * microphone peak. Since the recordings share one folder across runs, leftovers from an earlier
 * run are part of what is tested.
 */
#include "app/speaktest/speak_test_scoring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ai/ai_test_fixture.h"
#include "app/settings/app_settings.h"
#include "app/speaking/speak_probe.h"
#include "platform/audio/audio_file.h"
#include "platform/storage/defaults.h"

namespace ondrel {

// The test library finds this by the argument's namespace, so it must stay in ondrel, outside the
// unnamed namespace; failures then print readable values.
void PrintTo(const SpeakTestResult::Meaning& m, std::ostream* out) {
  *out << "meaning(" << static_cast<int>(m.kind) << ", " << m.score << ", \"" << m.text << "\")";
}

namespace {

namespace rt = platform::runtime;
namespace storage = platform::storage;
using namespace std::chrono_literals;
using Stage = SpeakTestResult::Stage;
using Meaning = SpeakTestResult::Meaning;
using testing::ScriptedReply;

// A 16-bit mono WAV: the 44-byte header (contents not read) and the samples.
std::string wav(std::initializer_list<int16_t> samples) {
  std::string out(44, '\0');
  for (int16_t v : samples) {
    // Low byte first, the order peakDB() reads: -3276 is 0xf334 and is stored as 34, then f3.
    out += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    out += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return out;
}

// Holds what a scoring run needs besides the probe: settings, the back-translation hook with its
// canned answer, and one pair of start times. The tests steer the hook through withHook and
// backAnswer and read its calls from backAsked.
class ScoringTest : public testing::AIClientTest {
protected:
  // Must stay ahead of settings, which is constructed from it; members are built in the order they
  // are declared.
  storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"zh-CN"}; }};
  std::vector<std::tuple<std::string, std::string, std::string>> backAsked;
  std::optional<std::string> backAnswer = "我们周三定方案";
  bool withHook = true;

  // The same instant on both clocks, so that m0 + 1.6 s converts to t0 + 1.6 s and can be compared
  // with the probe's dates.
  rt::Date t0 = rt::RunLoop::main().date();
  rt::MonoTime m0 = rt::RunLoop::main().now();

  // Everything went through: a voice-mode press, recognised, translated, voiced into the virtual mic.
  SpeakProbe goodProbe() {
    SpeakProbe p;
    p.released = t0;
    p.pressWAV = wav({0, 1000, -3276});  // peak −20 dB
    p.text = "我们下周三把方案定下来";
    // Counted from the release, the text comes at 0.8 s, the translation at 1.3 s and the first
    // audio at 1.6 s, which makes steps of 0.8, 0.5 and 0.3 s.
    p.textAt = t0 + 800ms;
    p.translation = "Let's settle the plan next Wednesday";
    p.translatedAt = t0 + 1300ms;
    p.via = "dora";
    p.from = "zh-CN";
    p.to = "en";
    p.firstAudioAt = m0 + 1600ms;  // 1.6 s after the release, on the steady clock
    p.voice = "system:espeak-ng:gmw/en-US+f3";
    p.device = OutputDevice{7, "ondrel-mic", "Ondrel Microphone"};
    return p;
  }
  // 0.5 s quiet, then 1 s at 0.2: recorded from t0 + 1.5 s, so first heard at 2.0 s.
  std::vector<PCMBufferPtr> heardTone(float level = 0.2f) {
    // At 48000 samples a second, 24000 zeros are the half second of quiet; with the tone the
    // buffer holds 72000 samples.
    std::vector<float> s(24000, 0.0f);
    s.insert(s.end(), 48000, level);
    return {PCMBuffer::fromFloats(48000, s)};
  }

  // Runs the scoring to its end and returns the result. The probe and the local result are passed
  // by reference, so the task must finish inside this function. A missing start time is replaced
  // by t0 + 1.5 s, so this helper cannot test a run without one.
  SpeakTestResult score(const SpeakProbe& probe, std::vector<PCMBufferPtr> heard, bool sample = false,
                        std::optional<rt::Date> startedAt = std::nullopt) {
    // The engine's language is "ja" while the good probe says "en", so a test can tell which of
    // the two was used.
    SpeakTestScoring scoring{client, settings, "ja", nullptr};
    if (withHook)
      scoring.translate = [this](std::string text, std::string from, std::string to) -> rt::Task<std::optional<std::string>> {
        // Records the arguments, so that tests can check both that the hook was asked and in which
        // direction.
        backAsked.emplace_back(text, from, to);
        co_return backAnswer;
      };
    SpeakTestResult result;
    result.sample = sample;
    auto run = scoring.score(probe, std::move(heard), 48000, startedAt.value_or(t0 + 1500ms), result);
    EXPECT_TRUE(await(std::move(run)));
    return result;
  }
};

TEST_F(ScoringTest, BrokenStageByTheFirstMatchingRow) {
  const std::string keyProblem = "请先在设置 › AI 服务里填入 Dora key";
  // The rows follow the order in which score() checks the stages. The quiet microphone peaks at
  // 80, about -52 dB and just under the limit of -50; the header-only one gives -120 and the
  // missing one no peak at all.
  const struct Case {
    const char* name;
    std::function<void(SpeakProbe&)> change;
    bool sample;
    // No value means no key is set, which changes the advice when nothing was recognised.
    std::optional<std::string> key;  // for the recognise row
    AIProvider::Kind provider;
    bool silent;
    Stage broken;
    std::string problem;
  } cases[] = {
      {"quiet microphone", [](SpeakProbe& p) { p.pressWAV = wav({0, 40, -80}); }, false, "k", AIProvider::Kind::dora,
       false, Stage::mic, "麦克风几乎没收到声音：检查声音设置里的输入设备"},
      {"header-only microphone", [](SpeakProbe& p) { p.pressWAV = std::string(44, '\0'); }, false, "k",
       AIProvider::Kind::dora, false, Stage::mic, "麦克风几乎没收到声音：检查声音设置里的输入设备"},
      {"no press recording", [](SpeakProbe& p) { p.pressWAV.reset(); }, false, "k", AIProvider::Kind::dora, false,
       Stage::mic, "麦克风几乎没收到声音：检查声音设置里的输入设备"},
      {"sample mode never blames the microphone, no key", [](SpeakProbe& p) { p.pressWAV.reset(), p.text.clear(); },
       true, std::nullopt, AIProvider::Kind::dora, false, Stage::recognize, keyProblem},
      {"nothing recognised by a service that hears", [](SpeakProbe& p) { p.text.clear(); }, false, "k",
       AIProvider::Kind::dora, false, Stage::recognize, "没听出说了什么：靠近麦克风再说一次"},
      {"nothing recognised by a service that does not hear", [](SpeakProbe& p) { p.text.clear(); }, false, "k",
       AIProvider::Kind::openrouter, false, Stage::recognize,
       AIProvider::openrouter().name + " 听不了录音：到设置 › AI 服务里换一个能听录音的服务"},
      {"nothing recognised, no key for another service", [](SpeakProbe& p) { p.text.clear(); }, false, std::nullopt,
       AIProvider::Kind::openrouter, false, Stage::recognize, "请先在设置 › AI 服务里填入 " + AIProvider::openrouter().name + " 的 key"},
      {"no translation", [](SpeakProbe& p) { p.translation.reset(); }, false, "k", AIProvider::Kind::dora, false,
       Stage::translate, "翻译没有成功：检查网络，或稍后再试"},
      {"no first audio", [](SpeakProbe& p) { p.firstAudioAt.reset(); }, false, "k", AIProvider::Kind::dora, false,
       Stage::voice, "没有合成出声音：换一个声音再试"},
      {"silent on the virtual microphone", [](SpeakProbe&) {}, false, "k", AIProvider::Kind::dora, true, Stage::room,
       "声音没进虚拟麦克风：点“再试音”或重新让系统认出它"},
      {"silent, played to another device", [](SpeakProbe& p) { p.device = OutputDevice{3, "spk", "Speakers"}; },
       false, "k", AIProvider::Kind::dora, true, Stage::room, "「声音输出到」是「Speakers」，对方只能听到虚拟麦克风里的声音"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useProvider(c.provider, c.key);
    auto probe = goodProbe();
    c.change(probe);
    // A silent row passes no buffers at all, so there are no samples to measure.
    const auto r = score(probe, c.silent ? std::vector<PCMBufferPtr>{} : heardTone(), c.sample);
    EXPECT_EQ(r.broken, c.broken);
    EXPECT_EQ(r.problem, c.problem);
    // The judge is not reached once a stage broke, so the meaning keeps its default.
    EXPECT_EQ(r.meaning, Meaning::unchecked());
    EXPECT_FALSE(r.passed());
  }
  // A custom service set up to transcribe hears the press: nothing heard is the speaker's to mend.
  useProvider(AIProvider::Kind::custom, "k");
  config.hearModel = "whisper-1";
  config.hearBase = config.base;
  auto unheard = goodProbe();
  unheard.text.clear();
  EXPECT_EQ(score(unheard, heardTone()).problem, "没听出说了什么：靠近麦克风再说一次");
  // An invalid key is no key.
  useProvider(AIProvider::Kind::dora, "k");
  // The key itself is still set here; only its state changes, which shows that having a key is not
  // enough.
  client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::invalid));
  auto probe = goodProbe();
  probe.text.clear();
  EXPECT_EQ(score(probe, heardTone()).problem, keyProblem);
  // Covers the whole test: none of these runs may spend a request on judging.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ScoringTest, APassingRunIsTimedAndJudgedThroughTheModel) {
  // The reply must be queued before the run, because score() in the fixture waits for the judge's
  // answer.
  server.enqueue("POST", "/v1/chat/completions", ScriptedReply::chatCompletion(R"({"score": 91, "issue": ""})"));
  const auto r = score(goodProbe(), heardTone());
  EXPECT_EQ(r.broken, std::nullopt);
  EXPECT_EQ(r.problem, std::nullopt);
  EXPECT_EQ(r.meaning, Meaning::scored(91, ""));
  EXPECT_TRUE(r.passed());
  // The back-translation is only a fallback and must not be asked for when the model gave a score.
  EXPECT_TRUE(backAsked.empty());
  EXPECT_EQ(r.from, "zh-CN");
  EXPECT_EQ(r.to, "en");
  EXPECT_EQ(r.via, "dora");
  EXPECT_EQ(r.outputName, "Ondrel Microphone");
  EXPECT_TRUE(r.outputIsVirtualMic);
  EXPECT_NEAR(*r.recognize, 0.8, 1e-6);
  EXPECT_NEAR(*r.translate, 0.5, 1e-6);
  EXPECT_NEAR(*r.synth, 0.3, 1e-6);
  // The recording starts 1.5 s after the release and its tone 0.5 s later, so sound is heard at
  // 2.0 s. The first audio came at 1.6 s, which leaves 0.4 s for the way to the microphone.
  EXPECT_NEAR(*r.firstHeard, 2.0, 1e-6);
  EXPECT_NEAR(*r.arrive, 0.4, 1e-6);
  // Only the tone counts; the half second of quiet before it does not.
  EXPECT_NEAR(r.heardSeconds, 1.0, 1e-9);
  // The float 0.2f is used because the samples are floats; the double 0.2 is a slightly different
  // number.
  EXPECT_NEAR(r.heardPeakDB, 20 * std::log10(0.2f), 1e-4);
  EXPECT_NEAR(*r.micPeakDB, 20 * std::log10(3276 / 32768.0), 1e-9);
  EXPECT_EQ(r.bars.size(), 56u);
  EXPECT_EQ(r.heard, "");
  EXPECT_EQ(r.intelligibility, std::nullopt);

  const auto request = server.lastRequest();
  ASSERT_TRUE(request);
  const auto body = nlohmann::json::parse(request->body);
  // Turning the messages back into text escapes them again, so the expected strings below spell
  // line feeds and quotes with backslashes.
  const auto messages = body["messages"].dump();
  EXPECT_NE(messages.find("Original (Simplified Chinese): 我们下周三把方案定下来\\nWhat the listener heard (English): "
                          "Let's settle the plan next Wednesday"),
            std::string::npos)
      << messages;
  EXPECT_NE(messages.find("Score from 0 to 100 how faithfully what the listener heard conveys the original's meaning. "
                          "Reply as JSON: {\\\"score\\\": <0-100>, \\\"issue\\\": \\\"<the main problem in at most 12 "
                          "words of Simplified Chinese, or empty>\\\"}"),
            std::string::npos)
      << messages;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().role, "test");

  // The files: what was heard, and the press.
  ASSERT_TRUE(r.heardURL && r.micURL);
  EXPECT_EQ(*r.heardURL, SpeakTestScoring::folder() / "heard.wav");
  // The press is saved byte for byte, header included.
  EXPECT_EQ(storage::readFile(*r.micURL), goodProbe().pressWAV);
  auto reader = platform::audio::AudioFileReader::open(*r.heardURL);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->processingFormat().sampleRate(), 48000);
  // The saved file keeps the leading quiet: 24000 + 48000 frames.
  EXPECT_EQ(reader->readAll()->frameLength(), 72000u);
  EXPECT_TRUE(logLines().size() > 0);
  bool logged = false;
  // The line feeds of the report appear here as " | ", so the start of the report can be matched
  // within one log line.
  for (const auto& line : logLines())
    logged |= line.starts_with("speak test: Ondrel speak-back test (voice) zh-CN \u2192 en | verdict: pass | ");
  EXPECT_TRUE(logged);
}

TEST_F(ScoringTest, QualityProblemsWithoutABrokenStage) {
  // Each row changes the model's reply or the number of clipped samples around the limits: score
  // 60 against 59, and 200 clipped samples against 201. The issue made of a single space is
  // expected back as empty, so the general text is shown instead.
  const struct {
    const char* name;
    std::string reply;
    float level;
    int clips;
    Meaning meaning;
    std::optional<std::string> problem;
    bool passed;
  } cases[] = {
      {"score 60", R"({"score": 60, "issue": "loose"})", 0.2f, 0, Meaning::scored(60, "loose"), std::nullopt, true},
      {"score 59 with no issue", R"({"score": 59, "issue": " "})", 0.2f, 0, Meaning::scored(59, ""), "意思可能走样了",
       false},
      {"score 30 with an issue", R"({"score": 30, "issue": "wrong day"})", 0.2f, 0, Meaning::scored(30, "wrong day"),
       "wrong day", false},
      {"201 clipped samples", R"({"score": 30})", 0.2f, 201, Meaning::scored(30, ""), "声音有削波，对方可能听到破音",
       false},
      {"200 clipped samples", R"({"score": 95})", 0.2f, 200, Meaning::scored(95, ""), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::chatCompletion(c.reply));
    auto heard = heardTone(c.level);
    // Index 30000 lies inside the tone, which starts at 24000, so the onset stays where it was.
    // Full-scale samples are the ones counted as clipped.
    for (int i = 0; i < c.clips; ++i) heard[0]->floatChannelData(0)[30000 + i] = 1.0f;
    const auto r = score(goodProbe(), heard);
    EXPECT_EQ(r.broken, std::nullopt);
    EXPECT_EQ(r.clipped, c.clips);
    EXPECT_EQ(r.meaning, c.meaning);
    // In the row with 201 clipped samples and score 30 the clipping text wins, while the verdict
    // below still fails because of the score.
    EXPECT_EQ(r.problem, c.problem);
    EXPECT_EQ(r.passed(), c.passed);
  }
}

// Each reply here gives no usable score, or no request is made at all. The result must then be the
// back-translation, or unchecked when that is empty, missing or has no hook.
TEST_F(ScoringTest, AnUnreadableJudgeFallsBackToTheBackTranslation) {
  const struct {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: the gate stays closed (no key)
    bool hook;
    std::optional<std::string> answer;
    Meaning meaning;
  } cases[] = {
      {"no braces", ScriptedReply::chatCompletion("score 80"), true, "我们周三定方案",
       Meaning::backTranslated("我们周三定方案")},
      {"score 101", ScriptedReply::chatCompletion(R"({"score": 101})"), true, "回译",
       Meaning::backTranslated("回译")},
      {"not an object", ScriptedReply::chatCompletion("[1, 2]"), true, "回译", Meaning::backTranslated("回译")},
      {"server error", ScriptedReply::json(400, R"({"error":{"message":"bad"}})"), true, "回译",
       Meaning::backTranslated("回译")},
      {"junk, empty back-translation", ScriptedReply::chatCompletion("{{{"), true, "", Meaning::unchecked()},
      {"junk, no back-translation", ScriptedReply::chatCompletion("}{"), true, std::nullopt,
       Meaning::unchecked()},
      {"no key and no hook", std::nullopt, false, std::nullopt, Meaning::unchecked()},
      {"no key, hook", std::nullopt, true, "回译", Meaning::backTranslated("回译")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useProvider(AIProvider::Kind::dora, c.reply ? std::optional<std::string>("k") : std::nullopt);
    if (c.reply) server.enqueue("POST", "/v1/chat/completions", *c.reply);
    // The server keeps counting across the rows, so only the difference belongs to this one.
    const auto requestsBefore = server.requestCount();
    withHook = c.hook;
    backAnswer = c.answer;
    backAsked.clear();
    const auto r = score(goodProbe(), heardTone());
    EXPECT_EQ(r.meaning, c.meaning);
    EXPECT_EQ(r.broken, std::nullopt);
    // Neither fallback can fail the test: only a real score below 60 does.
    EXPECT_TRUE(r.passed());
    // One request per scripted reply: an unreadable answer or an error status must not lead to a
    // second try.
    EXPECT_EQ(server.requestCount() - requestsBefore, c.reply ? 1u : 0u);
    if (c.hook) {
      // The hook is asked once even in the rows where its answer is empty or missing.
      ASSERT_EQ(backAsked.size(), 1u);
      // What was heard (the translation) back into the speaking language.
      EXPECT_EQ(backAsked[0], std::make_tuple(std::string("Let's settle the plan next Wednesday"), std::string("en"),
                                              std::string("zh-CN")));
    }
  }
}

TEST_F(ScoringTest, RecordingsAreNeverStale) {
  // Without a key the judge goes straight to the hook, so no server replies need to be queued in
  // this test.
  useProvider(AIProvider::Kind::dora, std::nullopt);
  const auto folder = SpeakTestScoring::folder();
  // A voice run leaves both files.
  auto first = score(goodProbe(), heardTone());
  ASSERT_TRUE(first.micURL && first.heardURL);

  // A sample run writes no "mic.wav" and offers none; an empty recording offers no "heard.wav".
  auto sample = score(goodProbe(), {}, true);
  EXPECT_EQ(sample.micURL, std::nullopt);
  EXPECT_EQ(sample.micPeakDB, std::nullopt);
  // The voice run above left this file. It is gone because score() removes it before looking at
  // the mode.
  EXPECT_FALSE(storage::fileExists(folder / "mic.wav"));
  EXPECT_EQ(sample.heardURL, std::nullopt);
  EXPECT_EQ(sample.heardPeakDB, -120);
  // With no samples there are no bars at all, not 56 empty ones.
  EXPECT_TRUE(sample.bars.empty());
  // The missing microphone peak is not held against a sample run, so the silence is put down to
  // the room.
  EXPECT_EQ(sample.broken, Stage::room);

  // A press whose "mic.wav" cannot be written is measured but not offered, and the old file is gone.
  score(goodProbe(), heardTone());
  // Proves that the old file is there, or its absence after the failed write would show nothing.
  ASSERT_TRUE(storage::fileExists(folder / "mic.wav"));
  // Makes the write of "mic.wav" fail at its last step, the rename, with an input/output error.
  storage::setBeforeRenameHookForTesting(
      [](const std::filesystem::path&, const std::filesystem::path&) { return std::make_error_code(std::errc::io_error); });
  auto failed = score(goodProbe(), heardTone());
  // The hook stays in force until cleared and would fail the later writes of this test and of
  // others.
  storage::setBeforeRenameHookForTesting(nullptr);
  EXPECT_EQ(failed.micURL, std::nullopt);
  // The peak is taken from the probe's bytes, not from the file.
  EXPECT_TRUE(failed.micPeakDB.has_value());
  EXPECT_FALSE(storage::fileExists(folder / "mic.wav"));
  EXPECT_EQ(failed.broken, std::nullopt);

  // A folder that cannot be made fails nothing: no files, the same scores.
  ASSERT_FALSE(storage::removeItem(folder));
  // A plain file now stands where the folder should be, so neither recording can be created under
  // it. The call returns an error, so false means that it worked.
  ASSERT_FALSE(storage::writeAtomically(folder, "not a folder"));
  auto noFolder = score(goodProbe(), heardTone());
  EXPECT_EQ(noFolder.micURL, std::nullopt);
  EXPECT_EQ(noFolder.heardURL, std::nullopt);
  EXPECT_NEAR(*noFolder.firstHeard, 2.0, 1e-6);
  EXPECT_EQ(noFolder.broken, std::nullopt);
}

// Leaves out one moment or several at a time and expects each time that depends on them to stay
// empty, while the others keep their values.
TEST_F(ScoringTest, TimesAreNeverGuessed) {
  useProvider(AIProvider::Kind::dora, std::nullopt);
  auto probe = goodProbe();
  // The release is the starting point: without it even arrive stays empty, although its own two
  // ends are known.
  probe.released.reset();
  auto r = score(probe, heardTone());
  EXPECT_EQ(r.recognize, std::nullopt);
  EXPECT_EQ(r.firstHeard, std::nullopt);
  EXPECT_EQ(r.arrive, std::nullopt);

  probe = goodProbe();
  // This also breaks the voice stage, but the times are worked out before the stage is chosen, so
  // the remaining ones are still filled.
  probe.firstAudioAt.reset();
  probe.translatedAt.reset();
  probe.to.clear();
  probe.from.clear();
  probe.device.reset();
  r = score(probe, heardTone());
  EXPECT_NEAR(*r.recognize, 0.8, 1e-6);
  EXPECT_EQ(r.translate, std::nullopt);
  EXPECT_EQ(r.synth, std::nullopt);
  // Needs only the release, the start of the recording and the onset, so it survives the missing
  // first audio.
  EXPECT_NEAR(*r.firstHeard, 2.0, 1e-6);
  EXPECT_EQ(r.arrive, std::nullopt);
  // Languages from the settings and the engine when the probe names none; the run's output stays.
  EXPECT_EQ(r.from, settings.speakFromLang().code);
  EXPECT_EQ(r.to, "ja");
  EXPECT_EQ(r.outputName, "");
  EXPECT_TRUE(r.outputIsVirtualMic);

  // No first-sample time.
  SpeakTestScoring scoring{client, settings, "ja", nullptr};
  SpeakTestResult noStart;
  // Kept in a variable because score() takes the probe by reference; a temporary would be gone
  // before the task is awaited.
  const auto whole = goodProbe();
  // Called directly, since the fixture's helper would fill in a start time.
  auto run = scoring.score(whole, heardTone(), 48000, std::nullopt, noStart);
  ASSERT_TRUE(await(std::move(run)));
  EXPECT_EQ(noStart.firstHeard, std::nullopt);
  EXPECT_EQ(noStart.arrive, std::nullopt);
}

TEST(SpeakTestScoringPeak, MicrophoneWAV) {
  // The 44 bytes of 0x7f show that header bytes are not taken for samples. The row with -32768
  // checks the one value whose size does not fit in 16 bits, and gives 0 dB.
  const struct {
    std::string bytes;
    double db;
  } cases[] = {
      {"", -120},
      {std::string(44, '\x7f'), -120},
      {wav({0, 0}), -120},
      {wav({-32768}), 0},
      {wav({32767, 5}), 20 * std::log10(32767 / 32768.0)},
      {wav({1}) + "\x7f", 20 * std::log10(1 / 32768.0)},  // the odd byte is ignored
      {std::string(44, '\0') + "\x7f", -120},
      {wav({-16384, 100}), 20 * std::log10(0.5)},
  };
  // The byte count is printed because the rows have no names to tell them apart.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(SpeakTestScoring::peakDB(c.bytes), c.db) << c.bytes.size();
}

}  // namespace
}  // namespace ondrel
