/*
 * Decodes a whole file up front, converts it to the player's format and queues it as one buffer; a
 * failure on the way returns null and drops the player.
 */
#include "app/speaktest/audio_file_player.h"

#include "app/audio/device_player_output.h"
#include "platform/audio/audio_file.h"

namespace ondrel {

AudioFilePlayer::AudioFilePlayer() : player_([] { return std::make_unique<DevicePlayerOutput>(); }) {}

std::unique_ptr<AudioFilePlayer> AudioFilePlayer::play(const std::filesystem::path& file, std::string* error) {
  auto reader = platform::audio::AudioFileReader::open(file, error);
  if (!reader) return nullptr;
  auto all = reader->readAll();
  if (!all || all->frameLength() == 0 || reader->failed()) {
    if (error) *error = reader->failed() ? "unreadable audio" : "no audio";
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<AudioFilePlayer> out(new AudioFilePlayer());
  PCMConverter converter;
  auto speech = converter.convert(all, out->player_.format);
  if (!speech) {
    if (error) *error = "no converter";
    return nullptr;
  }
  // start returns a message on failure; an empty result means success.
  if (auto failed = out->player_.start(std::nullopt)) {
    if (error) *error = *failed;
    return nullptr;
  }
  const float* samples = speech->floatChannelData(0);
  out->player_.enqueue(std::vector<float>(samples, samples + speech->frameLength()));
  // Taken from the decoded file, not from the converted samples.
  out->duration_ = all->duration();
  return out;
}

}  // namespace ondrel
