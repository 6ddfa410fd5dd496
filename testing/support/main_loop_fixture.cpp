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
    return RunLoop::main().runUntil(predicate, realTimeout);
}

}  // namespace ondrel::testing
