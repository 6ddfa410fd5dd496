/*
 * Checks the application's main menu from its static table down to what its actions do. The first
 * two tests need no coordinator: they flatten the table to text rows and convert modifier bits.
 * The rest share a fixture that builds one menu on demand over the coordinator and counts calls to
 * two of its hooks, while a replaced exit handler records quits. Those tests put the coordinator
 * into a state, then look at the menu through validation, through the built items, or by
 * performing an entry directly or by a key event. A table entry is looked up by action and tag, so
 * most tests do not depend on a row's title.
 */
#include "app/shell/app_menu.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/import/file_importer.h"
#include "app/notes/notes_engine.h"
#include "app/noteswindow/notes_window_controller.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/updates/updates.h"
#include "platform/ui/application.h"

namespace ondrel::coordinator_test {
namespace {

// Builds a transcript line from the two values that vary; the time and speaker are fixed because
// the tests here need no more than that a line exists.
TranscriptLine line(std::string id, std::string src) {
    TranscriptLine l;
    l.id = std::move(id);
    l.t = 1;
    l.speaker = "them";
    l.src = std::move(src);
    return l;
}

namespace ui = platform::ui;
using Target = AppMenu::Target;

// One row as the golden table writes it: title, key, modifier bits, action, target, tag.
std::string row(const AppMenu::Entry& e, const std::string& indent = "") {
    if (e.separator()) return indent + "-";
    // Indexed by the enumerator's value, so the order must follow Target: appMenu is 0 and none is
    // 3. A new enumerator in the middle would shift the names printed after it.
    static const char* targets[] = {"AppMenu", "application", "first responder", "none"};
    return indent + e.title + " | " + e.key + " | " + std::to_string(e.modifiers) + " | " + e.action + " | " + targets[int(e.target)] +
           " | " + std::to_string(e.tag);
}

TEST(AppMenuTable, TheSevenMenusInOrder) {
    std::vector<std::string> rows;
    for (const auto& menu : AppMenu::table()) {
        rows.push_back("# " + menu.title);
        for (const auto& e : menu.entries) {
            rows.push_back(row(e));
            // Goes one level deep, with two spaces of indent: a submenu inside a submenu would not
            // show up in the rows.
            for (const auto& sub : e.submenu) rows.push_back(row(sub, "  "));
        }
    }
    // The bits are written as literals instead of AppMenu's constants, so changing a constant
    // fails the comparison. Command alone prints as 1048576, Command with Option as 1572864.
    const std::string C = std::to_string(1 << 20);
    const std::vector<std::string> golden = {
        "# Ondrel",
        "关于 Ondrel |  | " + C + " | about | AppMenu | 0",
        "检查更新… |  | " + C + " | checkUpdates | AppMenu | 0",
        "-",
        "设置… | , | " + C + " | openSettings | AppMenu | 0",
        "账号… |  | " + C + " | openAI | AppMenu | 0",
        "-",
        "隐藏 Ondrel | h | " + C + " | hide: | application | 0",
        "隐藏其他 | h | " + std::to_string((1 << 20) | (1 << 19)) + " | hideOtherApplications: | application | 0",
        "全部显示 |  | " + C + " | unhideAllApplications: | application | 0",
        "-",
        "退出 Ondrel | q | " + C + " | terminate: | application | 0",
        "# 文件",
        "导入录音或视频… | o | " + C + " | importFiles | AppMenu | 0",
        "停止转写 |  | " + C + " | stopImport | AppMenu | 0",
        "-",
        "会议记录 |  | " + C + " | openRecords | AppMenu | 0",
        "# 会议",
        "停止记录 | r | " + C + " | toggleRecording | AppMenu | 0",
        "收起后的新内容 | j | " + C + " | catchUp | AppMenu | 0",
        "-",
        "导出 |  | 0 |  | none | 0",
        "  Markdown… | e | " + C + " | exportNotes: | AppMenu | 0",
        "  Word… |  | " + C + " | exportNotes: | AppMenu | 1",
        "  SRT 字幕… |  | " + C + " | exportNotes: | AppMenu | 2",
        "-",
        "会议记录 | 0 | " + C + " | openRecords | AppMenu | 0",
        "# 显示",
        "隐藏侧栏 | s | " + std::to_string((1 << 20) | (1 << 18)) + " | toggleSidebar | AppMenu | 0",
        "-",
        "字幕条 |  | " + C + " | toggleSubtitleBar | AppMenu | 0",
        "# 编辑",
        "撤销 | z | " + C + " | undo: | first responder | 0",
        "重做 | z | " + std::to_string((1 << 20) | (1 << 17)) + " | redo: | first responder | 0",
        "-",
        "剪切 | x | " + C + " | cut: | first responder | 0",
        "拷贝 | c | " + C + " | copy: | first responder | 0",
        "粘贴 | v | " + C + " | paste: | first responder | 0",
        "全选 | a | " + C + " | selectAll: | first responder | 0",
        "-",
        "搜索文字记录 | f | " + C + " | search | AppMenu | 0",
        "# 窗口",
        "最小化 | m | " + C + " | performMiniaturize: | first responder | 0",
        "关闭 | w | " + C + " | performClose: | first responder | 0",
        "-",
        "显示这场会议 |  | " + C + " | openNotes | AppMenu | 0",
        "会议记录 |  | " + C + " | openRecords | AppMenu | 0",
        "# 帮助",
        "新手引导 |  | " + C + " | onboarding | AppMenu | 0",
        "-",
        "Ondrel 网站 |  | " + C + " | openWebsite | AppMenu | 0",
        "反馈问题… |  | " + C + " | reportIssue | AppMenu | 0",
    };
    // Comparing the whole lists makes order count as well as content: a moved, added or dropped
    // row fails, separators included.
    EXPECT_EQ(rows, golden);
}

TEST(AppMenuTable, ModifiersArriveAsTheDesktopsKeys) {
    // Command is Ctrl, Option is Alt, Control is Super: "停止记录" Ctrl+R, "隐藏侧栏" Ctrl+Super+S.
    ui::KeyModifiers ctrlSuper;
    ctrlSuper.command = ctrlSuper.control = true;
    EXPECT_EQ(AppMenu::keyModifiers(AppMenu::command | AppMenu::control), ctrlSuper);
    ui::KeyModifiers alt;
    alt.option = true;
    EXPECT_EQ(AppMenu::keyModifiers(AppMenu::option), alt);
    EXPECT_EQ(AppMenu::keyModifiers(AppMenu::command), ui::KeyModifiers::cmd());
}

// The menu is made on the first call to menu() and kept for the test. The exit handler is shared
// by the process and captures this fixture, so the destructor has to clear it; otherwise a later
// quit would write into a destroyed object.
class AppMenuTest : public AppModelTest {
protected:
    AppMenuTest() { ui::Application::setExitHandler([this](int s) { exits.push_back(s); }); }
    ~AppMenuTest() override { ui::Application::setExitHandler(nullptr); }
    AppMenu& menu() {
        if (!appMenu) {
            // Reached just while no menu exists, so a test that drops the model after its first
            // menu() call gets the same menu back with its coordinator gone, not a new model.
            if (!model) make();
            appMenu = std::make_unique<AppMenu>(model);
            appMenu->showMainWindow = [this] { ++mainWindows; };
            appMenu->showOnboarding = [this] { ++guides; };
        }
        return *appMenu;
    }
    // The entry of that action (and tag) in the table.
    static AppMenu::Entry entry(const std::string& action, int tag = 0) {
        // Returns a copy, as the table is a temporary that ends with the loop. The first match in
        // table order wins: openRecords stands in three menus with tag 0, and the one in the
        // second menu would be returned.
        for (const auto& m : AppMenu::table())
            for (const auto& e : m.entries) {
                if (e.action == action && e.tag == tag) return e;
                for (const auto& s : e.submenu)
                    if (s.action == action && s.tag == tag) return s;
            }
        // An unknown action marks the test as failed but lets it go on with an empty entry.
        ADD_FAILURE() << action;
        return {};
    }
    std::unique_ptr<AppMenu> appMenu;
    int mainWindows = 0, guides = 0;
    std::vector<int> exits;
};

TEST_F(AppMenuTest, ValidationMatrix) {
    // Makes the model before the loop below first uses it.
    menu();
    struct Case {
        const char* name;
        std::function<void()> state;
        std::string action;
        int tag;
        bool enabled;
        std::optional<std::string> title;
        bool checked;
    };
    auto update = [&] { model->updates().update.set(updates::Update{"2.0", *platform::net::Url::parse("https://h/r"), {}, {}, {}, 0}); };
    // A title of nullopt means validation leaves the table's title alone. The tag tells the three
    // exports apart. The sidebar and the display mode are not reset between cases, so the cases
    // that depend on them set them themselves.
    const Case cases[] = {
        {"idle import", [] {}, "stopImport", 0, false, std::nullopt, false},
        {"not recording", [] {}, "toggleRecording", 0, true, "开始记录", false},
        {"recording", [&] { model->running.set(true); }, "toggleRecording", 0, true, "停止记录", false},
        {"no notes panel", [] {}, "catchUp", 0, false, std::nullopt, false},
        {"no notes panel", [] {}, "search", 0, false, std::nullopt, false},
        {"no record", [] {}, "exportNotes:", 0, false, std::nullopt, false},
        {"a live record without lines", [&] { model->running.set(true), model->store()->begin(); }, "exportNotes:", 1, false, std::nullopt, false},
        {"a live record with a line", [&] { model->running.set(true), model->store()->begin(), model->store()->append(line("l1", "hi")); },
         "exportNotes:", 2, true, std::nullopt, false},
        {"sidebar shown", [&] { model->setSidebarShown(true); }, "toggleSidebar", 0, true, "隐藏侧栏", false},
        {"sidebar hidden", [&] { model->setSidebarShown(false); }, "toggleSidebar", 0, true, "显示侧栏", false},
        {"bar mode", [&] { model->settings().displayMode.set("bar"); }, "toggleSubtitleBar", 0, true, std::nullopt, true},
        {"notes mode", [&] { model->settings().displayMode.set("notes"); }, "toggleSubtitleBar", 0, true, std::nullopt, false},
        {"checking", [&] { model->updates().check.set(updates::Updates::Check::checking); }, "checkUpdates", 0, false, "检查更新…", false},
        {"idle check", [] {}, "checkUpdates", 0, true, "检查更新…", false},
        {"update found", update, "checkUpdates", 0, true, "安装 2.0 并重新打开", false},
        {"downloading", [&] { update(), model->updates().progress.set(0.5); }, "checkUpdates", 0, false, "安装 2.0 并重新打开", false},
        {"others", [] {}, "hideOtherApplications:", 0, false, std::nullopt, false},
        {"any other", [] {}, "openSettings", 0, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.action);
        // Undoes what an earlier case may have left behind, before this case sets its own state:
        // the recording flag, the live record, and the update with its progress and check.
        model->running.set(false);
        model->store()->end(std::nullopt, false);
        model->updates().update.set(std::nullopt);
        model->updates().progress.set(std::nullopt);
        model->updates().check.set(updates::Updates::Check::idle);
        c.state();
        auto v = menu().validate(entry(c.action, c.tag));
        EXPECT_EQ(v.enabled, c.enabled);
        EXPECT_EQ(v.title, c.title);
        EXPECT_EQ(v.checked, c.checked);
    }
    model->running.set(false);
    // With the coordinator gone, every item of the menu's own is disabled.
    auto e = entry("openSettings");
    model->stop(std::nullopt);
    // The menu holds the coordinator weakly, so giving up this pointer is what makes it go away
    // for validation.
    model.reset();
    EXPECT_FALSE(menu().validate(e).enabled);
    // Quitting targets the application, so it stays enabled without a coordinator.
    EXPECT_TRUE(menu().validate(entry("terminate:")).enabled);
}

TEST_F(AppMenuTest, KeyEquivalentsAnswerInEveryWindowAndActThroughTheCoordinator) {
    menu().install();
    ui::Window other([] { return ui::Text("x"); }, {});
    other.show();
    auto press = [&](const std::string& key, std::uint32_t bits) {
        ui::Event e;
        e.type = ui::Event::Type::keyDown;
        e.characters = key;
        // Goes through the same conversion as the table's bits, so a press is written the way its
        // row is.
        e.modifiers = AppMenu::keyModifiers(bits);
        return other.sendEvent(e);
    };
    EXPECT_TRUE(press("s", AppMenu::command | AppMenu::control));
    EXPECT_EQ(mainWindows, 1) << "the sidebar item brings up the main window";
    // The toggle went from shown to hidden.
    EXPECT_FALSE(model->sidebarShown.peek());
    EXPECT_TRUE(press("0", AppMenu::command));
    EXPECT_EQ(mainWindows, 2);
    // Not signed in: Ctrl+R asks for a start that does nothing.
    model->relay()->auth.set(std::nullopt);
    // True says the item took the key, not that recording began; the next check covers that.
    EXPECT_TRUE(press("r", AppMenu::command));
    EXPECT_FALSE(model->running.peek());
    EXPECT_FALSE(press("e", AppMenu::command)) << "nothing to export: the item is disabled";
    // Two rows use the key h; the modifiers decide. Command alone hides the application, while
    // Command with Option belongs to the row that hides the others.
    EXPECT_TRUE(press("h", AppMenu::command));
    EXPECT_FALSE(other.isVisible()) << "hiding orders our windows out";
    // Performed directly because this row has no key equivalent.
    menu().perform(entry("unhideAllApplications:"));
    EXPECT_TRUE(other.isVisible()) << "and showing all brings them back";
    menu().perform(entry("openAI"));
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::account);
    EXPECT_EQ(model->mainPane.peek(), MainPane::settings);
    menu().perform(entry("onboarding"));
    EXPECT_EQ(guides, 1);
    menu().perform(entry("openWebsite"));
    menu().perform(entry("reportIssue"));
    // Here ui is the object that collects opened addresses; before a double colon the same name
    // still means the namespace, since lookup there ignores variables.
    EXPECT_EQ(ui->openedURLs, (std::vector<std::string>{"https://ondrel.app", "https://github.com/ondrel-app/ondrel/issues/new"}));
    // The recording exit handler returns, so the test survives the quit and can read the status 0.
    EXPECT_TRUE(press("q", AppMenu::command));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(AppMenuTest, CatchUpAndSearchGoToTheNotesPanelWhileItShows) {
    menu();
    NotesWindowController::install(*model);
    auto* notes = NotesWindowController::of(*model);
    ASSERT_TRUE(notes);
    std::vector<NotesWindowController::Command> sent;
    auto feed = notes->commands.connect([&](const NotesWindowController::Command& c) { sent.push_back(c); });
    auto enabled = [&](const char* action) { return menu().validate(entry(action)).enabled; };
    EXPECT_FALSE(enabled("catchUp")) << "the panel was never built";
    EXPECT_FALSE(enabled("search"));

    notes->show(true);
    ASSERT_TRUE(notes->isVisible());
    EXPECT_TRUE(enabled("search"));
    EXPECT_FALSE(enabled("catchUp")) << "notes with neither a summary nor a topic";
    // One empty topic and no summary is enough. The notes set next have a summary and no topic, so
    // the two conditions are checked apart.
    MeetingNotes withTopic;
    withTopic.topics.push_back({});
    model->notes().notes.set(withTopic);
    EXPECT_TRUE(enabled("catchUp"));
    MeetingNotes withSummary;
    withSummary.summary = "要点";
    model->notes().notes.set(withSummary);
    EXPECT_TRUE(enabled("catchUp"));

    // Takes key status away first, so that finding the panel key afterwards shows that performing
    // the items gave it back.
    notes->panel()->resignKey();
    menu().perform(entry("catchUp"));
    menu().perform(entry("search"));
    EXPECT_EQ(sent, (std::vector{NotesWindowController::Command::catchUp(), NotesWindowController::Command::search()}));
    EXPECT_TRUE(notes->panel()->isKey()) << "the search makes the panel key first";

    // The notes still have their summary, so hiding alone is what disables both items.
    notes->hide();
    EXPECT_FALSE(enabled("catchUp")) << "a hidden panel";
    EXPECT_FALSE(enabled("search"));
}

TEST_F(AppMenuTest, TheSidebarItemTogglesInsideItsAnimation) {
    menu();
    std::optional<ui::Animation> seen;
    // The animation is read inside the sink, while the value is changing; after perform returns it
    // would be too late to see which one surrounded the change.
    auto watch = model->sidebarShown.sink([&](const bool&) { seen = ui::currentAnimation(); });
    // Compared with the starting value, so the test holds whichever way the sidebar begins.
    const bool before = model->sidebarShown.peek();
    menu().perform(entry("toggleSidebar"));
    EXPECT_EQ(mainWindows, 1);
    EXPECT_EQ(model->sidebarShown.peek(), !before);
    EXPECT_EQ(seen, ui::Animation::easeInOut(0.22));
    EXPECT_EQ(defaults->boolean("mainSidebarShown"), !before) << "kept for the next launch";
}

TEST_F(AppMenuTest, TheMenusShowTheValidatedTitles) {
    menu();
    model->running.set(true);
    auto menus = menu().menus();
    // Stops the test here on a wrong count, as the next line indexes the third menu.
    ASSERT_EQ(menus.size(), 7u);
    ui::OpenMenu meeting{menus[2].submenu};
    EXPECT_TRUE(meeting.find("停止记录"));
    model->running.set(false);
    // Asks for the menus again because the earlier list keeps the titles it was built with. This
    // half shows validation at work: the table itself says 停止记录, so 开始记录 can come from nowhere
    // else.
    ui::OpenMenu again{menu().menus()[2].submenu};
    EXPECT_TRUE(again.find("开始记录"));
    EXPECT_FALSE(again.find("停止记录"));
}

}  // namespace
}  // namespace ondrel::coordinator_test
