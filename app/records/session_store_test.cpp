#include "app/records/session_store.h"

#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/records/head_index.h"
#include "app/records/record_digest.h"
#include "app/records/recording_finisher.h"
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

// Stands in for the audio layer: notes each call and turns a partial file into the finished one.
class FakeFinisher : public AudioFinisher {
 public:
  struct Call {
    fs::path file;
    std::optional<double> until;
  };
  void finish(const fs::path& file, std::optional<double> until) override {
    fs::path partial = file;
    partial.replace_extension("aac");
    if (fs::exists(partial)) fs::rename(partial, file);
    std::lock_guard lock(mutex);
    calls.push_back({file, until});
  }
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pinTimeZone();
    root = dirs.root() / "Sessions";
    platform::storage::setBeforeRenameHookForTesting([this](const fs::path&, const fs::path& target) {
      if (target.filename() == "session.json") writes.push_back(target.parent_path().filename().string());
      return std::optional<std::error_code>();
    });
  }
  void TearDown() override { platform::storage::setBeforeRenameHookForTesting(nullptr); }

  std::unique_ptr<SessionStore> makeStore() { return std::make_unique<SessionStore>(root, finisher); }

  void writeRecord(const std::string& folder, const std::string& text) {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / "session.json") << text;
  }
  void writeRecord(const Session& s) { writeRecord(s.id, *encodeSession(s)); }
  void touch(const std::string& folder, const std::string& name) {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / name) << "x";
  }
  std::optional<Session> onDisk(const std::string& id) {
    auto bytes = platform::storage::readFile(root / id / "session.json");
    return bytes ? decodeSession(*bytes) : std::nullopt;
  }
  size_t writesOf(const std::string& id) { return size_t(std::count(writes.begin(), writes.end(), id)); }
  // Moves the clock on and waits for the saves of `store` that fell due meanwhile.
  void advance(SessionStore& store, platform::runtime::Duration d) {
    loop.advance(d);
    store.waitForSaves();
  }

  testing::ScopedTempDirs dirs;
  CapturedLog log{dirs.root() / "debug.log"};
  testing::ScopedMainLoop loop{kStart};
  fs::path root;
  std::shared_ptr<FakeFinisher> finisher = std::make_shared<FakeFinisher>();
  std::vector<std::string> writes;
};

TEST_F(SessionStoreTest, BeginOpensALiveRecordWithoutWritingIt) {
  auto store = makeStore();
  Session s = store->begin();
  EXPECT_EQ(s.id, "20261216-093000");
  EXPECT_EQ(s.title, "会议 12月16日 09:30");
  EXPECT_EQ(store->liveID.get(), s.id);
  EXPECT_EQ(store->liveStart(), kStart);
  EXPECT_EQ(store->sessions.get().front(), s);
  EXPECT_TRUE(fs::is_directory(root / s.id));
  EXPECT_FALSE(fs::exists(root / s.id / "session.json"));
  store->saveNow(s.id);
  EXPECT_EQ(onDisk(s.id), s);
}

TEST_F(SessionStoreTest, RecordsBegunInTheSameSecondGetTheirOwnFolders) {
  fs::create_directories(root / "20261216-093000");  // left by a crash, never saved
  auto store = makeStore();
  Session a = store->begin();
  store->end(std::nullopt, false);
  Session b = store->begin();
  EXPECT_EQ(a.id, "20261216-093000-2");
  EXPECT_EQ(b.id, "20261216-093000-2") << "the first was removed with its folder";
  store->append(line("l", 0, "me", "hi"));
  Session c = store->begin();
  EXPECT_EQ(c.id, "20261216-093000-3");
  EXPECT_TRUE(fs::exists(root / "20261216-093000"));
}

TEST_F(SessionStoreTest, AppendsAreSavedOnceAfterTheDebounce) {
  auto store = makeStore();
  Session s = store->begin();
  store->append(line("1", 0, "them", "a"));
  advance(*store, 200ms);
  store->append(line("2", 0.2, "them", "b"));
  advance(*store, 1299ms);
  EXPECT_EQ(writesOf(s.id), 0u);
  advance(*store, 1ms);
  EXPECT_EQ(writesOf(s.id), 1u);
  EXPECT_EQ(onDisk(s.id)->lines.size(), 2u);
  advance(*store, 500ms);  // 2 s after the first append
  store->append(line("3", 2, "them", "c"));
  advance(*store, 1499ms);
  EXPECT_EQ(writesOf(s.id), 1u);
  advance(*store, 1ms);
  EXPECT_EQ(writesOf(s.id), 2u);
  EXPECT_EQ(onDisk(s.id)->lines.size(), 3u);
}

TEST_F(SessionStoreTest, AppendWithoutLiveRecordDoesNothing) {
  auto store = makeStore();
  store->append(line("1", 0, "them", "a"));
  store->setTranslation("1", "x");
  store->end(std::nullopt, true);
  EXPECT_TRUE(store->sessions.get().empty());
  EXPECT_FALSE(store->liveID.get());
  advance(*store, 2s);
  EXPECT_TRUE(writes.empty());
}

