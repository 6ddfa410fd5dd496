#pragma once

#include <optional>
#include <string>

#include "app/speaking/speak_phase.h"
#include "platform/runtime/published.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"
#include "platform/ui/text_layout.h"
#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace ondrel {

class OverlayController;

// A rectangle grown by `by` on every side.
inline platform::ui::Rect grown(platform::ui::Rect r, double by) { return r.insetBy(-by, -by); }

// The user's own sentence and its translation, with the push-to-talk phase.
struct OverlaySpeaking {
    SpeakPhase phase = SpeakPhase::idle;
    std::string source;
    std::string translation;
    bool operator==(const OverlaySpeaking&) const = default;
};

// What the subtitle bar shows, its metrics and its picture. Geometry is in the view's own coordinates
// with the origin at the bottom left and y up; `body()` places every piece at its rectangle turned into
// the kit's top-down coordinates, so inspecting the tree reads what is drawn. Every field is observable:
// a window showing `body()` draws again when one changes.
class OverlayView {
public:
    template <class T>
    using Published = platform::runtime::Published<T>;
    using Rect = platform::ui::Rect;
    using Point = platform::ui::Point;
    using Size = platform::ui::Size;

    OverlayController* controller = nullptr;
    Published<std::string> source{""};
    Published<std::string> translation{""};
    Published<bool> isStatus{false};
    Published<std::optional<OverlaySpeaking>> speaking;
    Published<std::optional<std::string>> alert;
    Published<double> fontSize{28};
    Published<bool> hover{false};
    Published<bool> snapped{false};
    Published<bool> collapsed{false};
    Published<int> transLines{1};
    Published<std::optional<bool>> dragMode;
    Published<bool> micOn{false};
    Published<std::optional<std::string>> hint;
    const platform::ui::Color orange = platform::ui::Color::srgb(1.0, 0.71, 0.62, 1);
    const platform::ui::Color accent = platform::ui::Color::srgb(0.137, 0.286, 0.957, 1);

    // The view's size: the panel's content. Set by the controller's layout.
    Published<Size> bounds{Size{900, 160}};

    // Fonts and line height (lh) of the pieces at a font size.
    static platform::ui::Font sourceFont(double fontSize);
    static platform::ui::Font translationFont(double fontSize);
    static platform::ui::Font speechTranslationFont(double fontSize);
    static platform::ui::Font capsuleFont(double fontSize);
    static double lineHeight(const platform::ui::Font& font);

    double alertHeight(double fontSize) const;
    // Uses the current `transLines`, `alert` and `speaking`.
    double barHeight(double fontSize) const;
    Rect barRect() const;
    Rect gripRect() const;
    Rect micRect() const;

    // The text, or "…" and as much of its end as fits `maxHeight` at `width` (the newest words stay).
    static std::string fitTail(const std::string& text, const platform::ui::TextStyle& attrs, double width, double maxHeight);
    // Height of the text wrapped at `width` (unlimited height), not rounded.
    static double measuredHeight(const std::string& text, const platform::ui::TextStyle& attrs, double width);
    // The style the text lines are drawn with: centred, wrapped by words.
    static platform::ui::TextStyle lineStyle(const platform::ui::Font& font);

    // The whole picture.
    platform::ui::View body() const;

    // Mouse handling; events arrive only while the bar is interactive. Locations are the window's (y down).
    void mouseDown(const platform::ui::Event& e);
    void mouseDragged(const platform::ui::Event& e);
    void mouseUp(const platform::ui::Event& e);
    void rightMouseDown(const platform::ui::Event& e);

private:
    // An event's location in the view's bottom-left coordinates.
    Point locationOf(const platform::ui::Event& e) const;
};

}  // namespace ondrel
