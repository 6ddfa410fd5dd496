/*
 * Checks the main window from two sides: the state alone, made by windowState(), and the state
 * with its view tree, made by show() and read through `host`. Writes to the published values, the
 * model or the store drive both, and a test calls render() after such a write before it looks the
 * views up again. Work done off the loop, such as imports and audio files being opened, is waited
 * for before its outcome is read. Tests that put a player in use unload it at their end. One test
 * also scans the app's sources for settings pages named in texts and opens each of them.
 */
#include "app/mainwindow/main_window_test_fixture.h"
#include "app/settings/app_settings.h"
#include "platform/storage/files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include "platform/audio/audio_file.h"
#include "platform/system/local_notifications.h"

namespace ondrel::mainwindow_test {
namespace {

namespace ui = platform::ui;
using ui::Query;
namespace audio = platform::audio;

// Starts every test with two records a day apart. A is the later one, so it is what the window
// falls back to as the newest when nothing is selected.
class WindowTest : public MainWindowTest {
protected:
    // Both records are in the store before any window state exists, so a test can still add or
    // remove records ahead of windowState() or show().
    WindowTest() {
        add(record("A", utc(2026, 12, 16, 2), {line("a1", 1, "alpha")}));
        add(record("B", utc(2026, 12, 15, 2), {line("b1", 1, "beta")}));
    }
};

// A show request is one text of comma-separated pieces: a record id, then optionally a tab and a
// view mode. The state follows each write at once, so no render is needed between a write and the
// checks.
TEST_F(WindowTest, ShowRequestsFollowEachChangedWrite) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> writes;
        std::optional<std::string> pickBefore;  // a row picked before the last write
        std::optional<std::string> selection;
        std::string tab, shownTab, view;
    };
    // In ",A,,notes," dropping the empty pieces leaves "A" and "notes", the same request as
    // "A,notes". The requested tab is kept as "notes" while shownTab() answers "transcript", which
    // is why the table has a column for each.
    const Case cases[] = {
        {"a lone comma", {","}, std::nullopt, std::nullopt, "transcript", "transcript", "both"},
        {"empty", {""}, std::nullopt, std::nullopt, "transcript", "transcript", "both"},
        {"id alone", {"A"}, std::nullopt, "A", "transcript", "transcript", "both"},
        {"notes tab shows the transcript", {"A,notes"}, std::nullopt, "A", "notes", "transcript", "both"},
        {"view mode", {"A,transcript,src"}, std::nullopt, "A", "transcript", "transcript", "src"},
        {"empty pieces dropped", {",A,,notes,"}, std::nullopt, "A", "notes", "transcript", "both"},
        {"the same value twice is followed once", {"A", "A"}, "B", "B", "transcript", "transcript", "both"},
        {"cleared and set again reveals again", {"A", std::nullopt, "A"}, "B", "A", "transcript", "transcript", "both"},
        {"A again after B was requested", {"A", "B", "A"}, std::nullopt, "A", "transcript", "transcript", "both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old state goes before the request is cleared, so each case starts from a new state
        // with its default tab and view and with no request standing.
        state.reset();
        model->mainShow.set(std::nullopt);
        windowState();
        // Starting on the settings pane makes the move visible: a request that selects a record
        // must bring the meetings pane up, and one without an id must leave the settings open.
        model->mainPane.set(MainPane::settings);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            // The pick comes just before the last write. With {"A", "A"} B is picked at i = 1 and
            // the second "A" is no change, so B stays; with {"A", nullopt, "A"} B is picked at i =
            // 2 and the last write counts as new, so A is selected again.
            if (i + 1 == c.writes.size() && c.pickBefore) state->selection.set(*c.pickBefore);
            model->mainShow.set(c.writes[i]);
        }
        EXPECT_EQ(state->selection.peek(), c.selection);
        EXPECT_EQ(state->tab.peek(), c.tab);
        EXPECT_EQ(state->shownTab(), c.shownTab);
        EXPECT_EQ(state->view.peek(), c.view);
        EXPECT_EQ(model->mainPane.peek(), c.selection ? MainPane::meetings : MainPane::settings);
    }
}

