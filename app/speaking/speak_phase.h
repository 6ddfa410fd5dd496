#pragma once

namespace ondrel {

// The push-to-talk phases, in order (`SpeakEngine::Phase`). Header-only, so the subtitle bar names them
// without linking the speaking engine.
enum class SpeakPhase { idle, listening, translating, speaking };

}  // namespace ondrel
