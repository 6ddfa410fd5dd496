/*
 * Ties a callback to the current task's cancel slot for the hook's lifetime.
 */
#include "platform/runtime/cancel_hook.h"

#include "platform/runtime/task.h"

namespace ondrel::platform::runtime {

CancelHook::CancelHook(std::function<void()> onCancel) : context_(detail::currentTaskContextShared()) {
    if (!context_) return;
    // The loop is captured now, so `fn` is posted there wherever the cancel comes from.
    context_->setOnCancel([core = detail::currentLoopCore(), fn = std::move(onCancel)] { detail::postToCore(core, fn); });
}

CancelHook::~CancelHook() {
    if (context_) context_->clearOnCancel();
}

}  // namespace ondrel::platform::runtime
