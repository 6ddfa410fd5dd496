#pragma once

#include <memory>

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::system {

// Runs a GLib main context (the desktop toolkit's, D-Bus's) as part of a run loop, with no polling: a
// helper thread waits on the context's file descriptors (and its next timeout), then the context's
// sources are checked and dispatched on the loop's thread as posted work. GLib wakes a context only for
// sources added by other threads, so code on the loop's thread that added sources or timeouts calls
// g_main_context_wakeup, and the wait starts again with them.
class GlibLoopBridge {
public:
    // `context` is a GMainContext*; the loop's thread becomes its owner.
    GlibLoopBridge(void* context, runtime::RunLoop& loop);
    ~GlibLoopBridge();
    GlibLoopBridge(const GlibLoopBridge&) = delete;
    GlibLoopBridge& operator=(const GlibLoopBridge&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ondrel::platform::system
