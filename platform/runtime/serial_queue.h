#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace ondrel::platform::runtime {

// A named worker thread running closures one at a time in submission order. Destruction finishes the
// queued work, then joins (when the last owner lets go from the queue's own work, the thread finishes
// the queue on its own and exits).
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return core_->name; }

    // Thread-safe.
    void async(std::function<void()> fn);

    // Runs `fn` on the queue and returns its result (exceptions are rethrown here). Called from the
    // queue's own thread it runs inline instead of deadlocking.
    template <class F>
    auto sync(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) return fn();
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
        async([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

    // Blocks until everything queued before (and while) waiting has run. No-op on the queue's own thread.
    void drain();

    // True when called from this queue's worker thread.
    bool isCurrent() const;

private:
    struct Core {
        std::string name;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::function<void()>> queue;
        bool busy = false;
        bool stopping = false;
        std::atomic<std::thread::id> workerId{};
    };
    static void work(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace ondrel::platform::runtime
