#include "platform/runtime/serial_queue.h"

#include <pthread.h>

namespace ondrel::platform::runtime {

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
    std::lock_guard lock(core_->mutex);
    core_->queue.push_back(std::move(fn));
    core_->wake.notify_one();
}

void SerialQueue::drain() {
    if (isCurrent()) return;
    std::unique_lock lock(core_->mutex);
    core_->idle.wait(lock, [&] { return core_->queue.empty() && !core_->busy; });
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
        lock.lock();
        core->busy = false;
        if (core->queue.empty()) core->idle.notify_all();
    }
}

}  // namespace ondrel::platform::runtime
