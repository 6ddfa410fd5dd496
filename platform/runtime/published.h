#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ondrel::platform::runtime {

// RAII handle of a subscription: destroying it (or cancel()) stops delivery, also from inside a callback.
// Movable; safe to outlive what it subscribed to.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto fn = std::exchange(cancel_, nullptr)) fn();
    }
    bool active() const { return bool(cancel_); }

private:
    std::function<void()> cancel_;
};

namespace detail {

// Subscriber list with snapshot delivery: callbacks added during a delivery miss it, callbacks removed
// during a delivery are skipped. Main thread only.
template <class... Args>
class SubscriberList {
public:
    using Callback = std::function<void(const Args&...)>;

    Subscription add(Callback fn) {
        auto slot = std::make_shared<Slot>(Slot{std::move(fn), true});
        slots_->push_back(slot);
        std::weak_ptr<Slots> weakSlots = slots_;
        std::weak_ptr<Slot> weakSlot = slot;
        return Subscription([weakSlots, weakSlot] {
            auto s = weakSlot.lock();
            if (!s) return;
            s->live = false;
            if (auto list = weakSlots.lock()) {
                std::erase_if(*list, [&](const std::shared_ptr<Slot>& p) { return p == s; });
            }
            s->fn = nullptr;
        });
    }

    void deliver(const Args&... args) {
        if (slots_->empty()) return;
        auto snapshot = *slots_;
        for (auto& slot : snapshot) {
            if (!slot->live) continue;
            auto fn = slot->fn;  // the callback may cancel itself
            fn(args...);
        }
    }

    std::size_t size() const { return slots_->size(); }

private:
    struct Slot {
        Callback fn;
        bool live;
    };
    using Slots = std::vector<std::shared_ptr<Slot>>;
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

// What ObservationScope tracks: something that can report "changed".
class Observable {
public:
    virtual ~Observable() = default;
    Subscription onAnyChange(std::function<void()> fn) {
        return changes_.add([fn = std::move(fn)] { fn(); });
    }

protected:
    void noteRead() const;
    void noteChanged() { changes_.deliver(); }
    // Held by observation scopes so they never touch a destroyed value.
    std::shared_ptr<Observable*> identity_ = std::make_shared<Observable*>(this);

private:
    SubscriberList<> changes_;
};

}  // namespace detail

// Records which Published values are read with get() on this thread while it is alive (nested scopes
// each record their own reads). The view kit uses it to learn what a body depends on.
class ObservationScope {
public:
    ObservationScope();
    ~ObservationScope();
    ObservationScope(const ObservationScope&) = delete;
    ObservationScope& operator=(const ObservationScope&) = delete;

    std::size_t readCount() const { return reads_.size(); }
    // Calls `fn` (main thread) whenever any value read so far changes; still-existing values only.
    Subscription onAnyChange(std::function<void()> fn) const;

    static void noteRead(const std::shared_ptr<detail::Observable*>& identity);

private:
    std::vector<std::weak_ptr<detail::Observable*>> reads_;
    ObservationScope* outer_;
};

// An observable value owned by the main thread. set() notifies every subscriber synchronously, also for
// an equal value; setIfChanged() only for a different one.
template <class T>
class Published : public detail::Observable {
public:
    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // Tracked by an active ObservationScope.
    const T& get() const {
        noteRead();
        return value_;
    }
    // Not tracked.
    const T& peek() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        notify();
    }
    // Returns whether the value changed (and subscribers were told).
    bool setIfChanged(T value) {
        if (value_ == value) return false;
        set(std::move(value));
        return true;
    }
    // Changes the value in place, then notifies.
    template <class F>
    void modify(F&& fn) {
        fn(value_);
        notify();
    }

    // Subscribers get the value as it is when they are called.
    Subscription sink(std::function<void(const T&)> fn, bool deliverCurrent = false) {
        if (deliverCurrent) fn(value_);
        return subscribers_.add(std::move(fn));
    }

    std::size_t subscriberCount() const { return subscribers_.size(); }

    // Counts the changes told (set, modify, a setIfChanged that changed), counted before anyone is told: a
    // writer that expects revision() + 1 from its own change knows at its next one whether anybody else
    // wrote in between.
    std::uint64_t revision() const { return revision_; }

private:
    void notify() {
        ++revision_;
        subscribers_.deliver(value_);
        noteChanged();
    }

    T value_{};
    std::uint64_t revision_ = 0;
    detail::SubscriberList<T> subscribers_;
};

// A fire-and-forget event publisher (main thread).
template <class... Args>
class Signal {
public:
    Subscription connect(std::function<void(const Args&...)> fn) { return subscribers_.add(std::move(fn)); }
    void emit(const Args&... args) { subscribers_.deliver(args...); }
    void operator()(const Args&... args) { emit(args...); }
    std::size_t subscriberCount() const { return subscribers_.size(); }

private:
    detail::SubscriberList<Args...> subscribers_;
};

}  // namespace ondrel::platform::runtime
