/*
 * Turns a held key into a spoken translation. pressBegan opens a recogniser stream and a
 * microphone; captured audio crosses the microphone queue to the stream, the recording and a 16
 * kHz copy. After release finishUtterance stops capture, weighs the copy and starts the
 * interpretation, and runSentence waits for both texts, reports them and speaks. phase_ runs from
 * idle through listening, translating and speaking back to idle, and decides which key events
 * count. A press needs the format found by prepare, so the first one may only start that.
 */
#include "app/speaking/speak_engine.h"

#include <atomic>

#include "app/audio/audio_devices.h"
#include "app/audio/audio_file_writer.h"
#include "app/audio/cloud_hearing.h"
#include "app/audio/device_player_output.h"
#include "app/audio/room_mic.h"
#include "app/audio/voice_mic.h"
#include "app/listening/cloud_stream.h"
#include "app/listening/press_streams.h"
#include "app/listening/recognition.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/localization.h"
#include "app/speaking/press_speech.h"
#include "app/speaking/speak_timing.h"
#include "platform/storage/defaults.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::text::localized;
using speak_timing::seconds;
using speak_timing::twoDecimals;
using namespace std::chrono_literals;

namespace {

std::string chars(const std::string& text) { return std::to_string(platform::text::graphemeCount(text)); }

// A list of texts as the log has always shown it: ["a", "b"].
std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Starts a task now and hands its result to whoever awaits the future later.
template <class T>
std::shared_ptr<rt::Future<T>> eagerly(rt::Task<T> task) {
  auto [promise, future] = rt::makePromise<T>();
  // The task and promise are passed as parameters because those live in the coroutine's frame;
  // captures would die with the temporary lambda at the end of this statement.
  rt::spawn([](rt::Task<T> t, rt::Promise<T> p) -> rt::Task<void> {
    try {
      p.resolve(co_await std::move(t));
    } catch (...) {
      p.reject(std::current_exception());
    }
  }(std::move(task), promise));
  return std::make_shared<rt::Future<T>>(std::move(future));
}

rt::Task<std::optional<TranslationService::Interpretation>> noInterpretation() { co_return std::nullopt; }

// Stops a press stream in a task of its own; the stream is kept alive until it has stopped.
void cancelLater(std::shared_ptr<RecognitionStream> input) {
  rt::spawn([](std::shared_ptr<RecognitionStream> stream) -> rt::Task<void> { co_await stream->cancel(); }(std::move(input)));
}

}  // namespace

// The audio path of a press, owned by the microphone queue; the main thread changes it only inside
// synchronous blocks on that queue (feeding excepted, set just before capture starts).
struct SpeakEngine::MicSide {
  platform::runtime::SerialQueue queue{"app.ondrel.desktop.mic"};
  // Checked on the queue for every buffer: while false, late audio is thrown away. It is atomic
  // because startMic and the destructor set it outside the queue.
  std::atomic<bool> feeding{false};
  PCMConverter converter;
  // A second converter, as its input is already in the stream's format and its output is
  // pressFormat. It is replaced for each press, so nothing held from the last one can carry over.
  std::unique_ptr<PCMConverter> pressConverter = std::make_unique<PCMConverter>();
  std::vector<int16_t> pressSamples;
  std::unique_ptr<platform::audio::AudioFile> micRecorder;
  std::optional<std::filesystem::path> micRecordURL;

  // The meeting's microphone recording; an unopenable file is tried again with the next buffer.
  void record(const PCMBufferPtr& buffer) {
    if (!micRecordURL) return;
    if (!micRecorder) {
      auto path = *micRecordURL;
      path.replace_extension("aac");
      micRecorder = AudioFileWriter::open(path, buffer->format());
      if (!micRecorder) return;
    }
    (void)micRecorder->write(*buffer);
  }

  // The 16 kHz copy the interpretation gets, capped at about 60 s.
  void keep(const PCMBufferPtr& buffer) {
    if (pressSamples.size() >= pressSampleCap) return;
    auto converted = pressConverter->convert(buffer, pressFormat());
    if (!converted) return;
    const auto samples = converted->int16ChannelData(0);
    pressSamples.insert(pressSamples.end(), samples, samples + converted->frameLength());
  }
};

