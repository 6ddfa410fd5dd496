/*
 * Exercises edits to listed, live and imported meeting records in a store over a temporary folder.
 * Tests compare three views of an edit: the record in memory, the record decoded from its
 * session.json, and how often that file was written. The count comes from a hook run as a finished
 * file is renamed into place, so it tells saves made at once from debounced ones. Time stands
 * still until a test moves the loop's clock on, so a debounced save is due 1500 ms after the edit
 * and can be waited for.
 */
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "app/records/session_store.h"
#include "app/records/test_support.h"
#include "app/settings/captured_log.h"
#include "platform/storage/files.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace records_test;
using namespace std::chrono_literals;

class SessionStoreEditsTest : public ::testing::Test {
 protected:
  // The hook goes in before the store exists, so that no write of the store escapes it. A record's
  // folder bears its id here, so the parent folder's name says which record was written. The empty
  // error it returns lets the rename go ahead.
  void SetUp() override {
    pinTimeZone();
    root = dirs.root() / "Sessions";
    platform::storage::setBeforeRenameHookForTesting([this](const fs::path&, const fs::path& target) {
      if (target.filename() == "session.json") writes.push_back(target.parent_path().filename().string());
      return std::optional<std::error_code>();
    });
    store = std::make_unique<SessionStore>(root);
  }
  // The hook captures this fixture, so it must be gone before the fixture's members are destroyed.
  void TearDown() override { platform::storage::setBeforeRenameHookForTesting(nullptr); }

  // A finished record already on disk and listed.
  Session adoptRecord(std::string id = "rec") {
    Session s;
    s.id = std::move(id);
    s.title = Session::defaultTitle(kStart);
    s.startedAt = kStart;
    s.endedAt = kStart + 1h;
    s.lines = {line("1", 0, "them", "a", std::nullopt, 2), line("2", 1, "me", "b", std::nullopt, 2),
               line("3", 2, "them", "c"), line("4", 3, "them", "d", std::nullopt, 5)};
    EXPECT_TRUE(store->adopt(s));
    // Adopting writes the file itself; forgetting that write lets a test count from zero.
    writes.clear();
    return s;
  }
  // Gives nothing when the file can't be read. It reads without waiting, so a debounced save must
  // first be brought to disk with `advance`.
  std::optional<Session> onDisk(const std::string& id) {
    auto bytes = platform::storage::readFile(root / id / "session.json");
    return bytes ? decodeSession(*bytes) : std::nullopt;
  }
  size_t writesOf(const std::string& id) { return size_t(std::count(writes.begin(), writes.end(), id)); }
  // Moves the clock on and waits for the saves that fell due meanwhile.
  void advance(platform::runtime::Duration d) {
    // Moving the clock fires the debounce timers, which only hand the record to the save queue.
    // Without the wait a test could look at `writes` or the disk while the background write is
    // still under way.
    loop.advance(d);
    store->waitForSaves();
  }

  // Members are destroyed in reverse order, so the store goes first, while the loop, the log and
  // the folders it may still use exist. The log and the store's root lie under these folders, so
  // they come first.
  testing::ScopedTempDirs dirs;
  CapturedLog log{dirs.root() / "debug.log"};
  testing::ScopedMainLoop loop{kStart};
  fs::path root;
  // Record ids in the order their files were renamed into place, one entry for each write, so
  // repeats count. Background saves add to it too, hence the wait in `advance`.
  std::vector<std::string> writes;
  std::unique_ptr<SessionStore> store;
};

TEST_F(SessionStoreEditsTest, LiveLineEditsAreDebounced) {
  Session s = store->begin();
  store->append(line("1", 0, "them", "a"));
  // Two seconds outlast the 1500 ms delay, so the save owed to the appended line is done before
  // the count starts.
  advance(2s);
  writes.clear();
  store->setVoice("1", 4);
  // An empty translation is a value of its own: the line then holds an empty text, not none.
  store->setTranslation("1", "");
  store->setSource("1", "A");
  store->setTranslation("missing", "x");
  auto l = store->session(s.id)->lines[0];
  EXPECT_EQ(l.voice, 4);
  EXPECT_EQ(l.dst, "");
  EXPECT_EQ(l.src, "A");
  EXPECT_TRUE(writes.empty());
  // The three edits fall at the same clock time and share one debounced save, so one write carries
  // them all.
  advance(1500ms);
  EXPECT_EQ(writesOf(s.id), 1u);
  EXPECT_EQ(onDisk(s.id)->lines[0], l);
}

