// The strict JSON reader and the writer behind every file and reply: whatever is read is written back and
// read again unchanged; dates round-trip through their text.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/runtime/time_limits.h"
#include "platform/storage/json_coding.h"

using namespace ondrel::platform::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = ondrel::fuzz::text(data, size);
  if (auto value = decodeJson(input)) {
    for (bool pretty : {true, false}) {
      auto text = encodeJson(*value, {.pretty = pretty, .escapeSlashes = true});
      if (!text) continue;  // a non-finite number (never read from JSON text)
      auto again = decodeJson(*text);
      if (!again || *again != *value) __builtin_trap();
    }
  }
  if (auto date = parseIso8601Lenient(input)) {
    if (parseIso8601Strict(iso8601(*date)) != std::chrono::floor<std::chrono::seconds>(
                                                   std::clamp(*date, ondrel::platform::runtime::earliestDate(),
                                                              ondrel::platform::runtime::latestDate())))
      __builtin_trap();
  }
  (void)parseIso8601Strict(input, true);
  return 0;
}
