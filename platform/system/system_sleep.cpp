/*
 * Reports wake-ups announced by logind and offers a wait that a suspend does not stretch. A D-Bus
 * signal callback filters PrepareForSleep and posts the wake to the run loop, where a shared flag
 * decides whether the watch still exists. The wait goes to a queue thread that sleeps on the boot
 * clock, unless the loop's clock is virtual or there is no current loop.
 */
#include "platform/system/system_sleep.h"

#include <gio/gio.h>

#include <cerrno>
#include <ctime>

#include "platform/runtime/loop_core.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel::platform::system {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

class LogindSleepWatch final : public SleepWatch {
public:
    LogindSleepWatch(GDBusConnection* bus, runtime::RunLoop& loop, std::function<void()> onWake)
        : bus_(bus), loop_(&loop), onWake_(std::move(onWake)) {
        // The bus matches the sender against logind's name, so nobody else can fake a wake.
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
                // g_variant_get needs a matching type, so other payloads are dropped first; the
                // boolean is true before sleep and false after waking.
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
                gboolean sleeping = TRUE;
                g_variant_get(params, "(b)", &sleeping);
                if (!sleeping) static_cast<LogindSleepWatch*>(data)->woke();
            },
            this, nullptr);
    }

    // The flag goes down first, so a wake already posted finds it false or gone; the subscription
    // is removed while the connection is still held.
    ~LogindSleepWatch() override {
        *alive_ = false;
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }

private:
    void woke() {
        // `this` may be gone when the loop runs this, so the flag is checked before onWake_ is
        // read. It is a plain bool: destroy the watch on the loop's thread.
        loop_->post([alive = std::weak_ptr<bool>(alive_), this] {
            if (auto a = alive.lock(); a && *a && onWake_) onWake_();
        });
    }

    GDBusConnection* bus_;
    runtime::RunLoop* loop_;
    std::function<void()> onWake_;
    guint subscription_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Boot-clock sleeps block a thread: one queue for the process, never joined at exit.
runtime::SerialQueue& bootClockQueue() {
    static auto* queue = new runtime::SerialQueue("app.ondrel.boot-clock");
    return *queue;
}

}  // namespace

std::unique_ptr<SleepWatch> SleepWatch::logind(runtime::RunLoop& loop, std::function<void()> onWake,
                                               const std::optional<std::string>& busAddress) {
    GError* error = nullptr;
    // Either call returns a reference of our own, which the watch takes over and drops in its
    // destructor.
    GDBusConnection* bus =
        busAddress ? g_dbus_connection_new_for_address_sync(
                         busAddress->c_str(),
                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &error)
                   : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return nullptr;
    }
    return std::make_unique<LogindSleepWatch>(bus, loop, std::move(onWake));
}

runtime::Task<void> sleepCountingSuspend(runtime::Duration duration) {
    auto core = runtime::detail::currentLoopCore().lock();
    if (!core || core->clock->isVirtual()) {
        co_await runtime::sleepFor(duration);
        co_return;
    }
    co_await runtime::onQueue(bootClockQueue(), [duration] {
        timespec until{};
        clock_gettime(CLOCK_BOOTTIME, &until);
        // Carries in microseconds: 1.5 s from a boot time of 100.8 s gives 2,300,000, so tv_sec
        // becomes 102 and tv_nsec 300,000,000.
        const auto us = duration.count() + std::int64_t(until.tv_nsec / 1000);
        until.tv_sec += time_t(us / 1'000'000);
        until.tv_nsec = long(us % 1'000'000) * 1000;
        // The deadline is absolute, so a retry after a signal does not lengthen the wait.
        while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    });
}

}  // namespace ondrel::platform::system
