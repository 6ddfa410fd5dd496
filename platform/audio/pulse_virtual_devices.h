// The user-level form of the virtual microphone and speaker on a Pulse-protocol server: a null sink each,
// with a remapped source of the same description reading its monitor (so applications list a microphone,
// not a monitor). What is loaded now is persisted for later logins: PipeWire's Pulse server reads a
// pipewire-pulse.conf.d fragment; PulseAudio a user default.pa that includes the system one first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::audio {

namespace PulseVirtualDevices {

// Names of every sink and source made here start with this.
inline constexpr const char* kSinkPrefix = "ondrel_";
inline constexpr const char* kMicrophoneSink = "ondrel_microphone";
inline constexpr const char* kSpeakerSink = "ondrel_speaker";

struct ModuleLoad {
  std::string module, arguments;
  bool operator==(const ModuleLoad&) const = default;
};
// The modules to load, in order (each sink before its source).
std::vector<ModuleLoad> moduleLoads();

enum class Server { pulseaudio, pipewire };
// Which persisted form a server reads, from its name ("pulseaudio", "PulseAudio (on PipeWire 1.0.5)").
Server serverKind(const std::string& serverName);
// The persistence file under the user's configuration folder.
std::filesystem::path persistenceFile(Server server, const std::filesystem::path& configHome);
// The user's configuration folder: XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path configHome();

// The file's new text: `existing` (nullopt: no file) with our block (replacing an earlier one) carrying
// `version`. A PulseAudio file with nothing of the user's includes the system default.pa first.
std::string persistenceText(Server server, const std::optional<std::string>& existing, const std::string& version);
// The text without our block; nullopt when nothing of the user's is left (the file goes).
std::optional<std::string> withoutBlock(const std::string& text);
// The version our block records; nullopt without a block.
std::optional<std::string> recordedVersion(const std::string& text);

}  // namespace PulseVirtualDevices

}  // namespace ondrel::platform::audio
