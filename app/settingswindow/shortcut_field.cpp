/*
 * Draws a shortcut as key caps on a button and records a new one after a click. The click runs
 * start, which suspends the model's global keys and installs a local event monitor; the monitor
 * feeds handle, which stores a result through the model or cancels, and then calls stop. Losing
 * the application's active state, a second click and the view's disappearance also lead to stop.
 * The field holds only the model reference and the role, so what changes during a recording lives
 * in States.
 */
#include "app/settingswindow/shortcut_field.h"

#include "app/live/status_views.h"
#include "app/live/palette.h"
#include "app/settings/app_settings.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {
constexpr int kEscape = 53;
constexpr int kRightOption = 61;
// Clears the low 16 bits and keeps the rest: 0x80120 becomes 0x80000.
constexpr std::uint64_t kDeviceIndependent = ~std::uint64_t(0xffff);
}  // namespace

// Talk falls back to right Option alone, the number in kRightOption without modifiers. Toggle
// falls back to key 1 with modifiers 6144, which the X11 test finds grabbed as Super, Alt and S.
Shortcut ShortcutField::roleDefault(Role role) { return role == Role::talk ? Shortcut(61, 0) : Shortcut(1, 6144); }

Shortcut ShortcutField::current() const {
    return role == Role::toggle ? model.settings().toggleKey.get() : model.settings().talkKey.get();
}

void ShortcutField::start(const States& s) const {
    s.error.set(std::nullopt);
    s.recording.set(true);
    s.rightDown.set(false);
    // Set before the two apply calls so that they let go of the grabbed keys; a combination
    // already in use can then be typed into the recorder.
    model.shortcutsSuspended = true;
    model.applyTalkKey();
    model.applyToggleKey();
    const auto mask = ui::maskOf(Event::Type::keyDown) | ui::maskOf(Event::Type::flagsChanged);
    ShortcutField self = *this;
    // The captures are copies, so the callback does not depend on this field's lifetime, but the
    // model is a reference and must outlive the monitor. Returning nullopt swallows the event,
    // which keeps it from a focused text field.
    s.monitor.set(ui::EventMonitor::addLocal(mask, [self, s](const Event& e) -> std::optional<Event> {
        self.handle(e, s);
        return std::nullopt;
    }));
    s.resign.setQuietly(std::make_shared<platform::runtime::Subscription>(
        ui::Application::didResignActive().connect([self, s] { self.stop(s); })));
}

// Can be called repeatedly: the token and the recording flag are each checked, so a late call on
// disappearance neither removes the monitor twice nor applies the keys again.
void ShortcutField::stop(const States& s) const {
    if (auto token = s.monitor.get()) {
        ui::EventMonitor::remove(*token);
        s.monitor.set(std::nullopt);
    }
    s.resign.setQuietly(nullptr);
    if (s.recording.get()) {
        s.recording.set(false);
        // Lifted before the apply calls so that they grab the keys again, including one handle has
        // just stored.
        model.shortcutsSuspended = false;
        model.applyTalkKey();
        model.applyToggleKey();
    }
}

void ShortcutField::handle(const Event& e, const States& s) const {
    // A key the layout does not map cannot be registered: recording goes on.
    if (e.keyCode < 0) return;
    // Right Option alone counts on its release, since its press may begin a combination. Right
    // Option down, Shift down, right Option up stores nothing, because the Shift change cleared
    // rightDown.
    if (e.type == Event::Type::flagsChanged) {
        if (role != Role::talk || e.keyCode != kRightOption) {
            s.rightDown.set(false);
        } else if (e.flags & Event::Flags::rightOption) {
            s.rightDown.set(true);
        } else if (s.rightDown.get()) {
            s.error.set(model.setShortcut(Shortcut(kRightOption, 0), Role::talk));
            stop(s);
        }
        return;
    }
    if (e.type != Event::Type::keyDown) return;
    const std::uint64_t flags = e.flags & kDeviceIndependent;
    // Only a bare Escape cancels; with a modifier it goes to the model like other combinations.
    if (e.keyCode == kEscape && flags == 0) return stop(s);
    s.error.set(model.setShortcut(Shortcut::fromEvent(std::uint16_t(e.keyCode), flags), role));
    stop(s);
}

ui::View ShortcutField::body() const {
    // Follows the member order of States. recording and rightDown share a type, so swapping them
    // would still compile.
    States s{ui::useState(false), ui::useState(std::optional<std::string>()),
             ui::useState(std::optional<ui::EventMonitor::Token>()), ui::useState(false),
             ui::useState(std::shared_ptr<platform::runtime::Subscription>())};
    const bool recording = s.recording.get();
    const Shortcut shortcut = current();
    const Shortcut fallback = roleDefault(role);
    ShortcutField self = *this;

    View reset;
    if (shortcut != fallback && !recording) {
        View glyph = ui::SystemImage("arrow.counterclockwise")
                         .font(Font::system(11, FontWeight::semibold))
                         .foregroundColor(Palette::secondary)
                         .frame(24.0, 24.0)
                         .contentShape(ui::Rectangle());
        reset = ui::buttonStyle(ui::Button(glyph, [self, s, fallback] { s.error.set(self.model.setShortcut(fallback, self.role)); }),
                                ui::ButtonStyles::plain())
                    .help(localized("恢复默认（%@）", fallback.display()))
                    .id("reset");
    }

    View content;
    if (recording) {
        content = Text(localized(role == Role::talk ? "按下组合键，或单按右 ⌥" : "按下新的组合键"))
                      .font(Font::system(12, FontWeight::semibold))
                      .foregroundColor(Palette::accentInk);
    } else {
        std::vector<View> caps;
        for (const auto& key : shortcut.keys()) caps.push_back(View(KeyCap{key}));
        content = ui::HStack(ui::VerticalAlignment::center, 4.0, std::move(caps));
    }
    View label = ui::HStack(ui::VerticalAlignment::center, 4.0, {content})
                     .padding(ui::Edges::horizontal, 8)
                     .frame(std::nullopt, 28.0)
                     .background(ui::RoundedRectangle(7).fill(recording ? Palette::accentPale : Palette::ground))
                     .overlay(ui::RoundedRectangle(7).strokeBorder(recording ? Palette::accent : ui::Color::clear(), 1))
                     .contentShape(ui::Rectangle());
    View main = ui::buttonStyle(ui::Button(label,
                                           [self, s] {
                                               if (s.recording.get())
                                                   self.stop(s);
                                               else
                                                   self.start(s);
                                           }),
                                ui::ButtonStyles::plain())
                    .help(localized(recording ? "按 esc 取消" : "点击更换按键"))
                    .id("shortcut");

    const auto& error = s.error.get();
    return ui::VStack(ui::HorizontalAlignment::trailing, 4.0,
                      {ui::HStack(ui::VerticalAlignment::center, 6.0, {reset, main}),
                       error ? Text(*error).font(Font::system(11)).foregroundColor(Palette::accentInk).id("error") : View()})
        .onDisappear([self, s] { self.stop(s); });
}

}  // namespace ondrel