TEST_F(SessionStoreTest, EndKeepsOrRemovesTheRecord) {
  struct Case {
    const char* name;
    bool lines;
    bool heardSpeech;
    std::vector<std::string> files;
    bool kept;
    bool hasAudio;
    std::optional<std::string> sourceFile;  // file name of sourcePath
  };
  const Case cases[] = {
      {"lines, nothing recorded", true, false, {}, true, false, std::nullopt},
      {"lines and a recording", true, false, {"system.m4a"}, true, true, std::nullopt},
      {"no lines, speech, partial mic", false, true, {"mic.aac"}, true, true, "mic.m4a"},
      {"no lines, speech, both partial", false, true, {"mic.aac", "system.aac"}, true, true, "system.m4a"},
      {"no lines, speech, finished mic", false, true, {"mic.m4a"}, true, true, "mic.m4a"},
      {"no lines, no speech, recordings", false, false, {"system.m4a", "mic.aac"}, false, false, std::nullopt},
      {"no lines, speech, no recording", false, true, {}, false, false, std::nullopt},
      {"no lines, speech, only other files", false, true, {"metrics.jsonl"}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    auto store = makeStore();
    Session s = store->begin();
    if (c.lines) store->append(line("1", 0, "them", "a"));
    for (const auto& f : c.files) touch(s.id, f);
    store->end(std::nullopt, c.heardSpeech);
    EXPECT_FALSE(store->liveID.get());
    auto kept = store->session(s.id);
    EXPECT_EQ(kept.has_value(), c.kept);
    EXPECT_EQ(fs::exists(root / s.id), c.kept);
    if (!kept) continue;
    EXPECT_EQ(kept->hasAudio, c.hasAudio);
    EXPECT_EQ(kept->endedAt, s.startedAt);
    if (c.sourceFile) {
      ASSERT_TRUE(kept->sourcePath);
      EXPECT_EQ(fs::path(*kept->sourcePath), root / s.id / *c.sourceFile);
    } else {
      EXPECT_FALSE(kept->sourcePath);
    }
    EXPECT_EQ(onDisk(s.id), kept) << "saved at once";
    advance(*store, 2s);
  }
}

TEST_F(SessionStoreTest, EndClampsTheEndAndCutsTheRecordings) {
  auto store = makeStore();
  Session s = store->begin();
  store->append(line("1", 0, "them", "a"));
  advance(*store, 10min);
  store->end(kStart + 1h, true);
  EXPECT_EQ(store->session(s.id)->endedAt, kStart + 10min);
  ASSERT_TRUE(testing::runUntil([&] { return store->audioFinished.get() == s.id; }));
  auto calls = finisher->taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].file, root / s.id / "system.m4a");
  EXPECT_EQ(calls[1].file, root / s.id / "mic.m4a");
  EXPECT_EQ(calls[0].until, 600.0);

  Session t = store->begin();
  store->append(line("1", 0, "them", "a"));
  store->end(kStart - 1h, true);
  EXPECT_EQ(store->session(t.id)->endedAt, t.startedAt);
  Session u = store->begin();
  store->append(line("1", 0, "them", "a"));
  store->end(std::nullopt, true);
  ASSERT_TRUE(testing::runUntil([&] { return finisher->taken().size() == 6; }));
  EXPECT_EQ(finisher->taken()[2].until, 0.0);
  EXPECT_FALSE(finisher->taken()[4].until);
}

TEST_F(SessionStoreTest, EndNeverRemovesAFolderHoldingSavedLines) {
  auto store = makeStore();
  Session s = store->begin();
  Session other = s;
  other.lines = {line("x", 0, "them", "kept")};
  writeRecord(other);  // another record's file in the same folder
  store->end(std::nullopt, false);
  EXPECT_FALSE(store->session(s.id));
  EXPECT_EQ(onDisk(s.id), other);
}

TEST_F(SessionStoreTest, PendingSaveOfARemovedRecordWritesNothing) {
  auto store = makeStore();
  Session s = store->begin();
  store->markLiveInRoom();  // schedules a save of a record without lines
  store->end(std::nullopt, false);
  EXPECT_FALSE(fs::exists(root / s.id));
  advance(*store, 2s);
  EXPECT_FALSE(fs::exists(root / s.id));
  EXPECT_TRUE(writes.empty());
}

TEST_F(SessionStoreTest, SaveNowOfAnUnknownIdDoesNothing) {
  auto store = makeStore();
  store->saveNow("nope");
  EXPECT_FALSE(fs::exists(root / "nope"));
  EXPECT_FALSE(store->session(std::nullopt));
  EXPECT_FALSE(store->session("nope"));
}

TEST_F(SessionStoreTest, LoadCompletesOpenRecordsAndSkipsBrokenOnes) {
  Session open;
  open.id = "open";
  open.title = "t";
  open.startedAt = utc(2026, 1, 1);
  open.lines = {line("a", 0, "them", "x"), line("b", 12, "them", "y"), line("c", 7, "them", "z")};
  writeRecord(open);
  Session empty = open;
  empty.id = "empty";
  empty.lines.clear();
  empty.startedAt = utc(2026, 2, 1);
  writeRecord(empty);
  Session partial = open;
  partial.id = "partial";
  partial.startedAt = utc(2026, 3, 1);
  partial.endedAt = utc(2026, 3, 1, 1);
  writeRecord(partial);
  touch("partial", "system.aac");
  const std::string partialText = *platform::storage::readFile(root / "partial" / "session.json");
  writeRecord("broken", "{not json");
  writeRecord("truncated", encodeSession(open)->substr(0, 40));
  Session unsafe = open;
  unsafe.id = "../escape";
  writeRecord("unsafe", *encodeSession(unsafe));
  fs::create_directories(root / "crashed");
  touch("crashed", "mic.aac");
  std::ofstream(root / "stray.txt") << "x";

  auto store = makeStore();
  std::vector<std::string> ids;
  for (const auto& s : store->sessions.get()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"partial", "empty", "open"}));
  EXPECT_EQ(store->session("open")->endedAt, open.startedAt + 12s);
  EXPECT_EQ(store->session("empty")->endedAt, empty.startedAt);
  EXPECT_TRUE(store->session("partial")->hasAudio);
  ASSERT_TRUE(testing::runUntil([&] { return store->audioFinished.get() == "partial"; }));
  EXPECT_EQ(finisher->taken().size(), 2u) << "only the listed record is finished";
  EXPECT_TRUE(fs::exists(root / "partial" / "system.m4a"));
  EXPECT_EQ(*platform::storage::readFile(root / "partial" / "session.json"), partialText);
  EXPECT_EQ(*platform::storage::readFile(root / "broken" / "session.json"), "{not json");
  EXPECT_TRUE(fs::exists(root / "truncated" / "session.json"));
  EXPECT_TRUE(fs::exists(root / "crashed" / "mic.aac"));
  EXPECT_TRUE(writes.empty());
}

