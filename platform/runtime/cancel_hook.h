#pragma once

#include <functional>
#include <memory>

namespace ondrel::platform::runtime {

namespace detail {
struct TaskContext;
}

// While it lives, a cancellation of the current task runs `onCancel` on the task's loop (at once, posted,
// when the task is already cancelled). Lets a wait on a callback API end when its task is cancelled.
// Outside a task it does nothing. A task has one such hook at a time (sleepFor uses the same slot).
class CancelHook {
public:
    explicit CancelHook(std::function<void()> onCancel);
    ~CancelHook();
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

private:
    std::shared_ptr<detail::TaskContext> context_;
};

}  // namespace ondrel::platform::runtime
