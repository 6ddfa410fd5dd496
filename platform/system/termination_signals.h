#pragma once

#include <functional>
#include <memory>

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::system {

// SIGTERM, SIGINT and SIGHUP delivered as work on a run loop instead of ending the process: the handler
// only writes the signal's number into a pipe, a reader thread posts it to the loop. Children started
// later get the default dispositions back when they exec. One watch per process at a time.
class TerminationSignals {
public:
    static std::unique_ptr<TerminationSignals> watch(runtime::RunLoop& loop, std::function<void(int signal)> onSignal);
    // While set, a signal runs `now` at once on the watch's own thread instead of waiting for the loop: for
    // start-up work that keeps the loop from turning for long, such as loading the records. Empty: the
    // loop's handling again.
    void handleAtOnce(std::function<void(int signal)> now);
    ~TerminationSignals();  // the default dispositions come back
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    struct State;

private:
    explicit TerminationSignals(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ondrel::platform::system