// The request is written before the state is made. Only writes made while the state lives are
// followed, so the selection stays empty and current() gives the newest record.
TEST_F(WindowTest, AStandingRequestIsNotAppliedWhenTheWindowIsMade) {
    model->mainShow.set("B,notes");
    windowState();
    EXPECT_FALSE(state->selection.peek());
    EXPECT_EQ(state->current()->id, "A") << "the newest";
}

TEST_F(WindowTest, InitialRecordAndTabAreFixed) {
    // Nothing is selected in this test, so current() goes to the initial id and gives B, although
    // A is newer.
    windowState(MainWindowState::Initial{"B", "notes"});
    EXPECT_EQ(state->current()->id, "B");
    EXPECT_EQ(state->shownTab(), "transcript");
    state->tab.set("dst");
    EXPECT_EQ(state->shownTab(), "transcript") << "the initial tab stays";
}

TEST_F(WindowTest, DropsTakeOnlySoundAndVideo) {
    show();
    model->mainPane.set(MainPane::settings);
    const std::string text = sourceFile("a.txt");
    // The text file is dropped alone first: with nothing to import the drop is refused and the
    // pane must not change.
    EXPECT_FALSE(host->dropFiles({text}, {600, 300}));
    EXPECT_EQ(model->mainPane.peek(), MainPane::settings) << "a refused drop changes nothing";
    const std::string audio = sourceFile("b.m4a");
    // One media file is enough for a mixed drop to be taken; the text file beside it is left out.
    EXPECT_TRUE(host->dropFiles({text, audio}, {600, 300}));
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
    // The import's record comes some time after the drop returns. Two records from the constructor
    // and one import make 3; a record for a.txt would show up in `sources` below.
    ASSERT_TRUE(waitFor([&] { return store().sessions.peek().size() == 3; }));
    // A and B have no source file, so only imported records can add a name here.
    std::vector<std::string> sources;
    for (const auto& s : store().sessions.peek())
        if (s.sourceFile) sources.push_back(*s.sourceFile);
    EXPECT_EQ(sources, std::vector<std::string>{"b.m4a"});
    // Only the record's creation matters here, so the import is stopped, and the loop is then run
    // until idle to finish what is still posted before the fixture goes.
    model->importer().cancelAll();
    runUntilIdle();
}

TEST_F(WindowTest, DroppedNamesFollowTheExtensionRule) {
    struct Case {
        const char* name;
        bool taken;
    };
    // Only the text after the last dot decides, with letter case ignored, so spaces, "#" and "%20"
    // in a name change nothing. "trailing." has an empty extension and is refused like a name with
    // none. No such files exist on disk: the name alone is judged.
    const Case cases[] = {{"talk.M4A", true}, {"会议 #1 %20.mp3", true}, {"clip.mov", true}, {"noextension", false},
                          {"notes.txt", false}, {"list.m3u", false}, {"trailing.", false}};
    for (const auto& c : cases) EXPECT_EQ(FileImporter::isMediaFile(c.name), c.taken) << c.name;
}

