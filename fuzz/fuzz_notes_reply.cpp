// The language model's reply to a notes prompt, over 50 lines, and the language check of what it gives.
#include "app/notes/notes_engine.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<double> times = [] {
    std::vector<double> t;
    for (int i = 0; i < 50; ++i) t.push_back(12.0 * i);
    return t;
  }();
  auto notes = ondrel::NotesEngine::parse(ondrel::fuzz::text(data, size), times, 0);
  if (notes) (void)ondrel::NotesEngine::written(*notes, "Simplified Chinese");
  return 0;
}
