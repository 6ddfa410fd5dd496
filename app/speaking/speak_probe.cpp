/*
 * A one-shot gate for coroutines: wait() parks a promise and finish() resolves it.
 */
#include "app/speaking/speak_probe.h"

namespace ondrel {

namespace rt = platform::runtime;

void SpeakProbe::finish() {
  if (done_) return;
  done_ = true;
  // Taken out first, so whatever resolve() runs cannot change the list being walked.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (const auto& waiter : waiters) waiter.resolve();
}

rt::Task<void> SpeakProbe::wait() {
  if (done_) co_return;
  auto [promise, future] = rt::makePromise<void>();
  waiters_.push_back(std::move(promise));
  co_await future;
}

}  // namespace ondrel
