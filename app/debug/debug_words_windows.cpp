// Meeting end, updates, windows and renderers.
#include <algorithm>
#include <cmath>

#include "app/coordinator/app_model.h"
#include "app/debug/debug_control.h"
#include "app/debug/debug_format.h"
#include "app/debug/debug_render.h"
#include "app/shell/about_panel.h"
#include "app/shell/shell_views.h"
#include "app/notes/notes_engine.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/notesviews/notes_views.h"
#include "app/panel/ondrel_panel_view.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "app/settings/ondrel_settings.h"
#include "app/settingswindow/settings_view.h"
#include "app/updates/login_item.h"
#include "app/updates/updates.h"
#include "app/listening/listen_engine.h"
#include "platform/net/url.h"
#include "platform/system/local_notifications.h"
#include "platform/ui/application.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"

namespace ondrel::debugcmd {

using platform::runtime::Task;
using W = DebugControl::Word;
namespace ui = platform::ui;

namespace {

// Drives meeting endings, updates, the login item and the app's windows from debug words, and
// renders views to PNG files. windowWords returns the table; its longer handlers are the free
// functions above it. The main and onboarding windows come from callbacks that may be unset or
// return null, and the notes window from a cast that can fail, so pointers are tested before use.
// Pictures are made in two ways: snapshot draws an open window's own tree at its screen's scale,
// while renderToPng draws a view built for the purpose. Call names are sorted here because the map
// is ordered by key, not by name.
std::string names(const std::map<std::string, std::string>& calls) {
    std::vector<std::string> values;
    for (const auto& [key, name] : calls) values.push_back(name);
    std::sort(values.begin(), values.end());
    return array(values);
}

// Only appLeft has a detail, the name of the app, which is quoted for the log; the other two
// reasons are a bare word.
std::string reasonText(const MeetingEndWatch::Reason& reason) {
    using K = MeetingEndWatch::Reason::Kind;
    switch (reason.kind) {
    case K::appLeft: return caseText("appLeft", {{"", inQuotes(reason.appName())}});
    case K::silence: return "silence";
    case K::nobodySpoke: return "nobodySpoke";
    }
    return "silence";
}

const char* silenceName(MeetingEndWatch::Silence silence) {
    switch (silence) {
    case MeetingEndWatch::Silence::prompt: return "prompt";
    case MeetingEndWatch::Silence::end: return "end";
    case MeetingEndWatch::Silence::off: return "off";
    }
    return "prompt";
}

// The cast cuts toward zero: 9.8 seconds give 9, and -0.4 gives 0, so a deadline that has only
// just passed still reads as 0.
long long wholeSeconds(platform::runtime::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Measures everything against one reading of the clock, so the figures fit together. The pending
// end counts down from its deadline and the silence counts up from the last speech: at second 70,
// a deadline at 100 and speech at 45 log "in 30 s" and silent=25.
void endState(AppModel& model) {
    const auto now = platform::runtime::RunLoop::main().date();
    std::string pending = "none";
    if (auto p = model.ending.peek()) pending = reasonText(p->reason) + " in " + std::to_string(wholeSeconds(p->deadline - now)) + " s";
    // There may be no watch at all; the calls then print as an empty list and the silence as -1.
    // The configuration comes from the model, so it is logged in either case.
    const auto& watch = model.endWatch;
    auto config = model.endConfig();
    debugLog("meeting end: running=" + flag(model.listen().isRunning) + " autoEnded=" + flag(model.autoEnded.peek()) +
             " pending=" + pending + " inCall=" + (watch ? names(watch->inCall) : "[]") +
             " silent=" + std::to_string(watch ? wholeSeconds(now - watch->lastSpeech) : -1) + " s config=Config(followApps: " +
             flag(config.followApps) + ", silence: " + silenceName(config.silence) + ", silenceAfter: " + decimal(config.silenceAfter) +
             ", countdown: " + decimal(config.countdown) + ", appGrace: " + decimal(config.appGrace) + ")");
}

const char* checkName(updates::Updates::Check check) {
    using C = updates::Updates::Check;
    switch (check) {
    case C::idle: return "idle";
    case C::checking: return "checking";
    case C::upToDate: return "upToDate";
    case C::failed: return "failed";
    }
    return "idle";
}

// A dash stands for each optional value that is not there: no update found, no check made yet, no
// progress to show or no failure text.
void updateState(AppModel& model) {
    auto& updates = model.updates();
    auto update = updates.update.peek();
    auto last = updates.lastChecked.peek();
    auto progress = updates.progress.peek();
    debugLog(std::string("update current=") + appVersion() + " found=" + (update ? update->version : "-") +
             " check=" + checkName(updates.check.peek()) + " last=" + (last ? dateText(*last) : "-") +
             " progress=" + (progress ? decimal(*progress) : "-") + " failure=" + updates.failure.peek().value_or("-"));
}

// Gives null when there is no notes window or when it is of another class, because a dynamic_cast
// of a null pointer is null as well. The caller does not own the result and has to test it.
NotesWindowController* notesController(AppModel& model) { return dynamic_cast<NotesWindowController*>(model.notesWindow()); }

// Skips items that are not numbers, so the size tells how many were read and not how many were
// typed: "1,x,3" gives two values. Callers compare the size with the exact count they need before
// they index.
std::vector<double> numbers(const std::string& argument) {
    std::vector<double> values;
    for (auto& item : items(argument, ','))
        if (auto v = number(item)) values.push_back(*v);
    return values;
}

ui::View onWhite(ui::View view) { return view.background(ui::Rectangle(), ui::Fill(ui::Color::whiteColor())); }

// Picks the screen that contains the window's origin, so a window spread over two screens takes
// the scale of the one its origin is on. If the origin is on no screen the first one decides, and
// without any screens the scale is 1.
double scaleOf(ui::Window& window) {
    auto screens = ui::Backend::current().screens();
    const auto f = window.frame();
    // The near edges belong to a screen and the far edges do not, so neighbouring screens cannot
    // both match: with screens from 0 to 1920 and from 1920 to 3840, x = 1920 falls on the second.
    for (const auto& s : screens)
        if (f.x >= s.frame.x && f.x < s.frame.x + s.frame.width && f.y >= s.frame.y && f.y < s.frame.y + s.frame.height) return s.scale;
    return screens.empty() ? 1 : screens.front().scale;
}

// The window's own view tree as it stands, at the window's scale.
bool snapshot(ui::Window& window, const std::string& path) { return window.host().writePng(path, scaleOf(window)); }

// Writes the window to the given path and, if the record named in mainShow is stored and has
// notes, writes those notes to a second file with ".notes.png" added to the path. Each early
// return after the snapshot leaves just the first picture.
void mainRender(DebugControl& control, AppModel& model, const std::string& path) {
    auto* window = control.windows.main ? control.windows.main() : nullptr;
    if (!window || path.empty()) return;
    snapshot(*window, path);
    auto shown = model.mainShow.peek();
    if (!shown) return;
    // Only the first piece of mainShow matters here; it is used as the session id.
    auto pieces = items(*shown, ',');
    if (pieces.empty()) return;
    auto record = model.store()->session(pieces[0]);
    if (!record || !record->notes) return;
    NotesContentView notes{*record->notes, {}, false, true, false, false, std::nullopt, std::nullopt, 0, [](double) {}};
    // The frame and the renderer get the same width, so the picture is exactly as wide as the
    // view, and the height is left open.
    renderToPng(onWhite(ui::View(notes).padding(32).frame(744, std::nullopt)), 744, std::nullopt, path + ".notes.png");
}

// Takes a path, optionally followed by a width and a height. The size counts only when both are
// given: "a.png,900" is still drawn at 1220 by 760. The view is built fresh from the model, so
// this works without an open main window.
void mainImageRender(AppModel& model, const std::string& argument) {
    auto parts = items(argument, ',');
    if (parts.empty()) return;
    double width = 1220, height = 760;
    if (parts.size() >= 3) {
        // Passes the default again, so that an unreadable number falls back to the same size as a
        // missing one.
        width = renderSize(number(parts[1]), 1220);
        height = renderSize(number(parts[2]), 760);
    }
    auto view = ShellViews::standard().mainWindow(model).frame(width, height).environment(&ui::Environment::flatRender, true);
    renderToPng(std::move(view), width, height, parts[0]);
}

// Saves one picture per window that passes the test below, named after its place in the window
// order and whether it is a panel.
void windowsRender(const std::string& folder) {
    int number = 0;
    for (auto* window : ui::Application::orderedWindows()) {
        // Counted before the skip, so the number is the window's place in the order and the file
        // names can have gaps: if the second of three windows is hidden, the files start with 0
        // and 2.
        const int index = number++;
        if (!window->isVisible() || window->host().size().width <= 40) continue;
        const char* kind = window->options().panel ? "Panel" : "Window";
        snapshot(*window, (std::filesystem::path(folder) / (std::to_string(index) + "-" + kind + ".png")).string());
    }
}

// Anything but "main" and "settings", an empty argument included, selects the onboarding window.
// The result is null when the callback is unset or, for the settings, when the main window shows
// another pane, so the caller must test it.
ui::Window* closeTarget(DebugControl& control, AppModel& model, const std::string& argument) {
    if (argument == "main") return control.windows.main ? control.windows.main() : nullptr;
    // The settings show in the main window's settings pane.
    if (argument == "settings")
        return control.windows.main && model.mainPane.peek() == MainPane::settings ? control.windows.main() : nullptr;
    return control.windows.onboarding ? control.windows.onboarding() : nullptr;
}

}  // namespace

// Only closeWindow, mainWindow, mainRender and mainLayerRender use the control, because they need
// windows that it alone can hand out; the other words work from the model or from application-wide
// calls.
std::vector<W> windowWords() {
    return {
        {"endSim",
         [](DebugControl&, AppModel& m, const std::string& a) {
             if (a == "off") {
                 m.fakeCalls.reset();
             } else {
                 // An empty list is not the same as "off": it still simulates, but with no calls
                 // going on, while "off" removes the simulation.
                 MeetingEndWatch::Calls calls;
                 // The prefix builds a key from the name, and the name itself is kept as the
                 // value. A repeated name changes nothing, since emplace keeps the first entry:
                 // "A,A" gives one call.
                 for (auto& name : items(a, ',')) calls.emplace("sim." + name, name);
                 m.fakeCalls = calls;
             }
             debugLog("meeting end: simulated calls " + (m.fakeCalls ? names(*m.fakeCalls) : "off"));
         }},
        {"endTimes",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Exactly three numbers set the override; any other count, an empty argument
             // included, removes it.
             auto v = numbers(a);
             if (v.size() == 3) m.endTimesOverride = AppModel::EndTimes{v[0], v[1], v[2]};
             else m.endTimesOverride.reset();
         }},
        {"endKeep", [](DebugControl&, AppModel& m, const std::string&) { m.keepRecording(); }},
        {"endState", [](DebugControl&, AppModel& m, const std::string&) { endState(m); }},
        {"updateFeed",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // An address that does not parse leaves the feed as it was, and the check runs either
             // way. The feed is assigned first so that this check already uses it.
             if (auto url = platform::net::Url::parse(a)) m.updates().checker().feed = *url;
             m.updates().checkNow();
         }},
        {"updateCheck", [](DebugControl&, AppModel& m, const std::string&) { m.updates().checkNow(); }},
        {"updateInstall", [](DebugControl&, AppModel& m, const std::string&) { m.updates().install(); }},
        {"updateState", [](DebugControl&, AppModel& m, const std::string&) { updateState(m); }},
        {"loginItem",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // An empty argument only reports, "on" switches the item on and any other text
             // switches it off. The refresh comes before the log line, so the line shows the state
             // after the change.
             if (!a.empty()) m.loginItem().set(a == "on");
             m.loginItem().refresh();
             debugLog("login item enabled=" + flag(m.loginItem().enabled.peek()) +
                      " needsApproval=" + flag(m.loginItem().needsApproval.peek()));
         }},
        {"about", [](DebugControl&, AppModel&, const std::string&) { AboutPanel::show(); }},
        {"display", [](DebugControl&, AppModel& m, const std::string& a) { m.setSubtitleBar(a == "bar"); }},
        {"notesWindow",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Revealing the meeting comes before the controller is looked up, so a window that
             // only comes into being then is found too. Without exactly four numbers the window is
             // revealed but not moved.
             m.revealLiveMeeting(true);
             auto v = numbers(a);
             if (v.size() == 4)
                 if (auto* c = notesController(m)) c->place({v[0], v[1], v[2], v[3]});
         }},
        {"notesFrame",
         [](DebugControl&, AppModel& m, const std::string&) {
             // Without a controller the line is still written, with no rectangle and with visible
             // as false.
             auto* c = notesController(m);
             auto frame = c ? c->frame() : std::nullopt;
             std::optional<std::vector<double>> rect;
             if (frame) rect = std::vector<double>{frame->x, frame->y, frame->width, frame->height};
             const bool regular = ui::Application::activationPolicy() == ui::ActivationPolicy::regular;
             debugLog("notes window frame=" + optionalRect(rect) + " visible=" + flag(c && c->isVisible()) +
                      " policy=" + (regular ? "regular" : "accessory"));
         }},
        {"notesReplay",
         [](DebugControl&, AppModel& m, const std::string& a) {
             auto parts = items(a, ',');
             if (parts.empty()) return;
             // The step is at least 1 and defaults to 4: "id" and "id,x" give 4, while "id,0"
             // gives 1.
             int step = parts.size() >= 2 ? int(std::clamp(whole(parts[1]).value_or(4), 1LL, 1000000LL)) : 4;
             // The id is copied into the task because the pieces are gone once the handler
             // returns.
             platform::runtime::spawn([keep = m.shared_from_this(), id = parts[0], step]() -> Task<void> {
                 co_await keep->notes().replay(id, step);
             });
         }},
        {"notesShow", [](DebugControl&, AppModel& m, const std::string& a) { m.notes().show(a); }},
        {"notesCapturable",
         [](DebugControl&, AppModel& m, const std::string& a) {
             // Acts on the window alone, and only if there is one; notesShare goes through the
             // model instead.
             if (auto* c = notesController(m)) c->setCapturable(a != "off");
         }},
        {"notesShare", [](DebugControl&, AppModel& m, const std::string& a) { m.setNotesCapturable(a != "off"); }},
        {"notesClose",
         [](DebugControl&, AppModel& m, const std::string&) {
             if (auto* c = notesController(m)) c->performClose();
         }},
        {"notesMinimize",
         [](DebugControl&, AppModel& m, const std::string&) {
             if (auto* c = notesController(m)) c->performMiniaturize();
         }},
        {"closeWindow",
         [](DebugControl& c, AppModel& m, const std::string& a) {
             if (auto* window = closeTarget(c, m, a)) window->performClose();
         }},
        {"notesRender",
         [](DebugControl&, AppModel& m, const std::string& a) {
             if (a.empty()) return;
             auto& engine = m.notes();
             // Shows the notes as the engine holds them now, including what is fresh, whether a
             // session is live and whether an update is running. mainRender fills the same view
             // with fixed values, because it draws a stored record.
             NotesContentView notes{engine.notes.peek(), engine.fresh.peek(), m.store()->liveID.peek().has_value(), false,
                                    engine.state.peek() == NotesEngine::State::updating, false, std::nullopt, std::nullopt, 0,
                                    [](double) {}};
             renderToPng(onWhite(ui::View(notes).padding(24).frame(460, std::nullopt)), 460, std::nullopt, a);
         }},
        {"mainShow", [](DebugControl&, AppModel& m, const std::string& a) { m.mainShow.set(a); }},
        {"play",
         [](DebugControl&, AppModel&, const std::string& a) {
             // Only sends a notification carrying the number; whatever reacts to that name does
             // the rest. Text that is not a number sends nothing.
             if (auto seconds = number(a)) platform::system::LocalNotifications::post("ondrel.debugPlay", *seconds);
         }},
        {"mainWindow",
         [](DebugControl& c, AppModel&, const std::string& a) {
             auto* window = c.windows.main ? c.windows.main() : nullptr;
             if (!window) return;
             auto v = numbers(a);
             // Four numbers with a positive size place the window and keep it floating above
             // others. Any other argument, an empty one included, puts it back on the normal level
             // and leaves its frame alone.
             if (v.size() == 4 && v[2] > 0 && v[3] > 0) {
                 // Width and height are capped at 8192, so 10000 by 600 becomes 8192 by 600, while
                 // the position is passed on as given.
                 window->setFrame({v[0], v[1], std::min(v[2], 8192.0), std::min(v[3], 8192.0)});
                 window->setLevel(ui::WindowLevel::floating);
             } else {
                 window->setLevel(ui::WindowLevel::normal);
             }
             window->orderFrontRegardless();
         }},
        {"mainRender", [](DebugControl& c, AppModel& m, const std::string& a) { mainRender(c, m, a); }},
        {"mainImageRender", [](DebugControl&, AppModel& m, const std::string& a) { mainImageRender(m, a); }},
        // The kit draws the whole window, title-bar row included, from its one view tree.
        {"mainLayerRender",
         [](DebugControl& c, AppModel&, const std::string& a) {
             // Gives the same picture as the first one from mainRender, without looking for a
             // record's notes.
             auto* window = c.windows.main ? c.windows.main() : nullptr;
             if (window && !a.empty()) snapshot(*window, a);
         }},
        {"panelRender",
         [](DebugControl&, AppModel& m, const std::string& a) {
             if (a.empty()) return;
             // Lays out one panel in a temporary host to learn its ideal size, then builds a
             // second one for the picture at that size.
             ui::Host probe(ui::View(PanelRoot{m, m.ondrel()}), {100, 100});
             auto size = probe.idealSize();
             renderToPng(ui::View(PanelRoot{m, m.ondrel()}), renderSize(size.width, 320), renderSize(size.height, 400), a);
         }},
        {"settingsRender",
         [](DebugControl&, AppModel& m, const std::string& a) {
             auto pieces = twoPieces(a, '=');
             if (pieces.size() != 2) return;
             // An unknown section name ends the word here, before the model is changed.
             auto section = settingsSection(pieces[0]);
             if (!section) return;
             // Set before the view is built, so that the page is made for this section. Nothing
             // here restores the earlier choice, so the section stays selected afterwards.
             m.setSettingsSection(*section);
             auto page = SettingsView(m, m.settings(), m.installer()).page().frame(530, std::nullopt);
             renderToPng(page.background(ui::Rectangle(), ui::Fill(ui::Color::srgb(0.965, 0.969, 0.976, 1))), 530, std::nullopt, pieces[1]);
         }},
        {"windowsRender", [](DebugControl&, AppModel&, const std::string& a) { windowsRender(a); }},
    };
}

}  // namespace ondrel::debugcmd
