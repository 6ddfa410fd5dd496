#pragma once

#include <memory>

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::ui::gtk {

// Runs a GLib main context as part of a run loop, with no polling: a helper thread waits on the
// context's file descriptors (and its next timeout), then the context's sources are checked and
// dispatched on the loop's thread as posted work. Sources added on the loop's thread wake the helper
// through the context's own wake-up descriptor.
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

}  // namespace ondrel::platform::ui::gtk
