/*
 * Turns a recorded WAV into text through the AI client. It first rules out a missing client or
 * key, then uses the service's transcription if the configuration has one, and otherwise sends the
 * audio in a chat and parses the reply.
 */
#include "app/speaking/clone_hearing.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/cloud_hearing_request.h"
#include "app/settings/debug_log.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace rt = platform::runtime;

VoiceRecorder::Transcriber cloneTranscriber(std::weak_ptr<RivoZuvizo> client) {
  using Heard = VoiceRecorder::Heard;
  // Captures live in the closure, not in the coroutine frame, so the closure must still exist when
  // the body reads `client`. The parameters are taken by value and last across the awaits.
  return [client](std::vector<uint8_t> wav, double seconds, std::string locale) -> rt::Task<Heard> {
    auto failed = [](const std::string& description) {
      debugLog("voice clone: hear failed: " + description);
      return Heard{"", platform::text::localized("没能听写这段录音：%@", description)};
    };
    // This strong reference keeps the client alive until the coroutine ends.
    auto dora = client.lock();
    if (!dora) co_return Heard{};
    // A service that cannot hear the reading says so, rather than the reading seeming unclear.
    const Heard needsKey{"", platform::text::localized("需先在“AI 服务”中填入 Dora key，才能使用你自己的声音。")};
    if (!dora->key() || dora->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid)) co_return needsKey;
    const std::string bytes(wav.begin(), wav.end());
    const AIConfig config = dora->config();
    if (config.transcribes()) {
      auto heard = co_await dora->transcribe(bytes, std::nullopt, 12);
      if (!heard) co_return failed(heard.error().description);
      co_return Heard{heard->text, std::nullopt};
    }
    if (!config.provider.hearsAudio) co_return needsKey;
    const std::optional<std::string> hint = locale;
    auto request = CloudHearing::request(bytes, seconds, locale, hint, {}, RivoZuvizo::Priority::notes, "voice-clone");
    auto reply = co_await dora->chat(std::move(request));
    if (!reply) co_return failed(reply.error().description);
    // A reply that does not parse gives empty text without a failure message.
    const auto heard = CloudHearing::parse(*reply, locale, hint, seconds);
    co_return Heard{heard ? heard->original : std::string(), std::nullopt};
  };
}

}  // namespace ondrel