// A meeting killed before any of its audio reached the disk leaves an empty partial recording: the next
// start drops it, saying so once, and the record stays, without audio; the start after it has nothing to do.
TEST_F(SessionStoreTest, AnEmptyPartialRecordingIsDroppedOnceAndTheRecordKeptWithoutAudio) {
  Session crashed = richSession();
  crashed.endedAt.reset();
  crashed.hasAudio = false;
  writeRecord(crashed);
  std::ofstream(root / crashed.id / "system.aac");
  const std::string line = "audio rewrap failed system.m4a: system.aac is empty; removed";
  auto occurrences = [&] {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto store = std::make_unique<SessionStore>(root, std::make_shared<RecordingFinisher>());
    ASSERT_TRUE(store->session(crashed.id));
    if (start == 0) {
      EXPECT_TRUE(store->session(crashed.id)->hasAudio) << "audio still to be finished";
      ASSERT_TRUE(testing::runUntil([&] { return store->audioFinished.get() == crashed.id; }));
    }
    EXPECT_FALSE(store->session(crashed.id)->hasAudio);
    EXPECT_EQ(store->session(crashed.id)->lines, crashed.lines);
    EXPECT_FALSE(fs::exists(root / crashed.id / "system.aac"));
    EXPECT_FALSE(fs::exists(root / crashed.id / "system.m4a"));
    EXPECT_EQ(occurrences(), 1u) << log.text();
  }
}

TEST_F(SessionStoreTest, DuplicateIdsAreFoundInListOrderAndEqualStartsKeepListingOrder) {
  Session a;
  a.id = "same";
  a.title = "first";
  a.startedAt = utc(2026, 1, 1);
  writeRecord("a", *encodeSession(a));
  Session b = a;
  b.title = "second";
  writeRecord("b", *encodeSession(b));
  auto store = makeStore();
  ASSERT_EQ(store->sessions.get().size(), 2u);
  EXPECT_EQ(store->session("same")->title, "first");
}

// Read by the store itself, or begun earlier on threads of their own and taken by the store.
class SessionStoreReadingTest : public SessionStoreTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(ReadByTheStoreOrBegunEarlier, SessionStoreReadingTest, ::testing::Bool());

// A store large enough to be read by several threads loads exactly as one read in listing order would.
TEST_P(SessionStoreReadingTest, LargeStoreLoadsInOrderWithTheSameSkips) {
  std::vector<std::pair<Date, std::string>> expected;  // start and title of each record that loads
  std::set<std::string> partial;
  for (int n = 0; n < 300; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", n);
    Session s;
    s.id = n % 50 == 7 ? "same" : name;  // a few share an id
    s.title = name;
    s.startedAt = utc(2026, 1, 1) + std::chrono::days(n % 40);  // many share a start
    s.lines = {line("a", 1, "them", "x", "y", n % 4)};
    if (n % 10 == 3) {
      writeRecord(name, "{\"id\": \"" + std::string(name) + "\"");
    } else if (n % 10 == 5) {
      fs::create_directories(root / name);
    } else {
      writeRecord(name, *encodeSession(s));
      expected.emplace_back(s.startedAt, s.title);
      if (n % 13 == 0 && s.id != "same") {
        touch(name, "mic.aac");
        partial.insert(name);
      }
    }
    if (n % 17 == 0) std::ofstream(root / (std::string(name) + ".txt")) << "x";
  }
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (GetParam()) SessionStore::startReading(root);
  auto store = makeStore();
  std::vector<std::string> titles;
  for (const auto& s : store->sessions.get()) {
    titles.push_back(s.title);
    EXPECT_EQ(s.hasAudio, partial.count(s.title) > 0) << s.title;
  }
  std::vector<std::string> expectedTitles;
  for (const auto& [start, title] : expected) expectedTitles.push_back(title);
  EXPECT_EQ(titles, expectedTitles);
  EXPECT_EQ(store->folder("same"), root / "r007") << "of records sharing an id, the first listed keeps its folder";
  // Both recordings of each record with a partial one.
  ASSERT_TRUE(testing::runUntil([&] { return finisher->taken().size() == 2 * partial.size(); }));
}

// A reading begun earlier serves one store of its own folder: a store of another folder, or a later one,
// reads the folder as it is then.
TEST_F(SessionStoreTest, AReadingBegunEarlierServesOneStoreOfItsFolder) {
  auto record = [](const std::string& id) {
    Session s;
    s.id = id;
    s.title = id;
    s.startedAt = utc(2026, 1, 1);
    return s;
  };
  auto ids = [](const SessionStore& store) {
    std::set<std::string> out;
    for (const auto& s : store.sessions.peek()) out.insert(s.id);
    return out;
  };
  const fs::path other = dirs.root() / "Other";
  writeRecord(record("a"));
  fs::create_directories(other / "b");
  std::ofstream(other / "b" / "session.json") << *encodeSession(record("b"));

  SessionStore::startReading(other);
  EXPECT_EQ(ids(*makeStore()), (std::set<std::string>{"a"}));
  EXPECT_EQ(ids(SessionStore(other, finisher)), (std::set<std::string>{"b"}));

  SessionStore::startReading(root);
  EXPECT_EQ(ids(*makeStore()), (std::set<std::string>{"a"}));
  writeRecord(record("c"));
  fs::remove_all(root / "a");
  EXPECT_EQ(ids(*makeStore()), (std::set<std::string>{"c"}));
}