struct SpeakEngine::Sentence {
  std::shared_ptr<rt::Future<std::string>> text;
  std::shared_ptr<rt::Future<std::optional<Interpretation>>> interpretation;
  std::shared_ptr<SpeakProbe> probe;
  std::string from;
  std::string to;
  Trace trace;
  Moment released;
  Moment pressStarted;
  VoiceRoute route;
};

// Takes the date and the loop's own time together: dates go to probes, timings and the playback
// query, while durations are taken from differences of mono.
SpeakEngine::Moment SpeakEngine::Moment::now() {
  auto& loop = rt::RunLoop::main();
  return {loop.date(), loop.now()};
}

// PressSpeech::spoken counts 480 samples as 30 ms, so the copy must stay 16 kHz mono int16 or its
// lengths would be wrong.
const AudioFormat& SpeakEngine::pressFormat() {
  static const AudioFormat format(platform::audio::CommonFormat::int16, 16000, 1, false);
  return format;
}

std::string SpeakEngine::pressWAV(const std::vector<int16_t>& samples) {
  const auto bytes = CloudHearing::wav(samples);
  return std::string(bytes.begin(), bytes.end());
}

SpeakEngine::Parts SpeakEngine::realParts() {
  Parts parts;
  parts.makeOutput = [] { return std::make_unique<DevicePlayerOutput>(); };
  parts.render = SpeakOutput::systemRenderer();
  parts.makeMic = [](const std::optional<OutputDevice>& device) -> std::unique_ptr<AudioSource> {
    return std::make_unique<RoomMic>(device);
  };
  parts.makePressStream = [](const AudioFormat& format) -> std::shared_ptr<RecognitionStream> {
    return std::make_shared<PressStreams>(Recognition::startNow("", false, format));
  };
  parts.outputs = [] { return AudioDevices::devices(kAudioObjectPropertyScopeOutput); };
  parts.defaultOutput = [] { return AudioDevices::defaultOutput(); };
  return parts;
}

// The engine must be owned by a shared_ptr, because the press flow calls shared_from_this and
// weak_from_this on it.
std::shared_ptr<SpeakEngine> SpeakEngine::create(AppSettings& settings, std::shared_ptr<VoiceMic> voiceMic, Parts parts) {
  return std::shared_ptr<SpeakEngine>(new SpeakEngine(settings, std::move(voiceMic), std::move(parts)));
}

SpeakEngine::SpeakEngine(AppSettings& settings, std::shared_ptr<VoiceMic> voiceMic, Parts parts)
    : settings_(settings),
      voiceMic_(std::move(voiceMic)),
      parts_(std::move(parts)),
      pressStarted_(Moment::now()),
      micSide_(std::make_shared<MicSide>()) {
  // The callbacks hold a bare this, so output_ must not outlive the engine that owns it. route and
  // streamName are looked up at each call, so they may be set after construction.
  output_ = std::make_unique<SpeakOutput>(parts_.makeOutput, [this] { return outputDevice(); }, parts_.render);
  output_->route = [this](const std::string& language) { return route ? route(language) : VoiceRoute(SystemRoute{}); };
  output_->streamName = [this] { return streamName ? streamName() : std::string("zuzi"); };
  output_->speaking = [this] { return phase_ == Phase::speaking; };
}

SpeakEngine::~SpeakEngine() {
  micSide_->feeding = false;
  voiceMic_->detach("press");
  if (mic_) mic_->stop();
  // An open press's stream is ended, so that its text task does not wait for good.
  if (utterance_)
    cancelLater(utterance_->input);
}

void SpeakEngine::live(Phase phase, const std::string& text, const std::string& translation) {
  if (onLive) onLive(phase, text, translation);
}

void SpeakEngine::status(const std::string& text) {
  if (onStatus) onStatus(text);
}

// A fixed speakTo is returned as it is; "room" takes the room's language, or "en" while that is
// unknown, unless it is the speaker's own. A room of "de" gives "de" to an English speaker and
// "en" to a German one; a room of "en" gives an English speaker "zh-CN".
std::string SpeakEngine::targetCode() const {
  const auto& to = settings_.speakTo.peek();
  if (to != "room") return to;
  std::string room = "en";
  if (roomLanguage)
    if (auto code = roomLanguage()) room = *code;
  const std::string from = settings_.speakFromLang().code;
  if (room != from) return room;
  // Speech is never interpreted into its own language, which the service refuses: English speech goes
  // into Chinese.
  return from == "en" ? "zh-CN" : "en";
}

