/*
 * Checks that session records survive being written as JSON and read back, that malformed records
 * are refused whole, and that titles follow their rules. The record tests build a Session or a
 * JSON text, pass it through encodeSession or decodeSession and compare the outcome; both report
 * failure by an empty result. Expected local times rest on the zone that the fixture pins before
 * each of its tests, eight hours ahead of UTC.
 */
#include "app/records/session.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/records/records_locale.h"
#include "app/records/test_support.h"

namespace ondrel {
namespace {

using namespace records_test;

// Binary mode keeps line endings as they are on disk, since the result is compared byte for byte.
// A file that cannot be opened gives an empty string, which then shows up as a mismatch.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string testdata(const std::string& name) {
  // Without the variable the path is relative, so the test must then run two levels below the
  // source root.
  const char* root = std::getenv("ONDREL_SOURCE_DIR");
  return std::string(root ? root : "../..") + "/app/records/testdata/" + name;
}

class SessionTest : public ::testing::Test {
 protected:
  // Pinning again before each test undoes a zone that an earlier test has set, as the default
  // title test does.
  void SetUp() override { pinTimeZone(); }
};

TEST_F(SessionTest, RichRecordMatchesGoldenFileAndReadsBackEqual) {
  Session s = richSession();
  auto text = encodeSession(s);
  ASSERT_TRUE(text);
  // The comparison is exact, so key order, indentation and even a newline added at the end of the
  // golden file matter. Equality after reading back also needs whole-second dates in richSession,
  // because writing drops fractions.
  EXPECT_EQ(*text, readFile(testdata("session_rich.json")));
  auto back = decodeSession(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST_F(SessionTest, FreshRecordWritesOnlyRequiredKeys) {
  Session s;
  s.id = "20241103-093000";
  s.title = Session::defaultTitle(utc(2024, 11, 3, 1, 30));
  s.startedAt = utc(2024, 11, 3, 1, 30);
  auto text = encodeSession(s);
  ASSERT_TRUE(text);
  // Keys come out in alphabetical order with two spaces of indent, and non-ASCII text is written
  // raw, not escaped. The empty lines array and the false hasAudio are still written because the
  // decoder requires them. The title shows 09:30 for 01:30 UTC.
  EXPECT_EQ(*text,
            "{\n  \"hasAudio\": false,\n  \"id\": \"20241103-093000\",\n  \"lines\": [],\n"
            "  \"startedAt\": \"2024-11-03T01:30:00Z\",\n  \"title\": \"会议 11月3日 09:30\"\n}");
}

TEST_F(SessionTest, LineWithoutOptionalFieldsIsWrittenWithoutThem) {
  Session s;
  s.id = "x";
  s.title = "t";
  s.lines = {line("a", 2, "me", "hi")};
  auto text = encodeSession(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"dst\""), std::string::npos);
  EXPECT_EQ(text->find("\"voice\""), std::string::npos);
  EXPECT_EQ(text->find("\"via\""), std::string::npos);
  // Catches an absent optional written as a null value under any key; the sample texts do not
  // contain the word themselves.
  EXPECT_EQ(text->find("null"), std::string::npos);
}

TEST_F(SessionTest, FractionOfSecondIsDroppedOnWriting) {
  Session s;
  s.id = "x";
  s.title = "t";
  // 5.9 seconds must become 5, not round up to 6. The decoder refuses dates with a fraction, so a
  // written one would make the record unreadable.
  s.startedAt = utc(2024, 1, 2, 3, 4, 5) + std::chrono::milliseconds(900);
  auto back = decodeSession(*encodeSession(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->startedAt, utc(2024, 1, 2, 3, 4, 5));
}

TEST_F(SessionTest, NonFiniteNumberCannotBeWritten) {
  Session s;
  s.id = "x";
  s.title = "t";
  // JSON has no form for NaN, so the whole encoding fails instead of leaving a line with a damaged
  // time.
  s.lines = {line("a", std::nan(""), "me", "hi")};
  EXPECT_FALSE(encodeSession(s));
}

TEST_F(SessionTest, UnknownKeysAndNullOptionalsAreAccepted) {
  // The unknown keys sit both inside a line and at the top level, and null stands for an absent
  // value in endedAt and dst. The voice maps are keyed by the voice number as text, so "2" belongs
  // to voice 2.
  auto s = decodeSession(R"({"id":"a","title":"t","startedAt":"2024-01-01T00:00:00Z","lines":[
    {"id":"1","t":3,"speaker":"them","src":"x","srcLang":"en","dstLang":"zh","voice":2,"future":1,"dst":null}],
    "hasAudio":true,"endedAt":null,"later":{"x":1},"voiceNames":{"2":"Ann"},
    "voiceGuesses":{"2":{"name":"Ann","evidence":"I am Ann"}}})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->endedAt);
  ASSERT_EQ(s->lines.size(), 1u);
  EXPECT_EQ(s->lines[0].voice, 2);
  EXPECT_FALSE(s->lines[0].dst);
  EXPECT_EQ(s->voiceNames->at("2"), "Ann");
  EXPECT_EQ(s->voiceGuesses->at("2").evidence, "I am Ann");
  auto again = encodeSession(*s);
  // Unknown keys are skipped on reading, not carried along, so saving a record again loses them.
  EXPECT_EQ(again->find("future"), std::string::npos);
  EXPECT_EQ(again->find("later"), std::string::npos);
}

