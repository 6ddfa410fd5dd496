#include "platform/runtime/serial_queue.h"

#include <pthread.h>

namespace ondrel::platform::runtime {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { work(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        if (isCurrent()) {
            thread_.detach();  // destroyed from its own work: cannot join itself
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::async(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_one();
}

void SerialQueue::drain() {
    if (isCurrent()) return;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == workerId_.load(); }

void SerialQueue::work() {
    workerId_.store(std::this_thread::get_id());
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_) return;
            continue;
        }
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        if (fn) fn();
        fn = nullptr;
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace ondrel::platform::runtime
