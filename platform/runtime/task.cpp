/*
 * Runs coroutine chains on a run loop, with cancellation and a cancellable sleep. spawn() wraps a
 * task in a root frame and posts its first resume to the loop. A suspended chain is held by a
 * Resumer, which resumes it once with its context as the current one, or destroys it if dropped
 * unused. The shared context links both sides: handles read its flags and error, and cancel() sets
 * a flag and calls the hook left by a sleeping task, which then wakes with false.
 */
#include "platform/runtime/task.h"

#include "platform/runtime/loop_core.h"

namespace ondrel::platform::runtime {

namespace detail {

namespace {
thread_local TaskContext* tCurrent = nullptr;

// Frame of a spawned chain: destroys itself when the task ends.
struct RootTask {
    struct promise_type {
        RootTask get_return_object() { return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        // Starts suspended, so spawn() can register the frame before any of the task runs.
        std::suspend_always initial_suspend() const noexcept { return {}; }
        // The frame frees itself on finishing, so its handle dangles afterwards; finish() clears
        // root_ before that.
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

RootTask runRoot(Task<void> task, std::shared_ptr<TaskContext> context) {
    std::exception_ptr error;
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    context->finish(error);
}
}  // namespace

void TaskContext::cancel() {
    // Set before the lock is taken. Either the hook was stored earlier and is taken here, or
    // setOnCancel() sees the flag and calls it, so no cancellation is lost between the two.
    cancelled.store(true);
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = std::move(onCancel_);
        onCancel_ = nullptr;
    }
    if (wake) wake();
}

void TaskContext::setOnCancel(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled.load()) {
            onCancel_ = std::move(wake);
            return;
        }
    }
    wake();
}

void TaskContext::clearOnCancel() {
    // Declared before the lock, so the old hook's captures are destroyed after the mutex is
    // released.
    std::function<void()> old;
    std::lock_guard lock(mutex_);
    old = std::move(onCancel_);
    onCancel_ = nullptr;
}

void TaskContext::setRoot(std::coroutine_handle<> root) {
    std::lock_guard lock(mutex_);
    root_ = root;
}

void TaskContext::finish(std::exception_ptr error) {
    std::function<void()> old;
    {
        std::lock_guard lock(mutex_);
        root_ = {};
        error_ = std::move(error);
        old = std::move(onCancel_);
        onCancel_ = nullptr;
    }
    // Set last, so whoever sees done also finds the error in place.
    done.store(true);
}

void TaskContext::abandon() {
    std::coroutine_handle<> root;
    std::function<void()> old;
    {
        std::lock_guard lock(mutex_);
        root = std::exchange(root_, {});
        old = std::move(onCancel_);
        onCancel_ = nullptr;
    }
    // Already finished or abandoned, so there is no frame to destroy twice.
    if (!root) return;
    auto keepAlive = shared_from_this();  // the frame owns a reference to us
    root.destroy();
    // An abandoned task counts as done, with a null error.
    done.store(true);
}

std::exception_ptr TaskContext::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

TaskContext* currentTaskContext() { return tCurrent; }

std::shared_ptr<TaskContext> currentTaskContextShared() {
    return tCurrent ? tCurrent->shared_from_this() : nullptr;
}

// Falls back to the main loop outside a task, or when the task's own loop is gone.
std::weak_ptr<LoopCore> currentLoopCore() {
    if (tCurrent) {
        if (auto core = tCurrent->loop.lock()) return core;
    }
    return RunLoop::main().core();
}

ContextScope::ContextScope(TaskContext* context) : previous_(tCurrent) { tCurrent = context; }

ContextScope::~ContextScope() { tCurrent = previous_; }

Resumer& Resumer::operator=(Resumer&& other) noexcept {
    if (this != &other) {
        // Takes over the old state, so a task still held here is abandoned on leaving the block,
        // after the new one is in place.
        Resumer old(std::move(*this));
        handle_ = std::exchange(other.handle_, {});
        context_ = std::move(other.context_);
    }
    return *this;
}

Resumer::~Resumer() {
    if (handle_ && context_) context_->abandon();
}

void Resumer::resume() {
    // Cleared first, so a second call does nothing. The context moves to a local that outlives the
    // resumed code even if the frame ends.
    auto handle = std::exchange(handle_, {});
    if (!handle) return;
    auto context = std::move(context_);
    ContextScope scope(context.get());
    handle.resume();
}

}  // namespace detail

void TaskHandle::cancel() const {
    if (context_) context_->cancel();
}

bool TaskHandle::isCancelled() const { return context_ && context_->cancelled.load(); }

bool TaskHandle::isDone() const { return context_ && context_->done.load(); }

std::exception_ptr TaskHandle::error() const { return context_ ? context_->error() : nullptr; }

TaskHandle spawn(Task<void> task, RunLoop& loop) {
    auto context = std::make_shared<detail::TaskContext>();
    context->loop = loop.core();
    auto root = detail::runRoot(std::move(task), context);
    context->setRoot(root.handle);
    // Shared so the closure can be copied. If the loop drops it unrun, the last copy abandons the
    // task.
    auto starter = std::make_shared<detail::Resumer>(root.handle, context);
    loop.post([starter] { starter->resume(); });
    return TaskHandle(std::move(context));
}

bool isCancelled() {
    auto* context = detail::currentTaskContext();
    return context && context->cancelled.load();
}

// ---- sleepFor ------------------------------------------------------------------------------------------

struct SleepAwaiter::Wake {
    detail::Resumer resumer;
    Timer timer;
    bool finished = false;
    bool* result = nullptr;
    std::shared_ptr<detail::TaskContext> context;