TEST_F(WindowTest, DebugPlayNeedsANumber) {
    windowState();
    system->setDefaultOutput(output("spk", "Speakers"));
    const auto path = dirs.tmp() / "thirty.wav";
    {
        // 8000 samples a second times 30 gives a 30-second file, so the positions 12.5 and 7 used
        // below both lie within it. The block ends the writer's life before the player opens the
        // same path.
        const audio::FileSettings settings{audio::FileType::wav, 8000, 1, 0, audio::CommonFormat::float32};
        auto file = audio::AudioFile::openForWriting(path, settings, audio::AudioFormat::float32Mono(8000));
        ASSERT_TRUE(file && file->write(*audio::PCMBuffer::fromFloats(8000, std::vector<float>(8000 * 30, 0.05f))) && file->close());
    }
    // The player is put in place directly instead of through loadPlayer(), so no record with a
    // recording is needed.
    state->player.player = std::make_unique<audio::MediaPlayer>(path, system, loop());
    // The value is the text "12", not a number: it must neither move the position nor start
    // playing, even though it could be read as one.
    platform::system::LocalNotifications::post("ondrel.debugPlay", std::string("12"));
    EXPECT_EQ(state->player.time.peek(), 0) << "a text is not a position";
    EXPECT_FALSE(state->player.playing.peek());
    platform::system::LocalNotifications::post("ondrel.debugPlay", 12.5);
    EXPECT_EQ(state->player.time.peek(), 12.5);
    EXPECT_TRUE(state->player.playing.peek());
    // Here the value is an int where the one before was a double; both kinds must be accepted as a
    // position.
    platform::system::LocalNotifications::post("ondrel.debugPlay", 7);
    EXPECT_EQ(state->player.time.peek(), 7) << "a whole number plays too";
    state->player.unload();
}

TEST_F(WindowTest, WelcomeWithoutRecords) {
    // With both records gone before the window is made, the store is empty, which is the condition
    // for the welcome page.
    store().remove("A");
    store().remove("B");
    int panels = 0;
    model->openPanel = [&] { ++panels; };
    show();
    EXPECT_TRUE(host->find(Query::id("welcome")));
    EXPECT_TRUE(host->find(Query::text("在 Zoom、Meet 或 Teams 开会时开始同传，每场会议都会以双语记录存在这里。")));
    host->get(Query::id("startButton")).tap();
    EXPECT_EQ(panels, 1);
    // The one queued answer holds no file, so the import button opens its panel and imports
    // nothing; the check is only that a single panel was asked for.
    ui->openResponses = {std::nullopt};
    host->get(Query::id("importButton")).tap();
    EXPECT_EQ(ui->openPanels.size(), 1u);
}

// The selection names a record that no longer exists. What is shown must fall back to the first
// record of the store's list instead of the welcome page, which is for an empty store.
TEST_F(WindowTest, ASelectedRecordDeletedShowsTheNewest) {
    show();
    state->selection.set("B");
    store().remove("B");
    render();
    EXPECT_FALSE(host->find(Query::id("welcome")));
    const std::string newest = store().sessions.peek().front().id;
    EXPECT_EQ(state->shown.peek(), newest);
    EXPECT_TRUE(host->find(Query::id("transcript." + newest)));
}

TEST_F(WindowTest, EmptyStateLinesOfRecordsWithoutLines) {
    // The three records differ only in where they come from. This one has a recording but no
    // imported source name, so its page says there is no transcript yet; the imported one and the
    // one with neither say that nothing was recorded.
    Session audioOnly = record("audioOnly", utc(2026, 12, 16, 3));
    audioOnly.sourcePath = sourceFile("rec.m4a");
    add(audioOnly);
    Session importedEmpty = record("importedEmpty", utc(2026, 12, 16, 3, 10));
    importedEmpty.sourceFile = "x.m4a";
    importedEmpty.sourcePath = audioOnly.sourcePath;
    add(importedEmpty);
    add(record("plain", utc(2026, 12, 16, 3, 20)));
    MainWindowHosts hosts;
    hosts.liveBar = [] { return ui::Text("live bar"); };
    show(hosts);
    struct Case {
        std::string id;
        const char* text;
    };
    const Case cases[] = {{"audioOnly", "还没有文字记录"}, {"importedEmpty", "这场会议没有记录到内容"}, {"plain", "这场会议没有记录到内容"}};
    for (const auto& c : cases) {
        // The selection has to be set for each case, as otherwise the newest record would be shown
        // throughout.
        state->selection.set(c.id);
        render();
        EXPECT_EQ(host->get(Query::id("emptyState")).text(), c.text) << c.id;
        EXPECT_FALSE(host->find(Query::id("liveBar"))) << c.id;
    }
    // A live record has no lines at first either, but its page says it is listening, and it alone
    // among these has the live bar.
    const auto live = store().begin();
    state->selection.set(live.id);
    render();
    EXPECT_EQ(host->get(Query::id("emptyState")).text(), "正在听，说话的内容会出现在这里");
    EXPECT_TRUE(host->find(Query::id("liveBar"))) << "a live record without lines has the live bar too";
}

