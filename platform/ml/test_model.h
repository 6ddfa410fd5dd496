/*
 * Builds the nine tensors of a small speaker network, and its weights file, from a seed.
 */
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/speaker_net.h"

namespace ondrel::platform::ml::test_model {

// A small network with random weights: the shapes and format of the real one, for tests.
inline std::vector<Tensor> tensors(unsigned seed, int h = 8, int e = 6) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.3f);
  auto t = [&](std::string name, std::vector<uint32_t> shape) {
    size_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return Tensor{std::move(name), std::move(shape), std::move(v)};
  };
  const auto u = [](int v) { return uint32_t(v); };
  const float a = 0.8f;
  // Braces evaluate left to right, so a seed gives the same draws on each run. The order matters
  // to tests that take "l2.w" by index 2 and "calib" as the last. The offset is sqrt(1 - 0.64) =
  // 0.6.
  return {t("l1.w", {u(h), 400}), t("l1.b", {u(h)}),       t("l2.w", {u(h), u(3 * h)}),
          t("l2.b", {u(h)}),      t("l3.w", {u(h), u(h)}),  t("l3.b", {u(h)}),
          t("proj.w", {u(e), u(2 * h)}), t("proj.b", {u(e)}), Tensor{"calib", {2}, {a, std::sqrt(1 - a * a)}}};
}

inline std::string weights(unsigned seed) { return SpeakerNet::encodeWeights(tensors(seed)); }

}  // namespace ondrel::platform::ml::test_model
