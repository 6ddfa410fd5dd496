#pragma once

#include <cstdint>
#include <string>

namespace ondrel {

// One audio device, input or output.
struct OutputDevice {
  uint32_t id = 0;  // the audio system's object id
  std::string uid;
  std::string name;

  bool operator==(const OutputDevice&) const = default;

  // The one name rule for a virtual microphone: with "ondrel" in the lower-cased name it must also say
  // "microphone"; otherwise "blackhole" or "loopback" marks one.
  bool isVirtualMic() const {
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("ondrel") != std::string::npos) return lower.find("microphone") != std::string::npos;
    return lower.find("blackhole") != std::string::npos || lower.find("loopback") != std::string::npos;
  }
};

}  // namespace ondrel
