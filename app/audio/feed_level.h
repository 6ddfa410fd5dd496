#pragma once

#include <span>

namespace ondrel {

// RMS loudness of a block of float samples, accumulated in single precision in order; 0 for none.
// This is the interpreter feeds' level measure (their `rms`).
float feedRms(std::span<const float> samples);

}  // namespace ondrel
