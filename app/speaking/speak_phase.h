#pragma once

namespace ondrel {

// The push-to-talk phases, in order (`SpeakEngine::Phase`).
enum class SpeakPhase { idle, listening, translating, speaking };

}  // namespace ondrel