// Joins the final pieces and then the one still changing, with spaces except for Chinese and
// Japanese: "good", "morning" becomes "good morning", while "早上", "好" becomes "早上好".
std::string SpeakEngine::currentText() const {
  const auto code = settings_.speakFromLang().code;
  const bool joined = code.rfind("zh", 0) == 0 || code == "ja";
  std::string out;
  auto add = [&](const std::string& piece) {
    if (piece.empty()) return;
    if (!out.empty() && !joined) out += ' ';
    out += piece;
  };
  for (const auto& f : finals_) add(f);
  add(volatile_);
  return out;
}

// ---- the press flow -----------------------------------------------------------------------------------

void SpeakEngine::pressBegan() {
  if (!settings_.speakEnabled.peek() && !probe) return;
  // A new press may start while a sentence is being spoken, but not while one is being recorded or
  // translated, since finals_ and volatile_ hold a single press.
  if (phase_ != Phase::idle && phase_ != Phase::speaking) return;
  if (analyzerFormat_) {
    if (auto stream = beginUtterance()) {
      debugLog("speak: press began");
      pressStarted_ = Moment::now();
      // Set before startMic, which puts the phase back to idle when no microphone starts; set
      // afterwards it would leave the engine listening to nothing.
      phase_ = Phase::listening;
      live(Phase::listening, "", "");
      startMic(*analyzerFormat_, std::move(stream));
      return;
    }
  }
  rt::spawn(prepare());
  status(localized("语音识别仍在准备中，请再按一次"));
}

std::shared_ptr<RecognitionStream> SpeakEngine::beginUtterance() {
  if (!analyzerFormat_) return nullptr;
  auto stream = parts_.makePressStream(*analyzerFormat_);
  // A press left open by a microphone that did not start is replaced, its stream ended.
  if (utterance_) cancelLater(utterance_->input);
  finals_.clear();
  volatile_.clear();
  micSide_->queue.sync([side = micSide_.get()] {
    side->pressSamples.clear();
    side->pressConverter = std::make_unique<PCMConverter>();
  });
  auto [promise, future] = rt::makePromise<std::string>();
  rt::spawn([](std::weak_ptr<SpeakEngine> weak, rt::Channel<Recognition::Piece> results,
               rt::Promise<std::string> done) -> rt::Task<void> {
    try {
      while (auto piece = co_await results.next()) {
        auto self = weak.lock();
        if (!self) continue;
        if (piece->isFinal) {
          self->finals_.push_back(piece->text);
          // The final piece replaces the guess it grew from: with "how ar" kept beside "how are
          // you", currentText would show both.
          self->volatile_.clear();
        } else {
          self->volatile_ = piece->text;
        }
      }
    } catch (...) {
      // A failed recogniser ends the text like a finished one.
    }
    auto self = weak.lock();
    // Reached only when the results end, by finish, cancel or failure, so a stream must be closed
    // or runSentence would wait without end.
    done.resolve(self ? self->currentText() : std::string());
  }(weak_from_this(), stream->results(), promise));
  utterance_ = Open{stream, std::make_shared<rt::Future<std::string>>(std::move(future))};
  return stream;
}

void SpeakEngine::pressEnded() {
  // A second key up in the tail belongs to a key down that was ignored.
  if (phase_ != Phase::listening || closeTimer_.isActive()) return;
  debugLog("speak: press ended");
  // Taken at key up and not when the timer fires, so the 250 ms tail counts towards the delays
  // measured from the release.
  releasedAt_ = Moment::now();
  // The phase stays listening during the tail, so audio goes on being captured and pressCancelled
  // can still drop the press.
  closeTimer_ = rt::Timer::after(250ms, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finishUtterance();
  });
}

void SpeakEngine::pressCancelled() {
  if (phase_ != Phase::listening) return;
  cancelPress();
  debugLog("speak: press cancelled (chord)");
}

