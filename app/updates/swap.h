#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace ondrel::updates {

// The swap script's fixed text. Arguments: the process to wait for, the installed folder, the new folder
// and the work folder. It waits for the process to end, moves the installed folder to "old.app" in the
// work folder and the new one into its place, restores the old one if that fails (removing a partial
// copy first), starts "<installed folder>/bin/ondrel" detached, and removes the work folder unless
// "old.app" is still in it (a restore that failed keeps the only old copy there).
extern const std::string_view swapScript;

// Writes "swap.sh" into the work folder atomically; returns its path. Throws std::filesystem::filesystem_error.
std::filesystem::path writeSwapScript(const std::filesystem::path& workFolder);

// Starts "/bin/sh <script> <pid> <installed> <new> <work>" in a session of its own, not waited for.
// Throws std::system_error when it cannot be started.
pid_t startSwap(const std::filesystem::path& script, pid_t waitFor, const std::filesystem::path& installed,
                const std::filesystem::path& replacement, const std::filesystem::path& workFolder);

}  // namespace ondrel::updates
