/*
 * Works out one speak-back test from a probe and the recorded sound. score() copies the texts,
 * derives times and levels, saves the recordings, then names the first stage that broke. Only when
 * none broke does it await judge(), which asks the model for a score and falls back to translating
 * the text back. File and request failures leave fields empty instead of stopping the run. The
 * finished report goes to the debug log.
 */
#include "app/speaktest/speak_test_scoring.h"

#include <cmath>
#include <cstdlib>

#include "app/ai/rivo_zuvizo.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/speaking/speak_probe.h"
#include "app/speaktest/speak_score_signal.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/text/localization.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
namespace storage = platform::storage;
using platform::text::localized;
using Stage = SpeakTestResult::Stage;
using Meaning = SpeakTestResult::Meaning;

// Stops in the middle of the JSON example: judge() must append the language name and the closing
// characters before it is sent.
const char* const kJudgeInstruction =
    "Score from 0 to 100 how faithfully what the listener heard conveys the original's meaning. "
    R"(Reply as JSON: {"score": <0-100>, "issue": "<the main problem in at most 12 words of )";

double secondsBetween(rt::Date later, rt::Date earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

// The wall-clock date of a steady-clock moment, as the main loop's clock relates the two now.
rt::Date dateOf(rt::MonoTime moment) {
  // The distance from the moment to the loop's now is taken off the loop's date: a moment 2 s ago
  // becomes the date 2 s ago.
  auto& loop = rt::RunLoop::main();
  return loop.date() - (loop.now() - moment);
}

std::vector<float> firstChannel(const std::vector<PCMBufferPtr>& buffers) {
  std::vector<float> samples;
  for (const auto& buffer : buffers) {
    // Null buffers and buffers without float data are skipped, so the result can be empty even
    // when the list is not.
    const float* data = buffer ? buffer->floatChannelData(0) : nullptr;
    if (!data) continue;
    const size_t stride = buffer->stride();
    // Neighbouring samples of one channel lie a stride apart, so a plain index would mix channels
    // in interleaved data.
    for (uint32_t i = 0; i < buffer->frameLength(); ++i) samples.push_back(data[i * stride]);
  }
  return samples;
}

// Replaces "heard.wav" with the recording; its path when the file could be opened.
std::optional<std::filesystem::path> writeHeard(const std::vector<PCMBufferPtr>& heard, double rate) {
  const auto path = SpeakTestScoring::folder() / "heard.wav";
  (void)storage::removeItem(path);
  // Needs a non-empty list with a non-null first buffer, which score() checks before calling.
  const auto& format = heard.front()->format();
  platform::audio::FileSettings settings;
  settings.type = platform::audio::FileType::wav;
  settings.sampleRate = format.sampleRate() > 0 ? format.sampleRate() : rate;
  settings.channels = format.channelCount();
  settings.pcmFormat = platform::audio::CommonFormat::float32;
  auto file = platform::audio::AudioFile::openForWriting(path, settings, format);
  if (!file) return std::nullopt;
  for (const auto& buffer : heard)
    if (buffer) file->write(*buffer);
  file->close();
  return path;
}

// Says what stood in the way for the service in use: its key, or that it cannot hear a recording.
std::string recognizeProblem(RivoZuvizo& dora) {
  // The key is checked before the hearing ability, because without a usable key nothing could have
  // been recognised whatever the service can do.
  const auto config = dora.config();
  if (!dora.key() || dora.keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid))
    return config.provider.id == AIProvider::Kind::dora ? localized("请先在设置 › AI 服务里填入 Dora key")
                                                        : localized("请先在设置 › AI 服务里填入 %@ 的 key", config.provider.name);
  if (config.provider.hearsAudio || config.transcribes()) return localized("没听出说了什么：靠近麦克风再说一次");
  return localized("%@ 听不了录音：到设置 › AI 服务里换一个能听录音的服务", config.provider.name);
}

}  // namespace

std::filesystem::path SpeakTestScoring::folder() { return storage::temporaryFolder() / "OndrelSpeakTest"; }

rt::Task<std::string> SpeakTestScoring::transcribe(std::vector<PCMBufferPtr>, std::string) { co_return std::string(); }

