#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/menu.h"

namespace ondrel {

class AppModel;
struct Session;

// The application's main menu: seven menus built from one table, their items validated against the
// coordinator each time they are shown or a key equivalent is matched.
class AppMenu {
public:
    // Modifier bits as the table gives them.
    static constexpr std::uint32_t command = 1u << 20, option = 1u << 19, control = 1u << 18, shift = 1u << 17;
    enum class Target { appMenu, application, firstResponder, none };

    // One row of a menu: a separator when the title is empty and there is no submenu.
    struct Entry {
        std::string title;
        std::string key;
        std::uint32_t modifiers = 0;
        std::string action;
        Target target = Target::none;
        int tag = 0;
        std::vector<Entry> submenu = {};
        bool separator() const { return title.empty() && submenu.empty(); }
    };
    struct Menu {
        std::string title;
        std::vector<Entry> entries;
    };

    explicit AppMenu(std::weak_ptr<AppModel> model);
    // Takes its menu down again: the installed items act on this object.
    ~AppMenu();
    AppMenu(const AppMenu&) = delete;
    AppMenu& operator=(const AppMenu&) = delete;

    std::function<void()> showMainWindow = [] {};
    std::function<void()> showOnboarding = [] {};
    // Runs the About panel.
    std::function<void()> showAbout = [] {};
    // The id of the record the main window shows while it is open, which the export acts on.
    std::function<std::optional<std::string>()> mainWindowRecord = [] { return std::optional<std::string>(); };

    // The seven menus, in order, as built: titles before validation.
    static std::vector<Menu> table();
    // Makes them the application's main menu (their key equivalents answer in every window).
    void install();
    // The menus as the user sees them now: validated titles, check marks and enabled states.
    std::vector<platform::ui::MenuItem> menus() const;
    // The kit's modifiers of a table's bits: Command → Ctrl, Option → Alt, Control → Super as the
    // desktop's keys arrive.
    static platform::ui::KeyModifiers keyModifiers(std::uint32_t bits);

    // Validation of one entry: whether it is enabled, and the title or check mark it gets first.
    struct Validated {
        bool enabled = true;
        std::optional<std::string> title;
        bool checked = false;
    };
    Validated validate(const Entry& entry) const;
    // Runs the entry's action.
    void perform(const Entry& entry);

private:
    std::optional<Session> currentRecord(AppModel& model) const;
    platform::ui::MenuItem item(const Entry& entry) const;
    std::weak_ptr<AppModel> model_;
    bool installed_ = false;
};

}  // namespace ondrel
