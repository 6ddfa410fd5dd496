// Audio files of any kind (imports, recordings left by a crash): opened and decoded to the end.
#include "fuzz/fuzz_support.h"
#include "platform/audio/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = ondrel::fuzz::writeScratch("input.audio", data, size);
  auto reader = ondrel::platform::audio::AudioFileReader::open(path);
  if (!reader) return 0;
  size_t frames = 0;
  while (auto buffer = reader->read(4096)) {
    frames += buffer->frameLength();
    if (frames > 48000 * 60) break;  // a minute of audio says enough
  }
  return 0;
}
