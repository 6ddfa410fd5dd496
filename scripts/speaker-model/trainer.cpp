// Trains the speaker-embedding network on the corpus that corpus.py made, measures it on held-out voices,
// calibrates its cosine scale and writes the weights file. Deterministic: fixed seeds, a fixed split of
// every batch over the worker threads and a fixed order of summing their gradients.
//
//   trainer <corpus folder> <weights file> [steps]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/speakers/fbank.h"
#include "platform/ml/speaker_net.h"

namespace {

using ondrel::Fbank;
using ondrel::platform::ml::SpeakerNet;
using ondrel::platform::ml::Tensor;

constexpr int kBins = 80;
// Layer widths. The first layer sees 5 stacked frames of 80 bins (400 inputs), the second 3
// stacked steps of 128 (384 inputs), the third a single step. Pooling doubles 256 to 512 by
// keeping a mean and a deviation per channel, and the projection brings that down to 128.
constexpr int kH1 = 128, kH2 = 128, kH3 = 256, kE = 128;
constexpr int kBatch = 32;
constexpr int kThreads = 2;
constexpr float kScaleS = 30.0f, kMargin = 0.2f;
constexpr int kMaxFrames = 1998;

struct Utterance {
  int speaker = -1;        // training label, -1 for evaluation voices
  std::string name;        // speaker name
  std::string split;       // train, dev or test
  std::string kind;
  int sentence = 0;        // utterances of one sentence share it
  std::vector<int16_t> q;  // features, quantised by 1/512
  int frames = 0;
};

// Features of one utterance, mean-removed per bin, as the application's embedding does.
std::vector<float> centred(const Utterance& u, int start, int frames) {
  // The mean is taken over the requested frames only, so a training crop is centred on itself and
  // not on its whole utterance. The caller must keep start + frames within u.frames, and frames
  // above zero.
  std::vector<float> x(size_t(frames) * kBins);
  std::vector<double> mean(kBins, 0.0);
  for (int t = 0; t < frames; ++t)
    for (int k = 0; k < kBins; ++k) {
      // Undoes the quantisation done while loading the corpus: a stored 768 becomes 1.5 again.
      float v = float(u.q[size_t(start + t) * kBins + k]) / 512.0f;
      x[size_t(t) * kBins + k] = v;
      mean[size_t(k)] += v;
    }
  for (int k = 0; k < kBins; ++k) mean[size_t(k)] /= frames;
  for (int t = 0; t < frames; ++t)
    for (int k = 0; k < kBins; ++k) x[size_t(t) * kBins + k] -= float(mean[size_t(k)]);
  return x;
}

// Parameters, stored input-major ([in][out]) so every product runs over contiguous outputs.
struct Params {
  std::vector<float> w1, b1, w2, b2, w3, b3, wp, bp, wc;  // wc: [classes][E]
  int classes = 0;
  // The order is the same for every Params, which lets zeroLike, the gradient sum and the Adam
  // step walk several of them in parallel by index. A new parameter left out of this list would be
  // neither zeroed nor trained. The pointers refer to this object's own members.
  std::vector<std::vector<float>*> all() { return {&w1, &b1, &w2, &b2, &w3, &b3, &wp, &bp, &wc}; }
};

void init(Params& p, int classes, std::mt19937& rng) {
  p.classes = classes;
  // Normal weights with variance 2 / in, suited to layers followed by a ReLU. The draws come from
  // the shared generator, so changing the order or the sizes of these calls changes every later
  // random choice of the run.
  auto he = [&](std::vector<float>& w, int in, int out, float gain) {
    std::normal_distribution<float> d(0.0f, gain * std::sqrt(2.0f / float(in)));
    w.resize(size_t(in) * out);
    for (auto& v : w) v = d(rng);
  };
  he(p.w1, 5 * kBins, kH1, 1.0f);
  // The small positive bias gives each ReLU unit a slight push towards being active at the start.
  p.b1.assign(kH1, 0.01f);
  he(p.w2, 3 * kH1, kH2, 1.0f);
  p.b2.assign(kH2, 0.01f);
  he(p.w3, kH2, kH3, 1.0f);
  p.b3.assign(kH3, 0.01f);
  he(p.wp, 2 * kH3, kE, 0.7f);
  p.bp.assign(kE, 0.0f);
  he(p.wc, kE, classes, 1.0f);
  p.wc.resize(size_t(classes) * kE);
}

// C[m][n] += sum_k A[m][k] B[k][n]
void gemm(const float* a, const float* b, float* c, int m, int k, int n, int lda, int ldc) {
  // The row stride lda may be smaller than k, in which case the rows of A overlap. The first layer
  // uses this to slide a window of 5 frames over the features one frame at a time without copying
  // them.
  for (int i = 0; i < m; ++i) {
    float* ci = c + size_t(i) * ldc;
    const float* ai = a + size_t(i) * lda;
    for (int j = 0; j < k; ++j) {
      const float x = ai[j];
      // Activations behind a ReLU are often exactly zero, and such an input adds nothing, so its
      // whole output row is skipped.
      if (x == 0.0f) continue;
      const float* bj = b + size_t(j) * n;
      for (int o = 0; o < n; ++o) ci[o] += x * bj[o];
    }
  }
}

// C[k][n] += sum_m A[m][k] B[m][n]
void gemmTN(const float* a, const float* b, float* c, int m, int k, int n, int lda, int ldb) {
  // Gives weight gradients: A holds a layer's inputs and B the gradients at its outputs, summed
  // over all time steps. It takes the same overlapping rows of A as gemm.
  for (int i = 0; i < m; ++i) {
    const float* ai = a + size_t(i) * lda;
    const float* bi = b + size_t(i) * ldb;
    for (int j = 0; j < k; ++j) {
      const float x = ai[j];
      if (x == 0.0f) continue;
      float* cj = c + size_t(j) * n;
      for (int o = 0; o < n; ++o) cj[o] += x * bi[o];
    }
  }
}

// C[m][k] += sum_n A[m][n] B[k][n]
void gemmNT(const float* a, const float* b, float* c, int m, int k, int n, int lda, int ldc) {
  // Carries gradients back from a layer's outputs to its inputs. Where the rows of C overlap
  // nothing special is needed, because results are added and never assigned.
  for (int i = 0; i < m; ++i) {
    const float* ai = a + size_t(i) * lda;
    float* ci = c + size_t(i) * ldc;
    for (int j = 0; j < k; ++j) {
      const float* bj = b + size_t(j) * n;
      float s = 0;
      for (int o = 0; o < n; ++o) s += ai[o] * bj[o];
      ci[j] += s;
    }
  }
}

// Everything backward needs from one pass. t0, t1 and t2 count the time steps of the input, the
// first layer and the layers after it. pooled holds the 256 means first and then the 256
// deviations; z is the embedding before scaling to unit length, and norm is its length.
struct Forward {
  int t0 = 0, t1 = 0, t2 = 0;
  std::vector<float> x, h1, h2, h3, pooled, z;
  double norm = 0;
};

void forward(const Params& p, std::vector<float> x, int frames, Forward& f) {
  f.t0 = frames;
  // Each context layer loses 4 steps, the first by spanning 5 adjacent frames and the second by
  // looking at steps 0, 2 and 4. A crop of 150 frames leaves 146 and then 142 steps, so the input
  // must have more than 8 frames.
  f.t1 = frames - 4;
  f.t2 = f.t1 - 4;
  f.x = std::move(x);
  f.h1.assign(size_t(f.t1) * kH1, 0.0f);
  // gemm only adds to its output, so every row starts as a copy of the bias.
  for (int t = 0; t < f.t1; ++t) std::copy(p.b1.begin(), p.b1.end(), &f.h1[size_t(t) * kH1]);
  gemm(f.x.data(), p.w1.data(), f.h1.data(), f.t1, 5 * kBins, kH1, kBins, kH1);
  for (auto& v : f.h1) v = std::max(v, 0.0f);
  f.h2.assign(size_t(f.t2) * kH2, 0.0f);
  for (int t = 0; t < f.t2; ++t) std::copy(p.b2.begin(), p.b2.end(), &f.h2[size_t(t) * kH2]);
  // One product per context position: block c of w2 reads the first layer's output shifted by 2 *
  // c steps, and all three add into the same h2.
  for (int c = 0; c < 3; ++c)
    gemm(&f.h1[size_t(2 * c) * kH1], &p.w2[size_t(c) * kH1 * kH2], f.h2.data(), f.t2, kH1, kH2, kH1, kH2);
  for (auto& v : f.h2) v = std::max(v, 0.0f);
  f.h3.assign(size_t(f.t2) * kH3, 0.0f);
  for (int t = 0; t < f.t2; ++t) std::copy(p.b3.begin(), p.b3.end(), &f.h3[size_t(t) * kH3]);
  gemm(f.h2.data(), p.w3.data(), f.h3.data(), f.t2, kH2, kH3, kH2, kH3);
  for (auto& v : f.h3) v = std::max(v, 0.0f);
  f.pooled.assign(2 * kH3, 0.0f);
  for (int k = 0; k < kH3; ++k) {
    double s = 0, q = 0;
    for (int t = 0; t < f.t2; ++t) {
      double v = f.h3[size_t(t) * kH3 + k];
      s += v;
      q += v * v;
    }
    double mean = s / f.t2;
    // Rounding can push the difference just below zero for a nearly constant channel, and the
    // square root must not see that.
    double var = std::max(q / f.t2 - mean * mean, 0.0);
    f.pooled[size_t(k)] = float(mean);
    f.pooled[size_t(kH3 + k)] = float(std::sqrt(var + SpeakerNet::varianceFloor));
  }
  f.z = p.bp;
  gemm(f.pooled.data(), p.wp.data(), f.z.data(), 1, 2 * kH3, kE, 2 * kH3, kE);
  double n = 0;
  for (float v : f.z) n += double(v) * v;
  f.norm = std::sqrt(n);
}

// Adds the gradient of one crop's loss (already divided by the batch size) into g; returns the loss.
double backward(const Params& p, const Forward& f, int label, Params& g) {
  const int c = p.classes;
  std::vector<float> zh(kE);
  // Everything after this works on the unit vector zh; the effect of the division by the norm is
  // put back when dz is formed.
  for (int k = 0; k < kE; ++k) zh[size_t(k)] = float(f.z[size_t(k)] / f.norm);
  std::vector<float> wn(static_cast<size_t>(c)), cosv(static_cast<size_t>(c));
  for (int j = 0; j < c; ++j) {
    const float* w = &p.wc[size_t(j) * kE];
    double n = 0, d = 0;
    for (int k = 0; k < kE; ++k) {
      n += double(w[k]) * w[k];
      d += double(w[k]) * zh[size_t(k)];
    }
    wn[size_t(j)] = float(std::sqrt(n));
    cosv[size_t(j)] = float(d / std::sqrt(n));
  }
  std::vector<double> logit(static_cast<size_t>(c));
  double mx = -1e30;
  for (int j = 0; j < c; ++j) {
    // The margin is taken off the true speaker's cosine only, so that voice has to win by 0.2 to
    // draw level. With cosines of 0.7 for the label and 0.5 for one other class, both logits come
    // to 15 and the loss is ln 2, about 0.693.
    logit[size_t(j)] = kScaleS * (cosv[size_t(j)] - (j == label ? kMargin : 0.0f));
    mx = std::max(mx, logit[size_t(j)]);
  }
  double sum = 0;
  // Subtracting the largest logit keeps every exponent at or below zero, so the sum cannot
  // overflow and is at least 1.
  for (auto& l : logit) sum += std::exp(l - mx);
  const double loss = -(logit[size_t(label)] - mx - std::log(sum));
  // Only the gradients are scaled by the batch size. The returned loss is not, which is why main
  // divides the printed sum by kBatch.
  const float inv = 1.0f / kBatch;
  std::vector<float> dzh(kE, 0.0f);
  for (int j = 0; j < c; ++j) {
    // Softmax probability minus the one-hot label, times the logit scale. In the example of two
    // level classes this is -0.469 for the label and +0.469 for the other.
    float dl = float(std::exp(logit[size_t(j)] - mx) / sum - (j == label ? 1.0 : 0.0)) * inv * kScaleS;
    if (dl == 0.0f) continue;
    const float* w = &p.wc[size_t(j) * kE];
    float* gw = &g.wc[size_t(j) * kE];
    // cos = (w / |w|) . zh
    for (int k = 0; k < kE; ++k) {
      const float wh = w[k] / wn[size_t(j)];
      dzh[size_t(k)] += dl * wh;
      // A class vector counts only by its direction, so the part of the gradient that runs along
      // the vector itself is removed.
      gw[k] += dl * (zh[size_t(k)] - cosv[size_t(j)] * wh) / wn[size_t(j)];
    }
  }
  float dot = 0;
  for (int k = 0; k < kE; ++k) dot += dzh[size_t(k)] * zh[size_t(k)];
  std::vector<float> dz(kE);
  // The same for the embedding: the loss ignores its length, so the component along zh is taken
  // out and the rest divided by the norm.
  for (int k = 0; k < kE; ++k) dz[size_t(k)] = float((dzh[size_t(k)] - zh[size_t(k)] * dot) / f.norm);
  for (int k = 0; k < kE; ++k) g.bp[size_t(k)] += dz[size_t(k)];
  gemmTN(f.pooled.data(), dz.data(), g.wp.data(), 1, 2 * kH3, kE, 2 * kH3, kE);
  std::vector<float> dpool(2 * kH3, 0.0f);
  gemmNT(dz.data(), p.wp.data(), dpool.data(), 1, 2 * kH3, kE, kE, 2 * kH3);
  // Pooling.
  std::vector<float> dh3(size_t(f.t2) * kH3);
  for (int k = 0; k < kH3; ++k) {
    const float mean = f.pooled[size_t(k)], sd = f.pooled[size_t(kH3 + k)];
    // The mean changes by 1 / t2 per unit of h, the deviation by (h - mean) / (t2 * sd). The floor
    // under the variance is already inside sd, so this matches what forward computed.
    const float a = dpool[size_t(k)] / f.t2, b = dpool[size_t(kH3 + k)] / (f.t2 * sd);
    for (int t = 0; t < f.t2; ++t) {
      const float h = f.h3[size_t(t) * kH3 + k];
      // The test on h is the ReLU's derivative, applied here so that dh3 is already the gradient
      // before the activation.
      dh3[size_t(t) * kH3 + k] = h > 0 ? a + b * (h - mean) : 0.0f;
    }
  }
  for (int t = 0; t < f.t2; ++t)
    for (int k = 0; k < kH3; ++k) g.b3[size_t(k)] += dh3[size_t(t) * kH3 + k];
  gemmTN(f.h2.data(), dh3.data(), g.w3.data(), f.t2, kH2, kH3, kH2, kH3);
  std::vector<float> dh2(size_t(f.t2) * kH2, 0.0f);
  gemmNT(dh3.data(), p.w3.data(), dh2.data(), f.t2, kH2, kH3, kH3, kH2);
  // The mask must come before dh2 is used for b2, w2 and the first layer; inactive units pass no
  // gradient on.
  for (size_t i = 0; i < dh2.size(); ++i)
    if (f.h2[i] <= 0) dh2[i] = 0;
  for (int t = 0; t < f.t2; ++t)
    for (int k = 0; k < kH2; ++k) g.b2[size_t(k)] += dh2[size_t(t) * kH2 + k];
  std::vector<float> dh1(size_t(f.t1) * kH1, 0.0f);
  for (int c3 = 0; c3 < 3; ++c3) {
    gemmTN(&f.h1[size_t(2 * c3) * kH1], dh2.data(), &g.w2[size_t(c3) * kH1 * kH2], f.t2, kH1, kH2, kH1, kH2);
    // The three shifted blocks of dh1 overlap, so a first-layer step collects gradient from every
    // later step that looked at it.
    gemmNT(dh2.data(), &p.w2[size_t(c3) * kH1 * kH2], &dh1[size_t(2 * c3) * kH1], f.t2, kH1, kH2, kH2, kH1);
  }
  for (size_t i = 0; i < dh1.size(); ++i)
    if (f.h1[i] <= 0) dh1[i] = 0;
  for (int t = 0; t < f.t1; ++t)
    for (int k = 0; k < kH1; ++k) g.b1[size_t(k)] += dh1[size_t(t) * kH1 + k];
  gemmTN(f.x.data(), dh1.data(), g.w1.data(), f.t1, 5 * kBins, kH1, kBins, kH1);
  return loss;
}

std::vector<float> transposedOf(const std::vector<float>& inMajor, int in, int out) {
  std::vector<float> t(inMajor.size());
  for (int i = 0; i < in; ++i)
    for (int o = 0; o < out; ++o) t[size_t(o) * in + i] = inMajor[size_t(i) * out + o];
  return t;
}

// Builds the list for the weights file, turning each matrix from [in][out] to [out][in]. The class
// vectors wc are left out, as they serve only the training loss. a and b go into the calibration
// tensor.
std::vector<Tensor> tensors(const Params& p, float a, float b) {
  auto w2 = std::vector<float>(size_t(kH2) * 3 * kH1);
  // l2.w is [h2][3 * h1]: context c's block of columns holds the input-major block c transposed.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kH1; ++i)
      for (int o = 0; o < kH2; ++o) w2[size_t(o) * 3 * kH1 + size_t(c) * kH1 + i] = p.w2[(size_t(c) * kH1 + i) * kH2 + o];
  return {
      {"l1.w", {kH1, 5 * kBins}, transposedOf(p.w1, 5 * kBins, kH1)},
      {"l1.b", {kH1}, p.b1},
      {"l2.w", {kH2, 3 * kH1}, w2},
      {"l2.b", {kH2}, p.b2},
      {"l3.w", {kH3, kH2}, transposedOf(p.w3, kH2, kH3)},
      {"l3.b", {kH3}, p.b3},
      {"proj.w", {kE, 2 * kH3}, transposedOf(p.wp, 2 * kH3, kE)},
      {"proj.b", {kE}, p.bp},
      {"calib", {2}, {a, b}},
  };
}

// Rates are fractions from 0 to 1 and are multiplied by 100 only when printed.
struct Rates {
  double eer = 0, threshold = 0, falseAccept = 0, falseReject = 0;
  size_t targets = 0, impostors = 0;
};

// Trials: every pair of utterances of different sentences.
Rates measure(const std::vector<Utterance*>& set, const std::vector<std::vector<float>>& embs, double at) {
  // embs[i] must belong to set[i]. The dot product is a cosine only for embeddings of unit length.
  std::vector<double> target, impostor;
  for (size_t i = 0; i < set.size(); ++i)
    for (size_t j = i + 1; j < set.size(); ++j) {
      if (set[i]->sentence == set[j]->sentence) continue;
      double d = 0;
      for (size_t k = 0; k < embs[i].size(); ++k) d += double(embs[i][k]) * embs[j][k];
      (set[i]->name == set[j]->name ? target : impostor).push_back(d);
    }
  std::sort(target.begin(), target.end());
  std::sort(impostor.begin(), impostor.end());
  Rates r;
  r.targets = target.size();
  r.impostors = impostor.size();
  // With no trials of one kind the rates are undefined, so they stay at zero along with the
  // threshold; the counts are still filled in.
  if (target.empty() || impostor.empty()) return r;
  // A score equal to the threshold counts as accepted, both here and in frr.
  auto far = [&](double t) {
    return double(impostor.end() - std::lower_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
  };
  auto frr = [&](double t) {
    return double(std::lower_bound(target.begin(), target.end(), t) - target.begin()) / target.size();
  };
  // As the threshold rises, false accepts can only fall and false rejects only rise, so bisection
  // finds the crossing. Both are step functions and may jump past each other, which is why the
  // equal-error rate is the average of the two.
  double lo = -1, hi = 1;
  for (int i = 0; i < 60; ++i) {
    double mid = (lo + hi) / 2;
    (far(mid) > frr(mid) ? lo : hi) = mid;
  }
  r.threshold = (lo + hi) / 2;
  r.eer = (far(r.threshold) + frr(r.threshold)) / 2;
  r.falseAccept = far(at);
  r.falseReject = frr(at);
  return r;
}

std::vector<std::vector<float>> embedAll(const SpeakerNet& net, const std::vector<Utterance*>& set, bool raw) {
  std::vector<std::vector<float>> out;
  for (auto* u : set) {
    int frames = std::min(u->frames, kMaxFrames);
    auto x = centred(*u, 0, frames);
    auto e = net.run(x.data(), frames).value();
    // Drops the constant last component and rescales the rest to unit length, so that scores are
    // plain cosines.
    if (raw) {
      e.pop_back();
      double n = 0;
      for (float v : e) n += double(v) * v;
      for (float& v : e) v = float(v / std::sqrt(n));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A trailing piece shorter than 4 bytes is dropped: 10 bytes give 2 floats. A file that cannot
  // be opened gives an empty vector.
  std::vector<float> f(bytes.size() / 4);
  std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(f.size() * 4), reinterpret_cast<char*>(f.data()));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trainer <corpus folder> <weights file> [steps]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int steps = argc > 3 ? std::atoi(argv[3]) : 2500;

  // The corpus. Dev: synthetic voices held out for calibration; test: real voices never trained on.
  std::ifstream manifest(folder + "/corpus.tsv");
  std::vector<Utterance> utts;
  std::map<std::string, int> labels;
  std::string line;
  std::set<std::string> devVoices = {"es03", "es11", "es19", "es27", "es35", "es43", "es51", "es59"};
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    Utterance u;
    std::string path;
    std::getline(fields, u.name, '\t');
    std::getline(fields, u.split, '\t');
    std::getline(fields, u.kind, '\t');
    std::getline(fields, path, '\t');
    auto dash = path.rfind('-');
    // Takes the number between the last two dashes, as atoi stops at the second one: a path ending
    // in "-12-3" gives sentence 12.
    u.sentence = std::atoi(path.substr(path.rfind('-', dash - 1) + 1).c_str());
    // Must run before labels are handed out, so that a held-out voice keeps speaker -1 and gets no
    // class.
    if (u.split == "train" && devVoices.count(u.name)) u.split = "dev";
    auto samples = readFloats(path);
    if (samples.size() > size_t(kMaxFrames) * 160) samples.resize(size_t(kMaxFrames) * 160);
    auto feats = Fbank::compute(samples);
    u.frames = int(feats.size() / kBins);
    // Skipping short utterances before the labelling step means each label has at least one
    // utterance, which the batch sampling below relies on.
    if (u.frames < 120) continue;
    u.q.resize(feats.size());
    for (size_t i = 0; i < feats.size(); ++i)
      u.q[i] = int16_t(std::lround(std::clamp(feats[i], -63.0f, 63.0f) * 512.0f));
    // Labels are numbered from 0 in order of first appearance. A known name keeps its number,
    // because emplace then inserts nothing.
    if (u.split == "train") u.speaker = labels.emplace(u.name, int(labels.size())).first->second;
    utts.push_back(std::move(u));
  }
  std::vector<std::vector<size_t>> bySpeaker(labels.size());
  std::vector<Utterance*> dev, test;
  // The pointers are taken only once utts is complete, since growing the vector would leave them
  // dangling.
  for (size_t i = 0; i < utts.size(); ++i) {
    if (utts[i].speaker >= 0) bySpeaker[size_t(utts[i].speaker)].push_back(i);
    else (utts[i].split == "dev" ? dev : test).push_back(&utts[i]);
  }
  std::printf("training on %zu speakers, %zu utterances; dev %zu, test %zu utterances\n", labels.size(),
              utts.size() - dev.size() - test.size(), dev.size(), test.size());

  std::mt19937 rng(20261217);
  // p holds the weights, m and v Adam's running means of the gradient and of its square.
  Params p, m, v;
  init(p, int(labels.size()), rng);
  auto zeroLike = [](Params& z, Params& like) {
    z.classes = like.classes;
    auto a = z.all(), b = like.all();
    for (size_t i = 0; i < a.size(); ++i) a[i]->assign(b[i]->size(), 0.0f);
  };
  zeroLike(m, p);
  zeroLike(v, p);
  std::vector<Params> grads(kThreads);
  std::vector<double> losses(kThreads);

  for (int step = 1; step <= steps; ++step) {
    // The batch: a speaker, one of its utterances and a crop of one length for the whole batch.
    const int length = std::uniform_int_distribution<int>(150, 350)(rng);
    struct Crop {
      const Utterance* u;
      int start, frames;
    };
    std::vector<Crop> crops;
    for (int b = 0; b < kBatch; ++b) {
      const auto& list = bySpeaker[std::uniform_int_distribution<size_t>(0, bySpeaker.size() - 1)(rng)];
      const Utterance& u = utts[list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]];
      // An utterance shorter than the chosen length is used whole: 130 frames against a length of
      // 200 give a crop of 130 from frame 0. Each crop therefore carries its own frame count.
      const int frames = std::min(length, u.frames);
      const int start = std::uniform_int_distribution<int>(0, u.frames - frames)(rng);
      crops.push_back({&u, start, frames});
    }
    // All random draws are finished by now, so thread timing cannot affect them. Each worker takes
    // every second crop and writes only to its own gradient and loss slots, while p is just read,
    // so no lock is needed.
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
      zeroLike(grads[size_t(w)], p);
      losses[size_t(w)] = 0;
      // w is captured by value because the loop goes on changing it while the thread runs.
      workers.emplace_back([&, w] {
        Forward f;
        for (int b = w; b < kBatch; b += kThreads) {
          const auto& c = crops[size_t(b)];
          forward(p, centred(*c.u, c.start, c.frames), c.frames, f);
          losses[size_t(w)] += backward(p, f, c.u->speaker, grads[size_t(w)]);
        }
      });
    }
    for (auto& t : workers) t.join();
    // Floating-point sums depend on their order, so the gradients are added by worker number and
    // not as the threads finish.
    for (int w = 1; w < kThreads; ++w) {
      auto a = grads[0].all(), b = grads[size_t(w)].all();
      for (size_t i = 0; i < a.size(); ++i)
        for (size_t k = 0; k < a[i]->size(); ++k) (*a[i])[k] += (*b[i])[k];
    }
    // Adam with a cosine-decayed learning rate.
    const double lr = 0.002 * 0.5 * (1 + std::cos(M_PI * step / steps)) + 1e-5;
    const double b1 = 0.9, b2 = 0.999;
    // Corrects for the running means starting at zero. At step 1, mk is 0.1 * g and c1 is 0.1, so
    // the ratio is g again. Counting steps from 1 keeps both divisors above zero.
    const double c1 = 1 - std::pow(b1, step), c2 = 1 - std::pow(b2, step);
    auto P = p.all(), M = m.all(), V = v.all(), G = grads[0].all();
    for (size_t i = 0; i < P.size(); ++i)
      for (size_t k = 0; k < P[i]->size(); ++k) {
        const float g = (*G[i])[k];
        float& mk = (*M[i])[k];
        float& vk = (*V[i])[k];
        mk = float(b1 * mk + (1 - b1) * g);
        vk = float(b2 * vk + (1 - b2) * g * g);
        (*P[i])[k] -= float(lr * (mk / c1) / (std::sqrt(vk / c2) + 1e-8));
      }
    if (step % 100 == 0 || step == steps) {
      // The mean loss of this one batch, not a running average. The sum names two slots, so it has
      // to change together with kThreads.
      std::printf("step %d loss %.3f\n", step, (losses[0] + losses[1]) / kBatch);
      std::fflush(stdout);
    }
  }

