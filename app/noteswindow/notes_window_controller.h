#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "app/coordinator/notes_window_port.h"
#include "app/noteswindow/notes_window_commands.h"
#include "app/noteswindow/notes_window_view.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"
#include "platform/ui/geometry.h"

namespace ondrel::platform::ui {
class Window;
}

namespace ondrel {

class AppModel;

// Owns the floating notes panel: a non-activating panel on every desktop at the right edge of the screen.
// It builds the panel on the first show, restores or computes its frame, keeps it clear of the onboarding
// window, hides it instead of minimising, and mirrors its visibility in `AppModel::notesShown`.
class NotesWindowController final : public NotesWindowPort {
public:
    using Rect = platform::ui::Rect;
    using Layout = NotesWindowCommands::Layout;
    using Command = NotesWindowCommands::Command;

    static constexpr const char* kAutosaveName = "OndrelNotes";

    // Installs the maker of the model's controller, hosting the notes views library's views.
    static void install(AppModel& model);
    // The model's controller (made on first use); none while no maker is installed.
    static NotesWindowController* of(AppModel& model);

    explicit NotesWindowController(AppModel& model);
    NotesWindowController(AppModel& model, NotesWindowHosts hosts);
    ~NotesWindowController() override;
    NotesWindowController(const NotesWindowController&) = delete;
    NotesWindowController& operator=(const NotesWindowController&) = delete;

    void show(bool asked);
    void hide() override;
    // The window to keep clear of (the onboarding window), or none once it closed.
    void avoid(platform::ui::Window* window);
    void place(Rect frame);
    std::optional<Rect> frame() const;
    bool isVisible() const;
    void setCapturable(bool on) override;
    void performClose();
    void performMiniaturize();

    // The notes window view's resize hook: keeps the right and top edges inside the visible area.
    void resize(double width, std::optional<double> height);

    // Commands for the notes window view.
    platform::runtime::Signal<Command> commands;
    // The panel, once built; kept for the process.
    platform::ui::Window* panel() const { return panel_.get(); }
    // The notes window view the panel holds, once built.
    const std::optional<NotesWindowView>& view() const { return view_; }

    // The user-defaults key "notesOnTop": the panel floats unless it is stored as false.
    static bool onTop();
    static Rect defaultFrame();

private:
    bool keepClear();
    void windowWillClose();
    void setShown(bool shown);
    platform::ui::Window* avoided() const;

    std::unique_ptr<platform::ui::Window> panel_;
    std::weak_ptr<AppModel> model_;
    std::shared_ptr<const NotesWindowHosts> hosts_;
    platform::ui::Window* avoiding_ = nullptr;
    std::optional<Rect> ownFrame_;
    std::optional<Rect> placedFrame_;
    static constexpr std::chrono::seconds kPlacementAnswer{1};
    platform::runtime::Date placedAt_{};
    bool waiting_ = false;
    std::shared_ptr<NotesWindowState> state_;
    std::optional<NotesWindowView> view_;
    platform::runtime::Subscription commandFeed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