TEST_F(WindowTest, SettingsRowsWithAndWithoutDiagnosticsAndEscape) {
    MainWindowHosts hosts;
    hosts.settingsPage = [] { return ui::Text("settings page").id("settingsPage"); };
    // Diagnostics is switched off before the window is made, so the first list of rows is taken
    // without that section.
    model->settings().diagnostics.set(false);
    show(hosts);
    model->mainPane.set(MainPane::settings);
    model->setSettingsSection(SettingsSection::records);
    render();
    const std::vector<std::string> four{"account", "interpret", "overlay", "speak", "records", "ai"};
    // Top to bottom, as the rows stand.
    std::vector<std::pair<double, std::string>> rows;
    // Rows are looked up section by section, then sorted by their top edge, so the comparison
    // below is about the order on screen and not the order of allSettingsSections. A section
    // without a row, such as language, is skipped.
    for (SettingsSection section : allSettingsSections) {
        const std::string id(rawValue(section));
        if (auto row = host->find(Query::id("section." + id))) rows.push_back({row->frame().minY(), id});
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> listed;
    for (const auto& r : rows) listed.push_back(r.second);
    EXPECT_EQ(listed, four) << "in the sections' order, the language page left out";
    EXPECT_EQ(host->get(Query::id("section.ai")).text(), "AI 服务");
    EXPECT_EQ(host->get(Query::id("section.speak")).text(), "同声传译");
    EXPECT_TRUE(host->get(Query::id("section.records")).hasTrait(ui::Trait::isSelected));
    model->settings().diagnostics.set(true);
    render();
    EXPECT_EQ(host->get(Query::id("section.diagnostics")).text(), "诊断");
    // The tap must both open the section and keep the choice in the user defaults.
    host->get(Query::id("section.diagnostics")).tap();
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::diagnostics);
    EXPECT_EQ(defaults->string("settingsSection"), "diagnostics");
    // Switching diagnostics off while its page is open takes the row away but does not move the
    // user: the page stays and no other row becomes selected.
    model->settings().diagnostics.set(false);
    render();
    EXPECT_FALSE(host->find(Query::id("section.diagnostics")));
    for (const auto& s : four) EXPECT_FALSE(host->get(Query::id("section." + s)).hasTrait(ui::Trait::isSelected)) << s;
    EXPECT_TRUE(host->find(Query::id("settingsPage"))) << "the page stays";
    // Escape leaves the settings as a whole and goes back to the meetings, even from a section
    // whose row is gone.
    host->pressEscape();
    render();
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
    EXPECT_TRUE(host->find(Query::id("meetingsNav")));
}

// The pages the app's own texts send the user to ("设置 › AI 服务", "“AI 服务”", "AI 服务的 key…"), each with
// the texts that name it, from the app's sources.
std::map<std::string, std::vector<std::string>> pagesNamedByMessages() {
    // Without the source directory in the environment the result is empty, and the test that uses
    // it then fails at its first check instead of passing with nothing looked at.
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    if (!source) return {};
    std::vector<std::string> titles;
    for (SettingsSection section : allSettingsSections) titles.push_back(title(section));
    std::map<std::string, std::vector<std::string>> named;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(source) / "app")) {
        const auto& path = entry.path();
        // Tests are left out, since their literals, such as the ones in this function, name pages
        // without being shown to a user.
        if (path.extension() != ".cpp" || path.stem().string().ends_with("_test")) continue;
        const auto code = platform::storage::readFile(path);
        if (!code) continue;
        // Quotes are paired in the order they come: the text between one pair is taken, and the
        // search goes on after the closing quote. A quote without a partner ends the file's scan.
        for (size_t open = code->find('"'); open != std::string::npos;) {
            const size_t close = code->find('"', open + 1);
            if (close == std::string::npos) break;
            const std::string text = code->substr(open + 1, close - open - 1);
            open = code->find('"', close + 1);
            // One text can name several pages, and is then listed under each. A match right after
            // "系统", as in "系统设置 › …", is passed over because it means the desktop's settings, and
            // one right after "Chrome " because it means the browser's.
            for (const auto& page : titles) {
                // Our own settings: not the desktop's nor a browser's.
                for (size_t at = text.find("设置 › " + page); at != std::string::npos; at = text.find("设置 › " + page, at + 1))
                    if (!text.substr(0, at).ends_with("系统") && !text.substr(0, at).ends_with("Chrome "))
                        named[page].push_back(text);
                if (text.find("“" + page + "”") != std::string::npos || (page == "AI 服务" && text.starts_with(page)))
                    named[page].push_back(text);
            }
        }
    }
    return named;
}

