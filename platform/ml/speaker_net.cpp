/*
 * Parses the weights of a speaker network, checks them and runs the network over rows of
 * filterbank features. decodeTensors() checks the file's syntax and limits; fromWeights() then
 * looks tensors up by name, checks each shape against the layer sizes and keeps transposed copies
 * for the inner loops. The ready form wraps the same weights bytes behind a digest, and
 * fromReady() ends in fromWeights(), so both ways of loading pass the same checks. run() changes
 * no member and keeps its working buffers local.
 */
#include "platform/ml/speaker_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace ondrel::platform::ml {

namespace {

constexpr std::string_view kWeightsMagic = "ODSPKNET";
constexpr std::string_view kReadyMagic = "ODSPKRDY";
constexpr uint32_t kVersion = 1;
// Bounds each single dimension; the product of the dimensions has its own bound in
// decodeTensors().
constexpr uint32_t kMaxDimension = 1 << 16;

// A cursor over bytes it does not own. pos_ never exceeds bytes_.size(), so the subtraction in the
// length checks cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  void take(void* out, size_t n) {
    // Compares with what is left instead of testing pos_ + n, which could overflow for a huge n
    // taken from the file.
    if (bytes_.size() - pos_ < n) throw ModelError("model file is truncated");
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
  }
  uint32_t u32() {
    unsigned char b[4];
    take(b, 4);
    // Assembled by shifts, so the file reads as little-endian on any host.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint64_t u64() {
    // The low word needs its own statement: the operands of | have no fixed order, and both calls
    // move the cursor.
    uint64_t lo = u32();
    return lo | uint64_t(u32()) << 32;
  }
  std::string_view view(size_t n) {
    if (bytes_.size() - pos_ < n) throw ModelError("model file is truncated");
    auto v = bytes_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, uint64_t v) {
  putU32(out, uint32_t(v));
  putU32(out, uint32_t(v >> 32));
}

float floatFrom(const unsigned char* p) {
  uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Turns the bytes into tensors or throws. Each count and length is checked before it sizes
// anything, so a damaged field cannot ask for a huge allocation.
std::vector<Tensor> decodeTensors(std::string_view bytes) {
  Reader r(bytes);
  if (r.view(kWeightsMagic.size()) != kWeightsMagic) throw ModelError("not a speaker model file");
  if (r.u32() != kVersion) throw ModelError("unsupported speaker model version");
  uint32_t count = r.u32();
  if (count > 64) throw ModelError("speaker model has too many tensors");
  std::vector<Tensor> out;
  for (uint32_t i = 0; i < count; ++i) {
    Tensor t;
    uint32_t nameLength = r.u32();
    if (nameLength > 64) throw ModelError("speaker model tensor name is too long");
    t.name = std::string(r.view(nameLength));
    uint32_t rank = r.u32();
    if (rank == 0 || rank > 4) throw ModelError("speaker model tensor " + t.name + " has a bad rank");
    uint64_t n = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      uint32_t dim = r.u32();
      if (dim == 0 || dim > kMaxDimension) throw ModelError("speaker model tensor " + t.name + " has a bad shape");
      t.shape.push_back(dim);
      n *= dim;
      // Tested after every factor: n is at most 2^26 before a multiplication by at most 2^16, so
      // the product stays within 2^42 and cannot overflow 64 bits.
      if (n > (uint64_t(1) << 26)) throw ModelError("speaker model tensor " + t.name + " is too large");
    }
    // Taken before the resize, so a file that is too short fails before memory is set aside for
    // its values.
    auto raw = r.view(size_t(n) * 4);
    t.data.resize(size_t(n));
    for (size_t k = 0; k < t.data.size(); ++k) {
      t.data[k] = floatFrom(reinterpret_cast<const unsigned char*>(raw.data()) + 4 * k);
      // One NaN or infinity among the weights would spread through the sums into the outputs.
      if (!std::isfinite(t.data[k])) throw ModelError("speaker model tensor " + t.name + " holds a non-finite value");
    }
    out.push_back(std::move(t));
  }
  if (!r.atEnd()) throw ModelError("speaker model file has trailing bytes");
  return out;
}

// Requires the exact shape, since the products in run() index by the layer sizes without further
// checks. The result refers into the tensor list behind the map.
const Tensor& find(const std::map<std::string, const Tensor*>& byName, const std::string& name,
                   std::vector<uint32_t> shape) {
  auto it = byName.find(name);
  if (it == byName.end()) throw ModelError("speaker model lacks tensor " + name);
  if (it->second->shape != shape) throw ModelError("speaker model tensor " + name + " has the wrong shape");
  return *it->second;
}

