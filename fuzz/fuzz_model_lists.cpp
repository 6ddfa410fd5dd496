// Model catalogues of the AI services.
#include "app/ai/ai_provider.h"
#include "fuzz/fuzz_support.h"

// Both readers get the same bytes and their results are dropped, so only a crash or an uncaught
// exception counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)ondrel::AIConfig::textModels(ondrel::fuzz::text(data, size), {"recommended-1", "recommended-2"});
  (void)ondrel::AIProvider::customBase(ondrel::fuzz::text(data, size));
  return 0;
}
