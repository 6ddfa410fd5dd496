/*
 * Drives a GLib main context from a run loop by splitting GLib's iteration into its prepare,
 * query, check and dispatch steps. On the real clock the loop calls these around its own poll. On
 * a virtual clock a helper thread does only the polling and posts a cycle back; the cycle
 * dispatches on the loop's thread and then arms the next wait. The two threads take strict turns,
 * so the context is not touched by the loop's cycle while its descriptors are being polled.
 */
#include "platform/system/glib_loop_bridge.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {

// Held by shared_ptr so that posted cycles can keep a weak reference, which expires with the
// bridge.
struct GlibLoopBridge::State : runtime::PollSource {
    GMainContext* context = nullptr;
    // Not owned; it must outlive the bridge, whose destructor may still call it.
    runtime::RunLoop* loop = nullptr;
    bool onLoopThread = false;
    // Filled in by prepare; the query and the check of the same iteration must be given this
    // value.
    gint maxPriority = 0;
    std::vector<GPollFD> queried;  // the context's descriptors of the last prepare

    // Prepares the context and asks it for its descriptors; returns its timeout in ms (0 when a source is
    // ready).
    gint prepareContext() {
        const gboolean ready = g_main_context_prepare(context, &maxPriority);
        if (queried.size() < 8) queried.resize(8);
        gint timeout = -1;
        gint n = g_main_context_query(context, maxPriority, &timeout, queried.data(), gint(queried.size()));
        // The query returns how many descriptors it needs, even beyond the room given. With 8
        // slots and 11 descriptors it returns 11, so the vector grows to 11 and the query is
        // repeated.
        if (n > gint(queried.size())) {
            queried.resize(size_t(n));
            n = g_main_context_query(context, maxPriority, &timeout, queried.data(), n);
        }
        queried.resize(size_t(n));
        return ready ? 0 : timeout;
    }
    void checkAndDispatch() {
        if (g_main_context_check(context, maxPriority, queried.data(), gint(queried.size())))
            g_main_context_dispatch(context);
    }

    // ---- On the real clock: the loop's own poll.
    std::optional<runtime::Duration> prepare(std::vector<pollfd>& fds) override {
        const gint timeout = prepareContext();
        for (const GPollFD& f : queried) fds.push_back({f.fd, short(f.events), 0});
        // GLib's negative timeout means no deadline, which the loop expects as an empty optional.
        if (timeout < 0) return std::nullopt;
        return std::chrono::milliseconds(timeout);
    }
    void dispatch(std::span<const pollfd> fds) override {
        // Results are matched by position, so they must come in the order in which prepare
        // appended the descriptors.
        for (size_t i = 0; i < queried.size() && i < fds.size(); ++i) queried[i].revents = gushort(fds[i].revents);
        checkAndDispatch();
    }

    // ---- On a virtual clock: a helper thread waits, the loop's thread checks and dispatches.
    int stopFd = -1;
    std::thread waiter;
    std::mutex mutex;
    std::condition_variable armed;
    // waitRequested stays true from the arming until the poll's results are stored, so one request
    // leads to one wait and one posted cycle.
    bool waitRequested = false, quit = false;
    std::vector<GPollFD> fds;  // guarded by mutex while the waiter uses them
    int timeoutMs = -1;
    bool prepared = false;

    // On the loop's thread: dispatch what the last wait found, then prepare the next wait.
    void cycle() {
        // The first cycle has no finished wait behind it, and a check without a prepare would be
        // invalid.
        if (prepared) {
            {
                std::lock_guard lock(mutex);
                for (size_t i = 0; i < queried.size() && i < fds.size(); ++i) queried[i].revents = fds[i].revents;
            }
            checkAndDispatch();
        }
        const gint timeout = prepareContext();
        prepared = true;
        std::lock_guard lock(mutex);
        fds = queried;
        timeoutMs = timeout;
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
            // Placed last, so that p[i] still lines up with fds[i]; it lets the destructor
            // interrupt a poll without a timeout.
            p.push_back({stopFd, POLLIN, 0});
            int timeout = timeoutMs;
            // Released while asleep, so that the destructor can take the mutex and set quit.
            lock.unlock();
            int rc;
            do rc = ::poll(p.data(), p.size(), timeout);
            while (rc < 0 && errno == EINTR);
            lock.lock();
            if (quit) return;
            // After a timeout no descriptor is ready; the cycle still runs, because a GLib timer
            // may be due.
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
    // GLib lets only the owning thread prepare and dispatch. The release in the destructor has to
    // come from the same thread, so the bridge is created and destroyed on the loop's thread.
    g_main_context_acquire(s.context);
    s.loop = &loop;
    s.onLoopThread = loop.virtualClock() == nullptr;
    if (s.onLoopThread) {
        loop.setPollSource(&s);
        return;
    }
    s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.waiter = std::thread([st = state_.get(), weak = std::weak_ptr<State>(state_)] { st->waitLoop(weak); });
    loop.post([weak = std::weak_ptr<State>(state_)] {
        if (auto st = weak.lock()) st->cycle();
    });
}

GlibLoopBridge::~GlibLoopBridge() {
    auto& s = *state_;
    if (s.onLoopThread) {
        s.loop->setPollSource(nullptr);
    } else {
        {
            // The waiter sleeps in one of two places: the condition variable ends the first sleep,
            // the write to stopFd below ends the second.
            std::lock_guard lock(s.mutex);
            s.quit = true;
            s.armed.notify_one();
        }
        std::uint64_t one = 1;
        (void)!write(s.stopFd, &one, sizeof one);
        // Joined before the descriptor is closed and the state freed, since the waiter uses both
        // through a raw pointer.
        s.waiter.join();
        close(s.stopFd);
    }
    g_main_context_release(s.context);
    g_main_context_unref(s.context);
}

bool GlibLoopBridge::pollsOnLoopThread() const { return state_->onLoopThread; }

}  // namespace ondrel::platform::system
