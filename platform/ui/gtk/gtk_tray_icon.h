#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ondrel::platform::ui {
class Image;
}

namespace ondrel::platform::ui::gtk {

// The status item as an icon docked in an XEmbed system tray, for panels that have a tray but no
// StatusNotifierWatcher. It docks into the tray of the default screen, and again whenever a new tray
// manager takes over (a panel restarted).
class TrayIcon {
public:
    // `clicked` hears a click: whether it was the right button, and its root-window point.
    explicit TrayIcon(std::function<void(bool right, int x, int y)> clicked);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Whether a tray manager serves the default screen now.
    static bool trayPresent();
    void update(const Image& image, const std::string& tooltip);
    // The X window the tray embeds (0 before it docked).
    std::uint64_t xWindow() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::platform::ui::gtk
