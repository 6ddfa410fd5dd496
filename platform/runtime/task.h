#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/clock.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"

namespace ondrel::platform::runtime {

template <class T = void>
class Task;

namespace detail {

// State of one spawned task chain: its cancellation flag and the loop it runs on.
struct TaskContext : std::enable_shared_from_this<TaskContext> {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    std::weak_ptr<LoopCore> loop;

    void cancel();
    // `wake` runs once when the task is cancelled (at once if it already is).
    void setOnCancel(std::function<void()> wake);
    void clearOnCancel();
    void setRoot(std::coroutine_handle<> root);
    void finish(std::exception_ptr error);
    // Destroys the whole chain of a task that can never resume again.
    void abandon();
    std::exception_ptr error() const;

private:
    mutable std::mutex mutex_;
    std::function<void()> onCancel_;
    std::coroutine_handle<> root_;
    std::exception_ptr error_;
};

TaskContext* currentTaskContext();
std::shared_ptr<TaskContext> currentTaskContextShared();
// The loop a suspended coroutine resumes on: its task's loop, else the main loop.
std::weak_ptr<LoopCore> currentLoopCore();

class ContextScope {
public:
    explicit ContextScope(TaskContext* context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    TaskContext* previous_;
};

// The one pending resumption of a suspended coroutine. Dropping it unresumed abandons the task (its
// frames are destroyed) so that a wake-up that can never come does not leak the chain.
class Resumer {
public:
    Resumer() = default;
    Resumer(std::coroutine_handle<> handle, std::shared_ptr<TaskContext> context)
        : handle_(handle), context_(std::move(context)) {}
    Resumer(Resumer&& other) noexcept
        : handle_(std::exchange(other.handle_, {})), context_(std::move(other.context_)) {}
    Resumer& operator=(Resumer&& other) noexcept;
    ~Resumer();

    void resume();
    // Forgets the coroutine without resuming or abandoning it.
    void release() { handle_ = {}; }
    explicit operator bool() const { return bool(handle_); }

private:
    std::coroutine_handle<> handle_;
    std::shared_ptr<TaskContext> context_;
};

inline Resumer suspendCurrent(std::coroutine_handle<> handle) {
    return Resumer(handle, currentTaskContextShared());
}

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <class T>
struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::variant<std::monostate, Stored<T>, std::exception_ptr> result;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }

    T take() {
        if (auto* error = std::get_if<2>(&result)) std::rethrow_exception(*error);
        assert(result.index() == 1 && "task finished without a result");
        if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(result));
    }
};

template <class T>
struct TaskPromise : TaskPromiseBase<T> {
    // Not a template, so that `co_return {};` and other braced forms work.
    void return_value(T value) { this->result.template emplace<1>(std::move(value)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
    void return_void() { this->result.template emplace<1>(); }
};

}  // namespace detail

// A lazy coroutine: it starts when awaited, runs on the awaiting thread (the main loop) and hands its
// result or exception to its single awaiter. Move-only; destroying an unstarted Task destroys its frame.
// Beware capturing lambdas: `spawn([&]() -> Task<void> {...}())` dangles once the lambda temporary dies;
// pass the lambda itself to spawn, keep it alive, or pass what the coroutine needs as parameters.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::TaskPromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool valid() const { return bool(handle_); }
    bool isDone() const { return handle_ && handle_.done(); }

    struct Awaiter {
        Handle handle;
        bool await_ready() const noexcept { return handle.done(); }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            assert(!handle.promise().continuation && "a Task has a single awaiter");
            handle.promise().continuation = awaiting;
            return handle;
        }
        T await_resume() { return handle.promise().take(); }
    };
    Awaiter operator co_await() & noexcept {
        assert(handle_ && "awaiting an empty Task");
        return Awaiter{handle_};
    }
    Awaiter operator co_await() && noexcept {
        assert(handle_ && "awaiting an empty Task");
        return Awaiter{handle_};
    }

private:
    explicit Task(Handle handle) : handle_(handle) {}
    Handle handle_;
};

// Handle of a spawned task. Dropping it does not cancel the task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskContext> context) : context_(std::move(context)) {}

    // Cooperative: sets the flag isCancelled() reads and wakes a pending sleepFor early. Any thread.
    void cancel() const;
    bool isCancelled() const;
    // Finished, by returning, by throwing, or because it could never resume (its loop went away).
    bool isDone() const;
    // The exception the task ended with, if any.
    std::exception_ptr error() const;
    bool valid() const { return bool(context_); }
    explicit operator bool() const { return valid(); }

private:
    std::shared_ptr<detail::TaskContext> context_;
};

// Starts `task` on `loop` (from any thread; it begins when the loop next runs posted work).
TaskHandle spawn(Task<void> task, RunLoop& loop = RunLoop::main());

// Starts a coroutine lambda without calling it first: the callable is kept alive inside the task, so
// `spawn([&]() -> Task<void> { ... })` is safe where `spawn([&]() -> Task<void> { ... }())` dangles.
template <class F>
    requires std::is_invocable_r_v<Task<void>, F&>
TaskHandle spawn(F fn, RunLoop& loop = RunLoop::main()) {
    auto keep = [](F body) -> Task<void> { co_await body(); };
    return spawn(keep(std::move(fn)), loop);
}

// Inside a spawned task (or anything it awaits): whether the task was cancelled. False elsewhere.
bool isCancelled();