  // Centre the projection on the training utterances' mean, so that unrelated voices point apart.
  {
    std::vector<double> mean(kE, 0.0);
    size_t n = 0;
    for (auto& u : utts) {
      if (u.speaker < 0) continue;
      Forward f;
      const int frames = std::min(u.frames, kMaxFrames);
      forward(p, centred(u, 0, frames), frames, f);
      for (int k = 0; k < kE; ++k) mean[size_t(k)] += f.z[size_t(k)];
      ++n;
    }
    // The projection is linear, so lowering its bias by the mean shifts every embedding by the
    // same amount. This has to come after the last training step and before the weights are
    // encoded.
    for (int k = 0; k < kE; ++k) p.bp[size_t(k)] -= float(mean[size_t(k)] / double(n));
  }

  // With a = 1 and b = 0 the network gives uncalibrated cosines, from which the threshold is
  // measured.
  auto raw = SpeakerNet::fromWeights(SpeakerNet::encodeWeights(tensors(p, 1.0f, 0.0f)));
  Rates devRaw = measure(dev, embedAll(raw, dev, true), 0.5);
  Rates testRaw = measure(test, embedAll(raw, test, true), 0.5);
  std::printf("uncalibrated: dev EER %.2f%% at cosine %.3f; test EER %.2f%% at cosine %.3f\n", 100 * devRaw.eer,
              devRaw.threshold, 100 * testRaw.eer, testRaw.threshold);

