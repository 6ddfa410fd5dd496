// Private sound servers for tests and benchmarks, each in a folder of its own (runtime, state, sockets, logs,
// configuration), null sinks only, no hardware. While one lives, this process and the programs it starts
// reach it through PULSE_SERVER (autospawn off); the user's own server is never touched. PulseDaemon is a
// pulseaudio daemon; PipeWireDaemon (pipewire_daemon_fixture.h) a PipeWire with its Pulse server. A test
// of one starts with SKIP_WITHOUT_SOUND_SERVER(server): where scripts/setup --tests left a server's package
// out, since the desktop's own cannot stand beside it, the test skips and says so.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ondrel::platform::audio::testing {

enum class SoundServerKind { pulseaudio, pipewire };

// Where scripts/setup --tests lists the test packages it left out, one "package: why" a line.
inline std::filesystem::path setupLeftOutFile() {
  const char* state = std::getenv("ONDREL_SETUP_STATE");
  return std::filesystem::path(state && *state ? state : "/var/lib/ondrel-setup") / "left-out";
}

// Why `programs` cannot start here, "" when all can: each one not installed in `dirs` (the PATH the servers
// start with), with the reason scripts/setup gave in `leftOut` when it left out the package of that name.
inline std::string absentPrograms(const std::vector<std::string>& programs,
                                  const std::vector<std::filesystem::path>& dirs = {"/usr/bin", "/bin"},
                                  const std::filesystem::path& leftOut = setupLeftOutFile()) {
  std::string why;
  for (const auto& program : programs) {
    if (std::ranges::any_of(dirs, [&](const auto& dir) { return ::access((dir / program).c_str(), X_OK) == 0; }))
      continue;
    std::string reason = "scripts/setup --tests installs it";
    std::ifstream in(leftOut);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(program + ": "))
        reason = "scripts/setup --tests left it out: " + line.substr(program.size() + 2);
    why += (why.empty() ? "" : "; ") + program + " is not installed (" + reason + ")";
  }
  return why;
}

// What both servers share: the folder, the client programs run against the server, the environment
// variables set while it lives.
class SoundServer {
 public:
  // The devices every test finds: "Test Speakers" (the default output), "Room Feed" (a sink whose sound
  // the input hears) and "Test Microphone" (the default input, remapping the feed's monitor). Lines of a
  // default.pa: "load-module ..." and "set-default-sink/source ...".
  static std::vector<std::string> standardDevices() {
    return {
        "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
        "sink_properties=\"device.description='Test Speakers'\"",
        "load-module module-null-sink sink_name=room_feed rate=48000 channels=1 channel_map=mono "
        "sink_properties=\"device.description='Room Feed'\"",
        "load-module module-remap-source source_name=test_mic master=room_feed.monitor channels=1 channel_map=mono "
        "source_properties=\"device.description='Test Microphone'\"",
        "set-default-sink speakers",
        "set-default-source test_mic",
    };
  }