void SpeakEngine::cancelPress() {
  // The press is gone: a close still pending would only take the probe that the next press is to fill.
  closeTimer_.cancel();
  // Capture ends first, since a buffer still on its way could otherwise refill pressSamples after
  // they are cleared below.
  stopMic();
  if (utterance_) {
    cancelLater(utterance_->input);
    utterance_.reset();
  }
  micSide_->queue.sync([side = micSide_.get()] { side->pressSamples.clear(); });
  finals_.clear();
  volatile_.clear();
  phase_ = Phase::idle;
  live(Phase::idle, "", "");
}

void SpeakEngine::finishUtterance() {
  stopMic();
  phase_ = Phase::translating;
  // The probe is moved out, so it serves this sentence alone, and it must be finished on every way
  // out from here.
  auto sentenceProbe = std::exchange(probe, nullptr);
  if (!utterance_) {
    phase_ = Phase::idle;
    if (sentenceProbe) sentenceProbe->finish();
    return;
  }
  auto open = std::move(*utterance_);
  utterance_.reset();
  // finish rather than cancel, as the last words are still wanted; it runs by itself while
  // runSentence waits for the text.
  rt::spawn([](std::shared_ptr<RecognitionStream> input) -> rt::Task<void> { co_await input->finish(); }(open.input));
  const Moment released = releasedAt_.value_or(Moment::now());
  releasedAt_.reset();
  auto [wav, spoken] = takePressWAV();
  if (sentenceProbe) sentenceProbe->released = released.date;

  auto dropSilently = [&] {
    finals_.clear();
    volatile_.clear();
    phase_ = Phase::idle;
  };
  // Silence ends the press only when there is a WAV: a press under pressMinimum goes on with the
  // recogniser's text alone. A probe skips both this test and the echo test.
  if (wav && !sentenceProbe && !spoken) {
    debugLog("speak: nothing said in the press, nothing sent");
    dropSilently();
    live(Phase::idle, "", "");
    return;
  }
  if (sentenceProbe) {
    sentenceProbe->pressWAV = wav;
  } else if (pressPlain_ && playedShare) {
    // Asked only for the plain microphone, where nothing has cancelled the computer's own sound.
    // 1.2 s of playback in a 2 s press is 0.6 and drops it; exactly 0.5 goes through.
    const double share = playedShare(pressStarted_.date, released.date);
    if (share > 0.5) {
      debugLog(platform::text::cFormat("speak: the Mac played through %.0f%% of the press (echo), nothing sent", share * 100));
      dropSilently();
      live(Phase::idle, "", localized("对方在说话时说的，没有说出去"));
      return;
    }
  }

  auto sentence = std::make_shared<Sentence>();
  sentence->text = open.text;
  sentence->probe = sentenceProbe;
  // Languages and route are fixed here, so a setting changed while the sentence is being
  // translated does not split it between two choices.
  sentence->from = settings_.speakFromLang().code;
  sentence->to = targetCode();
  sentence->trace = std::make_shared<TranslateTrace>();
  sentence->released = released;
  sentence->pressStarted = pressStarted_;
  sentence->route = route ? route(sentence->to) : VoiceRoute(SystemRoute{});
  if (std::holds_alternative<StreamRoute>(sentence->route)) output_->prepareStream(outputDevice());
  // Started here and not when runSentence awaits it, so the service works while the recogniser
  // finishes. With no WAV or no hook the result is none.
  sentence->interpretation = eagerly(wav && interpret ? interpret(*wav, sentence->from, sentence->to, sentence->trace)
                                                     : noInterpretation());
  rt::spawn(runSentence(shared_from_this(), std::move(sentence)));
}

