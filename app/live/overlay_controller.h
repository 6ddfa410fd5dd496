#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/live/overlay_view.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/timer.h"
#include "platform/ui/window.h"

namespace ondrel {

// The floating subtitle bar: its panel, state, hover poll, folding, placement per screen, dragging and
// context menu. Main thread only. Positions are screen coordinates (origin bottom left, y up).
class OverlayController {
public:
    using Speaking = OverlaySpeaking;
    using Point = platform::ui::Point;
    using Rect = platform::ui::Rect;
    struct Mode {
        bool automatic = true;  // fold when nothing new was said for `hideAfter` seconds
        double hideAfter = 4;
    };

    // The bar, hidden.
    OverlayController();
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    // The drawing view; the coordinator writes `translation`, `isStatus` and `micOn` itself.
    OverlayView view;
    std::unique_ptr<platform::ui::Window> panel;

    // Hooks set by the coordinator, called on the main thread.
    std::function<Mode()> mode = [] { return Mode{}; };
    std::function<void()> onCollapsed;
    std::function<void()> onMic;
    std::function<void()> onClose;
    std::function<void(bool)> onSetAuto;
    std::function<void()> onSettings;

    bool expanded() const { return expanded_; }
    bool manualHidden() const { return manualHidden_; }
    bool isShown() const { return isShown_; }
    bool dimmed() const { return dimmed_; }
    bool peeking() const { return peeking_; }
    bool menuOpen() const { return menuOpen_; }
    double width() const { return width_; }
    double fontSize() const { return fontSize_; }
    Point origin() const { return origin_; }
    const std::string& screenKey() const { return screenKey_; }
    bool snapped() const { return snapped_; }

    void show();
    void hide();
    // How many leading bytes of each line are known to be those it shows now: only the rest is compared
    // and copied.
    struct Kept {
        std::size_t source = 0;
        std::size_t translation = 0;
    };
    void setSubtitle(const std::string& source, const std::string& translation, Kept kept);
    void setSubtitle(const std::string& source, const std::string& translation) { setSubtitle(source, translation, Kept{}); }
    void setStatus(const std::string& text);
    // A status that also unfolds the bar (the meeting-end countdown).
    void notice(const std::string& text);
    void clearStatus();
    void setAlert(std::optional<std::string> text);
    void setSpeaking(std::optional<Speaking> speaking);
    void setMicOn(bool on);
    // The display timing changed.
    void modeChanged();
    void toggleManual();
    void layout();

    // Diagnostics.
    Rect barFrame() const;
    double currentFontSize() const { return fontSize_; }
    void place(double x, double y, double width, double fontSize);
    std::string stateDescription() const;

    // Placement.
    static std::string key(const platform::ui::Screen& screen);
    std::optional<platform::ui::Screen> currentScreen() const;
    void restore();
    void resetPosition();
    void save();

    // Dragging (from the view's mouse handling).
    void beginDrag();
    void drag(bool scale);
    void endDrag();
    void popUpMenu(const platform::ui::Event& event);
    // The items `popUpMenu` shows now.
    std::vector<platform::ui::MenuItem> menuItems();

    // The alignment feedback has no counterpart on this desktop: counted, nothing else.
    int alignmentHaptics() const { return haptics_; }

    // The hover poll's step (run by its timer every 0.05 s while shown).
    void pollHover();

private:
    void unfoldForNewContent();
    void setExpanded(bool expanded, bool animated);
    void setDimmed(bool on);
    void showHintOnce();
    void removeHint();
    void setClickThrough(bool on);
    void defaultPlacement(const platform::ui::Screen& screen);
    // Fits a stored placement to `screen` and the screens around it (see restore()).
    void fitRestored(const platform::ui::Screen& screen);
    // Keeps at least 120 points of the bar (124 off to the left) on the screens, and all of it 4 points
    // inside them vertically.
    void clampToScreens();
    std::optional<Point> pointer() const;
    platform::runtime::MonoTime now() const;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::runtime::Timer hoverTimer_;
    platform::runtime::Timer speakClearWork_;
    platform::runtime::Timer hintWork_;
    std::uint64_t monitor_ = 0;

    bool expanded_ = true;
    bool manualHidden_ = false;
    bool dimmed_ = false;
    bool peeking_ = false;
    bool menuOpen_ = false;
    platform::runtime::MonoTime lastContentAt_{};
    Point lastMouse_{0, 0};
    double stillFor_ = 0;
    bool isShown_ = false;
    double width_ = 900;
    double fontSize_ = 28;
    Point origin_{0, 0};
    std::string screenKey_;
    Point dragStartMouse_{};
    Point dragStartOrigin_{};
    double dragStartWidth_ = 0;
    double dragStartFont_ = 0;
    bool snapped_ = false;
    int haptics_ = 0;
};

}  // namespace ondrel
