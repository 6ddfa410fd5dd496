#include "platform/ml/fft.h"

#include <fftw3.h>

#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "platform/runtime/lazy_library.h"

// FFTW is opened at the first plan (platform/runtime/lazy_library.h): only speaker analysis needs it.
#define ONDREL_FFTW_FUNCTIONS(X)                                                                               \
  X(fftwf_alloc_complex) X(fftwf_alloc_real) X(fftwf_destroy_plan) X(fftwf_execute_dft_r2c) X(fftwf_free)      \
  X(fftwf_plan_dft_r2c_1d)

namespace ondrel::platform::ml {

namespace detail {
// Without the library no plan is made, and the constructor reports it.
struct FftwLibrary {
  ONDREL_FFTW_FUNCTIONS(ONDREL_LAZY_MEMBER)
  template <class R>
  static R failure() {
    if constexpr (!std::is_void_v<R>) return nullptr;
  }
};
const FftwLibrary* fftwLibrary() { ONDREL_LAZY_TABLE(FftwLibrary, ONDREL_FFTW_FUNCTIONS, "libfftw3f.so.3"); }
}  // namespace detail

#define ONDREL_FFTW_CALL(name) ONDREL_LAZY_CALL(detail::FftwLibrary, detail::fftwLibrary, name)
ONDREL_FFTW_FUNCTIONS(ONDREL_FFTW_CALL)
#undef ONDREL_FFTW_CALL

namespace {
// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

struct RealFFT::Plan {
  fftwf_plan plan = nullptr;
};

RealFFT::RealFFT(int size) : size_(size), plan_(std::make_unique<Plan>()) {
  if (size < 2 || (size & (size - 1)) != 0) throw std::runtime_error("FFT size must be a power of two");
  float* in = fftwf_alloc_real(size_t(size));
  fftwf_complex* out = fftwf_alloc_complex(size_t(size / 2 + 1));
  {
    std::lock_guard lock(plannerMutex());
    if (in && out)
      plan_->plan = fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_DESTROY_INPUT);
  }
  fftwf_free(in);
  fftwf_free(out);
  if (!plan_->plan) throw std::runtime_error("FFT plan could not be made");
}

RealFFT::~RealFFT() {
  std::lock_guard lock(plannerMutex());
  fftwf_destroy_plan(plan_->plan);
}

void RealFFT::power(const float* in, float* power, float* scratch) const {
  // The input is copied so the caller's buffer survives FFTW_DESTROY_INPUT; the plan is out of place, so
  // the spectrum goes to the second part of the scratch.
  auto* work = scratch;
  auto* spectrum = reinterpret_cast<fftwf_complex*>(scratch + size_);
  static_assert(sizeof(fftwf_complex) == 2 * sizeof(float));
  for (int i = 0; i < size_; ++i) work[i] = in[i];
  fftwf_execute_dft_r2c(plan_->plan, work, spectrum);
  for (int j = 0; j <= size_ / 2; ++j)
    power[j] = spectrum[j][0] * spectrum[j][0] + spectrum[j][1] * spectrum[j][1];
}

}  // namespace ondrel::platform::ml
