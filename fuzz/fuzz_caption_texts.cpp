// Texts heard from the speech services (captions, hearing replies, transcriptions): read, cleaned, cut into
// lines and joined. The first byte picks the language; a NUL, if any, separates a second text.
#include "app/listening/caption_tracker.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/heard_text.h"
#include "fuzz/fuzz_support.h"

using namespace ondrel;

// One input runs through all the text functions in turn. Their results are dropped, so only a
// crash, a hang or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is needed for the choices below; the text after it may be empty.
  if (size < 1) return 0;
  static const std::string_view languages[] = {"en", "zh-CN", "ja", "ko", "de", ""};
  const auto language = languages[data[0] % std::size(languages)];
  auto input = fuzz::text(data + 1, size - 1);
  auto separator = input.find('\0');
  // Without a NUL, find gives npos and this takes the whole input, while second stays empty. Later
  // NULs remain inside second.
  auto first = input.substr(0, separator);
  auto second = separator == std::string_view::npos ? std::string_view() : input.substr(separator + 1);
  // Ranges from 1 to 16 and comes from the same byte as the language: byte 8 gives "ja" and 9
  // seconds.
  const double seconds = 1.0 + data[0] % 16;

  (void)CloudHearing::parse(input, language, std::string(second), seconds);
  (void)CloudHearing::transcript(first, std::string(second), std::nullopt, language, seconds);
  (void)CloudHearing::normalize(std::string(first), "en");

  auto cleaned = HeardText::clean(first);
  (void)HeardText::fuller(first, second);
  (void)HeardText::size(first);
  (void)HeardText::endsSentence(first);
  (void)HeardText::endsInLatin(first);
  (void)HeardText::splitAtSentenceEnd(first);
  auto cuts = HeardText::boundaries(cleaned, language);
  // Measured on the cleaned text, so that the split at half of it fits the text being split.
  const int length = HeardText::size(cleaned);
  for (auto kind : {HeardText::Boundary::word, HeardText::Boundary::clause, HeardText::Boundary::sentence})
    (void)HeardText::split(cleaned, length / 2, kind, length, language);
  (void)HeardText::continues(first, second, seconds / 4, data[0] & 1);
  (void)HeardText::join(first, second);
  (void)HeardText::fullWidthPunctuation(first, language);
  (void)CaptionTracker::sameText(std::string(first), std::string(second));
  return 0;
}