// Reads a layer's output size from its matrix. Only the rank is checked here; find() checks the
// full shape once the sizes are known.
uint32_t rows(const std::map<std::string, const Tensor*>& byName, const std::string& name) {
  auto it = byName.find(name);
  if (it == byName.end()) throw ModelError("speaker model lacks tensor " + name);
  if (it->second->shape.size() != 2) throw ModelError("speaker model tensor " + name + " is not a matrix");
  return it->second->shape[0];
}

// Turns [outputs, inputs] into [inputs, outputs]. In a 2 x 3 matrix, the value at row 0, column 1
// moves from index 1 to index 1 * 2 + 0 = 2.
std::vector<float> transposed(const Tensor& t) {
  const uint32_t r = t.shape[0], c = t.shape[1];
  std::vector<float> out(t.data.size());
  for (uint32_t i = 0; i < r; ++i)
    for (uint32_t j = 0; j < c; ++j) out[size_t(j) * r + i] = t.data[size_t(i) * c + j];
  return out;
}

// out[o] += sum_i in[i] * wt[i][o]
void addProduct(const float* in, int inputs, const float* wt, int outputs, float* out) {
  for (int i = 0; i < inputs; ++i) {
    const float x = in[i];
    if (x == 0.0f) continue;  // most inputs after a ReLU
    const float* w = wt + size_t(i) * outputs;
    for (int o = 0; o < outputs; ++o) out[o] += x * w[o];
  }
}

void relu(float* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
}

}  // namespace

// Writes the layout that decodeTensors() reads. It checks nothing, so it can also write files that
// fromWeights() refuses.
std::string SpeakerNet::encodeWeights(const std::vector<Tensor>& tensors) {
  std::string out(kWeightsMagic);
  putU32(out, kVersion);
  putU32(out, uint32_t(tensors.size()));
  for (const auto& t : tensors) {
    putU32(out, uint32_t(t.name.size()));
    out += t.name;
    putU32(out, uint32_t(t.shape.size()));
    for (auto d : t.shape) putU32(out, d);
    for (float f : t.data) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      putU32(out, bits);
    }
  }
  return out;
}

SpeakerNet SpeakerNet::fromWeights(std::string_view bytes) {
  SpeakerNet net;
  net.tensors_ = decodeTensors(bytes);
  // The map points into net.tensors_, which must not grow or be reassigned while the map is in
  // use.
  std::map<std::string, const Tensor*> byName;
  for (const auto& t : net.tensors_)
    if (!byName.emplace(t.name, &t).second) throw ModelError("speaker model repeats tensor " + t.name);
  // The layer widths come from the file itself; the checks below make neighbouring layers agree on
  // them.
  net.h1_ = int(rows(byName, "l1.w"));
  net.h2_ = int(rows(byName, "l2.w"));
  net.h3_ = int(rows(byName, "l3.w"));
  net.e_ = int(rows(byName, "proj.w"));
  const auto u = [](int v) { return uint32_t(v); };
  net.w1t_ = transposed(find(byName, "l1.w", {u(net.h1_), u(context1 * bins)}));
  net.w2t_ = transposed(find(byName, "l2.w", {u(net.h2_), u(context2 * net.h1_)}));
  net.w3t_ = transposed(find(byName, "l3.w", {u(net.h3_), u(net.h2_)}));
  net.wpt_ = transposed(find(byName, "proj.w", {u(net.e_), u(2 * net.h3_)}));
  net.b1_ = find(byName, "l1.b", {u(net.h1_)}).data;
  net.b2_ = find(byName, "l2.b", {u(net.h2_)}).data;
  net.b3_ = find(byName, "l3.b", {u(net.h3_)}).data;
  net.bp_ = find(byName, "proj.b", {u(net.e_)}).data;
  const auto& calib = find(byName, "calib", {2}).data;
  net.a_ = calib[0];
  net.b_ = calib[1];
  // The squares must sum to 1 within 0.001 because run() relies on it for unit length: 0.8 and 0.6
  // give 0.64 + 0.36 = 1.
  if (!(net.a_ > 0) || !(net.b_ >= 0) || std::fabs(net.a_ * net.a_ + net.b_ * net.b_ - 1) > 1e-3f)
    throw ModelError("speaker model calibration is out of range");
  // Nine distinct names were found above and repeats were refused, so any other size means a
  // tensor nobody asked for.
  if (byName.size() != 9) throw ModelError("speaker model holds unknown tensors");
  return net;
}

// Parses the weights only for the exception, so weights that do not load are never wrapped. The
// digest is stored as given, not computed from the weights.
std::string SpeakerNet::readyForm(std::string_view weights, const Digest& digest) {
  (void)fromWeights(weights);
  std::string out(kReadyMagic);
  putU32(out, kVersion);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  putU64(out, weights.size());
  out.append(weights);
  return out;
}

