/*
 * Takes one voice recording at a time from microphone to verdict. start() opens a source whose
 * callback converts buffers to 16 kHz samples, stopCapture() turns them into the WAV file, and
 * finish() hands that file to check(), which waits for the transcriber and then judges text and
 * pace. Phase, level and seconds belong to the main thread. The capture thread shares just the
 * Capture object, under its lock, and posts the level across.
 */
#include "app/speaking/voice_recorder.h"

#include "platform/text/c_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/audio/cloud_hearing.h"
#include "app/audio/room_mic.h"
#include "app/settings/debug_log.h"
#include "app/speaking/voice_reference.h"
#include "platform/crypto/crypto.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace rt = platform::runtime;
namespace storage = platform::storage;
using platform::text::localized;

namespace {

// Seconds, both inclusive: a recording of exactly 8 is accepted, and one that reaches 30 is
// finished by the timer.
constexpr double kShortest = 8;
constexpr double kLongest = 30;

// Writes 16 random bytes as 36 characters in groups of 8-4-4-4-12. Bytes 6 and 8 have their top
// bits fixed: 0xAB at byte 6 becomes 0x4B, and 0xFF at byte 8 becomes 0xBF.
std::string uuidText() {
  const auto bytes = platform::crypto::randomBytes(16);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    uint8_t b = bytes[i];
    if (i == 6) b = static_cast<uint8_t>((b & 0x0f) | 0x40);  // version 4
    if (i == 8) b = static_cast<uint8_t>((b & 0x3f) | 0x80);  // RFC 4122 variant
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out;
}

VoiceRecorder::Phase failed(std::string message) { return {VoiceRecorder::PhaseKind::failed, std::move(message)}; }

}  // namespace

VoiceRecorder::SourceFactory VoiceRecorder::roomMicSource() {
  return [](const std::optional<OutputDevice>& device) -> std::unique_ptr<AudioSource> {
    return std::make_unique<RoomMic>(device);
  };
}

// The file name is drawn once per recorder, so each new recording replaces the last one while two
// recorders do not collide.
VoiceRecorder::VoiceRecorder(SourceFactory makeSource, Transcriber transcribe)
    : makeSource_(std::move(makeSource)),
      transcribe_(std::move(transcribe)),
      url_(storage::temporaryFolder() / ("ondrel-voice-" + uuidText() + ".wav")) {}

// Level updates still queued and a check() still waiting hold weak references to alive_. These
// expire with the recorder, and the code then returns without touching it.
VoiceRecorder::~VoiceRecorder() {
  *alive_ = false;
  stopCapture();
}

void VoiceRecorder::publish() {
  if (onChange) onChange();
}

void VoiceRecorder::start(std::string locale, std::optional<OutputDevice> device) {
  // Comes first because it may still write the file of a running recording, which is then deleted
  // below.
  stopCapture();
  locale_ = std::move(locale);
  transcript_.clear();
  (void)storage::removeItem(url_);

  // Each recording gets a fresh Capture, so a late buffer from an earlier one cannot add samples
  // to this one.
  capture_ = std::make_shared<Capture>();
  capture_->open = true;
  source_ = makeSource_(device);
  std::weak_ptr<Capture> weakCapture = capture_;
  std::weak_ptr<bool> alive = alive_;
  source_->onAudio = [this, weakCapture, alive](PCMBufferPtr buffer) {
    auto capture = weakCapture.lock();
    if (!capture || !buffer) return;
    float peak = 0;
    for (float s : buffer->channelSamples(0)) peak = std::max(peak, std::fabs(s));
    {
      // One lock covers the test, the conversion and the append, because stopCapture() flushes the
      // same converter. A buffer that was waiting here during a stop finds open false and is
      // dropped.
      std::lock_guard lock(capture->lock);
      if (!capture->open) return;
      if (auto out = capture->converter.convert(buffer, AudioFormat::int16Mono(16000))) {
        const int16_t* data = out->int16ChannelData(0);
        capture->samples.insert(capture->samples.end(), data, data + out->frameLength());
      }
    }
    // This runs later, perhaps after a cancel or after the recorder is gone, hence both tests.
    rt::RunLoop::main().post([this, alive, peak] {
      if (!alive.lock() || phase_.kind != PhaseKind::recording) return;
      // A peak of 0.3 shows as 0.75, and 0.4 or more fills the meter.
      level_ = std::min(peak * 2.5f, 1.0f);
      publish();
    });
  };
  // The callback is already set, so the first buffer is not lost. On failure source and capture
  // are dropped directly and no WAV is written.
  if (auto error = source_->start()) {
    source_.reset();
    capture_.reset();
    // The source's own code -1: it found no usable input format; otherwise the unit did not start.
    phase_ = failed(error->code == -1 ? localized("麦克风没收到声音，请检查麦克风权限")
                                      : localized("无法打开麦克风：") + error->message);
    publish();
    return;
  }
  started_ = rt::RunLoop::main().now();
  seconds_ = 0;
  phase_ = {PhaseKind::recording, {}};
  // Time is taken from the clock, not counted in ticks, so a late tick adds no error. finish()
  // cancels this very timer and is therefore the last step.
  timer_ = rt::Timer::every(std::chrono::milliseconds(100), [this] {
    seconds_ = std::chrono::duration<double>(rt::RunLoop::main().now() - started_).count();
    publish();
    if (seconds_ >= kLongest) finish();
  });
  publish();
}