// A store taking a reading begun ahead, over long records in several months: the newest lie in their own
// month, and some files are not laid out as the store writes them.
class SessionStoreReadAheadTest : public SessionStoreTest {
 protected:
  // A record of `lines` lines, long enough to be known by its head and tail before its lines are read.
  static Session longRecord(const std::string& id, Date start, int lines = 40) {
    Session s;
    s.id = id;
    s.title = "会议 " + id;
    s.startedAt = start;
    for (int i = 0; i < lines; ++i)
      s.lines.push_back(line("l" + std::to_string(i), i * 2.5, i % 3 ? "them" : "me", id + " said line " + std::to_string(i),
                             "第 " + std::to_string(i) + " 行", i % 4));
    return s;
  }
  static MeetingNotes notesOf(size_t bytes) {
    MeetingNotes n;
    n.title = "预算";
    n.summary = std::string(bytes, 's');
    return n;
  }
  // The records and files of the store; the ids of those that are long and listed.
  void writeStore() {
    auto month = [](unsigned m, unsigned day, int hour = 0) { return utc(2026, m, day, hour); };
    // The newest month: a plain one, one with notes past a short tail, one whose lines are not valid, one
    // short and one written compact.
    writeRecord(longRecord("n-plain", month(11, 20)));
    Session notes = longRecord("n-notes", month(11, 18));
    notes.notes = notesOf(10000);
    writeRecord(notes);
    std::string broken = *encodeSession(longRecord("n-broken", month(11, 25)));
    broken.replace(broken.find("\"t\": 2.5"), 8, "\"t\": \"x\"");
    writeRecord("n-broken", broken);
    writeRecord(longRecord("n-short", month(11, 10), 1));
    writeRecord("n-compact", nlohmann::json::parse(*encodeSession(longRecord("n-compact", month(11, 5)))).dump());
    // Older months: notes past even a long tail, a recording left unfinished, a save left by a kill, two of
    // one start, lines not valid, and entries that are no record.
    Session huge = longRecord("o-huge-notes", month(10, 30));
    huge.notes = notesOf(100000);
    writeRecord(huge);
    writeRecord(longRecord("o-partial", month(10, 20)));
    touch("o-partial", "mic.aac");
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    writeRecord(longRecord("o-stale", month(9, 3)));
    stale = "session.json.tmp-" + std::to_string(gone) + "-3-0badf00d";
    touch("o-stale", stale);
    writeRecord(longRecord("o-same-b", month(9, 1)));
    writeRecord(longRecord("o-same-a", month(9, 1)));
    std::string old = *encodeSession(longRecord("o-broken", month(8, 1)));
    old.replace(old.find("\"speaker\": \"them\""), 17, "\"speaker\": 7");
    writeRecord("o-broken", old);
    for (int n = 0; n < 40; ++n) writeRecord(longRecord("o-" + std::to_string(n), month(7, 1 + n % 28, n % 24)));
    fs::create_directories(root / "o-empty");
    std::ofstream(root / "o-file.txt") << "x";
  }
  // What a store reading the same files whole lists.
  std::vector<Session> readWhole() {
    const fs::path copy = root.string() + "-whole";
    fs::copy(root, copy, fs::copy_options::recursive);
    return SessionStore(copy, std::make_shared<FakeFinisher>()).sessions.peek();
  }
  static std::vector<std::string> ids(const std::vector<Session>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
  std::string stale;
};

// The newest month is listed whole, with the first record after it, as a whole reading lists them; the
// others follow on the loop, and the list is then the one a whole reading gives, with the same cleaning
// and the same recordings finished.
TEST_F(SessionStoreReadAheadTest, ListsTheNewestMonthFirstThenWhatAWholeReadingLists) {
  writeStore();
  const std::vector<Session> whole = readWhole();
  ASSERT_EQ(ids(whole).front(), "n-plain");
  SessionStore::startReading(root);
  auto store = makeStore();
  const std::vector<Session> first = store->sessions.get();
  EXPECT_EQ(ids(first), (std::vector<std::string>{"n-plain", "n-notes", "n-short", "n-compact", "o-huge-notes"}));
  ASSERT_LE(first.size(), whole.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin())) << "the first listed are read whole";
  ASSERT_TRUE(testing::runUntil([&] { return store->sessions.peek().size() == whole.size(); }));
  EXPECT_EQ(store->sessions.peek(), whole);
  EXPECT_FALSE(fs::exists(root / "o-stale" / stale));
  EXPECT_TRUE(log.contains("records: skipped " + (root / "o-broken" / "session.json").string() + ": not a valid record"));
  EXPECT_TRUE(log.contains("records: skipped " + (root / "n-broken" / "session.json").string() + ": not a valid record"));
  ASSERT_TRUE(testing::runUntil([&] { return finisher->taken().size() == 2; }));
  EXPECT_EQ(finisher->taken().front().file.parent_path(), root / "o-partial");
}