SpeakerNet SpeakerNet::fromReady(std::string_view bytes, const Digest& expected) {
  Reader r(bytes);
  if (r.view(kReadyMagic.size()) != kReadyMagic) throw ModelError("not a compiled speaker model");
  if (r.u32() != kVersion) throw ModelError("unsupported compiled speaker model version");
  Digest digest;
  r.take(digest.data(), digest.size());
  // Compared before the weights are parsed, so a stale file is refused early.
  if (digest != expected) throw ModelError("compiled speaker model was made from other weights");
  uint64_t length = r.u64();
  // Checked as 64 bits, before the cast to size_t could cut the length short.
  if (length > bytes.size()) throw ModelError("model file is truncated");
  auto weights = r.view(size_t(length));
  if (!r.atEnd()) throw ModelError("compiled speaker model has trailing bytes");
  return fromWeights(weights);
}

std::optional<std::vector<float>> SpeakerNet::run(const float* features, int frames) const {
  if (frames < minFrames) return std::nullopt;
  // Each context layer shortens the sequence by its reach: 9 frames give t1 = 5 and t2 = 1, 50
  // frames give 46 and 42.
  const int t1 = frames - (context1 - 1);
  const int t2 = t1 - 2 * (context2 - 1);
  std::vector<float> h1(static_cast<size_t>(t1) * h1_), h2(static_cast<size_t>(t2) * h2_);
  for (int t = 0; t < t1; ++t) {
    float* out = &h1[size_t(t) * h1_];
    // addProduct() accumulates, so the bias goes in first and also clears what the buffer held.
    std::copy(b1_.begin(), b1_.end(), out);
    // Rows lie one after another, so five frames already form one input of 400 values and the
    // window advances by 80.
    addProduct(features + size_t(t) * bins, context1 * bins, w1t_.data(), h1_, out);
    relu(out, h1_);
  }
  for (int t = 0; t < t2; ++t) {
    float* out = &h2[size_t(t) * h2_];
    std::copy(b2_.begin(), b2_.end(), out);
    // Each c uses its own block of h1_ input rows in the weights. The last t is t2 - 1, which
    // reads up to first-layer frame t2 - 1 + 4 = t1 - 1.
    for (int c = 0; c < context2; ++c)
      addProduct(&h1[size_t(t + 2 * c) * h1_], h1_, w2t_.data() + size_t(c) * h1_ * h2_, h2_, out);
    relu(out, h2_);
  }
  // Pooling in double: a long utterance sums thousands of frames.
  std::vector<double> sum(size_t(h3_), 0.0), squares(size_t(h3_), 0.0);
  // Reused for every frame: pooling needs only the running sums, not the whole third layer.
  std::vector<float> h3(static_cast<size_t>(h3_));
  for (int t = 0; t < t2; ++t) {
    std::copy(b3_.begin(), b3_.end(), h3.begin());
    addProduct(&h2[size_t(t) * h2_], h2_, w3t_.data(), h3_, h3.data());
    relu(h3.data(), h3_);
    for (int k = 0; k < h3_; ++k) {
      sum[size_t(k)] += h3[size_t(k)];
      squares[size_t(k)] += double(h3[size_t(k)]) * h3[size_t(k)];
    }
  }
  std::vector<float> pooled(size_t(2 * h3_));
  for (int k = 0; k < h3_; ++k) {
    const double mean = sum[size_t(k)] / t2;
    // Rounding can leave the difference slightly below zero for a nearly constant channel, and its
    // root would then be NaN.
    const double variance = std::max(squares[size_t(k)] / t2 - mean * mean, 0.0);
    pooled[size_t(k)] = float(mean);
    // Means fill the first half and deviations the second, the column order "proj.w" is applied
    // in. The floor keeps a constant channel at about 0.0032 instead of 0.
    pooled[size_t(h3_ + k)] = float(std::sqrt(variance + varianceFloor));
  }
  std::vector<float> z(bp_);
  addProduct(pooled.data(), 2 * h3_, wpt_.data(), e_, z.data());
  double norm = 0;
  for (float v : z) norm += double(v) * v;
  // A zero vector has no direction to scale. The negated test also catches NaN.
  if (!(norm > 0) || !std::isfinite(norm)) return std::nullopt;
  // Scales z to length a_, so that b_ as the extra value brings the whole to length 1. With a =
  // 0.8 and b = 0.6, the dot product of two outputs is 0.64 * cosine + 0.36.
  const float scale = float(a_ / std::sqrt(norm));
  std::vector<float> out(size_t(e_ + 1));
  for (int k = 0; k < e_; ++k) out[size_t(k)] = z[size_t(k)] * scale;
  out[size_t(e_)] = b_;
  return out;
}

}  // namespace ondrel::platform::ml
