#pragma once

namespace ondrel::platform::system {

// Whether this application may use speech recognition; the raw values are the system permission's.
enum class SpeechRecognitionAuthorization { notDetermined, denied, restricted, authorized };

// The desktop's: Linux asks no permission for speech recognition, so it is authorized.
inline SpeechRecognitionAuthorization speechRecognitionStatus() { return SpeechRecognitionAuthorization::authorized; }

}  // namespace ondrel::platform::system
