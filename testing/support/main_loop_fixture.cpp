#include "testing/support/main_loop_fixture.h"

namespace ondrel::testing {

using namespace platform::runtime;

ScopedMainLoop::ScopedMainLoop(Date start)
    : clock_(std::make_shared<VirtualClock>(start)), loop_(std::make_unique<RunLoop>(clock_)),
      previous_(RunLoop::setMain(loop_.get())) {}

ScopedMainLoop::~ScopedMainLoop() {
    RunLoop::setMain(previous_);
    loop_.reset();
}

bool runUntil(const std::function<bool()>& predicate, Duration realTimeout) {
    // What the predicate reads may change on another thread that posts nothing (a stand-in server's
    // request count, a worker's flag): the loop's wait would then last the whole time-out, so it is looked
    // at again every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (RunLoop::main().runUntil(predicate, std::chrono::milliseconds(5))) return true;
    return predicate();
}

}  // namespace ondrel::testing
