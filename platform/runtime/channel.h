#pragma once

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/task.h"

namespace ondrel::platform::runtime {

// An unbounded asynchronous sequence with one consumer: producers yield values and end it once, normally
// or with an error, from any thread; the consumer awaits next() in a task and resumes on that task's loop
// (the main loop). Values yielded before the end are still read after it; values yielded after it are
// dropped. Copies are handles to the same channel; its producers must end it, since a consumer waiting on a
// channel that nobody ends waits for good.
//   while (auto piece = co_await stream.results().next()) use(*piece);
template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        bool finished = false;
        std::exception_ptr error;
        detail::Resumer waiter;
        std::weak_ptr<detail::LoopCore> loop;
        std::shared_ptr<detail::TaskContext> waiterContext;

        // Called with the mutex held; wakes the waiting consumer, if any, on its loop.
        void wakeLocked() {
            if (!waiter) return;
            auto resumer = std::make_shared<detail::Resumer>(std::move(waiter));
            detail::postToCore(loop, [resumer] { resumer->resume(); });
        }
    };

public:
    Channel() : state_(std::make_shared<State>()) {}

    // False (and the value dropped) once the channel has ended.
    bool yield(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return false;
        state_->buffer.push_back(std::move(value));
        state_->wakeLocked();
        return true;
    }

    // Ends the channel; with an error the consumer gets it once everything yielded before was read. Only
    // the first end counts.
    void finish(std::exception_ptr error = nullptr) const {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->finished = true;
        state_->error = std::move(error);
        state_->wakeLocked();
    }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    class [[nodiscard]] NextAwaiter {
    public:
        explicit NextAwaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}

        bool await_ready() {
            if (isCancelled()) endByCancel(*state_);
            std::lock_guard lock(state_->mutex);
            return !state_->buffer.empty() || state_->finished;
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            auto context = detail::currentTaskContextShared();
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->buffer.empty() || state_->finished) return false;
                state_->waiter = detail::suspendCurrent(handle);
                state_->loop = detail::currentLoopCore();
                state_->waiterContext = context;
            }
            // A cancelled consumer ends the channel (at once when it already is cancelled).
            if (context) {
                std::weak_ptr<State> weak = state_;
                context->setOnCancel([weak] {
                    if (auto state = weak.lock()) endByCancel(*state);
                });
            }
            return true;
        }
        // The next value; nothing at the end; the channel's error, once, at the end.
        std::optional<T> await_resume() {
            std::shared_ptr<detail::TaskContext> context;
            std::optional<T> value;
            std::exception_ptr error;
            {
                std::lock_guard lock(state_->mutex);
                context = std::move(state_->waiterContext);
                if (!state_->buffer.empty()) {
                    value.emplace(std::move(state_->buffer.front()));
                    state_->buffer.pop_front();
                } else {
                    error = std::exchange(state_->error, nullptr);
                }
            }
            if (context) context->clearOnCancel();
            if (error) std::rethrow_exception(error);
            return value;
        }

    private:
        static void endByCancel(State& state) {
            std::lock_guard lock(state.mutex);
            state.finished = true;
            state.buffer.clear();
            state.wakeLocked();
        }
        std::shared_ptr<State> state_;
    };

    // One consumer at a time.
    NextAwaiter next() const { return NextAwaiter(state_); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace ondrel::platform::runtime