TEST_F(WindowTest, EveryPageAMessageNamesIsOneTheNavigationOpens) {
    MainWindowHosts hosts;
    // The page shows nothing but the open section's title, so the name a message uses can be
    // compared directly with the page the tap opened.
    hosts.settingsPage = [this] { return ui::Text(title(model->settingsSection.get())).id("settingsPage"); };
    // With diagnostics off its row is missing, so a message that sent the user there would fail
    // this test.
    model->settings().diagnostics.set(false);
    show(hosts);
    const auto named = pagesNamedByMessages();
    // An empty scan would leave the loop below with nothing to check, so one page known to be
    // named in messages has to be found first.
    ASSERT_TRUE(named.count("AI 服务")) << "the scan finds the key's messages";
    for (const auto& [page, texts] : named) {
        SCOPED_TRACE(texts.front());
        // The language defaults are named beside the button that opens them.
        if (page == title(SettingsSection::language)) continue;
        // Each round starts again from the records section, so the page found at the end was
        // opened by this round's tap and not left over from the round before.
        model->mainPane.set(MainPane::meetings);
        model->openSettings(SettingsSection::records);
        render();
        auto row = host->find(Query::text(page));
        ASSERT_TRUE(row) << page << " is not in the navigation";
        row->tap();
        render();
        EXPECT_EQ(title(model->settingsSection.peek()), page);
        EXPECT_EQ(host->get(Query::id("settingsPage")).text(), page);
    }
}

TEST_F(WindowTest, PlayerAndLiveBarsAsTheLiveRecordEnds) {
    MainWindowHosts hosts;
    hosts.playerBar = [](RecordingPlayer&) { return ui::Text("player bar"); };
    hosts.liveBar = [] { return ui::Text("live bar"); };
    show(hosts);
    const auto live = store().begin();
    // With a line in it, the record is past the empty state, so the live bar is checked on a page
    // that shows lines.
    store().append(line("l1", 1, "hello"));
    state->selection.set(live.id);
    render();
    EXPECT_TRUE(host->find(Query::id("liveBar")));
    EXPECT_FALSE(host->find(Query::id("playerBar")));
    EXPECT_FALSE(state->player.sessionID.peek()) << "the player is empty for the live record";
    // Ending the record takes the live bar away. The player bar does not replace it, because that
    // needs a recording that can be played and this record has none.
    store().end(std::nullopt, true);
    render();
    EXPECT_FALSE(host->find(Query::id("liveBar")));
    EXPECT_FALSE(host->find(Query::id("playerBar"))) << "no recording was made";
}