rt::Task<void> SpeakEngine::runSentence(std::shared_ptr<SpeakEngine> self, std::shared_ptr<Sentence> s) {
  std::string heard;
  try {
    heard = co_await *s->text;
  } catch (...) {
  }
  self->finals_.clear();
  self->volatile_.clear();
  std::optional<Interpretation> result;
  try {
    result = co_await *s->interpretation;
  } catch (...) {
    // The hook answers none rather than failing; a failure counts the same.
  }
  // The service's transcript wins over the on-device one even when it is empty, and an empty text
  // ends the sentence below. Without a result the recogniser's words are used and the translation
  // stays empty.
  const std::string text = result ? result->original : heard;
  debugLog("speak: on-device heard " + chars(heard) + " chars, Zuzi " + (result ? chars(result->original) : "-") +
           " chars");
  // Both texts are in by now, so recognize covers the whole wait from the release and translate
  // only the few steps up to translatedAt.
  const Moment textAt = Moment::now();
  auto& probe = s->probe;
  if (probe) {
    probe->text = text;
    probe->textAt = textAt.date;
  }
  // filler answers true for an empty text, so emptiness is tested first to keep the log line for
  // sounds really heard.
  const bool filler = !text.empty() && PressSpeech::filler(text);
  if (filler) debugLog("speak: only a filler heard, nothing sent");
  if (text.empty() || filler) {
    self->phase_ = Phase::idle;
    self->live(Phase::idle, "", "");
    if (probe) probe->finish();
    co_return;
  }
  self->live(Phase::translating, text, "");
  const std::string translation = result ? result->translation : std::string();
  const Moment translatedAt = Moment::now();
  const std::string via = s->trace->via();
  if (probe) {
    probe->translation = translation;
    probe->translatedAt = translatedAt.date;
    probe->via = via;
    probe->from = s->from;
    probe->to = s->to;
  }
  if (self->settings_.defaults().boolValue("debug"))
    debugLog("SPEAK [" + s->from + "→" + s->to + "] via=" + via + " " + text + " => " + translation);
  const double recognize = seconds(textAt.mono - s->released.mono);
  const double translate = seconds(translatedAt.mono - textAt.mono);
  const auto fallbacks = s->trace->fallbacks();
  debugLog("speak: via=" + via + " recognize " + twoDecimals(recognize) + " s translate " + twoDecimals(translate) +
           " s fallbacks=" + quotedList(fallbacks));
  if (!probe && self->onUtterance)
    self->onUtterance(text, translation, s->from, s->to, seconds(rt::RunLoop::main().now() - s->pressStarted.mono));
  self->phase_ = Phase::speaking;
  self->live(Phase::speaking, text, translation);
  co_await self->speak(translation, s->to, std::nullopt, s->route);
  const auto spokenAt = rt::RunLoop::main().now();
  const auto firstAudio = self->firstAudioAt();
  if (probe) {
    probe->firstAudioAt = firstAudio;
    probe->voice = self->lastVoice();
    probe->device = self->lastDevice();
    probe->finish();
  } else {
    if (self->onTiming) {
      SentenceTiming timing;
      timing.id = SentenceTiming::newID();
      timing.at = textAt.date;
      timing.side = "me";
      timing.chars = static_cast<int64_t>(platform::text::graphemeCount(text));
      timing.recognize = recognize;
      timing.queue = s->trace->doraQueue;
      timing.translate = translate;
      timing.voice = seconds(spokenAt - translatedAt.mono);
      timing.failed = s->trace->failedSeconds();
      timing.via = via;
      timing.fallbacks = fallbacks;
      if (firstAudio) timing.firstAudio = seconds(*firstAudio - translatedAt.mono);
      self->onTiming(timing);
    }
    // Two starting points: with release at 10.0 s, translation at 11.5 and first sound at 12.0,
    // timing.firstAudio is 0.5 and the latency is 2.0. Neither is given when firstAudio is empty.
    if (firstAudio && self->onLatency) self->onLatency(seconds(*firstAudio - s->released.mono));
  }
  // A press begun during the speech has already set listening; putting it to idle here would make
  // pressEnded ignore that press.
  if (self->phase_ == Phase::speaking) self->phase_ = Phase::idle;
  self->live(Phase::idle, text, translation);
}

rt::Task<void> SpeakEngine::prepare() {
  auto self = shared_from_this();
  const Lang lang = settings_.speakFromLang();
  if (analyzerLocale_ == lang.locale && analyzerFormat_) co_return;
  // The stream is made only to learn the input format it chooses.
  const AudioFormat format = co_await rt::onQueue(micSide_->queue, [] {
    auto hearNothing = [](std::vector<uint8_t>, double) -> rt::Task<std::optional<CloudHeard>> { co_return std::nullopt; };
    return CloudStream::create(std::nullopt, hearNothing)->format();
  });
  analyzerFormat_ = format;
  analyzerLocale_ = lang.locale;
  debugLog("speak transcriber ready locale=" + lang.locale);
  if (echoCancel_) prepareVoiceMic();
}

