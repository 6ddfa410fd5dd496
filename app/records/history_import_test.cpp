/*
 * Checks the import at two levels. The mapping tests hand text to decode and sessions and compare
 * the records, using a fixture file and a list of malformed inputs. The HistoryImportRun tests
 * write a real file with a chosen modification date, call run against a store in a temporary
 * folder, and look at the returned count, the stored date and the debug log. The log is how they
 * tell a file that was read and gave nothing from one that was skipped, as run returns 0 for both.
 */
#include "app/records/history_import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/records/session_store.h"
#include "app/records/test_support.h"
#include "app/settings/debug_log.h"
#include "platform/storage/defaults.h"
#include "platform/storage/files.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"
#include "platform/runtime/time_limits.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace records_test;
using namespace std::chrono_literals;

// Without the environment variable the path is relative to the working directory. A file that
// cannot be opened gives "", which then fails as undecodable.
std::string fixtureText() {
  const char* root = std::getenv("ONDREL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : "../..") + "/app/records/testdata/history_export.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes through microseconds to keep half milliseconds: 1714552200500.5 becomes 1714552200500500.
Date ms(double v) { return Date(std::chrono::microseconds(int64_t(v * 1000))); }

TranscriptLine old(std::string id, double t, std::string speaker, std::string src, std::optional<std::string> dst,
                   std::string srcLang, std::string dstLang) {
  TranscriptLine l;
  l.id = std::move(id);
  l.t = t;
  l.speaker = std::move(speaker);
  l.src = std::move(src);
  l.dst = std::move(dst);
  l.srcLang = std::move(srcLang);
  l.dstLang = std::move(dstLang);
  return l;
}

// The number in a line's id is its place in the file, while the list is in time order. In the
// first record 2 and 4 are absent because the mapping drops those lines. 1 and 5 share the time 3
// and keep their file order, and 5 has a translation but no source text.
std::vector<Session> expectedRecords() {
  Session a;
  a.id = "v1-2024-05-01-abc";
  a.startedAt = ms(1714550400000);
  a.endedAt = ms(1714552200500.5);
  a.title = Session::defaultTitle(a.startedAt);
  a.lines = {old("v1-3", 0, "them", "early", std::nullopt, "ja", "zh-Hans"),
             old("v1-1", 3, "me", "早上好", std::nullopt, "zh-Hans", "ja"),
             old("v1-5", 3, "them", "", "只有译文", "ja", "zh-Hans"),
             old("v1-0", 5, "them", "こんにちは", "你好", "ja", "zh-Hans")};
  // The call for the default languages: "en" for them and "zh-Hans" for me.
  Session b;
  b.id = "v1-defaults";
  b.startedAt = ms(1714700000000);
  b.endedAt = ms(1714700060000);
  b.title = Session::defaultTitle(b.startedAt);
  b.lines = {old("v1-0", 0, "them", "hello", std::nullopt, "en", "zh-Hans"),
             old("v1-1", 2.5, "me", "你好", "hi", "zh-Hans", "en")};
  return {a, b};
}

TEST(HistoryImportMapping, FixtureMapsToTheExpectedRecords) {
  pinTimeZone();
  EXPECT_EQ(HistoryImport::sessions(fixtureText()), expectedRecords());
}

TEST(HistoryImportMapping, UnreadableFilesGiveNothing) {
  // In turn: no text, cut JSON, a list at the top, no calls, null calls, a missing end time, an id
  // and a start time of the wrong type, a line without a leg, and a source that is a number.
  const char* cases[] = {"", "{", "[]", "{}", R"({"calls":null})", R"({"calls":[{"id":"a","startedAt":1,"lines":[]}]})",
                         R"({"calls":[{"id":1,"startedAt":1,"endedAt":2,"lines":[]}]})",
                         R"({"calls":[{"id":"a","startedAt":"1","endedAt":2,"lines":[]}]})",
                         R"({"calls":[{"id":"a","startedAt":1,"endedAt":2,"lines":[{"source":"x"}]}]})",
                         R"({"calls":[{"id":"a","startedAt":1,"endedAt":2,"lines":[{"leg":"userToRemote","source":3}]}]})"};
  for (const char* c : cases) {
    EXPECT_FALSE(HistoryImport::decode(c)) << c;
    EXPECT_TRUE(HistoryImport::sessions(c).empty()) << c;
  }
  // A readable file without calls is a success with an empty list, which sessions alone could not
  // tell from a failure.
  EXPECT_TRUE(HistoryImport::decode(R"({"calls":[]})"));
}

class HistoryImportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    pinTimeZone();
    file = dirs.root() / "history-export.json";
    log = dirs.root() / "debug.log";
    setDebugLogPathOverride(log.string());
  }
  // The override is not tied to this object, so it would otherwise still hold for the tests that
  // follow.
  void TearDown() override { setDebugLogPathOverride(std::nullopt); }

  // Sets the date explicitly because run goes by it alone; two writes in quick succession might
  // otherwise look the same or differ by chance.
  void writeFile(const std::string& text, Date modified) {
    // The unnamed stream closes at the end of this statement. Were it still open, its flush would
    // come after utimensat and move the date to now.
    std::ofstream(file, std::ios::trunc) << text;
    auto micros = modified.time_since_epoch().count();
    timespec times[2];
    // Splits microseconds into seconds and nanoseconds: 1714550400500000 gives 1714550400 and
    // 500000000.
    times[0].tv_sec = times[1].tv_sec = micros / 1000000;
    times[0].tv_nsec = times[1].tv_nsec = (micros % 1000000) * 1000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  std::vector<std::string> logLines() {
    std::ifstream in(log);
    std::vector<std::string> out;
    // Cuts off the time at the head of each log line, up to and including the six characters
    // "+0000 ".
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("+0000 ") + 6));
    return out;
  }

  testing::ScopedTempDirs dirs;
  testing::ScopedMainLoop loop{utc(2026, 12, 16)};
  fs::path file, log;
  platform::storage::MemoryDefaults defaults;
};

