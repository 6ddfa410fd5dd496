/*
 * Answers that no recogniser exists, whatever locale is asked for.
 */
#include "app/listening/speech_recognizer.h"

namespace ondrel {

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::forLocale(std::string_view) { return nullptr; }

}  // namespace ondrel