// Once every record is listed, the heads of the reading are kept, and the next reading begun ahead orders the
// records by them without opening a file that is as it was: a kept head is believed until the record is read
// whole, and a file changed since is read again. The list is the same; the kept heads are mended.
TEST_F(SessionStoreReadAheadTest, TheNextReadingTakesTheKeptHeadsOfTheFilesAsTheyWere) {
  writeStore();
  auto readAhead = [&] {
    SessionStore::startReading(root);
    auto store = makeStore();
    std::vector<std::string> first = ids(store->sessions.get());
    const std::vector<Session> whole = readWhole();
    EXPECT_TRUE(testing::runUntil([&] { return store->sessions.peek().size() == whole.size(); }));
    EXPECT_EQ(store->sessions.peek(), whole);
    store->waitForSaves();
    fs::remove_all(root.string() + "-whole");
    return first;
  };
  auto keptStarts = [&] {
    std::map<std::string, Date> out;
    const HeadIndex index = HeadIndex::read(HeadIndex::fileFor(root), root);
    for (const auto& e : index.entries()) out[e.name] = e.startedAt;
    return out;
  };
  EXPECT_EQ(readAhead(), (std::vector<std::string>{"n-plain", "n-notes", "n-short", "n-compact", "o-huge-notes"}));
  const auto kept = keptStarts();
  EXPECT_EQ(kept.size(), makeStore()->sessions.peek().size()) << "every valid record, read by its head or whole";
  EXPECT_EQ(kept.at("n-short"), utc(2026, 11, 10));
  EXPECT_EQ(kept.at("o-huge-notes"), utc(2026, 10, 30));
  EXPECT_EQ(kept.count("n-broken") + kept.count("o-empty") + kept.count("o-file.txt"), 0u);

  // A kept head saying n-short began on the first of December, and n-compact saved since with a start a day
  // later: their month is listed first, with the first record after it, each placed by its record.
  auto heads = HeadIndex::read(HeadIndex::fileFor(root), root).entries();
  for (auto& e : heads)
    if (e.name == "n-short") e.startedAt = utc(2026, 12, 1);
  HeadIndex::write(HeadIndex::fileFor(root), root, heads);
  writeRecord(longRecord("n-compact", utc(2026, 12, 2)));
  EXPECT_EQ(readAhead(), (std::vector<std::string>{"n-compact", "n-plain", "n-short"}));
  EXPECT_EQ(keptStarts().at("n-short"), utc(2026, 11, 10));
  EXPECT_EQ(keptStarts().at("n-compact"), utc(2026, 12, 2));
}

// A folder whose head was kept and that is a link now is not read through.
TEST_F(SessionStoreReadAheadTest, AFolderReplacedByALinkSinceItsHeadWasKeptIsNotReadThrough) {
  writeStore();
  const size_t records = makeStore()->sessions.peek().size();
  SessionStore::startReading(root);
  {
    auto store = makeStore();
    ASSERT_TRUE(testing::runUntil([&] { return store->sessions.peek().size() == records; }));
    store->waitForSaves();
  }
  ASSERT_TRUE(HeadIndex::read(HeadIndex::fileFor(root), root).find(
      "n-plain", HeadIndex::Stamp::of([&] { struct stat st {}; ::stat((root / "n-plain" / "session.json").c_str(), &st); return st; }())));
  const fs::path outside = dirs.root() / "outside";
  fs::rename(root / "n-plain", outside);
  fs::create_symlink(outside, root / "n-plain");
  SessionStore::startReading(root);
  auto store = makeStore();
  ASSERT_TRUE(testing::runUntil([&] { return store->sessions.peek().size() == records - 1; }));
  EXPECT_EQ(store->find("n-plain"), nullptr);
  EXPECT_TRUE(log.contains("records: skipped " + (root / "n-plain").string() + ": a linked folder"));
}

// A record folder in which a look found nothing to do, and that had not changed for a while before, keeps its
// stamp beside its head; the next reading looks through it again only once it changed: a recording begun in it
// is found, and a save whose writer was alive then is cleaned once the writer is gone.
TEST_F(SessionStoreReadAheadTest, AFolderIsLookedThroughAgainOnceItChangedSinceALookFoundNothingThere) {
  writeStore();
  const pid_t writer = fork();
  if (writer == 0) {
    ::pause();
    _exit(0);
  }
  const std::string saving = "session.json.tmp-" + std::to_string(writer) + "-1-0badf00d";
  touch("o-3", saving);
  auto readAhead = [&] {
    const std::vector<Session> whole = readWhole();
    SessionStore::startReading(root);
    auto store = makeStore();
    EXPECT_TRUE(testing::runUntil([&] { return store->sessions.peek().size() == whole.size(); }));
    EXPECT_EQ(store->sessions.peek(), whole);
    store->waitForSaves();
    fs::remove_all(root.string() + "-whole");
  };
  auto plain = [&] {
    std::set<std::string> out;
    const HeadIndex index = HeadIndex::read(HeadIndex::fileFor(root), root);
    for (const auto& e : index.entries())
      if (e.folder) out.insert(e.name);
    return out;
  };
  // Folders changed just now: their times may be those of a change still to come.
  readAhead();
  EXPECT_EQ(plain(), std::set<std::string>{});
  loop.clock().setDate(Date(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())) + 1min);
  readAhead();
  const auto first = plain();
  EXPECT_TRUE(first.count("n-plain") && first.count("o-5") && first.count("o-stale"));
  EXPECT_FALSE(first.count("o-3")) << "a save under way";

  ::kill(writer, SIGKILL);
  ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
  touch("n-plain", "system.aac");
  const size_t finished = finisher->taken().size();
  readAhead();
  EXPECT_FALSE(fs::exists(root / "o-3" / saving));
  const auto taken = finisher->taken();
  ASSERT_GT(taken.size(), finished);
  for (size_t i = finished; i < taken.size(); ++i) EXPECT_EQ(taken[i].file.parent_path(), root / "n-plain");
  const auto second = plain();
  EXPECT_TRUE(second.count("o-5") && second.count("o-stale"));
  EXPECT_FALSE(second.count("n-plain") || second.count("o-3"));
}

