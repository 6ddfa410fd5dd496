#pragma once

#include <memory>
#include <vector>

#include "platform/runtime/task.h"

namespace ondrel {

// A one-time event that any number of tasks can await. Copies share it. Main loop.
class Completion {
public:
    void complete() const {
        state_->done = true;
        auto waiters = std::move(state_->waiters);
        state_->waiters.clear();
        for (auto& w : waiters) w.resolve();
    }
    bool isDone() const { return state_->done; }
    platform::runtime::Task<void> wait() const {
        if (state_->done) co_return;
        auto [promise, future] = platform::runtime::makePromise<void>();
        state_->waiters.push_back(promise);
        try {
            co_await future;
        } catch (const platform::runtime::BrokenPromise&) {
        }
    }

private:
    struct State {
        bool done = false;
        std::vector<platform::runtime::Promise<void>> waiters;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs the tasks side by side and returns when every one has ended (their failures are dropped).
inline platform::runtime::Task<void> allOf(std::vector<platform::runtime::Task<void>> tasks) {
    auto left = std::make_shared<std::size_t>(tasks.size());
    Completion all;
    if (tasks.empty()) all.complete();
    for (auto& task : tasks)
        platform::runtime::spawn([](platform::runtime::Task<void> t, std::shared_ptr<std::size_t> left,
                                    Completion all) -> platform::runtime::Task<void> {
            try {
                co_await t;
            } catch (...) {
            }
            if (--*left == 0) all.complete();
        }(std::move(task), left, all));
    co_await all.wait();
}

}  // namespace ondrel
