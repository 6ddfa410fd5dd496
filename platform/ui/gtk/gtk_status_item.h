#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/geometry.h"

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::ui {
class StatusItem;
}

namespace ondrel::platform::ui::gtk {

// The status item as a StatusNotifierItem on the session bus: the kit's image as icon pixmaps, its
// tooltip and title; the panel's activation clicks it, its context-menu request opens the item's menu.
// While no StatusNotifierWatcher is on the bus, an XEmbed tray icon stands in for it.
class StatusNotifierItem {
public:
    enum class Host { pending, watcher, tray, none };

    // `toScreen` turns the panel's root-window point into screen coordinates; `showMenuAt` opens a menu.
    StatusNotifierItem(runtime::RunLoop& loop, std::function<void(const std::string&)> log,
                       std::function<Point(int x, int y)> toScreen, std::function<void(Point)> showMenuAt);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // The item changed (or appeared): published on the bus.
    void update(StatusItem& item);
    Host host() const;
    // Told whenever the item finds a place to show (a watcher or a tray: true) or loses it (false).
    void setHostObserver(std::function<void(bool hosted)> observer);
    // The bus name the item is published under; empty before.
    std::string busName() const;
    // Where the panel last asked for the item (screen coordinates, origin bottom left).
    std::optional<Point> lastClick() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::platform::ui::gtk
