// A private PipeWire for tests: pipewire, wireplumber and pipewire-pulse started in a folder of their own
// (runtime, configuration, state), no system service, no D-Bus (both bus addresses lead nowhere), no
// hardware (wireplumber's device monitors are off). The devices are the same default.pa lines a PulseDaemon
// takes: loaded by pipewire-pulse at its start, so they come back when it restarts.
// `makeSoundServer` makes either server, for tests that run over both.
#pragma once

#include <memory>
#include <sstream>

#include "platform/audio/pulse_daemon_fixture.h"

namespace ondrel::platform::audio::testing {

class PipeWireDaemon : public SoundServer {
 public:
  // `pulseFragment`: a pipewire-pulse.conf.d fragment of the user's, read after the devices' own.
  explicit PipeWireDaemon(std::vector<std::string> devices = standardDevices(), const std::string& pulseFragment = "")
      : SoundServer("ondrel-pipewire") {
    if (folder_.empty()) return;
    namespace fs = std::filesystem;
    for (auto sub : {"runtime", "state", "home", "config/pipewire/pipewire-pulse.conf.d",
                     "config/wireplumber/main.lua.d", "config/wireplumber/bluetooth.lua.d"})
      fs::create_directories(folder_ / sub);
    fs::permissions(folder_ / "runtime", fs::perms::owner_all);
    std::ostringstream commands;
    commands << "pulse.cmd = [\n";
    for (const auto& line : devices) {
      if (line.starts_with("load-module "))
        commands << "  { cmd = \"load-module\" args = " << quoted(line.substr(12)) << " }\n";
      else if (line.starts_with("set-default-"))
        defaults_.push_back(line);
      for (std::string_view key : {"sink_name=", "source_name="})
        if (const auto at = line.find(key); at != std::string::npos) {
          const auto from = at + key.size();
          names_.push_back(line.substr(from, line.find(' ', from) - from));
        }
    }
    commands << "]\n";
    std::ofstream(folder_ / "config/pipewire/pipewire-pulse.conf.d/test-devices.conf") << commands.str();
    if (!pulseFragment.empty())
      std::ofstream(folder_ / "config/pipewire/pipewire-pulse.conf.d/user.conf") << pulseFragment;
    // No sound cards, cameras or Bluetooth; no portal (it would ask the session bus). Read before the
    // enable-all scripts (90-).
    std::ofstream(folder_ / "config/wireplumber/main.lua.d/51-test.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"
           "default_access.properties[\"enable-flatpak-portal\"] = false\n";
    std::ofstream(folder_ / "config/wireplumber/bluetooth.lua.d/51-test.lua") << "bluez_monitor.enabled = false\n";
    const std::string nowhere = "unix:path=" + (folder_ / "no-bus").string();
    env_ = {
        "HOME=" + (folder_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
        "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
        "XDG_STATE_HOME=" + (folder_ / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + nowhere,
        "DBUS_SYSTEM_BUS_ADDRESS=" + nowhere,
        "PIPEWIRE_LOG_SYSTEMD=false",  // to the log files, not the journal
        "PATH=/usr/bin:/bin",
    };
    remember("PULSE_SERVER", "unix:" + pulseSocket());
    pipewire_ = start({"pipewire"}, env_, folder_ / "pipewire.log", true);
    if (pipewire_ <= 0 || !awaitSocket(pipewire_, (folder_ / "runtime/pipewire-0").string())) return;
    wireplumber_ = start({"wireplumber"}, env_, folder_ / "wireplumber.log", true);
    if (wireplumber_ <= 0) return;
    launch();
  }

  ~PipeWireDaemon() override {
    for (pid_t* pid : {&pulse_, &wireplumber_, &pipewire_})
      if (*pid > 0) stop(*pid);
  }

  SoundServerKind kind() const override { return SoundServerKind::pipewire; }
  std::vector<std::string> programs() const override { return {"pipewire", "wireplumber", "pipewire-pulse"}; }
  // Only the Pulse server restarts, as `systemctl --user restart pipewire-pulse` would: what it loaded at
  // run time goes, its configuration's devices come again with new indexes.
  bool restart() override {
    kill9(pulse_);
    ready_ = false;
    if (pipewire_ > 0 && wireplumber_ > 0) launch();
    return ready_;
  }
  pid_t pid() const override { return pulse_; }
  std::string log() const override {
    std::string out;
    for (auto name : {"pipewire", "wireplumber", "pipewire-pulse"})
      out += std::string("--- ") + name + "\n" + fileText(folder_ / (std::string(name) + ".log"));
    return out;
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string pulseSocket() const { return (folder_ / "runtime/pulse/native").string(); }

  // Ready once the Pulse server answers with every device listed and the defaults in force (bounded).
  void launch() {
    pulse_ = start({"pipewire-pulse"}, env_, folder_ / "pipewire-pulse.log", true);
    if (pulse_ <= 0 || !awaitSocket(pulse_, pulseSocket())) return;
    auto listed = [&] {
      const auto all = output({"pactl", "list", "short", "sinks"}) + output({"pactl", "list", "short", "sources"});
      for (const auto& name : names_)
        if (all.find("\t" + name + "\t") == std::string::npos) return false;
      return true;
    };
    if (!eventually(listed, std::chrono::seconds(15))) return;
    // WirePlumber keeps the defaults over the Pulse server's restart, as a desktop's does.
    if (std::exchange(defaultsSet_, true)) {
      ready_ = true;
      return;
    }
    for (const auto& line : defaults_) {
      const auto space = line.find(' ');
      const auto command = line.substr(0, space), device = line.substr(space + 1);
      output({"pactl", command, device});
      const auto read = "get-" + command.substr(4);
      if (!eventually([&] { return output({"pactl", read}) == device + "\n"; }, std::chrono::seconds(15))) return;
    }
    ready_ = true;
  }

  std::vector<std::string> env_, defaults_, names_;
  pid_t pipewire_ = 0, wireplumber_ = 0, pulse_ = 0;
  bool defaultsSet_ = false;
};

inline std::unique_ptr<SoundServer> makeSoundServer(SoundServerKind kind,
                                                    std::vector<std::string> devices = SoundServer::standardDevices()) {
  if (kind == SoundServerKind::pipewire) return std::make_unique<PipeWireDaemon>(std::move(devices));
  return std::make_unique<PulseDaemon>(std::move(devices));
}

// For the names of tests run over both servers.
inline std::string soundServerName(SoundServerKind kind) {
  return kind == SoundServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

}  // namespace ondrel::platform::audio::testing
