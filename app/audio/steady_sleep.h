#pragma once

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace ondrel {

// co_await sleepThrough(d): waits the whole of `d` on the main loop's clock, also in a cancelled task,
// for the set-up steps whose pauses give the audio server and the driver their time.
platform::runtime::Task<void> sleepThrough(platform::runtime::Duration duration);

}  // namespace ondrel
