#include "app/speaking/clone_hearing.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/cloud_hearing_request.h"
#include "app/settings/debug_log.h"

namespace ondrel {

namespace rt = platform::runtime;

VoiceRecorder::Transcriber cloneTranscriber(std::weak_ptr<RivoZuvizo> client) {
  return [client](std::vector<uint8_t> wav, double seconds, std::string locale) -> rt::Task<std::string> {
    auto dora = client.lock();
    if (!dora || !dora->key() || dora->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid)) co_return "";
    const std::string bytes(wav.begin(), wav.end());
    const AIConfig config = dora->config();
    if (config.transcribes()) {
      auto heard = co_await dora->transcribe(bytes, std::nullopt, 12);
      if (!heard) {
        debugLog("voice clone: hear failed: " + heard.error().description);
        co_return "";
      }
      co_return heard->text;
    }
    if (!config.provider.hearsAudio) co_return "";
    const std::optional<std::string> hint = locale;
    auto request = CloudHearing::request(bytes, seconds, locale, hint, {}, RivoZuvizo::Priority::notes, "voice-clone");
    auto reply = co_await dora->chat(std::move(request));
    if (!reply) {
      debugLog("voice clone: hear failed: " + reply.error().description);
      co_return "";
    }
    const auto heard = CloudHearing::parse(*reply, locale, hint, seconds);
    co_return heard ? heard->original : std::string();
  };
}

}  // namespace ondrel
