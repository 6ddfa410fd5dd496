/*
 * Drives an AppModel through edits, imports and exports of records and checks what the user would
 * notice: the undo toast, the notification, the panels and alerts, and the files on disk. Each
 * RecordsTest case builds the model with make() and, where it needs a finished record, runs a
 * short recording into the store with twoVoices(). Panel answers are queued on ui before the call
 * that opens the panel, and results are read from the lists that ui and notifications keep. Work
 * that ends later is awaited with waitFor or runUntilIdle, while advance moves time across the
 * undo window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/records/transcript_export.h"
#include "platform/storage/files.h"

namespace ondrel::coordinator_test {
namespace {

namespace fs = std::filesystem;

class RecordsTest : public AppModelTest {
protected:
    // A finished record with two voices of five lines each (speakers 1 and 2).
    std::string twoVoices() {
        // The id has to be read between begin() and end(), while the record is still the live one.
        model->store()->begin();
        const auto id = *model->store()->liveID.peek();
        // Voices alternate with i % 2: l0, l2 and so on are voice 0, labelled 说话人 1, and l1, l3
        // and so on are voice 1, labelled 说话人 2. Lines start ten seconds apart, so l3 starts at 30
        // s, which the assigning test expects as 00:30.
        for (int i = 0; i < 10; ++i)
            model->store()->append(TranscriptLine{"l" + std::to_string(i), double(i * 10), "them",
                                                  "This is a substantive sentence number " + std::to_string(i), "译文",
                                                  "en", "zh-CN", int64_t(i % 2), std::nullopt});
        model->store()->end(std::nullopt, true);
        return id;
    }
    // Gives nullopt when no undo is on offer, so a test can compare the text or its absence in a
    // single check.
    std::optional<std::string> toast() const {
        const auto& offer = model->speakerUndo().peek();
        return offer ? std::optional<std::string>(offer->text) : std::nullopt;
    }
};

// A record older than the first listed ones (read after the window shows) is found by an edit made before
// it is listed: the edit waits for it instead of missing it.
TEST_F(RecordsTest, AnEditOfARecordNotListedYetAfterTheStartActsOnIt) {
    const auto now = loop().date();
    const std::string ids[] = {"newest", "last-month", "older"};
    const fs::path root = SessionStore::defaultRoot();
    for (int n = 0; n < 3; ++n) {
        Session s;
        s.id = ids[n];
        // The records lie 45 days apart: n = 0 starts now, n = 1 started 45 days ago and n = 2,
        // "older", 90 days ago.
        s.startedAt = now - std::chrono::hours(24 * 45 * n);
        s.endedAt = s.startedAt + std::chrono::hours(1);
        s.title = ids[n];
        for (int i = 0; i < 4; ++i)
            s.lines.push_back(TranscriptLine{"l" + std::to_string(i), double(i * 10), "them", "Sentence " + std::to_string(i),
                                             "译文", "en", "zh-CN", int64_t(i % 2), std::nullopt});
        fs::create_directories(root / s.id);
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before the reading below starts.
        std::ofstream(root / s.id / "session.json") << *encodeSession(s);
    }
    SessionStore::startReading(root);
    make();
    ASSERT_FALSE(model->store()->sessions.peek().size() == 3) << "the oldest is listed once read, on the loop";
    // Nothing waits between this call and the checks, so the rename itself must bring the record
    // in before it returns.
    model->renameSpeaker("older", 1, "Bob");
    ASSERT_TRUE(model->store()->session("older"));
    ASSERT_TRUE(model->store()->session("older")->voiceNames);
    EXPECT_EQ(model->store()->session("older")->voiceNames->at("1"), "Bob");
}

TEST_F(RecordsTest, RenamingShowsTheLabelsAndAnUnchangedNameOffersNoUndo) {
    make();
    const auto id = twoVoices();
    // Voice numbers count from 0 and labels from 1, hence voice 1 appears as 说话人 2.
    model->renameSpeaker(id, 1, std::string("Alice"));
    EXPECT_EQ(toast(), "说话人 2 已改成 Alice");
    EXPECT_TRUE(log.contains("speakers: edit " + id));
    // The label is the same before and after, and the offer left by the first rename must go too.
    model->renameSpeaker(id, 1, std::string("Alice"));
    EXPECT_EQ(toast(), std::nullopt) << "nothing visible changed";
    // Passing nullopt takes the name away, so the label falls back to the numbered one.
    model->renameSpeaker(id, 1, std::nullopt);
    EXPECT_EQ(toast(), "Alice 已改成 说话人 2");
    // Undo reverts only the latest edit, the removal of the name, so Alice comes back and not the
    // unnamed voice.
    model->undoSpeakerEdit();
    EXPECT_EQ(model->store()->session(id)->voiceNames->at("1"), "Alice");
    EXPECT_TRUE(log.contains("speakers: undo " + id));
}

TEST_F(RecordsTest, MergingAndAssigningNameTheChangeAndUndoGivesTheVoicesBack) {
    make();
    const auto id = twoVoices();
    model->mergeSpeaker(id, 1, 0);
    EXPECT_EQ(toast(), "说话人 2 已并入 说话人 1");
    const auto merged = model->store()->session(id);
    // The odd lines held voice 1 until now, so a 0 on all ten shows that the merge rewrote them.
    for (const auto& line : merged->lines) EXPECT_EQ(line.voice, 0);
    model->undoSpeakerEdit();
    // l1 began with voice 1. Once merged, its number no longer tells it from l0, so undo needs the
    // voices from before the merge.
    EXPECT_EQ(model->store()->session(id)->lines[1].voice, 1);

    // l3 and l5 start at 30 s and 50 s. The toast opens with the time of the first of them.
    model->assignLines(id, {"l3", "l5"}, 0);
    ASSERT_TRUE(toast());
    EXPECT_TRUE(toast()->ends_with(" 这句已改给 说话人 1") || toast()->ends_with(" 这句已改给 说话人 0")) << *toast();
    EXPECT_TRUE(toast()->starts_with("00:30")) << *toast();
    // No line matches, so there is no start time to show and the text begins with the space that
    // would follow it.
    model->assignLines(id, {"nope"}, 0);
    EXPECT_TRUE(toast()->starts_with(" 这句已改给 ")) << *toast();

    model->renameSpeaker("unknown", 1, std::string("x"));
    model->mergeSpeaker("unknown", 1, 0);
    model->assignLines("unknown", {"l1"}, 0);
    EXPECT_TRUE(toast()->starts_with(" 这句已改给 ")) << "an unknown record changes nothing";
}

TEST_F(RecordsTest, OnlyTheLastEditCanBeUndoneForSixSecondsAfterIt) {
    make();
    const auto id = twoVoices();
    model->renameSpeaker(id, 0, std::string("Bob"));
    advance(4s);
    model->renameSpeaker(id, 1, std::string("Carol"));
    // Seven seconds have now passed since the first edit and three since the second. An expiry
    // still tied to the first would have cleared Carol's offer at second six.
    advance(3s);
    ASSERT_TRUE(toast()) << "the first edit's expiry leaves the second alone";
    EXPECT_EQ(toast(), "说话人 2 已改成 Carol");
    // This makes six seconds since the second edit, the end of its own window.
    advance(3s);
    EXPECT_EQ(toast(), std::nullopt);
    model->undoSpeakerEdit();
    EXPECT_EQ(model->store()->session(id)->voiceNames->at("1"), "Carol") << "an undo after 6 s does nothing";
}

// ---- import ------------------------------------------------------------------------------------------------

TEST_F(RecordsTest, OnlyAudioAndVideoFilesAreImportedAndTheFirstRecordIsShown) {
    make();
    int opened = 0;
    model->openMainWindow = [&] { ++opened; };
    auto file = [&](const char* name) {
        auto path = dirs.tmp() / name;
        // Every file holds the same single byte, so only the name can decide whether it is
        // imported.
        std::ofstream(path) << "x";
        return path;
    };
    model->importFiles({file("notes.txt"), file("readme.md")});
    runUntilIdle();
    EXPECT_EQ(notifications->authorizationRequests, 0) << "nothing to import: nothing asked";
    EXPECT_EQ(opened, 0);

    // The text file comes first and Talk.MP3 has a capital extension: the match must ignore case,
    // and the record shown must be that of the first accepted file, not of the first one passed.
    model->importFiles({file("notes.txt"), file("Talk.MP3"), file("clip.mov")});
    ASSERT_TRUE(waitFor([&] { return model->mainShow.peek().has_value(); }));
    EXPECT_EQ(notifications->authorizationRequests, 1);
    EXPECT_EQ(opened, 1);
    const auto& sessions = model->store()->sessions.peek();
    ASSERT_EQ(sessions.size(), 2u) << "the text file was left out";
    const auto shown = *model->mainShow.peek();
    EXPECT_TRUE(shown.ends_with(",transcript"));
    // Found by its source file, so the check does not depend on the order in which the store lists
    // records.
    auto first = std::find_if(sessions.begin(), sessions.end(),
                              [](const Session& s) { return s.sourceFile && *s.sourceFile == "Talk.MP3"; });
    ASSERT_NE(first, sessions.end());
    EXPECT_EQ(shown, first->id + ",transcript");
}

TEST_F(RecordsTest, TheOpenPanelOffersOnlySoundAndFilmAndImportsWhatWasChosen) {
    make();
    auto file = [&](const char* name) {
        auto path = dirs.tmp() / name;
        std::ofstream(path) << "x";
        return path.string();
    };
    // The answer includes a text file the panel would not offer, to show that the import filters
    // again by itself.
    ui->openResponses.push_back(std::vector<std::string>{file("talk.m4a"), file("notes.txt")});
    const int activations = ui->activations;
    model->chooseImportFiles();
    ASSERT_EQ(ui->openPanels.size(), 1u);
    EXPECT_GT(ui->activations, activations) << "the panel opens in front";
    const auto& panel = ui->openPanels[0];
    EXPECT_EQ(panel.prompt, "导入");
    EXPECT_TRUE(panel.allowsMultipleSelection);
    EXPECT_FALSE(panel.canChooseDirectories);
    auto offers = [&](const std::string& extension) {
        return std::find(panel.allowedExtensions.begin(), panel.allowedExtensions.end(), extension) !=
               panel.allowedExtensions.end();
    };
    for (const char* extension : {"mp3", "m4a", "wav", "mov", "mp4"}) EXPECT_TRUE(offers(extension)) << extension;
    // m3u is the tricky one: a playlist is commonly typed as audio although it holds no sound.
    for (const char* extension : {"txt", "md", "m3u", "pdf"}) EXPECT_FALSE(offers(extension)) << extension;
    ASSERT_TRUE(waitFor([&] { return model->mainShow.peek().has_value(); }));
    EXPECT_EQ(model->store()->sessions.peek().size(), 1u) << "what slips past the filter is still left out";

    // The one queued answer has been used up, so this panel comes back as cancelled.
    model->chooseImportFiles();
    runUntilIdle();
    EXPECT_EQ(model->store()->sessions.peek().size(), 1u) << "a cancelled panel imports nothing";
}

TEST_F(RecordsTest, AFinishedImportPostsItsNotificationAndAGoneRecordNone) {
    make();
    const auto id = twoVoices();
    model->importFinished(id);
    ASSERT_EQ(notifications->posted.size(), 1u);
    const auto& posted = notifications->posted[0];
    const auto record = *model->store()->session(id);
    EXPECT_EQ(posted.identifier, "import-" + id);
    EXPECT_EQ(posted.title, record.displayTitle() + " 转好了");
    // The count is that of the ten lines twoVoices() appends.
    EXPECT_TRUE(posted.body.ends_with(" · 10 句")) << posted.body;
    EXPECT_EQ(posted.userInfo.at("session"), id);
    // No record has this id, so the number of posted notifications must stay at one.
    model->importFinished("gone");
    EXPECT_EQ(notifications->posted.size(), 1u);
    notifications->failure = "no server";
    model->importFinished(id);
    EXPECT_TRUE(log.contains("import: notification not shown: no server"));
}

// ---- export ------------------------------------------------------------------------------------------------

TEST_F(RecordsTest, ExportKindsByOutcome) {
    make();
    const auto id = twoVoices();
    const auto record = *model->store()->session(id);
    // kind is what exportRecord is given, extension is what the file name must end in, and
    // writable picks the target folder.
    struct Case {
        const char* kind;
        const char* extension;
        bool writable;
    };
    // "other" is not a known kind and is expected to fall back to Markdown.
    const Case cases[] = {{"md", "md", true},     {"word", "docx", true}, {"srt", "srt", true},
                          {"other", "md", true},  {"md", "md", false},    {"word", "docx", false},
                          {"srt", "srt", false}};
    // A folder that is a plain file: no write can succeed there, whoever runs the test.
    const auto locked = dirs.tmp() / "not-a-folder";
    std::ofstream(locked) << "x";
    for (const auto& c : cases) {
        // Cleared for each case, so that the count of one below belongs to this failure alone.
        ui->alerts.clear();
        const auto to = (c.writable ? dirs.tmp() : locked) / (std::string("out-") + c.kind + "." + c.extension);
        ui->saveResponses = {to.string()};
        const auto write = model->exportRecord(record, c.kind);
        ASSERT_TRUE(waitFor([&] { return write.isDone(); })) << c.kind;
        ASSERT_FALSE(ui->savePanels.empty());
        EXPECT_TRUE(ui->savePanels.back().nameFieldValue.ends_with(std::string(".") + c.extension)) << c.kind;
        if (c.writable) {
            EXPECT_TRUE(platform::storage::fileExists(to)) << c.kind;
            EXPECT_TRUE(ui->alerts.empty()) << c.kind;
        } else {
            EXPECT_FALSE(platform::storage::fileExists(to)) << c.kind;
            ASSERT_EQ(ui->alerts.size(), 1u) << c.kind;
            EXPECT_EQ(ui->alerts[0].messageText, "导出失败");
            EXPECT_FALSE(ui->alerts[0].informativeText.empty());
        }
    }
    EXPECT_EQ(*platform::storage::readFile(dirs.tmp() / "out-srt.srt"), TranscriptExport::srt(record));
    // One for each of the three cases that are not writable.
    EXPECT_EQ(logCount("export failed: "), 3);

    ui->alerts.clear();
    ui->saveResponses = {std::nullopt};
    model->exportRecord(record, "md");
    EXPECT_TRUE(ui->alerts.empty()) << "a cancelled panel does nothing";
    // The debug channel's path writes without a word to the user.
    std::optional<std::optional<std::string>> error;
    platform::runtime::spawn([&]() -> platform::runtime::Task<void> { error = co_await model->writeExport(record, "md", locked / "y.md"); });
    ASSERT_TRUE(waitFor([&] { return error.has_value(); }));
    EXPECT_TRUE(*error);
    EXPECT_TRUE(ui->alerts.empty());

    const auto panels = ui->savePanels.size();
    model->exportRecord(record, "copy");
    EXPECT_EQ(ui->savePanels.size(), panels) << "copy writes nothing to disk";
    EXPECT_EQ(platform::ui::Pasteboard::string(), TranscriptExport::markdown(record));
}

TEST_F(RecordsTest, AnExportIsEncodedAndWrittenWhileTheMainLoopRuns) {
    make();
    const auto record = *model->store()->session(twoVoices());
    // Atomic because the hook may set them from another thread. onMainThread starts as true, so
    // the test also fails if the hook never runs for this file.
    std::atomic<bool> writing{false}, onMainThread{true};
    std::promise<void> loopRan;
    const auto loopHasRun = loopRan.get_future().share();
    // The write waits inside until the main loop has shown it is free (for a few seconds at most).
    platform::storage::setBeforeRenameHookForTesting([&](const std::filesystem::path&, const std::filesystem::path& to) {
        // An empty result lets the rename go ahead; other files pass straight through.
        if (to.filename() != "while.docx") return std::optional<std::error_code>();
        onMainThread = platform::runtime::RunLoop::main().isMainThread();
        writing = true;
        // If the write ran on the main thread, nothing could fulfil the promise meanwhile, so the
        // time limit turns a hang into a failed check.
        loopHasRun.wait_for(std::chrono::seconds(5));
        return std::optional<std::error_code>();
    });
    ui->saveResponses = {(dirs.tmp() / "while.docx").string()};
    const auto write = model->exportRecord(record, "word");
    // waitFor keeps the main loop running while the writer is held in the hook. Getting past this
    // line shows the loop was free, and only then is the writer released.
    EXPECT_TRUE(waitFor([&] { return writing.load(); }));
    loopRan.set_value();
    EXPECT_TRUE(waitFor([&] { return write.isDone(); }));
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    platform::storage::setBeforeRenameHookForTesting(nullptr);
    EXPECT_FALSE(onMainThread);
    EXPECT_TRUE(platform::storage::fileExists(dirs.tmp() / "while.docx"));
    EXPECT_TRUE(ui->alerts.empty());
}

TEST(ExportNameTest, SlashesBecomeHyphensAndLongTitlesAreCutOnACharacterKeepingTheExtension) {
    EXPECT_EQ(AppModel::exportName("a/b/c", "md"), "a-b-c.md");
    EXPECT_EQ(AppModel::exportName("会议", "word"), "会议.docx");
    EXPECT_EQ(AppModel::exportName("x", "srt"), "x.srt");
    std::string title;
    // With ".docx" taking 5 of the 255 bytes, 250 remain. At three bytes a character 83 fit, which
    // is 249 bytes and a name of 254.
    for (int i = 0; i < 100; ++i) title += "会";  // 300 bytes
    const auto name = AppModel::exportName(title, "word");
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".docx"));
    EXPECT_EQ((name.size() - 5) % 3, 0u) << "cut between characters";
    // One-byte characters can fill the limit exactly: 252 letters and ".md".
    EXPECT_EQ(AppModel::exportName(std::string(300, 'a'), "md").size(), 255u);
}

}  // namespace
}  // namespace ondrel::coordinator_test