TEST_F(SessionStoreEditsTest, NamedLineEditsOfAMissingLineSaveNothing) {
  Session s = adoptRecord();
  store->setTranslation(s.id, "nope", "x");
  store->setSource("unknown", "1", "x");
  advance(2s);
  EXPECT_TRUE(writes.empty());
  store->setTranslation(s.id, "3", "丙");
  advance(1500ms);
  EXPECT_EQ(onDisk(s.id)->lines[2].dst, "丙");
}

TEST_F(SessionStoreEditsTest, VoiceNames) {
  Session s = adoptRecord();
  // Names are trimmed at both ends. A name of blanks alone is kept as an empty entry, while no
  // name removes the entry; once the last entry goes, the whole map goes too. Four calls, four
  // immediate writes.
  store->setVoiceName(s.id, 2, std::string("  Ann \n"));
  EXPECT_EQ(store->session(s.id)->voiceNames, (VoiceNames{{"2", "Ann"}}));
  store->setVoiceName(s.id, 5, std::string(" \t "));
  EXPECT_EQ(store->session(s.id)->voiceNames, (VoiceNames{{"2", "Ann"}, {"5", ""}}));
  store->setVoiceName(s.id, 2, std::nullopt);
  store->setVoiceName(s.id, 5, std::nullopt);
  EXPECT_FALSE(store->session(s.id)->voiceNames);
  EXPECT_EQ(writesOf(s.id), 4u);
  EXPECT_FALSE(onDisk(s.id)->voiceNames);
}

TEST_F(SessionStoreEditsTest, MergeVoice) {
  struct Case {
    const char* name;
    std::optional<VoiceNames> names;
    std::optional<VoiceGuesses> guesses;
    std::optional<VoiceNames> namesAfter;
    std::optional<VoiceGuesses> guessesAfter;
  };
  const VoiceGuess g2{"G2", "e2"}, g5{"G5", "e5"};
  const Case cases[] = {
      {"only the source has a name", VoiceNames{{"2", "Ann"}}, std::nullopt, VoiceNames{{"5", "Ann"}}, std::nullopt},
      {"both have names", VoiceNames{{"2", "Ann"}, {"5", "Bob"}}, std::nullopt, VoiceNames{{"5", "Bob"}}, std::nullopt},
      {"empty source name is dropped", VoiceNames{{"2", ""}}, std::nullopt, std::nullopt, std::nullopt},
      {"guess moves to a target without one", std::nullopt, VoiceGuesses{{"2", g2}}, std::nullopt, VoiceGuesses{{"5", g2}}},
      {"target keeps its guess", std::nullopt, VoiceGuesses{{"2", g2}, {"5", g5}}, std::nullopt, VoiceGuesses{{"5", g5}}},
      {"other entries stay", VoiceNames{{"7", "Cy"}}, VoiceGuesses{{"7", g5}}, VoiceNames{{"7", "Cy"}}, VoiceGuesses{{"7", g5}}},
  };
  // Adopting refuses an id that is already taken, so each case gets a record of its own: rec0,
  // rec1 and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = adoptRecord("rec" + std::to_string(n++));
    // The snapshot has no line voices, so this puts in the case's names and guesses and leaves the
    // voices of the adopted lines alone.
    store->restore(s.id, {{}, c.names, c.guesses});
    store->mergeVoice(s.id, 2, 5);
    auto after = *store->session(s.id);
    EXPECT_EQ(after.voiceNames, c.namesAfter);
    EXPECT_EQ(after.voiceGuesses, c.guessesAfter);
    EXPECT_EQ(after.lines[0].voice, 5);
    EXPECT_EQ(after.lines[1].voice, 5) << "a line of the user's with that voice moves too";
    EXPECT_FALSE(after.lines[2].voice);
    EXPECT_EQ(onDisk(s.id), after);
  }
  writes.clear();
  // Merging a voice into itself or in an unknown record must not write.
  store->mergeVoice("rec0", 5, 5);
  store->mergeVoice("unknown", 1, 2);
  EXPECT_TRUE(writes.empty());
}

