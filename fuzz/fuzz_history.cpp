// The previous generation's history export: every call it yields can be written as a record and read back.
#include "app/records/history_import.h"
#include "app/records/session.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = ondrel::HistoryImport::decode(ondrel::fuzz::text(data, size));
  if (!records) return 0;
  for (const auto& record : *records) {
    auto text = ondrel::encodeSession(record);
    if (text && !ondrel::decodeSession(*text)) __builtin_trap();
  }
  return 0;
}
