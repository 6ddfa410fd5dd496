#include "app/updates/swap.h"

#include <spawn.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/storage/files.h"

extern char** environ;

namespace ondrel::updates {

namespace fs = std::filesystem;

// Six lines: wait for the process, move the running copy aside and the new one into its place (or the
// old one back, after removing what a failed move left), start whatever copy now stands there, and remove
// the work folder unless it still holds the only old copy.
const std::string_view swapScript =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done\n"
    "if mv \"$2\" \"$4/old.app\"; then\n"
    "  if mv \"$3\" \"$2\"; then rm -rf \"$4/old.app\"; else rm -rf \"$2\"; mv \"$4/old.app\" \"$2\"; fi\n"
    "fi\n"
    "\"$2/bin/ondrel\" </dev/null >/dev/null 2>&1 &\n"
    "[ -e \"$4/old.app\" ] || rm -rf \"$4\"";

fs::path writeSwapScript(const fs::path& workFolder) {
    auto path = workFolder / "swap.sh";
    if (auto error = platform::storage::writeAtomically(path, swapScript, platform::storage::Durability::Unsynced))
        throw fs::filesystem_error("swap script not written", path, error->code);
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