TEST_F(SessionStoreEditsTest, SetLineVoicesTouchesOnlyTheOtherSide) {
  Session s = adoptRecord();
  store->setLineVoices(s.id, {"1", "2", "3"}, 9);
  auto after = *store->session(s.id);
  EXPECT_EQ(after.lines[0].voice, 9);
  EXPECT_EQ(after.lines[1].voice, 2);
  EXPECT_EQ(after.lines[2].voice, 9);
  EXPECT_EQ(after.lines[3].voice, 5);
  store->setLineVoices(s.id, {"none"}, 1);
  EXPECT_EQ(writesOf(s.id), 2u) << "saved even when nothing matched";
}

TEST_F(SessionStoreEditsTest, SnapshotMergeRestoreGivesTheRecordBack) {
  Session s = adoptRecord();
  store->setVoiceName(s.id, 2, std::string("Ann"));
  auto before = *store->session(s.id);
  auto snapshot = store->voiceSnapshot(s.id);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->voices.size(), 4u);
  EXPECT_FALSE(snapshot->voices.at("3"));
  EXPECT_FALSE(snapshot->guesses);
  // The snapshot was taken when there were no guesses, so restoring it must remove the whole map
  // made here.
  store->setVoiceGuesses(s.id, {{5, {"G", "e"}}}, {});
  store->mergeVoice(s.id, 2, 5);
  store->setLineVoices(s.id, {"3"}, 5);
  // This line's id isn't in the snapshot, so the restore has no voice to put back for it.
  store->append(line("5", 9, "them", "later", std::nullopt, 5), s.id);
  store->restore(s.id, *snapshot);
  auto after = *store->session(s.id);
  EXPECT_EQ(std::vector<TranscriptLine>(after.lines.begin(), after.lines.begin() + 4), before.lines);
  EXPECT_EQ(after.lines[4].voice, 5) << "a line added after the snapshot keeps its voice";
  EXPECT_EQ(after.voiceNames, before.voiceNames);
  EXPECT_FALSE(after.voiceGuesses);
  EXPECT_FALSE(store->voiceSnapshot("unknown"));
}

TEST_F(SessionStoreEditsTest, VoiceGuesses) {
  Session s = adoptRecord();
  const VoiceGuess ann{"Ann", "I am Ann"}, bob{"Bob", "Bob here"};
  store->setVoiceGuesses(s.id, {}, {});
  EXPECT_EQ(writesOf(s.id), 0u);
  store->setVoiceGuesses(s.id, {{2, ann}, {5, bob}}, {});
  EXPECT_EQ(store->session(s.id)->voiceGuesses, (VoiceGuesses{{"2", ann}, {"5", bob}}));
  // A refutation counts only against the name now held: voice 2 is guessed as Ann, so refuting
  // "Someone" changes nothing.
  store->setVoiceGuesses(s.id, {}, {{2, "Someone"}});
  EXPECT_EQ(writesOf(s.id), 1u) << "a refuted name that differs keeps the guess and writes nothing";
  // Refuting the old name and giving a new one in the same call leaves the new guess in place.
  store->setVoiceGuesses(s.id, {{2, bob}}, {{2, "Ann"}});
  EXPECT_EQ(store->session(s.id)->voiceGuesses->at("2"), bob);
  // Both voices are now guessed as Bob, so both entries go and the map with them. This is the
  // third write, after the first guesses and the replacement.
  store->setVoiceGuesses(s.id, {}, {{2, "Bob"}, {5, "Bob"}});
  EXPECT_FALSE(store->session(s.id)->voiceGuesses);
  EXPECT_EQ(writesOf(s.id), 3u);
  EXPECT_FALSE(onDisk(s.id)->voiceGuesses);
}

TEST_F(SessionStoreEditsTest, NotesAndRenameSaveByLiveness) {
  Session s = adoptRecord();
  Session live = store->begin();
  MeetingNotes n;
  n.title = "预算";
  n.summary = "s";
  store->setNotes(s.id, n);
  // Notes and title of the live record wait for the same debounced save, while the finished
  // record's notes were written by the time the call returned.
  store->setNotes(live.id, n);
  store->rename(live.id, "Live title");
  EXPECT_EQ(writesOf(s.id), 1u);
  EXPECT_EQ(writesOf(live.id), 0u);
  advance(1500ms);
  EXPECT_EQ(writesOf(live.id), 1u);
  EXPECT_EQ(onDisk(live.id)->title, "Live title");
  EXPECT_EQ(onDisk(live.id)->notes, n);
}

