// The language model's reply naming the voices of a record, read against a record with three voices.
#include "app/records/session.h"
#include "app/speakers/speaker_naming.h"
#include "fuzz/fuzz_support.h"

namespace {

const ondrel::Session& record() {
  // Built on the first call and then shared, so every input is read against the same record.
  static const ondrel::Session session = [] {
    ondrel::Session s;
    s.id = "fuzz";
    // One character per line: 'm' is "me" without a voice, a digit is "them" with that voice, and
    // '-' is "them" with no voice set. The twelve characters give l1 to l12, from 0 to 82.5.
    const char* pattern = "0m01-2m21001";
    for (int i = 0; pattern[i]; ++i) {
      ondrel::TranscriptLine line;
      line.id = "l" + std::to_string(i + 1);
      line.t = 7.5 * i;
      line.src = "line " + std::to_string(i + 1) + " with a name";
      line.speaker = pattern[i] == 'm' ? "me" : "them";
      if (pattern[i] >= '0' && pattern[i] <= '9') line.voice = pattern[i] - '0';
      s.lines.push_back(line);
    }
    return s;
  }();
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [found, refuted] = ondrel::SpeakerNameGuess::read(ondrel::fuzz::text(data, size), record());
  // Goes on to check the evidence of each name found, against the same record it was read with.
  for (const auto& [voice, guess] : found) (void)ondrel::SpeakerNameGuess::holds(guess.evidence, voice, record());
  return 0;
}
