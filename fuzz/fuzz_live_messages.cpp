// Frames from the live translation service, and the base64 speech inside them.
#include "app/relay/gemini_live_messages.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = ondrel::fuzz::text(data, size);
  (void)ondrel::gemini::parseServerMessage(input);
  (void)ondrel::gemini::base64Decode(input);
  return 0;
}
