#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::system {

struct NotificationRequest {
    std::string identifier;  // a request with the identifier of one still shown replaces it
    std::string title, body;
    std::map<std::string, std::string> userInfo;
};

// User notifications: shown by the desktop's notification server; a click on one comes back to
// `onClick` with its request. Completions and clicks run on the loop given at creation.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // The desktop asks nobody: granted whenever a notification server answers.
    virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
    // `done` gets nothing on success, else the error's description.
    virtual void add(const NotificationRequest& request, std::function<void(std::optional<std::string> error)> done) = 0;
    // Takes down the shown notifications with this identifier; none shown is no error.
    virtual void removeDelivered(const std::string& identifier) = 0;
    std::function<void(const NotificationRequest&)> onClick;

    // org.freedesktop.Notifications on the session bus; its replies arrive through GLib's main context,
    // which the desktop backend runs inside `loop`. Null without a session bus.
    static std::shared_ptr<NotificationCenter> desktop(runtime::RunLoop& loop);
};

class SimulatedNotificationCenter final : public NotificationCenter {
public:
    void requestAuthorization(std::function<void(bool)> done) override {
        ++authorizationRequests;
        if (done) done(granted);
    }
    void add(const NotificationRequest& request, std::function<void(std::optional<std::string>)> done) override {
        if (!failure) posted.push_back(request);
        if (done) done(failure);
    }
    // Drops the posted requests with the identifier.
    void removeDelivered(const std::string& identifier) override;
    // As if the user clicked the notification with that identifier; false when none is posted.
    bool click(const std::string& identifier);

    bool granted = true;
    std::optional<std::string> failure;
    int authorizationRequests = 0;
    std::vector<NotificationRequest> posted;  // still shown
    std::vector<std::string> removed;         // identifiers asked to be taken down, in order
};

}  // namespace ondrel::platform::system
