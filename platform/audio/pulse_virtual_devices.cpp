/*
 * Builds, as plain text, what a Pulse-protocol server has to be told for the virtual devices to
 * exist now and at later logins. One list of module loads feeds both persisted forms, so the two
 * cannot drift apart. The text written is fenced by a begin and an end marker, and rewriting first
 * strips the fenced part, so repeating it with the same version gives the same text. Reading and
 * writing the file and talking to the server are left to the caller.
 */
#include "platform/audio/pulse_virtual_devices.h"

#include <cstdlib>
#include <sstream>

namespace ondrel::platform::audio::PulseVirtualDevices {

namespace {

// Blocks already on users' disks are found by these exact markers. With a changed marker an old
// block would pass for the user's own text and a second one would be added after it.
constexpr const char* kBegin = "# Ondrel virtual devices: begin, version ";
constexpr const char* kEnd = "# Ondrel virtual devices: end";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A version is kept to one line of plain characters: it ends up in a comment of a file the server parses.
std::string sanitized(const std::string& version) {
  std::string out;
  for (char c : version)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' ||
        c == '_')
      out += c;
  return out.empty() ? "unknown" : out;
}

std::string jsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<ModuleLoad> moduleLoads() {
  auto pair = [](const std::string& sink, const std::string& description, int channels, std::vector<ModuleLoad>& out) {
    const std::string format = channels == 1 ? " channels=1 channel_map=mono" : " channels=2 channel_map=stereo";
    // The outer double quotes keep the whole property list one module argument; the inner single
    // quotes keep the space in "Ondrel Microphone" inside the value.
    const std::string properties = "\"device.description='" + description + "'\"";
    out.push_back({"module-null-sink", "sink_name=" + sink + format + " rate=48000 sink_properties=" + properties});
    out.push_back({"module-remap-source", "source_name=" + sink + "_input master=" + sink + ".monitor" + format +
                                              " source_properties=" + properties});
  };
  std::vector<ModuleLoad> out;
  pair(kMicrophoneSink, "Ondrel Microphone", 1, out);
  pair(kSpeakerSink, "Ondrel Speaker", 2, out);
  return out;
}

Server serverKind(const std::string& serverName) {
  // "PulseAudio (on PipeWire 1.0.5)" names both servers, so only the PipeWire part can decide.
  return serverName.find("PipeWire") != std::string::npos ? Server::pipewire : Server::pulseaudio;
}

std::filesystem::path persistenceFile(Server server, const std::filesystem::path& home) {
  if (server == Server::pipewire) return home / "pipewire/pipewire-pulse.conf.d/ondrel-virtual-devices.conf";
  return home / "pulse/default.pa";
}

std::filesystem::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return ".config";
}

std::string persistenceText(Server server, const std::optional<std::string>& existing, const std::string& version) {
  // A file with nothing of the user's in it is ours to make whole.
  const auto users = existing ? withoutBlock(*existing) : std::nullopt;
  std::string base = users.value_or("");
  std::ostringstream block;
  block << kBegin << sanitized(version) << "\n";
  if (server == Server::pipewire) {
    block << "pulse.cmd = [\n";
    for (const auto& load : moduleLoads())
      block << "    { cmd = \"load-module\" args = " << jsonQuoted(load.module + " " + load.arguments)
            << " flags = [ \"nofail\" ] }\n";
    block << "]\n";
  } else {
    // Without a user file the server reads the system one; ours must keep reading it, first.
    if (!users) block << ".include /etc/pulse/default.pa\n";
    block << ".nofail\n";
    for (const auto& load : moduleLoads()) block << "load-module " << load.module << " " << load.arguments << "\n";
    block << ".fail\n";
  }
  block << kEnd << "\n";
  if (!base.empty() && base.back() != '\n') base += '\n';
  return base + block.str();
}

// Drops everything from a begin marker through the next end marker. If the end marker is missing,
// all that follows the begin marker goes too. The lines kept are each ended with a newline, even a
// last one that had none.
std::optional<std::string> withoutBlock(const std::string& text) {
  std::string out;
  bool inside = false;
  for (const auto& line : lines(text)) {
    if (line.starts_with(kBegin)) {
      inside = true;
      continue;
    }
    if (inside) {
      // The end marker has to match the whole line, while the begin marker is matched as a prefix
      // because the version follows it.
      if (line == kEnd) inside = false;
      continue;
    }
    out += line + "\n";
  }
  if (out.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::string> recordedVersion(const std::string& text) {
  for (const auto& line : lines(text))
    if (line.starts_with(kBegin)) return line.substr(std::char_traits<char>::length(kBegin));
  return std::nullopt;
}

}  // namespace ondrel::platform::audio::PulseVirtualDevices
