#pragma once

#include <memory>

#include "app/speaking/voice_recorder.h"

namespace ondrel {

class RivoZuvizo;

// The recorder's transcriber on the AI client, heard the way recognised speech pieces are: the service's
// transcription when it offers one, else a chat with the audio; nothing without a usable key or when the
// client is gone; a failed request gives its own message.
VoiceRecorder::Transcriber cloneTranscriber(std::weak_ptr<RivoZuvizo> client);

}  // namespace ondrel
