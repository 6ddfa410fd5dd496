#pragma once
// Shared by the harnesses: inputs as text, and as a file for readers that only take a path.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ondrel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private file for this process, rewritten with every input.
inline const std::filesystem::path& scratchFile(const char* name) {
  static const std::filesystem::path path = [name] {
    const char* base = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(base && *base ? base : "/tmp") / ("ondrel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
  }();
  return path;
}

inline const std::filesystem::path& writeScratch(const char* name, const uint8_t* data, size_t size) {
  const auto& path = scratchFile(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  return path;
}

}  // namespace ondrel::fuzz
