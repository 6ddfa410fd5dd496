#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::system {

// Starts `argv` (the program found on PATH, never through a shell string) in a session of its own, as a
// grandchild that no process of ours waits for: it outlives this process and leaves no zombie. Nothing
// when it started; else the reason (the program could not be run).
std::optional<std::string> startDetached(const std::vector<std::string>& argv);

}  // namespace ondrel::platform::system
