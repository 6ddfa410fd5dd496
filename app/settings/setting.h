#pragma once

#include <functional>
#include <utility>

#include "platform/runtime/published.h"

namespace ondrel {

// A published setting: set() first tells every observer, then runs the owner's store step. Equal values
// are published and stored again too. Main thread only.
template <class T>
class Setting {
public:
    Setting(T initial, std::function<void(const T&)> didSet)
        : value_(std::move(initial)), didSet_(std::move(didSet)) {}
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    // Tracked by an active observation scope (views).
    const T& get() const { return value_.get(); }
    const T& peek() const { return value_.peek(); }

    void set(T value) {
        value_.set(std::move(value));
        if (didSet_) didSet_(value_.peek());
    }

    platform::runtime::Subscription sink(std::function<void(const T&)> fn, bool deliverCurrent = false) {
        return value_.sink(std::move(fn), deliverCurrent);
    }

    // For observers (subscriptions, change tracking). Writing through it would skip the store step.
    platform::runtime::Published<T>& published() { return value_; }

private:
    platform::runtime::Published<T> value_;
    std::function<void(const T&)> didSet_;
};

}  // namespace ondrel
