#include "app/updates/swap.h"

#include <spawn.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace ondrel::updates {

namespace fs = std::filesystem;

const std::string_view swapScript = R"SH(#!/bin/sh
pid="$1"
target="$2"
new="$3"
work="$4"
old="$work/old.app"
log="$work/swap.log"
while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
if mv "$target" "$old" 2>>"$log"; then
  if mv "$new" "$target" 2>>"$log"; then
    rm -rf "$old" 2>>"$log" || echo "old copy not removed" >>"$log"
  else
    echo "new copy not moved into place; restoring the old one" >>"$log"
    if [ -e "$target" ] || [ -L "$target" ]; then rm -rf "$target" 2>>"$log"; fi
    mv "$old" "$target" 2>>"$log" || echo "old copy not restored; it is kept at $old" >>"$log"
  fi
else
  echo "running copy not moved aside; nothing changed" >>"$log"
fi
if [ -x "$target/bin/ondrel" ]; then
  "$target/bin/ondrel" </dev/null >/dev/null 2>&1 &
fi
if [ -e "$target" ] && [ ! -e "$old" ]; then
  rm -rf "$work"
else
  echo "work folder kept" >>"$log"
fi
)SH";

fs::path writeSwapScript(const fs::path& workFolder) {
    auto path = workFolder / "swap.sh";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << swapScript;
    out.close();
    if (!out) throw fs::filesystem_error("swap script not written", path, std::make_error_code(std::errc::io_error));
    return path;
}

pid_t startSwap(const fs::path& script, pid_t waitFor, const fs::path& installed, const fs::path& replacement,
                const fs::path& workFolder) {
    std::vector<std::string> args{"/bin/sh", script.string(), std::to_string(waitFor), installed.string(),
                                  replacement.string(), workFolder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the script outlives this process and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int error = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "/bin/sh");
    return pid;
}

}  // namespace ondrel::updates