rt::Task<void> SpeakEngine::teardownAnalyzer() {
  if (utterance_) {
    cancelLater(utterance_->input);
    utterance_.reset();
  }
  // With no format, pressBegan goes to prepare again instead of opening a stream.
  analyzerFormat_.reset();
  analyzerLocale_.clear();
  co_return;
}

// ---- the press microphone -----------------------------------------------------------------------------

std::optional<uint32_t> SpeakEngine::echoInput() const {
  // None sends the press to the plain microphone: when the microphone is taken, no input device is
  // known, or the input is a virtual one.
  if (micTaken && micTaken()) return std::nullopt;
  const auto device = inputDevice ? inputDevice() : std::nullopt;
  if (!device || device->isVirtualMic()) return std::nullopt;
  return device->id;
}

void SpeakEngine::prepareVoiceMic() {
  if (auto input = echoInput()) voiceMic_->prepare(*input, nullptr);
}

void SpeakEngine::setEchoCancel(bool on) {
  echoCancel_ = on;
  if (on) prepareVoiceMic();
  else if (!voiceMic_->inUse()) voiceMic_->release();
}

void SpeakEngine::startMic(const AudioFormat& format, std::shared_ptr<RecognitionStream> input) {
  (void)format;  // the stream's own format is the one converted to
  // The callback may outlive the engine: it holds the queue side weakly and drops audio once that
  // is gone, but keeps the stream alive.
  std::weak_ptr<MicSide> weak = micSide_;
  auto onAudio = [weak, input](PCMBufferPtr buffer) {
    auto side = weak.lock();
    if (!side) return;
    // Conversion leaves the capture callback for the serial queue, which keeps the buffers in
    // order and the converters on one thread at a time.
    side->queue.async([weak, input, buffer = std::move(buffer)] {
      auto side = weak.lock();
      if (!side || !side->feeding) return;
      auto converted = side->converter.convert(buffer, input->format());
      if (!converted) return;
      input->append(converted);
      side->record(converted);
      side->keep(converted);
    });
  };
  if (echoCancel_ || voiceMic_->inUse()) {
    if (auto echo = echoInput()) {
      // Set before attach, as audio arriving at once would otherwise be thrown away.
      micSide_->feeding = true;
      const bool attached = voiceMic_->attach("press", *echo, onAudio);
      debugLog(std::string("speak: mic ") + (attached ? "with echo cancellation" : "plain, echo cancellation not ready"));
      if (attached) {
        pressPlain_ = false;
        return;
      }
    }
  }
  // Reached when echo cancellation is off, has no usable input or is not ready; it lets
  // finishUtterance weigh playback as echo.
  pressPlain_ = true;
  if (!voiceMic_->inUse()) voiceMic_->release();
  if (mic_) mic_->stop();
  mic_ = parts_.makeMic(inputDevice ? inputDevice() : std::nullopt);
  mic_->onAudio = onAudio;
  micSide_->feeding = true;
  auto error = mic_->start();
  if (!error) {
    if (auto* room = dynamic_cast<RoomMic*>(mic_.get())) micLabel_ = AudioDevices::inputDevice(room->inputUnit());
    return;
  }
  // The source's own code -1: it found no input format, so there is no microphone to start.
  if (error->code == -1) {
    status(localized("没有可用的麦克风"));
  } else {
    debugLog("mic start failed: " + error->message);
    status(localized("麦克风无法启动，请在系统设置里允许%@使用麦克风", appDisplayName()));
  }
  // The press stays open but idle: its key release is ignored and the next press replaces it. The displays
  // are told, or they would show the user speaking for good.
  phase_ = Phase::idle;
  live(Phase::idle, "", "");
}

