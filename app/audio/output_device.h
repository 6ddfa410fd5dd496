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
};

}  // namespace ondrel
