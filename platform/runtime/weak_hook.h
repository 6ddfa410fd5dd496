#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ondrel::platform::runtime {

// A callable for hooks held by engines: it calls fn(owner, args...) while the owner lives, and does
// nothing (returning a default-constructed result) once it is gone. Never keeps the owner alive.
//   engine.onEnded = weakHook(weak_from_this(), [](Coordinator& c, int code) { c.ended(code); });
template <class Owner, class F>
auto weakHook(std::weak_ptr<Owner> owner, F fn) {
    return [owner = std::move(owner), fn = std::move(fn)](auto&&... args)
               -> std::invoke_result_t<F&, Owner&, decltype(args)...> {
        using R = std::invoke_result_t<F&, Owner&, decltype(args)...>;
        if (auto locked = owner.lock()) return fn(*locked, std::forward<decltype(args)>(args)...);
        if constexpr (!std::is_void_v<R>) return R{};
    };
}

template <class Owner, class F>
auto weakHook(const std::shared_ptr<Owner>& owner, F fn) {
    return weakHook(std::weak_ptr<Owner>(owner), std::move(fn));
}

}  // namespace ondrel::platform::runtime