// Stops the source before the samples are taken, so no late buffer lands in a finished file.
void VoiceRecorder::stopCapture() {
  timer_.cancel();
  if (source_) {
    source_->stop();
    source_->onAudio = nullptr;
    source_.reset();
  }
  if (capture_) {
    std::vector<int16_t> samples;
    {
      std::lock_guard lock(capture_->lock);
      capture_->open = false;
      // The converter may still hold back some samples; they are added under the lock that closes
      // the capture.
      if (auto tail = capture_->converter.finish()) {
        const int16_t* data = tail->int16ChannelData(0);
        capture_->samples.insert(capture_->samples.end(), data, data + tail->frameLength());
      }
      // Takes the samples out so that the encoding and file writing below run without the lock.
      samples.swap(capture_->samples);
    }
    const auto wav = CloudHearing::wav(samples);
    (void)storage::writePrivateFile(url_, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                                    storage::Durability::Unsynced);
    capture_.reset();
  }
  level_ = 0;
}

void VoiceRecorder::finish() {
  // Makes a second call harmless, for example a stop pressed just after the 30 second limit.
  if (phase_.kind != PhaseKind::recording) return;
  stopCapture();
  // seconds_ is the value of the last 100 ms tick, so stopping at 7.95 s counts as 7.9 and is too
  // short.
  if (seconds_ < kShortest) {
    phase_ = failed(localized("录音太短了，请至少朗读 %lld 秒", static_cast<long long>(kShortest)));
    publish();
    return;
  }
  phase_ = {PhaseKind::checking, {}};
  publish();
  auto bytes = storage::readFile(url_).value_or(std::string());
  std::vector<uint8_t> wav(bytes.begin(), bytes.end());
  rt::spawn(check(std::move(wav), seconds_));
}

rt::Task<void> VoiceRecorder::check(std::vector<uint8_t> wav, double seconds) {
  // Taken before the wait, since the recorder may no longer exist when the transcriber answers.
  std::weak_ptr<bool> alive = alive_;
  const std::string locale = locale_;
  Heard heard;
  if (transcribe_) heard = co_await transcribe_(std::move(wav), seconds, locale);
  // After a cancel the phase is idle, so the late answer is ignored.
  if (!alive.lock() || phase_.kind != PhaseKind::checking) co_return;
  // A request that failed says so; "not heard" is for a recording that was heard as almost nothing.
  if (heard.failure) {
    phase_ = failed(*heard.failure);
    publish();
    co_return;
  }
  std::string text = platform::text::trimWhitespaceAndNewlines(heard.text);
  transcript_ = text;
  // Counts visible characters, not bytes, so six Chinese characters are enough and five are not.
  const size_t characters = platform::text::graphemeCount(text);
  if (characters < 6) {
    phase_ = failed(localized("没听清录音内容，请换个安静的地方再录一次"));
    publish();
    co_return;
  }
  // Without a measurable pace the reading is not called slow and still becomes ready.
  const auto pace = VoiceReference::pace(url_, text);
  const std::string paceText = pace ? platform::text::cFormat("%.1f", *pace) : "-";
  debugLog("voice clone: " + std::to_string(characters) + " chars, pace " + paceText + "/s");
  if (pace && VoiceReference::isSlow(text, *pace)) {
    phase_ = failed(localized("读得有点慢，克隆的声音也会这么慢。请用平时说话的语速再录一次"));
  } else {
    phase_ = {PhaseKind::ready, {}};
  }
  publish();
}

void VoiceRecorder::cancel() {
  // Writes the WAV of a running recording, so the file can only be removed after it.
  stopCapture();
  phase_ = {PhaseKind::idle, {}};
  (void)storage::removeItem(url_);
  publish();
}

}  // namespace ondrel