  virtual ~SoundServer() {
    for (auto pid : children_) stop(pid);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  virtual SoundServerKind kind() const = 0;
  // The server dies (as in a crash: no goodbye to its clients) and a new one starts in its place, with the
  // configuration only (what was loaded into the old one at run time is gone). Ready again on true.
  virtual bool restart() = 0;
  virtual std::string log() const = 0;
  // The process that speaks the Pulse protocol.
  virtual pid_t pid() const = 0;
  // The programs the server runs.
  virtual std::vector<std::string> programs() const = 0;

  bool ready() const { return ready_; }
  // Why the server cannot start here (absentPrograms), "" when it can.
  std::string absent() const { return absentPrograms(programs()); }
  const std::filesystem::path& folder() const { return folder_; }

  // Starts a client program (paplay, parecord, pactl) against this server; stopped with the server at the
  // latest. `output`: a file taking its standard output.
  pid_t run(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& output = std::nullopt) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");  // the tests read the tools' output, which would otherwise be translated
    const pid_t pid = start(argv, env, output);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  // Waits for a program started by run(); its exit status, -1 when it did not end in `limit`.
  int wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Runs a program to its end and returns its standard output ("" when it failed).
  std::string output(const std::vector<std::string>& argv) {
    const auto file = folder_ / ("out-" + std::to_string(++outputs_));
    const pid_t pid = run(argv, file);
    if (pid <= 0 || wait(pid) != 0) return "";
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void terminate(pid_t pid) {
    stop(pid);
    std::erase(children_, pid);
  }
  // Plays a sound file into "Room Feed", so "Test Microphone" hears it. At a low latency the null sink takes
  // it at the pace it is played: at its default one it takes two seconds at once, lost for a recording
  // that begins a moment later.
  pid_t playIntoMicrophone(const std::filesystem::path& file) {
    return run({"paplay", "--device=room_feed", "--latency-msec=20", file.string()});
  }
  // The sources the server lists: index to name.
  std::map<std::string, std::string> sourceNames() {
    std::map<std::string, std::string> names;
    std::istringstream sources(output({"pactl", "list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) names[index] = name;
    }
    return names;
  }
  // Whether a record stream is on the source named `source`, as the server lists them.
  bool recordsFrom(const std::string& source) {
    const auto names = sourceNames();
    std::istringstream outputs(output({"pactl", "list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
      std::istringstream fields(line);
      std::string index, on;
      if (fields >> index >> on && names.contains(on) && names.at(on) == source) return true;
    }
    return false;
  }

 protected:
  explicit SoundServer(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    {
      std::ofstream client(folder_ / "client.conf");
      client << "autospawn = no\n";
    }
    remember("PULSE_CLIENTCONFIG", (folder_ / "client.conf").string());
  }

  // `output`: a file taking the program's standard output. A `server` ends with this process even when a
  // test dies before stopping it, and its standard error goes to `output` too.
  static pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::optional<std::filesystem::path>& output = std::nullopt, bool server = false) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (server) {
      const int fd = output ? ::open(output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
      }
      if (fd >= 0) ::close(fd);
      return pid;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  static void stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  static void kill9(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = 0;
  }

  // Waits (bounded) until `process` accepts connections on `socket`; false when it ended first.
  static bool awaitSocket(pid_t& process, const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(process, &status, WNOHANG) == process) {
        process = 0;
        return false;
      }
      if (accepts(socket)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  void remember(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::string fileText(const std::filesystem::path& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path folder_;
  bool ready_ = false;

 private:
  std::vector<pid_t> children_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int outputs_ = 0;
};

class PulseDaemon : public SoundServer {
 public:
  explicit PulseDaemon(std::vector<std::string> devices = standardDevices()) : SoundServer("ondrel-pulse") {
    if (folder_.empty()) return;
    for (auto sub : {"runtime", "state", "home", "config"}) std::filesystem::create_directories(folder_ / sub);
    const auto socket = (folder_ / "native").string();
    {
      std::ofstream config(folder_ / "daemon.pa");
      config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n";
      for (const auto& line : devices) config << line << "\n";
    }
    env_ = {
        "HOME=" + (folder_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
        "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(),
        "PULSE_STATE_PATH=" + (folder_ / "state").string(),
        "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
        "PATH=/usr/bin:/bin",
    };
    args_ = {"pulseaudio",
             "-n",
             "--daemonize=no",
             // A test that dies before stopping it leaves no daemon behind for long:
             // without clients the daemon ends by itself.
             "--exit-idle-time=20",
             "--use-pid-file=no",
             "--system=no",
             "--realtime=no",
             "--high-priority=no",
             "--log-level=info",
             "--log-target=file:" + (folder_ / "daemon.log").string(),
             "-F",
             (folder_ / "daemon.pa").string()};
    remember("PULSE_SERVER", "unix:" + socket);
    launch();
  }

  ~PulseDaemon() override {
    if (daemon_ > 0) stop(daemon_);
  }

  SoundServerKind kind() const override { return SoundServerKind::pulseaudio; }
  std::vector<std::string> programs() const override { return {"pulseaudio"}; }
  bool restart() override {
    kill9(daemon_);
    ready_ = false;
    launch();
    return ready_;
  }
  pid_t pid() const override { return daemon_; }
  std::string log() const override { return fileText(folder_ / "daemon.log"); }

 private:
  void launch() {
    daemon_ = start(args_, env_);
    if (daemon_ > 0) ready_ = awaitSocket(daemon_, (folder_ / "native").string());
  }

  std::vector<std::string> args_, env_;
  pid_t daemon_ = 0;
};

// Polls `condition` until it holds or `limit` passed; the server's state arrives on its own thread.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ondrel::platform::audio::testing

// In a test's body or SetUp: skips the test, saying why, where the server's programs are not installed.
#define SKIP_WITHOUT_SOUND_SERVER(server)                               \
  if (const auto why_absent = (server).absent(); why_absent.empty()) { \
  } else                                                                \
    GTEST_SKIP() << why_absent
