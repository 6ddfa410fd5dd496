#include "app/audio/steady_sleep.h"

namespace ondrel {

using platform::runtime::Task;

Task<void> sleepThrough(platform::runtime::Duration duration) {
  auto [promise, future] = platform::runtime::makePromise<void>();
  // Unlike sleepFor, nothing here listens for cancellation; the timer lives as long as the wait.
  auto timer = platform::runtime::Timer::after(duration, [promise = std::move(promise)] { promise.resolve(); });
  co_await future;
}

}  // namespace ondrel
