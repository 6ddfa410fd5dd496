#include "platform/system/glib_loop_bridge.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {

struct GlibLoopBridge::State {
    GMainContext* context = nullptr;
    runtime::RunLoop* loop = nullptr;
    int stopFd = -1;
    std::thread waiter;

    std::mutex mutex;
    std::condition_variable armed;
    bool waitRequested = false, quit = false;
    std::vector<GPollFD> fds;  // guarded by mutex while the waiter uses them
    int timeoutMs = -1;
    gint maxPriority = 0;
    bool prepared = false;

    // On the loop's thread: dispatch what the last wait found, then prepare the next wait.
    void cycle() {
        if (prepared) {
            std::vector<GPollFD> polled;
            {
                std::lock_guard lock(mutex);
                polled = fds;
            }
            if (g_main_context_check(context, maxPriority, polled.data(), gint(polled.size())))
                g_main_context_dispatch(context);
        }
        gboolean ready = g_main_context_prepare(context, &maxPriority);
        std::vector<GPollFD> next(fds.size() < 8 ? 8 : fds.size());
        gint timeout = -1;
        gint n = g_main_context_query(context, maxPriority, &timeout, next.data(), gint(next.size()));
        if (n > gint(next.size())) {
            next.resize(size_t(n));
            n = g_main_context_query(context, maxPriority, &timeout, next.data(), n);
        }
        next.resize(size_t(n));
        prepared = true;
        std::lock_guard lock(mutex);
        fds = std::move(next);
        timeoutMs = ready ? 0 : timeout;
        waitRequested = true;
        armed.notify_one();
    }

    void waitLoop(std::weak_ptr<State> self) {
        std::unique_lock lock(mutex);
        for (;;) {
            armed.wait(lock, [&] { return waitRequested || quit; });
            if (quit) return;
            std::vector<pollfd> p;
            for (auto& f : fds) p.push_back({f.fd, short(f.events), 0});
            p.push_back({stopFd, POLLIN, 0});
            int timeout = timeoutMs;
            lock.unlock();
            int rc;
            do rc = ::poll(p.data(), p.size(), timeout);
            while (rc < 0 && errno == EINTR);
            lock.lock();
            if (quit) return;
            for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = rc > 0 ? p[i].revents : 0;
            waitRequested = false;
            loop->post([self] {
                if (auto s = self.lock()) s->cycle();
            });
        }
    }
};

GlibLoopBridge::GlibLoopBridge(void* context, runtime::RunLoop& loop) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.context = static_cast<GMainContext*>(context);
    g_main_context_ref(s.context);
    g_main_context_acquire(s.context);
    s.loop = &loop;
    s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.waiter = std::thread([st = state_.get(), weak = std::weak_ptr<State>(state_)] { st->waitLoop(weak); });
    loop.post([weak = std::weak_ptr<State>(state_)] {
        if (auto st = weak.lock()) st->cycle();
    });
}

GlibLoopBridge::~GlibLoopBridge() {
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->armed.notify_one();
    }
    std::uint64_t one = 1;
    (void)!write(state_->stopFd, &one, sizeof one);
    state_->waiter.join();
    close(state_->stopFd);
    g_main_context_release(state_->context);
    g_main_context_unref(state_->context);
}

}  // namespace ondrel::platform::system
