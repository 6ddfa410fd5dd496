#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/updates/update_checker.h"
#include "app/updates/updater.h"
#include "platform/runtime/published.h"

namespace ondrel::platform::system {
class NotificationCenter;
}

namespace ondrel::updates {

// The application-wide update state the views show. Main thread only.
class Updates {
public:
    enum class Check { idle, checking, upToDate, failed };
    static constexpr const char* notifiedKey = "updateNotified";

    struct Hooks {
        std::function<bool()> busy;  // a meeting runs or push-to-talk is not idle
        std::shared_ptr<platform::system::NotificationCenter> notifications;
        bool developmentBuild = false;
        // Installing: asked before a recorded meeting would end (true: end it and go on), the release page
        // opened after a failure, and what the installer needs of the running copy (`runningCopy()`; the
        // feed is the checker's).
        std::function<bool()> confirmEndingMeeting;
        std::function<void(const platform::net::Url&)> openPage;
        std::function<InstallTarget()> installTarget;
    };

    Updates(platform::storage::Defaults& defaults, std::string runningVersion, Hooks hooks);
    ~Updates();
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    platform::runtime::Published<std::optional<Update>> update;
    platform::runtime::Published<Check> check{Check::idle};
    platform::runtime::Published<std::optional<platform::runtime::Date>> lastChecked;
    platform::runtime::Published<std::optional<double>> progress;
    platform::runtime::Published<std::optional<std::string>> failure;
    bool installing = false;

    UpdateChecker& checker();
    void start();
    void checkNow();
    void panelOpened();
    void notifyIfDue();
    // Installs the known update; nothing while none is known, one is being installed or the meeting
    // question is open.
    void install();
    bool started() const { return started_; }

private:
    platform::storage::Defaults& defaults_;
    std::string runningVersion_;
    Hooks hooks_;
    std::unique_ptr<UpdateChecker> checker_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool started_ = false;
    bool asking_ = false;
};

}  // namespace ondrel::updates