  // Calibration: output (a * unit, b) turns a cosine s into a^2 s + b^2, which puts the dev voices'
  // equal-error threshold at 0.5.
  double t = std::clamp(devRaw.threshold, -0.9, 0.45);
  // Since b^2 is 1 - a^2, a cosine of 1 stays 1, and t lands on 0.5. For t = 0.3, a2 is 0.714 and
  // b^2 is 0.286, and 0.714 * 0.3 + 0.286 = 0.5.
  double a2 = 0.5 / (1 - t);
  const float a = float(std::sqrt(a2)), b = float(std::sqrt(1 - a2));
  std::string weights = SpeakerNet::encodeWeights(tensors(p, a, b));
  auto net = SpeakerNet::fromWeights(weights);
  // The calibrated map is increasing and keeps the order of the scores, so the equal-error rate
  // should match the uncalibrated one apart from rounding; what moves is the threshold.
  Rates devCal = measure(dev, embedAll(net, dev, false), 0.5);
  Rates testCal = measure(test, embedAll(net, test, false), 0.5);
  std::printf("dev (held-out synthetic voices): EER %.2f%%, at 0.5 false accepts %.2f%%, false rejects %.2f%%\n",
              100 * devCal.eer, 100 * devCal.falseAccept, 100 * devCal.falseReject);
  std::printf("test (held-out real voices, %zu target and %zu impostor trials): EER %.2f%% at %.3f; at 0.5 "
              "false accepts %.2f%%, false rejects %.2f%%\n",
              testCal.targets, testCal.impostors, 100 * testCal.eer, testCal.threshold, 100 * testCal.falseAccept,
              100 * testCal.falseReject);
  std::ofstream out(argv[2], std::ios::binary);
  out.write(weights.data(), std::streamsize(weights.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("weights: %s (%zu bytes)\n", argv[2], weights.size());
  return 0;
}