// co_await sleepFor(d): waits `d` on the loop's clock. True when it slept fully, false when the task is
// (or gets) cancelled, which wakes it early.
class [[nodiscard]] SleepAwaiter {
public:
    explicit SleepAwaiter(Duration duration) : duration_(duration) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter();

    bool await_ready();
    bool await_suspend(std::coroutine_handle<> handle);
    bool await_resume() const { return result_; }

    struct Wake;

private:
    Duration duration_;
    bool result_ = false;
    std::weak_ptr<Wake> wake_;
};

inline SleepAwaiter sleepFor(Duration duration) { return SleepAwaiter(duration); }

namespace detail {

template <class F>
class [[nodiscard]] QueueAwaiter {
public:
    using R = std::invoke_result_t<F&>;

    QueueAwaiter(SerialQueue& queue, F fn) : queue_(queue), fn_(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto loop = currentLoopCore();
        auto resumer = std::make_shared<Resumer>(suspendCurrent(handle));
        queue_.async([this, loop, resumer]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn_();
                    result_.emplace();
                } else {
                    result_.emplace(fn_());
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            postToCore(loop, [resumer] { resumer->resume(); });
            resumer.reset();
        });
    }
    R await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*result_);
    }

private:
    SerialQueue& queue_;
    F fn_;
    std::optional<Stored<R>> result_;
    std::exception_ptr error_;
};

}  // namespace detail

// co_await onQueue(queue, fn): runs fn on the queue, resumes on the loop with its result (or exception).
template <class F>
auto onQueue(SerialQueue& queue, F fn) {
    return detail::QueueAwaiter<F>(queue, std::move(fn));
}

// ---- bridge for callback-based APIs -------------------------------------------------------------------

// Thrown to the awaiter when every Promise copy was dropped unsettled.
struct BrokenPromise : std::runtime_error {
    BrokenPromise() : std::runtime_error("promise dropped without a result") {}
};

namespace detail {

template <class T>
struct PromiseState {
    std::mutex mutex;
    bool settled = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    Resumer waiter;
    std::weak_ptr<LoopCore> loop;

    template <class Set>
    bool settle(Set&& set) {
        Resumer toResume;
        std::weak_ptr<LoopCore> target;
        {
            std::lock_guard lock(mutex);
            if (settled) return false;
            set();
            settled = true;
            toResume = std::move(waiter);
            target = loop;
        }
        if (toResume) {
            auto r = std::make_shared<Resumer>(std::move(toResume));
            postToCore(target, [r] { r->resume(); });
        }
        return true;
    }
};

template <class T>
struct PromiseToken {
    std::shared_ptr<PromiseState<T>> state;
    ~PromiseToken() {
        state->settle([&] { state->error = std::make_exception_ptr(BrokenPromise()); });
    }
};

}  // namespace detail

template <class T>
class Future;

// The completing side: copyable, settle once from any thread; the awaiter resumes on its loop.
template <class T>
class Promise {
public:
    template <class U = T>
        requires(!std::is_void_v<U>)
    bool resolve(U value) const {
        auto& s = token_->state;
        return s->settle([&] { s->value.emplace(std::move(value)); });
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool resolve() const {
        auto& s = token_->state;
        return s->settle([&] { s->value.emplace(); });
    }
    bool reject(std::exception_ptr error) const {
        auto& s = token_->state;
        return s->settle([&] { s->error = std::move(error); });
    }

private:
    template <class U>
    friend std::pair<Promise<U>, Future<U>> makePromise();
    explicit Promise(std::shared_ptr<detail::PromiseToken<T>> token) : token_(std::move(token)) {}
    std::shared_ptr<detail::PromiseToken<T>> token_;
};

// The awaiting side: co_await future -> T (or the rejection). Single awaiter.
template <class T>
class Future {
public:
    bool isReady() const {
        std::lock_guard lock(state_->mutex);
        return state_->settled;
    }

    bool await_ready() const { return isReady(); }
    bool await_suspend(std::coroutine_handle<> handle) {
        std::lock_guard lock(state_->mutex);
        if (state_->settled) return false;
        state_->waiter = detail::suspendCurrent(handle);
        state_->loop = detail::currentLoopCore();
        return true;
    }
    T await_resume() {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    template <class U>
    friend std::pair<Promise<U>, Future<U>> makePromise();
    explicit Future(std::shared_ptr<detail::PromiseState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PromiseState<T>> state_;
};

template <class T>
std::pair<Promise<T>, Future<T>> makePromise() {
    auto state = std::make_shared<detail::PromiseState<T>>();
    auto token = std::make_shared<detail::PromiseToken<T>>();
    token->state = state;
    return {Promise<T>(std::move(token)), Future<T>(std::move(state))};
}

// Wraps a callback API: `start(promise)` runs when the task is awaited; the awaiter resumes on the main
// loop once the promise is settled, from whatever thread.
//   auto body = co_await makeAwaitable<std::string>([&](Promise<std::string> p) { fetch(url, p); });
template <class T, class Start>
Task<T> makeAwaitable(Start start) {
    auto [promise, future] = makePromise<T>();
    start(std::move(promise));
    if constexpr (std::is_void_v<T>) {
        co_await future;
    } else {
        co_return co_await future;
    }
}

}  // namespace ondrel::platform::runtime