TEST_F(SessionTest, DateWithOffsetIsRead) {
  auto s = decodeSession(
      R"({"id":"a","title":"t","startedAt":"2024-01-01T08:00:00+08:00","lines":[],"hasAudio":false})");
  ASSERT_TRUE(s);
  // 08:00 at +08:00 is midnight UTC: the offset is applied, not ignored.
  EXPECT_EQ(s->startedAt, utc(2024, 1, 1));
}

TEST_F(SessionTest, BrokenRecordsDoNotDecode) {
  const std::string line = R"({"id":"1","t":3,"speaker":"them","src":"x","srcLang":"en","dstLang":"zh"})";
  // Builds a record that is valid unless an argument breaks it. The extra text goes after the last
  // key, so it must bring its own leading comma; started includes its quotes so that a case can
  // pass a bare number.
  auto record = [&](const std::string& extra, const std::string& lines = "[]",
                    const std::string& started = "\"2024-01-01T00:00:00Z\"") {
    return R"({"id":"a","title":"t","startedAt":)" + started + R"(,"lines":)" + lines + R"(,"hasAudio":false)" +
           extra + "}";
  };
  // The members of a valid notes object without the braces, so a case can append a key or cut the
  // text. Cutting before "topics" leaves only the summary and its comma.
  const std::string notesOk = R"("summary":"s","topics":[],"conclusions":[],"todos":[],"terms":[],"covered":0,"final":false)";
  struct Case {
    const char* name;
    std::string json;
  };
  // One fault anywhere refuses the whole record, even in an optional key or in the second of two
  // lines. Null is refused for required keys such as title, unlike for optional ones.
  const Case cases[] = {
      {"not json", "{\"id\":"},
      {"array at top", "[]"},
      {"empty text", ""},
      {"missing id", R"({"title":"t","startedAt":"2024-01-01T00:00:00Z","lines":[],"hasAudio":false})"},
      {"missing hasAudio", R"({"id":"a","title":"t","startedAt":"2024-01-01T00:00:00Z","lines":[]})"},
      {"null title", R"({"id":"a","title":null,"startedAt":"2024-01-01T00:00:00Z","lines":[],"hasAudio":false})"},
      {"date with fraction", record("", "[]", "\"2024-01-01T00:00:00.5Z\"")},
      {"date without zone", record("", "[]", "\"2024-01-01T00:00:00\"")},
      {"date as number", record("", "[]", "0")},
      {"impossible date", record("", "[]", "\"2024-02-30T00:00:00Z\"")},
      {"hasAudio as number", R"({"id":"a","title":"t","startedAt":"2024-01-01T00:00:00Z","lines":[],"hasAudio":1})"},
      {"lines not array", record("", "{}")},
      {"line without srcLang", record("", R"([{"id":"1","t":3,"speaker":"them","src":"x","dstLang":"zh"}])")},
      {"line t as text", record("", R"([{"id":"1","t":"3","speaker":"them","src":"x","srcLang":"en","dstLang":"zh"}])")},
      {"line voice fractional", record("", R"([{"id":"1","t":3,"speaker":"them","src":"x","srcLang":"en","dstLang":"zh","voice":1.5}])")},
      {"second line bad", record("", "[" + line + R"(,{"id":"2"}])")},
      {"renamed as text", record(R"(,"renamed":"yes")")},
      {"voiceNames value number", record(R"(,"voiceNames":{"1":2})")},
      {"guess without evidence", record(R"(,"voiceGuesses":{"1":{"name":"a"}})")},
      {"notes without covered", record(R"(,"notes":{"summary":"s","topics":[],"conclusions":[],"todos":[],"terms":[],"final":false})")},
      {"notes without final", record(R"(,"notes":{"summary":"s","topics":[],"conclusions":[],"todos":[],"terms":[],"covered":0})")},
      {"notes without terms", record(R"(,"notes":{"summary":"s","topics":[],"conclusions":[],"todos":[],"covered":0,"final":false})")},
      {"notes null summary", record(R"(,"notes":{"summary":null,"topics":[],"conclusions":[],"todos":[],"terms":[],"covered":0,"final":false})")},
      {"topic without points", record(R"(,"notes":{)" + notesOk.substr(0, notesOk.find("\"topics\"")) +
                                      R"("topics":[{"start":1,"title":"a","summary":""}],"conclusions":[],"todos":[],"terms":[],"covered":0,"final":false})")},
      {"item support missing", record(R"(,"notes":{"summary":"s","topics":[],"conclusions":[{"text":"a"}],"todos":[],"terms":[],"covered":0,"final":false})")},
      {"pointTimes holds text", record(R"(,"notes":{"summary":"s","topics":[{"start":1,"title":"a","summary":"","points":[],"pointTimes":["x"]}],"conclusions":[],"todos":[],"terms":[],"covered":0,"final":false})")},
      {"branch without support", record(R"(,"notes":{"summary":"s","topics":[{"start":1,"title":"a","summary":"","points":[],"fishbone":{"question":"q","branches":[{"label":"l","detail":"d"}]}}],"conclusions":[],"todos":[],"terms":[],"covered":0,"final":false})")},
      {"updatedAt with fraction", record(R"(,"notes":{)" + notesOk + R"(,"updatedAt":"2024-01-01T00:00:00.1Z"})")},
  };
  // Proves that the shared pieces decode when nothing is broken. Without it, a typo in them would
  // let the cases below pass for the wrong reason.
  ASSERT_TRUE(decodeSession(record(",\"notes\":{" + notesOk + "}", "[" + line + "]"))) << "control";
  for (const auto& c : cases) EXPECT_FALSE(decodeSession(c.json)) << c.name;
}