// What is asked of the store before the older records are listed acts on every record: a lookup or a
// removal of one not listed yet waits for the reading, and an edit or a new meeting made meanwhile stays.
TEST_F(SessionStoreReadAheadTest, WorkBeforeTheOlderRecordsAreListedActsOnEveryRecord) {
  struct Case {
    const char* name;
    std::function<void(SessionStore&)> act;
    std::function<void(SessionStore&, std::vector<std::string>&)> check;  // with the ids a whole reading lists
  };
  const Case cases[] = {
      {"lookup of an older one",
       [](SessionStore& s) {
         const auto older = s.session("o-7");
         ASSERT_TRUE(older);
         EXPECT_EQ(older->title, "会议 o-7");
       },
       {}},
      {"removal of an older one", [](SessionStore& s) { s.remove("o-7"); },
       [&](SessionStore&, std::vector<std::string>& expected) {
         std::erase(expected, "o-7");
         EXPECT_FALSE(fs::exists(root / "o-7"));
       }},
      {"rename of a listed one", [](SessionStore& s) { s.rename("n-notes", "改过"); },
       [](SessionStore& s, std::vector<std::string>&) { EXPECT_EQ(s.session("n-notes")->title, "改过"); }},
      {"a new meeting", [](SessionStore& s) { s.begin(); },
       [](SessionStore& s, std::vector<std::string>& expected) { expected.insert(expected.begin(), *s.liveID.peek()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root = dirs.root() / c.name;
    writeStore();
    const std::vector<std::string> whole = ids(readWhole());
    SessionStore::startReading(root);
    auto store = makeStore();
    ASSERT_LT(store->sessions.peek().size(), whole.size());
    c.act(*store);
    store->finishReading();
    std::vector<std::string> expected = whole;
    if (c.check) c.check(*store, expected);
    EXPECT_EQ(ids(store->sessions.peek()), expected);
    store->waitForSaves();
    if (store->liveID.peek()) store->end(std::nullopt, false);
  }
}

// The reading's own threads give way once the newest records are listed, and a busy core may then not run
// them for long: a lookup of a record not listed yet reads what they have not, instead of waiting for them.
// Here they are held back on the older records until the lookup has returned.
TEST_F(SessionStoreReadAheadTest, ALookupDoesNotWaitForTheReadingThreadsHeldBack) {
  writeStore();
  const std::vector<Session> whole = readWhole();
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false, byGuard = false;
  SessionStore::setBeforeThreadReadForTesting([&](const std::string& entry) {
    // The newest month and the first record after it are listed before the store is made.
    if (entry.rfind("o-", 0) != 0 || entry == "o-huge-notes") return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  });
  // Only against a hang: the lookup does not return before the threads go on without the fix.
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) byGuard = released = true;
    changed.notify_all();
  });
  SessionStore::startReading(root);
  auto store = makeStore();
  ASSERT_LT(store->sessions.peek().size(), whole.size());
  const auto older = store->session("o-7");
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(byGuard) << "the lookup waited for the reading's threads";
    released = true;
    changed.notify_all();
  }
  guard.join();
  SessionStore::setBeforeThreadReadForTesting(nullptr);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->title, "会议 o-7");
  EXPECT_EQ(store->sessions.peek(), whole);
}

// The rest wanted soon (by a search) is read by threads of the caller's priority, not the caller, though the
// thread that gave way is held back on the record it took: the rest is listed on the loop all the same.
TEST_F(SessionStoreReadAheadTest, TheRestWantedSoonIsListedThoughTheThreadThatGaveWayIsHeldBack) {
  writeStore();
  const std::vector<Session> whole = readWhole();
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::optional<std::string> held;
  SessionStore::setBeforeThreadReadForTesting([&](const std::string& entry) {
    if (entry.rfind("o-", 0) != 0 || entry == "o-huge-notes") return;
    std::unique_lock lock(mutex);
    // The first older record a thread comes to, once.
    if (held) return;
    held = entry;
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  });
  SessionStore::startReading(root);
  auto store = makeStore();
  ASSERT_LT(store->sessions.peek().size(), whole.size());
  store->readRestSoon();
  EXPECT_TRUE(testing::runUntil([&] { return store->sessions.peek().size() == whole.size(); }));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(held && !released) << "no thread was held back";
    released = true;
    changed.notify_all();
  }
  SessionStore::setBeforeThreadReadForTesting(nullptr);
  EXPECT_EQ(store->sessions.peek(), whole);
}