    // Runs on the loop thread, from the timer or from a cancellation.
    static void complete(const std::shared_ptr<Wake>& wake, bool slept) {
        // The timer and a cancellation can both arrive; the first one decides the result.
        if (wake->finished) return;
        wake->finished = true;
        *wake->result = slept;
        wake->timer.cancel();
        if (wake->context) wake->context->clearOnCancel();
        // Moved out before resuming, because the coroutine may run to its end and destroy the
        // awaiter.
        auto resumer = std::move(wake->resumer);
        resumer.resume();
    }
};

bool SleepAwaiter::await_ready() {
    // Checked before the duration, so a cancelled task gets false even from a zero sleep.
    if (isCancelled()) {
        result_ = false;
        return true;
    }
    if (duration_ <= Duration::zero()) {
        result_ = true;
        return true;
    }
    return false;
}

bool SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    auto core = detail::currentLoopCore().lock();
    if (!core) {
        result_ = false;
        return false;
    }
    auto wake = std::make_shared<Wake>();
    wake->result = &result_;
    wake->context = detail::currentTaskContextShared();
    wake->resumer = detail::suspendCurrent(handle);
    wake_ = wake;
    // The timer's callback is the only owner of `wake`: if the loop drops it, the task is abandoned.
    wake->timer = scheduleOnCore(core, duration_, [wake] { Wake::complete(wake, true); });
    if (wake->context) {
        // Weak, so the hook does not keep the sleep alive in place of the timer. It posts to the
        // loop because cancel() may come from another thread, or at once from setOnCancel().
        std::weak_ptr<Wake> weakWake = wake;
        std::weak_ptr<detail::LoopCore> weakCore = core;
        wake->context->setOnCancel([weakWake, weakCore] {
            detail::postToCore(weakCore, [weakWake] {
                if (auto w = weakWake.lock()) Wake::complete(w, false);
            });
        });
    }
    return true;
}

SleepAwaiter::~SleepAwaiter() {
    // Destroyed while still suspended (its frame is being torn down): just unhook.
    if (auto wake = wake_.lock(); wake && !wake->finished) {
        wake->finished = true;
        // The frame is already being destroyed, so the Resumer must let go of it instead of
        // abandoning it again.
        wake->resumer.release();
        if (wake->context) wake->context->clearOnCancel();
        wake->timer.cancel();
    }
}

}  // namespace ondrel::platform::runtime
