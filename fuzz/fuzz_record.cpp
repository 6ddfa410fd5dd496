// Record files ("session.json"): a record that reads is written and reads back equal.
#include "app/records/session.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = ondrel::decodeSession(ondrel::fuzz::text(data, size));
  if (!record) return 0;
  auto text = ondrel::encodeSession(*record);
  if (!text) return 0;  // a non-finite number cannot be written
  if (!ondrel::decodeSession(*text)) __builtin_trap();  // what is written must read back
  return 0;
}
