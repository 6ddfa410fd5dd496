// The defaults file, read at every launch: any content loads (or is set aside) and can be written again.
#include "fuzz/fuzz_support.h"
#include "platform/storage/defaults.h"

using namespace ondrel::platform::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = ondrel::fuzz::writeScratch("defaults.json", data, size);
  FileDefaults defaults(path);
  for (const auto& key : defaults.keys()) {
    (void)defaults.string(key);
    (void)defaults.stringMap(key);
    (void)defaults.stringArray(key);
    (void)defaults.date(key);
    (void)defaults.integer(key);
  }
  defaults.setBool("fuzzed", true);
  defaults.flush();
  return 0;
}
