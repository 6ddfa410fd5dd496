#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"

namespace ondrel::testing {

// Installs a fresh main RunLoop on a VirtualClock for its lifetime and restores the previous main loop
// after. Pending work and timers of the test loop are dropped on destruction.
class ScopedMainLoop {
public:
    explicit ScopedMainLoop(platform::runtime::Date start = platform::runtime::VirtualClock::defaultStart());
    ~ScopedMainLoop();
    ScopedMainLoop(const ScopedMainLoop&) = delete;
    ScopedMainLoop& operator=(const ScopedMainLoop&) = delete;

    platform::runtime::RunLoop& loop() { return *loop_; }
    platform::runtime::VirtualClock& clock() { return *clock_; }
    std::shared_ptr<platform::runtime::VirtualClock> sharedClock() { return clock_; }

    void advance(platform::runtime::Duration d) { loop_->advance(d); }
    bool advanceUntil(const std::function<bool()>& predicate, platform::runtime::Duration limit) {
        return loop_->advanceUntil(predicate, limit);
    }
    std::size_t runUntilIdle() { return loop_->runUntilIdle(); }

private:
    std::shared_ptr<platform::runtime::VirtualClock> clock_;
    std::unique_ptr<platform::runtime::RunLoop> loop_;
    platform::runtime::RunLoop* previous_;
};

// Fixture: every test gets its own virtual-clock main loop.
class MainLoopTest : public ::testing::Test {
protected:
    ScopedMainLoop mainLoop;
    platform::runtime::RunLoop& loop() { return mainLoop.loop(); }
    platform::runtime::VirtualClock& clock() { return mainLoop.clock(); }
    void advance(platform::runtime::Duration d) { mainLoop.advance(d); }
    bool advanceUntil(const std::function<bool()>& predicate, platform::runtime::Duration limit) {
        return mainLoop.advanceUntil(predicate, limit);
    }
    std::size_t runUntilIdle() { return mainLoop.runUntilIdle(); }
};

// Runs the main loop until `predicate` holds or `realTimeout` of real time passed (for work finishing
// on other threads). Returns the predicate's final value.
bool runUntil(const std::function<bool()>& predicate,
              platform::runtime::Duration realTimeout = std::chrono::seconds(10));

// Spawns `task` on the main loop and runs the loop until it finishes (real time limit; virtual time does
// not move, so the task must not sleep). nullopt when it did not finish; its exception is rethrown.
template <class T>
std::optional<platform::runtime::detail::Stored<T>> runTask(
    platform::runtime::Task<T> task, platform::runtime::Duration realTimeout = std::chrono::seconds(10)) {
    using namespace platform::runtime;
    auto out = std::make_shared<std::optional<detail::Stored<T>>>();
    auto wrapper = [](Task<T> inner, std::shared_ptr<std::optional<detail::Stored<T>>> result) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await inner;
            result->emplace();
        } else {
            result->emplace(co_await inner);
        }
    };
    auto handle = spawn(wrapper(std::move(task), out));
    runUntil([&] { return handle.isDone(); }, realTimeout);
    if (auto error = handle.error()) std::rethrow_exception(error);
    return std::move(*out);
}

}  // namespace ondrel::testing
