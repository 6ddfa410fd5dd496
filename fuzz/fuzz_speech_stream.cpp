// Streamed speech replies (server-sent events, one JSON document or raw PCM), cut into pieces at the
// positions the first bytes choose, as the network would deliver them.
#include "app/ai/speech_decoder.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ondrel::SpeechDecoder decoder;
  decoder.mode = static_cast<ondrel::SpeechDecoder::Mode>(data[0] % 3);
  const size_t piece = 1 + data[1] % 64;
  size_t audio = 0;
  decoder.deliver = [&](std::string bytes) { audio += bytes.size(); };
  auto input = ondrel::fuzz::text(data + 2, size - 2);
  for (size_t at = 0; at < input.size() && !decoder.done; at += piece)
    decoder.data(std::string(input.substr(at, piece)));
  decoder.finish();
  return 0;
}