TEST_F(SessionStoreEditsTest, Rename) {
  Session s = adoptRecord();
  MeetingNotes n;
  n.title = "预算";
  store->setNotes(s.id, n);
  writes.clear();
  std::string shown = store->session(s.id)->displayTitle();
  // The comparison is made after trimming, so confirming the shown title unchanged doesn't mark
  // the record as renamed.
  store->rename(s.id, "  " + shown + "\n");
  EXPECT_FALSE(store->session(s.id)->renamed) << "the title shown now changes nothing";
  EXPECT_TRUE(writes.empty());
  store->rename(s.id, " 会议 周会 ");
  EXPECT_EQ(store->session(s.id)->title, "会议 周会");
  EXPECT_EQ(store->session(s.id)->renamed, true);
  EXPECT_EQ(store->session(s.id)->displayTitle(), "会议 周会");
  // A blank title undoes the renaming: the default title comes back and the shown title is again
  // what it was before.
  store->rename(s.id, " \n ");
  EXPECT_EQ(store->session(s.id)->title, Session::defaultTitle(kStart));
  EXPECT_EQ(store->session(s.id)->renamed, false);
  EXPECT_EQ(store->session(s.id)->displayTitle(), shown);
  EXPECT_EQ(writesOf(s.id), 2u);
  store->rename("unknown", "x");
}

TEST_F(SessionStoreEditsTest, RemoveRefusesTheLiveRecord) {
  Session s = adoptRecord();
  Session live = store->begin();
  store->append(line("1", 0, "me", "a"));
  store->remove(live.id);
  EXPECT_TRUE(store->session(live.id));
  EXPECT_TRUE(fs::exists(root / live.id));
  // Leaves a debounced save pending. If removal didn't cancel it, the save falling due in the two
  // seconds below could bring the folder back.
  store->setTranslation(s.id, "1", "pending");
  store->remove(s.id);
  EXPECT_FALSE(store->session(s.id));
  EXPECT_FALSE(fs::exists(root / s.id));
  advance(2s);
  EXPECT_FALSE(fs::exists(root / s.id)) << "the pending save was cancelled";
}

TEST_F(SessionStoreEditsTest, ARemovedRecordGoesToTheDesktopsTrashWithItsAudio) {
  Session s = adoptRecord();
  ASSERT_FALSE(platform::storage::writeAtomically(root / s.id / "system.m4a", "audio"));
  store->remove(s.id);
  EXPECT_FALSE(store->session(s.id));
  EXPECT_FALSE(fs::exists(root / s.id));
  // The home trash, where the file manager can put it back from.
  const fs::path trash = dirs.dataHome() / "Trash";
  EXPECT_EQ(platform::storage::readFile(trash / "files" / s.id / "system.m4a"), "audio");
  EXPECT_TRUE(fs::exists(trash / "files" / s.id / "session.json"));
  const auto info = platform::storage::readFile(trash / "info" / (s.id + ".trashinfo"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("\nPath=" + (root / s.id).string() + "\n"), std::string::npos) << *info;
}

TEST_F(SessionStoreEditsTest, ImportLifecycle) {
  struct Case {
    double duration;
    std::chrono::microseconds length;
  } cases[] = {{0, 1s}, {-5, 1s}, {0.4, 1s}, {std::nan(""), 1s}, {90.5, 90500ms}};
  for (const auto& c : cases) {
    Session s = store->beginImport("/media/calls/talk.final.mp3", utc(2026, 6, 1), c.duration);
    EXPECT_EQ(*s.endedAt - s.startedAt, c.length) << c.duration;
  }
  Session s = store->beginImport("/media/calls/talk.final.mp3", utc(2025, 6, 1), 60);
  // The id is built from the clock's present time, not the recording date of 2025. Its prefix has
  // 23 characters and four more follow to tell apart imports of the same second.
  EXPECT_EQ(s.id.substr(0, 23), "import-20261216-093000-");
  EXPECT_EQ(s.id.size(), 27u);
  EXPECT_EQ(s.sourceFile, "talk.final.mp3");
  EXPECT_EQ(s.sourcePath, "/media/calls/talk.final.mp3");
  EXPECT_EQ(s.importing, true);
  EXPECT_FALSE(s.hasAudio);
  EXPECT_EQ(s.title, Session::defaultTitle(utc(2025, 6, 1)));
  EXPECT_EQ(onDisk(s.id), s);
  std::set<std::string> ids;
  for (const auto& r : store->sessions.get()) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 6u) << "imports begun in the same second get distinct ids";
  // The list runs from newest to oldest, so the 2025 recording comes after the five of 2026
  // although it was imported last.
  EXPECT_EQ(store->sessions.get().back().id, s.id) << "listed by its recording date";

  store->append(line("2", 5, "them", "second"), s.id);
  store->append(line("1", 1, "them", "first"), s.id);
  store->append(line("x", 0, "them", "lost"), "unknown");
  EXPECT_EQ(store->session(s.id)->lines[1].id, "1") << "appended lines are not sorted";
  writes.clear();
  // Finishing writes at once and takes the appended lines along, so their debounced save would
  // only repeat it.
  store->finishImport(s.id);
  EXPECT_EQ(writesOf(s.id), 1u);
  advance(2s);
  EXPECT_EQ(writesOf(s.id), 1u) << "the pending save was dropped";
  EXPECT_FALSE(onDisk(s.id)->importing);
  EXPECT_EQ(onDisk(s.id)->lines.size(), 2u);

  store->rename(s.id, "Mine");
  store->setVoiceName(s.id, 1, std::string("Ann"));
  MeetingNotes n;
  n.summary = "x";
  store->setNotes(s.id, n);
  // Starting over drops what came from the audio, lines and notes, and keeps what the user set,
  // the title and voice names. The file is read right after the call, so the write must be done
  // when it returns.
  store->restartImport(s.id);
  auto again = *onDisk(s.id);
  EXPECT_TRUE(again.lines.empty());
  EXPECT_FALSE(again.notes);
  EXPECT_EQ(again.importing, true);
  EXPECT_EQ(again.title, "Mine");
  EXPECT_EQ(again.renamed, true);
  EXPECT_TRUE(again.voiceNames);
  EXPECT_EQ(again.sourcePath, s.sourcePath);
}