double SpeakTestScoring::peakDB(std::string_view wav) {
  if (wav.size() < 45) return -120;
  int peak = 0;
  // Starts after the header and stops before an odd last byte, which is no full sample. A 45-byte
  // input therefore reads nothing and ends at -120.
  for (size_t i = 44; i + 1 < wav.size(); i += 2) {
    // The bytes are made unsigned before joining, or a low byte above 127 would spread its sign
    // over the high one. For example 0x34 then 0xf3 gives 0xf334, which is -3276.
    const auto low = static_cast<uint8_t>(wav[i]);
    const auto high = static_cast<uint8_t>(wav[i + 1]);
    const auto sample = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    // Widened to int first, as 32768 does not fit in 16 bits; a sample of -32768 thus gives
    // exactly 0 dB and -16384 about -6 dB.
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  // The logarithm of zero would be minus infinity.
  if (peak < 1) return -120;
  return 20 * std::log10(peak / 32768.0);
}

// The probe and the result are held by reference across the awaits, so the caller must keep both
// alive until the task ends. result.sample must be set beforehand, since it decides whether the
// microphone is measured and blamed.
rt::Task<void> SpeakTestScoring::score(const SpeakProbe& probe, std::vector<PCMBufferPtr> heard, double rate,
                                       std::optional<rt::Date> startedAt, SpeakTestResult& result) {
  result.source = probe.text;
  result.translation = probe.translation;
  result.from = probe.from.empty() ? settings.speakFromLang().code : probe.from;
  result.to = probe.to.empty() ? targetCode : probe.to;
  result.via = probe.via;
  result.voice = probe.voice;
  // Without a device the result keeps its own output name and flag.
  if (probe.device) {
    result.outputName = probe.device->name;
    result.outputIsVirtualMic = probe.device->isVirtualMic();
  }

  // The first audio is stamped on the steady clock while the other moments are dates, so it is
  // converted before any subtraction.
  const std::optional<rt::Date> firstAudio =
      probe.firstAudioAt ? std::optional<rt::Date>(dateOf(*probe.firstAudioAt)) : std::nullopt;
  // Each time needs both its ends, or it stays empty. With text at 0.8 s, translation at 1.3 s and
  // first audio at 1.6 s after the release, the steps are 0.8, 0.5 and 0.3 s.
  if (probe.released) {
    if (probe.textAt) result.recognize = secondsBetween(*probe.textAt, *probe.released);
    if (probe.textAt && probe.translatedAt) result.translate = secondsBetween(*probe.translatedAt, *probe.textAt);
    if (probe.translatedAt && firstAudio) result.synth = secondsBetween(*firstAudio, *probe.translatedAt);
  }

  (void)storage::createFolder(folder());
  // A recording of an earlier run must never be offered as this one's.
  const auto micPath = folder() / "mic.wav";
  (void)storage::removeItem(micPath);
  if (!result.sample && probe.pressWAV) {
    // The call returns an error, so a false value means the file was written. The peak below comes
    // from the bytes in memory and survives a failed write.
    if (!storage::writeAtomically(micPath, *probe.pressWAV, storage::Durability::Unsynced)) result.micURL = micPath;
    result.micPeakDB = peakDB(*probe.pressWAV);
  }

  const auto samples = firstChannel(heard);
  const auto signal = SpeakScore::signal(samples, rate, 0.003);
  result.heardSeconds = signal.active;
  result.heardPeakDB = signal.peakDB;
  result.clipped = signal.clipped;
  result.bars = SpeakScore::bars(samples, 56);
  // A silent recording has no onset to time. If recording starts 1.5 s after the release and sound
  // sets in 0.5 s later, firstHeard is 2.0 s; with first audio at 1.6 s, arrive is 0.4 s.
  if (!signal.silent && startedAt && probe.released) {
    const auto heardAt = *startedAt + std::chrono::duration_cast<rt::Date::duration>(
                                          std::chrono::duration<double>(signal.onset));
    result.firstHeard = secondsBetween(heardAt, *probe.released);
    if (firstAudio) result.arrive = secondsBetween(heardAt, *firstAudio);
  }
  if (!heard.empty() && heard.front() && !samples.empty()) result.heardURL = writeHeard(heard, rate);

  // The order of these tests matters: a failed stage leaves the later ones empty too, so the first
  // match names the cause. A voice run with no peak at all counts as a microphone failure, while
  // exactly -50 dB passes.
  if (!result.sample && (!result.micPeakDB || *result.micPeakDB < -50)) {
    result.broken = Stage::mic;
    result.problem = localized("麦克风几乎没收到声音：检查系统设置里的输入设备");
  } else if (result.source.empty()) {
    result.broken = Stage::recognize;
    result.problem = recognizeProblem(*dora);
  } else if (!result.translation) {
    result.broken = Stage::translate;
    result.problem = localized("翻译没有成功：检查网络，或稍后再试");
  } else if (!probe.firstAudioAt) {
    result.broken = Stage::voice;
    result.problem = localized("没有合成出声音：换一个声音再试");
  } else if (signal.silent) {
    // Speech is known to have been produced by now, so silence is down to the output. The advice
    // depends on whether that output was the virtual microphone.
    result.broken = Stage::room;
    result.problem = result.outputIsVirtualMic
                         ? localized("声音没进虚拟麦克风：点“再试音”或重新让系统认出它")
                         : localized("「声音输出到」是「%@」，对方只能听到虚拟麦克风里的声音", result.outputName);
  } else {
    auto transcript = transcribe(heard, result.to);
    result.heard = co_await std::move(transcript);
    // The translation, not result.heard, is passed as what the listener heard, because
    // transcribe() returns an empty text.
    auto meaning = judge(result.source, result.from, *result.translation, result.to);
    result.meaning = co_await std::move(meaning);
    // Clipping is reported ahead of a poor score: 201 clipped samples with score 30 show the
    // clipping text, though passed() still fails on the score. Neither case sets a broken stage.
    if (result.clipped > 200) {
      result.problem = localized("声音有削波，对方可能听到破音");
    } else if (result.meaning.kind == Meaning::Kind::score && result.meaning.score < 60) {
      result.problem = result.meaning.text.empty() ? localized("意思可能走样了") : result.meaning.text;
    }
  }

  std::string report = result.report();
  // Keeps the report on one log line. The search can resume at the same place because the
  // replacement holds no line feed.
  for (size_t at = report.find('\n'); at != std::string::npos; at = report.find('\n', at))
    report.replace(at, 1, " | ");
  debugLog("speak test: " + report);
  // The report holds no spoken text, so what was said reaches the log only with this setting on.
  if (settings.defaults().boolValue("debug"))
    debugLog("speak test texts: " + result.source + " => " + result.translation.value_or("-") + " => heard " +
             result.heard);
}

// Never fails: a closed gate, a failed request or an unreadable reply falls back to the back-translation.
rt::Task<Meaning> SpeakTestScoring::judge(std::string original, std::string from, std::string heard, std::string to) {
  if ((dora->relayAvailable() || dora->key()) && !dora->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid)) {
    const std::string fromName = TranslationTexts::englishName(from);
    RivoZuvizo::ChatRequest request;
    request.content = "Original (" + fromName + "): " + original + "\n" + "What the listener heard (" +
                      TranslationTexts::englishName(to) + "): " + heard;
    request.instruction = kJudgeInstruction;
    // Completes the JSON example and asks for the issue in the speaker's language, since that text
    // may be shown as the problem.
    request.instruction.append(fromName).append(R"(, or empty>"})");
    request.priority = RivoZuvizo::Priority::translate;
    request.json = true;
    request.maxTokens = 120;
    request.timeout = 10;
    request.role = "test";
    // Declared outside the try so that the fallback can run after it: a co_await is not allowed
    // inside a catch handler.
    std::optional<SpeakScore::Judgement> judged;
    try {
      auto asking = dora->chat(std::move(request));
      auto reply = co_await std::move(asking);
      if (reply) judged = SpeakScore::parseJudge(*reply);
    } catch (...) {
    }
    if (judged) co_return Meaning::scored(judged->score, judged->issue);
  }
  if (translate) {
    std::optional<std::string> answer;
    try {
      // The languages are swapped, to first and then from, to bring the translation back into the
      // speaker's language. The hook may be unset, and calling an empty function would throw,
      // hence the check above.
      auto asking = translate(heard, to, from);
      answer = co_await std::move(asking);
    } catch (...) {
    }
    // An empty answer counts as none, so the meaning stays unchecked.
    if (answer && !answer->empty()) co_return Meaning::backTranslated(*answer);
  }
  co_return Meaning::unchecked();
}

}  // namespace ondrel
