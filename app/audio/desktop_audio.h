#pragma once

#include <memory>

namespace ondrel::platform::audio {
class AudioSystem;
}

namespace ondrel {

// At start: picks the audio system (ONDREL_AUDIO=sim|pulse forces one; else the desktop's sound server when
// one answers, else the simulation, logged) and installs it as the shared one. On a sound server the running
// applications that "who uses a microphone" sees are its clients and the known meeting applications' processes.
std::shared_ptr<platform::audio::AudioSystem> installDesktopAudio();

}  // namespace ondrel
