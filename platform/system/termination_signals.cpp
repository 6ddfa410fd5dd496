/*
 * Turns SIGTERM, SIGINT and SIGHUP into callbacks outside signal context. The handler writes the
 * signal number to a pipe; a reader thread takes it out and either runs the at-once function
 * itself or posts onSignal to the loop. The pipe's write end is published in a process-wide atomic
 * because the handler gets no context argument.
 */
#include "platform/system/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {

namespace {
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> signalPipe{-1};

void onSignalArrived(int signal) {
    // write may change errno under the code that was interrupted, so it is put back.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    int fd = signalPipe.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}
}  // namespace

struct TerminationSignals::State {
    int readEnd = -1, writeEnd = -1;
    std::thread reader;
    std::mutex mutex;
    std::function<void(int)> atOnce;  // under `mutex`
};

TerminationSignals::TerminationSignals(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TerminationSignals> TerminationSignals::watch(runtime::RunLoop& loop, std::function<void(int)> onSignal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // A burst of signals never blocks the handler: what does not fit is dropped.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    auto state = std::make_unique<State>();
    state->readEnd = fds[0];
    state->writeEnd = fds[1];
    signalPipe = fds[1];
    // The reader starts before the handlers are installed, so the first signal already has someone
    // to read it. It holds a reference to loop, which must outlive the watch.
    state->reader = std::thread([s = state.get(), &loop, onSignal = std::move(onSignal)] {
        unsigned char byte;
        while (true) {
            ssize_t n = ::read(s->readEnd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == 0) return;  // 0: the watch is going away
            // Copied under the lock and called outside it, so the function may itself call
            // handleAtOnce without a deadlock.
            std::function<void(int)> now;
            {
                std::lock_guard lock(s->mutex);
                now = s->atOnce;
            }
            if (now)
                now(int(byte));
            else
                loop.post([onSignal, signal = int(byte)] { onSignal(signal); });
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignalArrived;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
    return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(state)));
}

void TerminationSignals::handleAtOnce(std::function<void(int)> now) {
    std::lock_guard lock(state_->mutex);
    state_->atOnce = std::move(now);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
    signalPipe = -1;
    // No signal has number 0, so it marks the end. The write end is made blocking so that this
    // byte is not dropped when the pipe is full; bytes queued before it are still handled before
    // the join returns.
    unsigned char stop = 0;
    ::fcntl(state_->writeEnd, F_SETFL, 0);
    (void)!::write(state_->writeEnd, &stop, 1);
    if (state_->reader.joinable()) state_->reader.join();
    ::close(state_->readEnd);
    ::close(state_->writeEnd);
}

}  // namespace ondrel::platform::system