TEST_F(WindowTest, AFinishedRecordingIsLoadedWhenItsRecordIsShown) {
    system->setDefaultOutput(output("spk", "Speakers"));
    Session r = record("R", utc(2026, 12, 16, 3), {line("r1", 1, "x")});
    r.hasAudio = true;
    add(r);
    // Still being finished: only the recording's raw form exists.
    std::ofstream(store().root() / "R" / "system.aac") << "x";
    MainWindowHosts hosts;
    hosts.playerBar = [](RecordingPlayer&) { return ui::Text("player bar"); };
    show(hosts);
    // The player already belongs to R although nothing can be played yet; the bar depends on a
    // playable file and not only on the record shown.
    EXPECT_EQ(state->player.sessionID.peek(), "R");
    EXPECT_FALSE(host->find(Query::id("playerBar")));
    {
        audio::FileSettings settings;
        settings.type = audio::FileType::wav;
        auto file = audio::AudioFile::openForWriting(store().root() / "R" / "system.m4a", settings, audio::AudioFormat::float32Mono(48000));
        // 48000 samples at 48000 a second make one second of sound, written under the name the
        // finished recording has.
        file->write(*audio::PCMBuffer::fromFloats(48000, std::vector<float>(48000, 0.05f)));
        file->close();
    }
    // The file is now there, but the notice names A. The player must look again only when the
    // notice carries the id of the record it holds, as the one for R below does.
    store().audioFinished.set("A");
    render();
    EXPECT_FALSE(host->find(Query::id("playerBar"))) << "another record's recording";
    store().audioFinished.set("R");
    render();
    EXPECT_TRUE(host->find(Query::id("playerBar")));
    state->player.unload();
}

// An imported file from which no audio can be read: no player bar, and the header says why.
TEST_F(WindowTest, AnUnplayableImportShowsNoPlayerButSaysSo) {
    system->setDefaultOutput(output("spk", "Speakers"));
    Session r = record("U", utc(2026, 12, 16, 3), {line("u1", 1, "x")});
    r.sourceFile = "broken.m4a";
    r.sourcePath = sourceFile("broken.m4a");
    add(r);
    MainWindowHosts hosts;
    hosts.playerBar = [](RecordingPlayer&) { return ui::Text("player bar"); };
    show(hosts);
    state->selection.set("U");
    render();
    ASSERT_EQ(state->player.sessionID.peek(), "U");
    // The file is not tried while the record is being loaded, so a player exists at first even for
    // a broken file; it is dropped only once the failure is known.
    ASSERT_TRUE(state->player.player);
    // Until the player's thread has tried the file, then its next tick.
    ASSERT_TRUE(state->player.player->waitUntilReady(0));
    // The failure is noticed by a tick on the loop, so the test's clock is moved on by hand and
    // the loop run, instead of waiting in real time.
    loop().advance(std::chrono::milliseconds(250));
    loop().runUntilIdle();
    EXPECT_TRUE(state->player.unplayable.peek());
    EXPECT_FALSE(state->player.player);
    render();
    EXPECT_FALSE(host->find(Query::id("playerBar")));
    EXPECT_EQ(host->get(Query::id("unplayableRecording")).text(), "读不出这个文件里的声音，没法播放");
    // The file is there and cannot be read, which has a notice of its own; the one for a missing
    // file must not appear with it.
    EXPECT_FALSE(host->find(Query::id("missingRecording")));
}

TEST_F(WindowTest, OddRecordsShowWithoutFaultAndShowingSavesNothing) {
    // The lines stand in the order 90, 5, 1, one has no text and none has a translation. With a
    // title of two lines and a source path where no file exists, the record combines several
    // unusual values in one page.
    Session odd = record("odd", utc(2026, 12, 16, 3), {line("z", 90, "late"), line("y", 5, ""), line("x", 1, "no translation")});
    odd.title = "a/b\nsecond line";
    odd.renamed = true;
    odd.sourcePath = (dirs.tmp() / "vanished.m4a").string();
    add(odd);
    const auto file = store().root() / "odd" / "session.json";
    // Taken after add() has written the record and before the window is made, so any save caused
    // by showing, selecting or folding would change it.
    const auto written = std::filesystem::last_write_time(file);
    show();
    state->selection.set("odd");
    render();
    host->get(Query::id("fold")).tap();
    render();
    EXPECT_EQ(host->get(Query::id("row.odd")).get(Query::id("rowTitle")).text(), "a/b\nsecond line");
    EXPECT_TRUE(host->find(Query::id("z")));
    EXPECT_TRUE(host->find(Query::id("y")));
    // A save might be posted to the loop instead of made at once, so the loop is run until idle
    // before the file's time is compared.
    runUntilIdle();
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
}