TEST_F(SessionStoreEditsTest, Adopt) {
  Session a = adoptRecord("a");
  Session b = a;
  b.id = "b";
  EXPECT_TRUE(store->adopt(b));
  Session older = a;
  older.id = "older";
  older.startedAt = kStart - 24h;
  Session newer = a;
  newer.id = "newer";
  newer.startedAt = kStart + 1h;
  EXPECT_TRUE(store->adopt(older));
  EXPECT_TRUE(store->adopt(newer));
  std::vector<std::string> ids;
  for (const auto& s : store->sessions.get()) ids.push_back(s.id);
  // Records with the same start keep the order they were adopted in: a before b.
  EXPECT_EQ(ids, (std::vector<std::string>{"newer", "a", "b", "older"}));

  writes.clear();
  Session clash = a;
  clash.title = "other";
  EXPECT_FALSE(store->adopt(clash));
  EXPECT_EQ(store->session("a")->title, a.title);
  EXPECT_EQ(onDisk("a"), a);
  EXPECT_TRUE(writes.empty());

  Session unsafe = a;
  // As a folder name this would lead out of the root.
  unsafe.id = "..";
  EXPECT_FALSE(store->adopt(unsafe));
  // The folder is made after the store loaded, so the id isn't listed and the file on disk alone
  // must stop the adoption. The inner block closes the stream, so the text is on disk before the
  // store looks.
  fs::create_directories(root / "unread");
  { std::ofstream(root / "unread" / "session.json") << "{broken"; }
  Session over = a;
  over.id = "unread";
  EXPECT_FALSE(store->adopt(over)) << "an unreadable record file is never overwritten";
  EXPECT_EQ(*platform::storage::readFile(root / "unread" / "session.json"), "{broken");
}

TEST_F(SessionStoreEditsTest, RecordsSurviveAReload) {
  Session s = adoptRecord();
  store->setVoiceName(s.id, 2, std::string("Ann"));
  Session live = store->begin();
  store->append(line("1", 3, "me", "hi", "嗨"));
  advance(10s);
  store->end(std::nullopt, true);
  // A copy, since the store that owns the list is destroyed before the second one reads the
  // folder. Comparing whole lists checks the order of the records as well as their content.
  auto listed = store->sessions.get();
  store.reset();
  SessionStore again(root);
  EXPECT_EQ(again.sessions.get(), listed);
}

}  // namespace
}  // namespace ondrel
