#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::ui::gtk {

// The window layer on a real X11 desktop: GTK 3 hosts the windows, dialogs, menus and the clipboard, the
// kit draws every pixel of the content. GLib's main context runs inside the run loop (see GlibLoopBridge),
// so every GTK callback reaches the kit as work posted to that loop.
class GtkBackend final : public Backend {
public:
    // Opens the X display named by DISPLAY and runs GLib inside `loop`; null when no X display answers
    // (no X server, a Wayland session without XWayland): the caller keeps the headless backend.
    static std::shared_ptr<GtkBackend> create(runtime::RunLoop& loop);
    ~GtkBackend() override;

    std::vector<Screen> screens() override;
    void windowChanged(Window& w) override;
    void windowNeedsDisplay(Window& w) override;
    bool rendersAtNextDraw(Window& w) override;
    void windowClosed(Window& w) override;
    void windowDestroyed(Window& w) override;
    int runAlert(const Alert& alert) override;
    std::optional<std::vector<std::string>> runOpenPanel(const OpenPanelOptions& options) override;
    std::optional<std::string> runSavePanel(const SavePanelOptions& options) override;
    std::string pasteboardString() override;
    void setPasteboardString(const std::string& s) override;
    void showMenu(const std::vector<MenuItem>& items, Point at) override;
    void openURL(const std::string& url) override;
    // Presents the front-most visible window that takes the focus; focus changes of our windows and
    // dialogs reach `Application`.
    void activate() override;
    void beginWindowDrag(Window& w) override;
    void cursorChanged(PointerStyle p) override;
    std::optional<Point> pointerLocation() override;
    void statusItemChanged(StatusItem& item) override;
    std::optional<Rect> statusItemFrame() override;
    void popoverChanged(Popover& popover) override;
    // The X window showing a popover (0 while none does).
    std::uint64_t xWindowOf(const Popover& p) const;
    void textInputChanged(Window& w) override;

    // The X window showing `w` (0 while it has none), and how often its content was put on screen.
    std::uint64_t xWindowOf(const Window& w) const;
    int framesDrawn(const Window& w) const;
    // The X windows of the popovers and sheets `w`'s content presents now.
    std::vector<std::uint64_t> presentedXWindows(const Window& w) const;
    // The status item's name on the session bus (empty before it is published), and where the panel
    // last clicked it (screen coordinates).
    std::string statusItemBusName() const;
    std::optional<Point> statusItemClickPoint() const;
    // Told whenever the status item finds a host on the desktop (a watcher or a tray) or has none; set
    // before the item first shows.
    std::function<void(bool hosted)> onStatusItemHost;
    // Where the backend's few log lines go (standard error unless set).
    std::function<void(const std::string&)> log;

    // The X display connection (a Display*), for callers that speak to the server themselves.
    void* xDisplay() const;

    struct Impl;

private:
    explicit GtkBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel::platform::ui::gtk