TEST_F(HistoryImportRun, ImportsOnceAndAgainWhenTheFileChanges) {
  SessionStore store(dirs.root() / "Sessions");
  Date first = *platform::storage::modificationDate(dirs.root());
  writeFile(fixtureText(), first);
  // Read back from the file, so that the expected date has the precision the file system keeps.
  Date stamped = *platform::storage::modificationDate(file);

  EXPECT_EQ(HistoryImport::run(store, file, defaults), 2);
  // The store lists the latest start first, the reverse of the file's order here.
  EXPECT_EQ(store.sessions.get(), (std::vector<Session>{expectedRecords()[1], expectedRecords()[0]}));
  EXPECT_EQ(defaults.date(HistoryImport::importedAtKey), stamped);
  EXPECT_TRUE(fs::exists(dirs.root() / "Sessions" / "v1-defaults" / "session.json"));

  // The date is unchanged, so run returns before reading: the log still holds one line.
  EXPECT_EQ(HistoryImport::run(store, file, defaults), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"history import: 2 meetings from Ondrel 1.x"}));

  std::string more = fixtureText();
  // `"calls": [` is ten characters, so the new call goes in right after the bracket, and its
  // closing comma parts it from the next one.
  more.insert(more.find("\"calls\": [") + 10,
              R"({"id":"new","startedAt":1714800000000,"endedAt":1714800001000,"lines":[{"leg":"userToRemote","source":"x"}]},)");
  writeFile(more, stamped + 10s);
  // The whole file is decoded again, but the two calls already in the store are not counted.
  EXPECT_EQ(HistoryImport::run(store, file, defaults), 1);
  EXPECT_EQ(store.sessions.get().size(), 3u);
  EXPECT_EQ(store.sessions.get().front().id, "v1-new");
  EXPECT_EQ(logLines().back(), "history import: 1 meetings from Ondrel 1.x");
  EXPECT_EQ(defaults.date(HistoryImport::importedAtKey), stamped + 10s);
}

