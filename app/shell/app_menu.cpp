/*
 * Builds the main menu from one table of entries and carries out the ones chosen. An entry's
 * target says who answers it: this menu through the coordinator, the application itself, or the
 * key window. Its action string links the parts, since table() writes it, validate() picks title,
 * check mark and enabled state by it, and perform() branches on it, so a renamed action must
 * change in all of them. The coordinator is held weakly and locked for each use; once it is gone,
 * entries that depend on it are off and do nothing.
 */
#include "app/shell/app_menu.h"

#include "app/coordinator/app_model.h"
#include "app/shell/about_panel.h"
#include "app/import/file_importer.h"
#include "app/notes/notes_engine.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/dev_build.h"
#include "app/settings/localization.h"
#include "app/updates/updates.h"
#include "platform/text/localization.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;

namespace {
using Entry = AppMenu::Entry;
using Target = AppMenu::Target;
constexpr auto cmd = AppMenu::command;

// A default entry is what Entry::separator() recognises when item() builds the menu.
Entry separator() { return Entry{}; }
// An entry this class answers itself. The tag tells apart entries that share one action, as the
// three export formats do.
Entry mine(std::string title, std::string key, std::uint32_t mods, std::string action, int tag = 0) {
    return Entry{std::move(title), std::move(key), mods, std::move(action), Target::appMenu, tag};
}
Entry app(std::string title, std::string key, std::uint32_t mods, std::string action) {
    return Entry{std::move(title), std::move(key), mods, std::move(action), Target::application};
}
// An entry for whichever window is key when it is chosen.
Entry responder(std::string title, std::string key, std::uint32_t mods, std::string action) {
    return Entry{std::move(title), std::move(key), mods, std::move(action), Target::firstResponder};
}

// The edit keys the focused field answers, by the first responder's action.
std::optional<std::pair<std::string, ui::KeyModifiers>> editKey(const std::string& action) {
    // Edit actions reach the field as the keystroke they stand for, so menu and keyboard take the
    // same path. Redo is undo's key with shift added.
    ui::KeyModifiers c = ui::KeyModifiers::cmd();
    ui::KeyModifiers cs = c;
    cs.shift = true;
    if (action == "undo:") return std::pair{std::string("z"), c};
    if (action == "redo:") return std::pair{std::string("z"), cs};
    if (action == "cut:") return std::pair{std::string("x"), c};
    if (action == "copy:") return std::pair{std::string("c"), c};
    if (action == "paste:") return std::pair{std::string("v"), c};
    if (action == "selectAll:") return std::pair{std::string("a"), c};
    // Any other action has no key, and perform() then ignores it.
    return std::nullopt;
}
}  // namespace

AppMenu::AppMenu(std::weak_ptr<AppModel> model) : model_(std::move(model)) {}

// The installed items hold a plain pointer to this object, so they must leave the main menu before
// it dies. A menu that was never installed leaves the current one alone.
AppMenu::~AppMenu() {
    if (installed_) ui::MainMenu::set({});
}

// Titles are localized anew on each call. Those of the recording, sidebar and update entries are
// only starting values that validate() replaces to match the state. An empty key means no
// shortcut, whatever the modifiers say. The records entry appears in three menus, but only the
// meeting menu gives it a key, so the shortcut is not claimed twice.
std::vector<AppMenu::Menu> AppMenu::table() {
    const std::string name = appDisplayName();
    return {
        {name,
         {mine(localized("关于 %@", name), "", cmd, "about"), mine(localized("检查更新…"), "", cmd, "checkUpdates"), separator(),
          mine(localized("设置…"), ",", cmd, "openSettings"), mine(localized("账号…"), "", cmd, "openAI"), separator(),
          app(localized("隐藏 %@", name), "h", cmd, "hide:"), app(localized("隐藏其他"), "h", cmd | option, "hideOtherApplications:"),
          app(localized("全部显示"), "", cmd, "unhideAllApplications:"), separator(),
          app(localized("退出 %@", name), "q", cmd, "terminate:")}},
        {localized("文件"),
         {mine(localized("导入录音或视频…"), "o", cmd, "importFiles"), mine(localized("停止转写"), "", cmd, "stopImport"), separator(),
          mine(localized("会议记录"), "", cmd, "openRecords")}},
        {localized("会议"),
         {mine(localized("停止记录"), "r", cmd, "toggleRecording"), mine(localized("收起后的新内容"), "j", cmd, "catchUp"), separator(),
          Entry{localized("导出"), "", 0, "", Target::none, 0,
                {mine("Markdown…", "e", cmd, "exportNotes:", 0), mine("Word…", "", cmd, "exportNotes:", 1),
                 mine(localized("SRT 字幕…"), "", cmd, "exportNotes:", 2)}},
          separator(), mine(localized("会议记录"), "0", cmd, "openRecords")}},
        {localized("显示"),
         {mine(localized("隐藏侧栏"), "s", cmd | control, "toggleSidebar"), separator(),
          mine(localized("字幕条"), "", cmd, "toggleSubtitleBar")}},
        {localized("编辑"),
         {responder(localized("撤销"), "z", cmd, "undo:"), responder(localized("重做"), "z", cmd | shift, "redo:"), separator(),
          responder(localized("剪切"), "x", cmd, "cut:"), responder(localized("拷贝"), "c", cmd, "copy:"),
          responder(localized("粘贴"), "v", cmd, "paste:"), responder(localized("全选"), "a", cmd, "selectAll:"), separator(),
          mine(localized("搜索文字记录"), "f", cmd, "search")}},
        {localized("窗口"),
         {responder(localized("最小化"), "m", cmd, "performMiniaturize:"), responder(localized("关闭"), "w", cmd, "performClose:"),
          separator(), mine(localized("显示这场会议"), "", cmd, "openNotes"), mine(localized("会议记录"), "", cmd, "openRecords")}},
        {localized("帮助"),
         {mine(localized("新手引导"), "", cmd, "onboarding"), separator(), mine(localized("%@ 网站", name), "", cmd, "openWebsite"),
          mine(localized("反馈问题…"), "", cmd, "reportIssue")}},
    };
}

