#pragma once

#include <memory>

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::system {

// Runs a GLib main context (the desktop toolkit's, D-Bus's) as part of a run loop, with no polling of its
// own. On the real clock the loop's thread sleeps in a poll of the context's file descriptors (see
// RunLoop::setPollSource) and checks and dispatches its sources after it; sources added on that thread are
// seen at the loop's next turn. On a virtual clock, whose loop never polls, a helper thread waits on the
// descriptors and the sources are checked and dispatched on the loop's thread as posted work; GLib wakes a
// context only for sources added by other threads, so code on the loop's thread that added sources calls
// g_main_context_wakeup there.
class GlibLoopBridge {
public:
    // `context` is a GMainContext*; the loop's thread becomes its owner.
    GlibLoopBridge(void* context, runtime::RunLoop& loop);
    ~GlibLoopBridge();
    GlibLoopBridge(const GlibLoopBridge&) = delete;
    GlibLoopBridge& operator=(const GlibLoopBridge&) = delete;

    // Whether the loop's own thread waits on the context: then sources it adds need no wake-up.
    bool pollsOnLoopThread() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ondrel::platform::system