TEST_F(HistoryImportRun, AMissingFileIsNotMarkedImportedAnUndecodableOneIsUntilRepaired) {
  SessionStore store(dirs.root() / "Sessions");
  // No date is stored for a missing file, so one that turns up later is imported whatever its
  // date.
  EXPECT_EQ(HistoryImport::run(store, file, defaults), 0);
  EXPECT_FALSE(defaults.date(HistoryImport::importedAtKey));
  EXPECT_TRUE(logLines().empty());

  for (const char* broken : {R"({"notCalls": []})", R"({"calls": [{"id": "x"}]})", "{\"calls\": ["}) {
    SCOPED_TRACE(broken);
    writeFile(broken, utc(2026, 1, 1));
    // Each round writes the same date, so without this the second and third files would be skipped
    // unread.
    defaults.remove(HistoryImport::importedAtKey);
    const auto lines = logLines().size();
    EXPECT_EQ(HistoryImport::run(store, file, defaults), 0);
    EXPECT_EQ(defaults.date(HistoryImport::importedAtKey), utc(2026, 1, 1));
    ASSERT_EQ(logLines().size(), lines + 1);
    EXPECT_EQ(logLines().back(), "history import: 0 meetings from Ondrel 1.x");
    EXPECT_EQ(HistoryImport::run(store, file, defaults), 0);
    EXPECT_EQ(logLines().size(), lines + 1) << "the same file is not read again";
  }

  // Repaired, the file has a later date and is taken then.
  writeFile(fixtureText(), utc(2026, 1, 2));
  EXPECT_EQ(HistoryImport::run(store, file, defaults), 2);
  EXPECT_EQ(defaults.date(HistoryImport::importedAtKey), utc(2026, 1, 2));
  EXPECT_EQ(logLines().back(), "history import: 2 meetings from Ondrel 1.x");
}

// Call times no record can hold are held to its range, so the meeting survives the next launch.
TEST_F(HistoryImportRun, FarOffCallTimesAreKeptWithinTheRecordRange) {
  // 1.7e15 milliseconds is some 54,000 years after 1970, and 1e300 would overflow any integer
  // count. The start and the end are both held to the latest date, so the order of the two still
  // stands.
  writeFile(R"({"calls":[{"id":"far","startedAt":1.7e15,"endedAt":1e300,"lines":[{"leg":"userToRemote","source":"x"}]},
                        {"id":"early","startedAt":-1e17,"endedAt":-1e17,"lines":[{"leg":"userToRemote","source":"y"}]}]})",
            utc(2026, 1, 1));
  {
    SessionStore store(dirs.root() / "Sessions");
    EXPECT_EQ(HistoryImport::run(store, file, defaults), 2);
  }
  // The first store is gone by now, so these values come from the files it wrote.
  SessionStore again(dirs.root() / "Sessions");
  ASSERT_TRUE(again.session("v1-far"));
  EXPECT_EQ(again.session("v1-far")->startedAt, platform::runtime::latestDate());
  EXPECT_EQ(again.session("v1-far")->endedAt, platform::runtime::latestDate());
  ASSERT_TRUE(again.session("v1-early"));
  EXPECT_EQ(again.session("v1-early")->startedAt, platform::runtime::earliestDate());
}

TEST_F(HistoryImportRun, AStoredValueOfAnotherTypeCountsAsNone) {
  SessionStore store(dirs.root() / "Sessions");
  // Taken as a date, this would be later than the file's and run would return 0. The count of 2
  // shows that the string was not used.
  defaults.setString(HistoryImport::importedAtKey, "2030-01-01");
  writeFile(fixtureText(), utc(2026, 1, 1));
  EXPECT_EQ(HistoryImport::run(store, file, defaults), 2);
}

}  // namespace
}  // namespace ondrel