// Each flag is its own bit: command | shift sets those two and leaves option and control false.
ui::KeyModifiers AppMenu::keyModifiers(std::uint32_t bits) {
    ui::KeyModifiers m;
    m.command = bits & command;
    m.option = bits & option;
    m.control = bits & control;
    m.shift = bits & shift;
    return m;
}

// Picks the record an export acts on: the live one while a meeting runs, then the one the notes
// show, then the one in the main window. During a meeting the live record therefore wins even if
// the window shows an older one. Yields nothing if none of them has an id.
std::optional<Session> AppMenu::currentRecord(AppModel& model) const {
    auto& store = *model.store();
    std::optional<std::string> id = model.running.peek() ? store.liveID.peek() : std::nullopt;
    if (!id) id = model.notes().shownID();
    if (!id) id = mainWindowRecord();
    if (!id) return std::nullopt;
    return store.session(id);
}

// Actions not named here keep the default answer. Entries for the application or the key window
// are answered before the coordinator is needed, so quitting and editing work without it.
AppMenu::Validated AppMenu::validate(const Entry& entry) const {
    Validated v;
    if (entry.target != Target::appMenu) {
        // The desktop has no other applications to hide.
        if (entry.action == "hideOtherApplications:") v.enabled = false;
        return v;
    }
    auto model = model_.lock();
    if (!model) return {false, std::nullopt};
    const std::string& a = entry.action;
    if (a == "stopImport") {
        v.enabled = model->importer().busy();
    } else if (a == "toggleRecording") {
        v.title = model->running.get() ? localized("停止记录") : localized("开始记录");
    } else if (a == "catchUp" || a == "search") {
        // The floating notes panel is never opened by the running application, so in practice these stay off.
        auto* notes = NotesWindowController::of(*model);
        v.enabled = notes && notes->panel() && notes->isVisible();
        if (a == "catchUp" && v.enabled) {
            const auto& n = model->notes().notes.get();
            // There is nothing to catch up on until the notes hold a summary or at least one
            // topic.
            v.enabled = !n.summary.empty() || !n.topics.empty();
        }
    } else if (a == "exportNotes:") {
        auto record = currentRecord(*model);
        // Uses the same choice of record as perform(), so the entry is on exactly when that record
        // has lines to write.
        v.enabled = record && !record->lines.empty();
    } else if (a == "toggleSidebar") {
        v.title = model->sidebarShown.get() ? localized("隐藏侧栏") : localized("显示侧栏");
    } else if (a == "toggleSubtitleBar") {
        v.checked = model->settings().displayMode.get() == "bar";
    } else if (a == "checkUpdates") {
        auto& updates = model->updates();
        // Once an update is found the entry changes from checking to installing, and it stays off
        // while an install reports progress. Without one it is off only while a check is under
        // way.
        if (const auto& found = updates.update.get()) {
            v.title = localized("安装 %@ 并重新打开", found->version);
            v.enabled = !updates.progress.get().has_value();
        } else {
            v.title = localized("检查更新…");
            v.enabled = updates.check.get() != updates::Updates::Check::checking;
        }
    }
    return v;
}

