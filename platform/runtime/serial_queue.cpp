#include "platform/runtime/serial_queue.h"

#include <pthread.h>

#include "platform/runtime/queue_idle.h"

namespace ondrel::platform::runtime {

namespace {

// Closures queued or running on all queues together; the lock is taken only to wake a waiter.
struct Everywhere {
    std::atomic<std::size_t> pending{0};
    std::mutex mutex;
    std::condition_variable idle;
};

Everywhere& everywhere() {
    static Everywhere* e = new Everywhere;  // never destroyed: a detached worker may outlive static destruction
    return *e;
}

void removePending() {
    auto& e = everywhere();
    if (e.pending.fetch_sub(1) != 1) return;
    std::lock_guard lock(e.mutex);
    e.idle.notify_all();
}

}  // namespace

SerialQueue::SerialQueue(std::string name) : core_(std::make_shared<Core>()) {
    core_->name = std::move(name);
    // The thread shares the core, so it stays valid if the queue is destroyed from its own work.
    thread_ = std::thread([core = core_] { work(core); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        core_->wake.notify_all();
    }
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        thread_.detach();  // cannot join itself; the worker drains the queue and exits
    } else {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> fn) {
    everywhere().pending.fetch_add(1);
    std::lock_guard lock(core_->mutex);
    core_->queue.push_back(std::move(fn));
    core_->wake.notify_one();
}

void SerialQueue::drain() {
    if (isCurrent()) return;
    std::unique_lock lock(core_->mutex);
    core_->idle.wait(lock, [&] { return core_->queue.empty() && !core_->busy; });
}

bool waitForAllQueuesIdle(std::chrono::nanoseconds timeout) {
    auto& e = everywhere();
    std::unique_lock lock(e.mutex);
    return e.idle.wait_for(lock, timeout, [&] { return e.pending.load() == 0; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == core_->workerId.load(); }

void SerialQueue::work(const std::shared_ptr<Core>& core) {
    core->workerId.store(std::this_thread::get_id());
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), core->name.substr(0, 15).c_str());
    std::unique_lock lock(core->mutex);
    for (;;) {
        core->wake.wait(lock, [&] { return core->stopping || !core->queue.empty(); });
        if (core->queue.empty()) {
            if (core->stopping) return;
            continue;
        }
        auto fn = std::move(core->queue.front());
        core->queue.pop_front();
        core->busy = true;
        lock.unlock();
        if (fn) fn();
        fn = nullptr;  // captures die here, possibly the queue's owner with them
        removePending();
        lock.lock();
        core->busy = false;
        if (core->queue.empty()) core->idle.notify_all();
    }
}

}  // namespace ondrel::platform::runtime