TEST_F(SessionTest, DefaultTitleUsesLocalTimeWithoutLeadingZeros) {
  // 22:05 UTC is already 06:05 on the next day in the pinned zone. Month and day lose leading
  // zeros, while hour and minute keep them.
  EXPECT_EQ(Session::defaultTitle(utc(2024, 3, 4, 22, 5)), "会议 3月5日 06:05");
  // The title must follow a zone changed while the program runs.
  pinTimeZone("UTC");
  EXPECT_EQ(Session::defaultTitle(utc(2024, 12, 31, 0, 9)), "会议 12月31日 00:09");
}

TEST_F(SessionTest, DisplayTitleRules) {
  Date thisYear = records_locale::now() - std::chrono::hours(1);
  // A fixed date in 2001, so it stays in an earlier year whenever the test runs.
  Date lastYear = utc(2001, 6, 1, 4);
  auto make = [](Date start, std::string title, std::optional<bool> renamed) {
    Session s;
    s.startedAt = start;
    s.title = std::move(title);
    s.renamed = renamed;
    return s;
  };
  // Takes and returns the session by value, so the helpers can be nested around make.
  auto withNotesTitle = [](Session s, std::string t) {
    MeetingNotes n;
    n.title = std::move(t);
    s.notes = n;
    return s;
  };
  auto withSource = [](Session s, std::string f) {
    s.sourceFile = std::move(f);
    return s;
  };
  // Expected dates come from the same locale helper, so these cases check which rule is chosen,
  // not how a date is spelled.
  const std::string fallbackLast = "会议 " + records_locale::dateText(lastYear, "MMMdHHmm");
  struct Case {
    const char* name;
    Session s;
    std::string expected;
  };
  // With renamed unset, a title that does not look like a default one is kept; with renamed false
  // even "周会" gives way. An empty notes title is passed over for the source file name, then for
  // the date.
  const Case cases[] = {
      {"renamed keeps a default-looking title", make(lastYear, "会议 我的", true), "会议 我的"},
      {"own title without renamed", make(lastYear, "周会", std::nullopt), "周会"},
      {"renamed false and own title", withSource(make(lastYear, "周会", false), "a.mp3"), "a"},
      {"notes title, current year", withNotesTitle(make(thisYear, "会议 x", std::nullopt), "预算"),
       records_locale::dateText(thisYear, "MMMd") + " 预算"},
      {"notes title, earlier year", withNotesTitle(make(lastYear, "会议 x", std::nullopt), "预算"),
       records_locale::dateText(lastYear, "yMMMd") + " 预算"},
      {"empty notes title falls to source", withSource(withNotesTitle(make(lastYear, "会议 x", std::nullopt), ""), "b.wav"), "b"},
      {"two extensions lose the last", withSource(make(lastYear, "会议 x", std::nullopt), "talk.final.mp4"), "talk.final"},
      {"empty notes title falls to date", withNotesTitle(make(lastYear, "会议 x", std::nullopt), ""), fallbackLast},
      {"date fallback", make(lastYear, "会议 x", std::nullopt), fallbackLast},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.displayTitle(), c.expected) << c.name;
}

// Needs no pinned zone, hence no fixture.
TEST(VoiceKey, IsPlainDecimal) {
  EXPECT_EQ(voiceKey(3), "3");
  EXPECT_EQ(voiceKey(-12), "-12");
  EXPECT_EQ(voiceKey(0), "0");
}

}  // namespace
}  // namespace ondrel