// Each recording-only record gets a strip of its own: a silent recording's notice and a picked language
// never carry over to the next record shown.
TEST_F(WindowTest, TheRecordingLanguageStripIsKeptPerRecord) {
    // Writes one second of a constant level, 16000 samples at 16000 a second: level 0 is a silent
    // recording, 0.2 one with sound.
    auto recording = [&](const std::string& name, float level) {
        const auto path = dirs.tmp() / name;
        const audio::FileSettings settings{audio::FileType::wav, 16000, 1, 0, audio::CommonFormat::float32};
        auto file = audio::AudioFile::openForWriting(path, settings, audio::AudioFormat::float32Mono(16000));
        EXPECT_TRUE(file && file->write(*audio::PCMBuffer::fromFloats(16000, std::vector<float>(16000, level))) && file->close());
        return path.string();
    };
    Session silent = record("silent", utc(2026, 12, 16, 3));
    silent.sourcePath = recording("silent.wav", 0);
    Session first = record("first", utc(2026, 12, 16, 3, 10));
    first.sourcePath = recording("first.wav", 0.2f);
    Session second = record("second", utc(2026, 12, 16, 3, 20));
    second.sourcePath = recording("second.wav", 0.2f);
    for (const auto& s : {silent, first, second}) add(s);
    system->setDefaultOutput(output("spk", "Speakers"));
    show(MainWindowHosts::real(*model));
    // The chip's id is on an outer view; whether it is picked is read from the button inside it.
    auto on = [&](const std::string& chip) { return host->get(Query::id(chip)).get(Query::role("button")).hasTrait(ui::Trait::isSelected); };
    auto shows = [&](const std::string& id) {
        state->selection.set(id);
        render();
    };
    shows("silent");
    // Listening for silence takes time off the loop, so the condition renders at each try: the
    // notice can only be found in a tree built after the result has come.
    ASSERT_TRUE(waitFor([&] {
        render();
        return bool(host->find(Query::text("这场会议没有听到声音")));
    }));
    shows("first");
    ASSERT_TRUE(host->find(Query::id("chip1"))) << "another record is checked afresh";
    EXPECT_FALSE(host->find(Query::text("这场会议没有听到声音")));
    EXPECT_TRUE(on("chip0"));
    // The pick moves from the default chip0 to chip1, so a pick carried over to another record
    // would show as chip1 there.
    host->get(Query::id("chip1")).get(Query::role("button")).tap();
    render();
    EXPECT_TRUE(on("chip1"));
    shows("second");
    EXPECT_TRUE(on("chip0")) << "nothing picked for this record";
    EXPECT_FALSE(on("chip1"));
    // The pick made for this record lasts only while its strip is shown: after a visit to another
    // record the strip is made anew and starts at chip0.
    shows("first");
    EXPECT_TRUE(on("chip0")) << "left and shown again: a strip of its own, as new";
    state->player.unload();
}

TEST_F(WindowTest, TabButtonsKeepTheirWidthWhenActive) {
    show();
    // The view starts as "both", so this is the width of the button while it is not selected. A
    // label that grew when selected would shift the buttons beside it.
    const double before = host->get(Query::id("tab.src")).frame().width;
    host->get(Query::id("tab.src")).tap();
    render();
    // The button changes the view mode and not the tab: "src" is a way to show the transcript, so
    // `tab` keeps its value.
    EXPECT_EQ(state->view.peek(), "src");
    EXPECT_EQ(state->tab.peek(), "transcript");
    EXPECT_TRUE(host->get(Query::id("tab.src")).hasTrait(ui::Trait::isSelected));
    EXPECT_EQ(host->get(Query::id("tab.src")).frame().width, before);
}

}  // namespace
}  // namespace ondrel::mainwindow_test