// Looks at the state again instead of relying on validate(), because it may have changed between
// building the menu and choosing the entry.
void AppMenu::perform(const Entry& entry) {
    const std::string& a = entry.action;
    if (entry.target == Target::application) {
        if (a == "hide:") ui::Application::hide();
        else if (a == "unhideAllApplications:") ui::Application::unhide();
        else if (a == "terminate:") ui::Application::terminate();
        return;
    }
    if (entry.target == Target::firstResponder) {
        ui::Window* key = ui::Window::keyWindow();
        // Without a key window there is nothing to minimize, close or edit.
        if (!key) return;
        if (a == "performMiniaturize:") key->performMiniaturize();
        else if (a == "performClose:") key->performClose();
        else if (auto k = editKey(a)) key->host().editKey(k->first, k->second);
        return;
    }
    // These five need no coordinator, so they come before the lock and work even when it is gone.
    if (a == "openRecords") return showMainWindow();
    if (a == "onboarding") return showOnboarding();
    if (a == "about") return showAbout();
    if (a == "openWebsite") return ui::Backend::current().openURL(AboutPanel::website);
    if (a == "reportIssue") return ui::Backend::current().openURL(AboutPanel::issues());
    // The locked pointer also keeps the coordinator alive until the action returns.
    auto model = model_.lock();
    if (!model) return;
    if (a == "checkUpdates") {
        // With an update already found, the same entry installs it; otherwise it starts a check
        // and opens the panel, if that hook is set.
        if (model->updates().update.peek()) return model->updates().install();
        model->updates().checkNow();
        if (model->openPanel) model->openPanel();
    } else if (a == "openSettings") {
        model->openSettings(std::nullopt);
    } else if (a == "openAI") {
        model->openSettings(SettingsSection::account);
    } else if (a == "importFiles") {
        model->chooseImportFiles();
    } else if (a == "stopImport") {
        model->importer().cancelAll();
    } else if (a == "toggleRecording") {
        if (model->running.peek()) model->requestStop();
        else model->start(true);
    } else if (a == "exportNotes:") {
        // Indexed by the entry's tag: 0 gives md, 1 word and 2 srt. The range check below keeps
        // any other tag from reading past the array.
        static const char* kinds[] = {"md", "word", "srt"};
        if (auto record = currentRecord(*model); record && entry.tag >= 0 && entry.tag < 3) model->exportRecord(*record, kinds[entry.tag]);
    } else if (a == "toggleSidebar") {
        // The window comes up first, since the sidebar belongs to it and the toggle would
        // otherwise go unseen.
        showMainWindow();
        ui::withAnimation(ui::Animation::easeInOut(0.22), [&] { model->setSidebarShown(!model->sidebarShown.peek()); });
    } else if (a == "catchUp" || a == "search") {
        auto* notes = NotesWindowController::of(*model);
        if (!notes) return;
        if (a == "catchUp") return notes->commands.emit(NotesWindowController::Command::catchUp());
        // The panel takes the keyboard before the search command goes out, so typing lands there.
        if (notes->panel()) notes->panel()->makeKey();
        notes->commands.emit(NotesWindowController::Command::search());
    } else if (a == "toggleSubtitleBar") {
        model->setSubtitleBar(model->settings().displayMode.peek() != "bar");
    } else if (a == "openNotes") {
        model->revealLiveMeeting(true);
    }
}

// Turns one table entry into a menu item, calling itself for a submenu. A parent entry returns
// early with only its title, identifier and children: it has no key, validation or action of its
// own.
ui::MenuItem AppMenu::item(const Entry& entry) const {
    if (entry.separator()) return ui::MenuItem::separator();
    ui::MenuItem m;
    m.title = entry.title;
    m.identifier = entry.action;
    if (!entry.submenu.empty()) {
        for (const auto& sub : entry.submenu) m.submenu.push_back(item(sub));
        return m;
    }
    m.keyEquivalent = entry.key;
    m.modifiers = keyModifiers(entry.modifiers);
    Validated v = validate(entry);
    if (v.title) m.title = *v.title;
    m.checked = v.checked;
    m.enabled = v.enabled;
    // The same answer again when a key equivalent is matched later.
    m.validate = [this, entry] { return validate(entry).enabled; };
    // Both closures copy the entry, because the table it came from is gone once menus() returns.
    // The cast is needed since item() is const and perform() is not.
    m.action = [self = const_cast<AppMenu*>(this), entry] { self->perform(entry); };
    return m;
}

// Titles and check marks are fixed when the menu is built; only the enabled state is asked again
// later, through each item's validate.
std::vector<ui::MenuItem> AppMenu::menus() const {
    std::vector<ui::MenuItem> out;
    for (const auto& menu : table()) {
        ui::MenuItem m;
        m.title = menu.title;
        for (const auto& e : menu.entries) m.submenu.push_back(item(e));
        out.push_back(std::move(m));
    }
    return out;
}

// Replaces the whole main menu with a fresh build, so it has to be called again for changed titles
// or check marks to show. The flag tells the destructor that there is a menu to remove.
void AppMenu::install() {
    ui::MainMenu::set(menus());
    installed_ = true;
}

}  // namespace ondrel