void SpeakEngine::stopMic() {
  // Waiting on the serial queue lets buffers queued earlier through and shuts out later ones, so
  // on return nothing more joins the samples or the stream.
  micSide_->queue.sync([side = micSide_.get()] { side->feeding = false; });
  voiceMic_->detach("press");
  if (mic_) mic_->stop();
  if (echoCancel_) prepareVoiceMic();
  else if (!voiceMic_->inUse()) voiceMic_->release();
}

std::pair<std::optional<std::string>, bool> SpeakEngine::takePressWAV() {
  auto samples = micSide_->queue.sync([side = micSide_.get()] { return std::exchange(side->pressSamples, {}); });
  const bool spoken = PressSpeech::spoken(samples);
  if (samples.size() < pressMinimum) return {std::nullopt, spoken};
  return {pressWAV(samples), spoken};
}

void SpeakEngine::setRecording(std::optional<std::filesystem::path> url) {
  micSide_->queue.sync([side = micSide_.get(), &url] {
    // The old recorder is dropped first; the new file is opened by record with the first buffer,
    // whose format it needs. An empty url stops recording.
    side->micRecorder.reset();
    side->micRecordURL = std::move(url);
  });
}

std::string SpeakEngine::micDeviceName() const { return micLabel_; }

// ---- the output ---------------------------------------------------------------------------------------

rt::Task<void> SpeakEngine::speak(std::string text, std::string language, std::optional<OutputDevice> device,
                                  std::optional<VoiceRoute> route) {
  auto self = shared_from_this();
  co_await output_->speak(std::move(text), std::move(language), std::move(device), std::move(route));
}

std::optional<OutputDevice> SpeakEngine::outputDevice() const {
  return SpeakOutput::chooseOutputDevice(parts_.outputs(), settings_.listenSource.peek(), settings_.speakOutput.peek(),
                                         parts_.defaultOutput());
}

void SpeakEngine::resetOutput() { output_->resetOutput(); }

void SpeakEngine::newOutputEngine() { output_->newOutputEngine(); }

// ---- recorded audio as a press ------------------------------------------------------------------------

rt::Task<bool> SpeakEngine::speakBuffers(std::vector<PCMBufferPtr> buffers) {
  auto self = shared_from_this();
  std::shared_ptr<RecognitionStream> stream;
  // Follows pressBegan's phase rule but needs neither the feature switched on nor a microphone,
  // and does not start prepare itself.
  if ((phase_ == Phase::idle || phase_ == Phase::speaking) && analyzerFormat_) stream = beginUtterance();
  if (!stream) {
    debugLog("speakBuffers: not ready");
    co_return false;
  }
  pressStarted_ = Moment::now();
  phase_ = Phase::listening;
  live(Phase::listening, "", "");
  PCMConverter converter;
  const AudioFormat format = *analyzerFormat_;
  // Each buffer is followed by a wait of its own length, so the stream is fed at the pace of
  // speech: 4096 frames at 16 kHz take 0.256 s.
  for (const auto& buffer : buffers) {
    if (auto converted = converter.convert(buffer, format)) {
      stream->append(converted);
      micSide_->queue.sync([side = micSide_.get(), &converted] { side->keep(converted); });
    }
    (void)co_await rt::sleepFor(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(buffer->duration())));
  }
  // With no key there is no tail, so the press is closed at once. true means only that the press
  // was handed on, not that it was spoken.
  releasedAt_ = Moment::now();
  finishUtterance();
  co_return true;
}

// None means the file could not be opened; one that opens without audio gives an empty list.
std::optional<std::vector<PCMBufferPtr>> SpeakEngine::readAudio(const std::filesystem::path& path) {
  auto reader = platform::audio::AudioFileReader::open(path);
  if (!reader) return std::nullopt;
  std::vector<PCMBufferPtr> buffers;
  while (auto buffer = reader->read(4096)) {
    if (buffer->frameLength() == 0) break;
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

void SpeakEngine::speakFile(const std::filesystem::path& path) {
  auto buffers = readAudio(path);
  if (!buffers) {
    debugLog("speakFile: unreadable " + path.string());
    return;
  }
  rt::spawn([](std::shared_ptr<SpeakEngine> self, std::vector<PCMBufferPtr> list) -> rt::Task<void> {
    (void)co_await self->speakBuffers(std::move(list));
  }(shared_from_this(), std::move(*buffers)));
}

}  // namespace ondrel
