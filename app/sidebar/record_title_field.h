#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/records/session.h"
#include "platform/runtime/published.h"
#include "platform/ui/geometry.h"
#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace ondrel {

class SessionStore;

// Watches the application's presses while a title is edited: one in the key window outside `frame`
// runs the callback on the next turn of the loop, after the press reached what it was on.
class ClickOutside {
public:
    ClickOutside() = default;
    ~ClickOutside() { stop(); }
    ClickOutside(const ClickOutside&) = delete;
    ClickOutside& operator=(const ClickOutside&) = delete;

    void start(std::function<void()> outside);
    void stop();
    bool watching() const { return monitor_.has_value(); }

    // The field's frame in its window (origin top left).
    platform::ui::Rect frame;

private:
    std::optional<platform::ui::EventMonitor::Token> monitor_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The record's title at the head of its page: it reads as a title and edits in place; the edit is saved
// when it ends (Return, a click elsewhere, the field going away), and Esc drops it.
struct RecordTitleField {
    // Keeps the record's id, not a copy of it: the title is read from the store at each build.
    // `title`, where given, changes whenever the title shown does: read instead of every change of the store.
    RecordTitleField(const Session& session, SessionStore& store,
                     std::shared_ptr<const platform::runtime::Published<std::string>> title = nullptr);
    std::string sessionID;
    std::string kept;  // the title as built, while the record is not in the store
    SessionStore& store;
    std::shared_ptr<const platform::runtime::Published<std::string>> title;
    platform::ui::View body() const;
};

}  // namespace ondrel