// The reading's test hook reset while one of its threads runs it: the reset waits for that call, and no
// call starts after it.
TEST_F(SessionStoreReadAheadTest, AHookResetWhileTheReadingRunsItIsNotCalledAfter) {
  writeStore();
  std::atomic<bool> entered{false}, resetting{false}, reset{false}, lateCall{false};
  SessionStore::setBeforeThreadReadForTesting([&](const std::string& entry) {
    if (reset) lateCall = true;
    // Held on an older record, whose reading the store does not wait for, until the reset begins.
    if (entry.rfind("o-", 0) != 0 || entry == "o-huge-notes" || entered.exchange(true)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!resetting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  SessionStore::startReading(root);
  auto store = makeStore();
  ASSERT_TRUE(testing::runUntil([&] { return entered.load(); }));
  resetting = true;
  SessionStore::setBeforeThreadReadForTesting(nullptr);
  reset = true;
  store->finishReading();
  EXPECT_FALSE(lateCall);
}

// What a search reads of each record is made on the store's own thread once the records are listed, and
// handed in on the loop only to a record as it still is: one edited or removed before that gets none of it.
TEST_F(SessionStoreReadAheadTest, DigestsMadeAfterTheListingGoOnlyToRecordsAsTheyStillAre) {
  writeStore();
  SessionStore::startReading(root);
  auto store = makeStore();
  store->finishReading();
  store->awaitDigests();
  for (const Session& s : store->sessions.peek()) ASSERT_FALSE(s.digest.made) << s.id << " had its digest before the loop ran";
  store->setSource("o-7", "l5", "omega");
  store->remove("o-8");
  auto handedIn = [&] {
    return std::all_of(store->sessions.peek().begin(), store->sessions.peek().end(),
                       [](const Session& s) { return s.id == "o-7" || s.digest.made; });
  };
  ASSERT_TRUE(testing::runUntil(handedIn));
  for (const Session& s : store->sessions.peek()) {
    if (s.id == "o-7") {
      EXPECT_FALSE(s.digest.made) << "the digest of the record before its edit was handed in";
      EXPECT_FALSE(s.digest.coming);
    } else {
      EXPECT_TRUE(s.digest.made->describes(s)) << s.id;
    }
  }
}

// Copies and sync conflicts: each record is addressed by the folder it came from, never by a shared id.
TEST_F(SessionStoreTest, TwoFoldersWithOneIdKeepBothRecords) {
  auto record = [](Date start, int lines) {
    Session s;
    s.id = "dup";
    s.startedAt = start;
    s.title = "lines " + std::to_string(lines);
    for (int i = 0; i < lines; ++i) s.lines.push_back(line("l" + std::to_string(i), i, "them", "x", "y"));
    return s;
  };
  writeRecord("a-backup", *encodeSession(record(utc(2026, 1, 1), 5)));
  writeRecord("dup", *encodeSession(record(utc(2026, 2, 1), 7)));
  auto store = makeStore();
  const auto& list = store->sessions.get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "dup");
  EXPECT_EQ(list[0].lines.size(), 7u);
  EXPECT_EQ(list[1].id, "dup-2");
  EXPECT_EQ(list[1].lines.size(), 5u);
  EXPECT_EQ(store->folder("dup-2"), root / "a-backup");
  EXPECT_TRUE(log.contains("repeats the id dup; listed as dup-2"));

  store->rename("dup", "newer");
  EXPECT_EQ(onDisk("dup")->title, "newer");
  EXPECT_EQ(onDisk("a-backup")->title, "lines 5");
  store->remove("dup-2");
  EXPECT_FALSE(fs::exists(root / "a-backup"));
  ASSERT_EQ(store->sessions.get().size(), 1u);
  EXPECT_EQ(onDisk("dup")->lines.size(), 7u);
}

TEST_F(SessionStoreTest, ALinkedRecordFolderIsNeitherListedNorWrittenThrough) {
  const fs::path outside = dirs.root() / "elsewhere";
  Session s = richSession();
  s.importing.reset();
  fs::create_directories(outside);
  std::ofstream(outside / "session.json") << *encodeSession(s);
  fs::create_directories(root);
  fs::create_symlink(outside, root / s.id);
  auto store = makeStore();
  EXPECT_TRUE(store->sessions.get().empty());
  EXPECT_TRUE(log.contains("records: skipped " + (root / s.id).string() + ": a linked folder"));
  store->rename(s.id, "changed");
  EXPECT_EQ(decodeSession(*platform::storage::readFile(outside / "session.json"))->title, s.title);
}

// A kill during a save leaves its temporary file: the next load removes it, but never one of a live writer.
TEST_F(SessionStoreTest, LoadRemovesTheTemporaryFilesOfSavesWhoseWriterIsGone) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  Session s = richSession();
  writeRecord(s);
  const std::string stale = "session.json.tmp-" + std::to_string(gone) + "-3-0badf00d";
  const std::string ours = "session.json.tmp-" + std::to_string(getpid()) + "-9-0badf00d";
  const std::string running = "session.json.tmp-" + std::to_string(getppid()) + "-1-0badf00d";
  for (const auto& name : {stale, ours, running, std::string("session.json.tmp-notes")}) touch(s.id, name);
  auto store = makeStore();
  ASSERT_EQ(store->sessions.get().size(), 1u);
  EXPECT_FALSE(fs::exists(root / s.id / stale));
  EXPECT_TRUE(fs::exists(root / s.id / ours));
  EXPECT_TRUE(fs::exists(root / s.id / running));
  EXPECT_TRUE(fs::exists(root / s.id / "session.json.tmp-notes"));
  EXPECT_TRUE(log.contains("records: removed 1 unfinished save(s) in " + (root / s.id).string()));
}

// What a view derives from a record is kept while its revision stays: every change of that record, and
// only of that record, gives a new one.
TEST_F(SessionStoreTest, ARecordsRevisionChangesWithItAlone) {
  Session a = richSession(), b = richSession();
  a.importing.reset();
  b.importing.reset();
  b.id = "other";
  writeRecord(a);
  writeRecord(b);
  auto store = makeStore();
  uint64_t ra = store->revision(a.id), rb = store->revision("other");
  EXPECT_NE(ra, rb);
  EXPECT_EQ(store->revision(a.id), ra);
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"line edited", [&] { store->setSource(a.id, "l1", "changed"); }},
      {"renamed", [&] { store->rename(a.id, "new title"); }},
      {"line appended", [&] { store->append(line("l9", 90, "me", "x", "y"), a.id); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    EXPECT_NE(store->revision(a.id), ra) << name;
    ra = store->revision(a.id);
    EXPECT_EQ(store->revision("other"), rb) << name;
  }
  store->begin();
  EXPECT_EQ(store->revision(a.id), ra) << "another record came";
  store->remove("other");
  ASSERT_TRUE(store->adopt(b));
  EXPECT_NE(store->revision("other"), rb) << "removed, and another under its id";
}

TEST_F(SessionStoreTest, MissingRootIsCreated) {
  auto store = makeStore();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(store->root(), root);
}

TEST_F(SessionStoreTest, DefaultRootIsInTheSupportFolder) {
  EXPECT_EQ(SessionStore::defaultRoot().parent_path().parent_path(), dirs.dataHome());
  EXPECT_EQ(SessionStore::defaultRoot().filename(), "Sessions");
}

// A debounced save is written by the store's save queue while the main loop goes on; what the main loop
// saves or removes after it is not undone by that write.
TEST_F(SessionStoreTest, DebouncedSavesAreWrittenOffTheMainLoopAndNeverOverLaterChanges) {
  struct Case {
    const char* name;
    bool live;
    // Runs on the main loop once the held write is let go.
    std::function<void(SessionStore&, const std::string& id)> then;
    std::function<void(const std::string& id)> check;
  };
  const Case cases[] = {
      {"the meeting ends", true, [](SessionStore& store, const std::string&) { store.end(std::nullopt, false); },
       [&](const std::string& id) {
         auto saved = onDisk(id);
         ASSERT_TRUE(saved);
         EXPECT_EQ(saved->lines.size(), 2u);
         EXPECT_TRUE(saved->endedAt);
       }},
      {"the record is removed", false, [](SessionStore& store, const std::string& id) { store.remove(id); },
       [&](const std::string& id) { EXPECT_FALSE(fs::exists(root / id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = makeStore();
    std::string id;
    if (c.live) {
      id = store->begin().id;
    } else {
      Session s = richSession();
      s.importing.reset();
      ASSERT_TRUE(store->adopt(s));
      id = s.id;
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> renames{0};
    std::thread::id writer;
    platform::storage::setBeforeRenameHookForTesting([&](const fs::path&, const fs::path&) {
      if (renames++ == 0) {
        writer = std::this_thread::get_id();
        released.wait_for(5s);
      }
      return std::optional<std::error_code>();
    });
    auto append = [&](const TranscriptLine& l) { c.live ? store->append(l) : store->append(l, id); };
    const auto before = onDisk(id);
    append(line("1", 0, "them", "a"));
    loop.advance(SessionStore::saveDelay);
    EXPECT_EQ(onDisk(id), before) << "the write is still held";
    append(line("2", 1, "them", "b"));
    release.set_value();
    c.then(*store, id);
    store->waitForSaves();
    EXPECT_NE(writer, std::this_thread::get_id());
    c.check(id);
    platform::storage::setBeforeRenameHookForTesting(nullptr);
  }
}

TEST_F(SessionStoreTest, StoreGoneBeforeItsPendingSaveWritesNothing) {
  {
    auto store = makeStore();
    store->begin();
    store->append(line("1", 0, "them", "a"));
  }
  loop.advance(2s);
  EXPECT_TRUE(writes.empty());
}

TEST_F(SessionStoreTest, MarkLiveInRoomOnce) {
  auto store = makeStore();
  store->markLiveInRoom();
  Session s = store->begin();
  store->markLiveInRoom();
  EXPECT_EQ(store->session(s.id)->room, true);
  advance(*store, 1500ms);
  EXPECT_EQ(writesOf(s.id), 1u);
  store->markLiveInRoom();
  advance(*store, 2s);
  EXPECT_EQ(writesOf(s.id), 1u);
}

TEST_F(SessionStoreTest, ARecordLivesInTheFolderItWasLoadedFrom) {
  Session s = richSession();
  s.importing.reset();
  writeRecord("renamed-by-hand", *encodeSession(s));
  touch("renamed-by-hand", "system.aac");
  auto store = makeStore();
  ASSERT_TRUE(store->session(s.id));
  EXPECT_EQ(store->folder(s.id), root / "renamed-by-hand");
  ASSERT_TRUE(testing::runUntil([&] { return store->audioFinished.get() == s.id; }));
  EXPECT_EQ(finisher->taken()[0].file, root / "renamed-by-hand" / "system.m4a");

  store->rename(s.id, "新标题");
  EXPECT_FALSE(fs::exists(root / s.id));
  auto saved = platform::storage::readFile(root / "renamed-by-hand" / "session.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(decodeSession(*saved)->title, "新标题");

  store->remove(s.id);
  EXPECT_FALSE(fs::exists(root / "renamed-by-hand"));
  EXPECT_TRUE(makeStore()->sessions.get().empty());
}

// A name that cannot be looked up (a symlink loop) must neither throw nor be taken for a free one.
TEST_F(SessionStoreTest, BeginAndImportSurviveFolderNamesThatCannotBeLookedUp) {
  fs::create_directories(root);
  const std::string stamp = "20261216-093000";
  fs::create_symlink(root / stamp, root / stamp);
  auto store = makeStore();
  Session live;
  EXPECT_NO_THROW(live = store->begin());
  EXPECT_EQ(live.id, stamp + "-2");

  fs::path loopRoot = dirs.root() / "loop";
  fs::create_symlink(loopRoot, loopRoot);
  SessionStore looping(loopRoot, finisher);
  EXPECT_NO_THROW(looping.begin());
  std::optional<Session> imported;
  EXPECT_NO_THROW(imported = looping.beginImport(dirs.root() / "call.m4a", kStart, 60));
  ASSERT_TRUE(imported);
  EXPECT_TRUE(log.contains("records: could not save " + imported->id + ": "));
}

TEST_F(SessionStoreTest, SkippedRecordsAreLoggedToTheTestsOwnLog) {
  writeRecord("broken", "{not json");
  auto store = makeStore();
  EXPECT_TRUE(log.contains("records: skipped " + (root / "broken" / "session.json").string()));
}

}  // namespace
}  // namespace ondrel
