/*
 * Checks the stored JSON form of the notes in both directions, their equality, the identities of
 * their parts, and the ordering and role matching of terms. The JSON tests cover which keys are
 * left out, which nulls survive and what happens to unknown keys.
 */
#include "app/records/meeting_notes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/records/record_json.h"

namespace ondrel {
namespace {

using nlohmann::json;

TEST(MeetingNotes, SparseNotesWriteNoOptionalKeysAndReadBackEqual) {
  MeetingNotes n;
  n.summary = "s";
  NoteTopic t;
  t.start = 3;
  t.title = "a";
  t.points = {"p"};
  n.topics = {t};
  n.todos = {NoteItem{"do", std::nullopt, 0, std::nullopt}};
  json j = notesToJson(n);
  EXPECT_FALSE(j.contains("title"));
  EXPECT_FALSE(j.contains("updatedAt"));
  EXPECT_FALSE(j["topics"][0].contains("fishbone"));
  EXPECT_FALSE(j["topics"][0].contains("pointTimes"));
  EXPECT_FALSE(j["todos"][0].contains("owner"));
  EXPECT_FALSE(j["todos"][0].contains("t"));
  // Searches the whole text, so a null written for any unset field fails here, even one not named
  // above.
  EXPECT_EQ(records_json::dump(j)->find("null"), std::string::npos);
  auto back = notesFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

// A null means two things here: in pointTimes it is a gap to keep, while as an owner it reads the
// same as no key.
TEST(MeetingNotes, PointTimesKeepGapsAndNullOwnerIsAbsent) {
  auto n = notesFromJson(json::parse(R"({"summary":"","topics":[{"start":1,"title":"a","summary":"","points":["x","y","z"],
    "pointTimes":[12.5,null,40],"extra":1}],"conclusions":[],"todos":[{"text":"t","owner":null,"support":2}],
    "terms":[],"covered":4,"final":false,"more":true})"));
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->topics[0].pointTimes);
  EXPECT_EQ(*n->topics[0].pointTimes, (std::vector<std::optional<double>>{12.5, std::nullopt, 40.0}));
  EXPECT_FALSE(n->todos[0].owner);
  EXPECT_EQ(n->todos[0].support, 2);
  std::string again = *records_json::dump(notesToJson(*n));
  // Unknown keys are accepted on reading but not carried along, so writing the notes again drops
  // them.
  EXPECT_EQ(again.find("extra"), std::string::npos);
  EXPECT_NE(again.find("null"), std::string::npos);  // the gap in pointTimes
}

TEST(MeetingNotes, EqualityCoversUpdatedAtAndFinal) {
  MeetingNotes a, b;
  b.final = true;
  EXPECT_NE(a, b);
  // Starting again from `a` leaves a single field different in each comparison.
  b = a;
  // The epoch is still a set value, so it differs from an absent time.
  b.updatedAt = Date{};
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
}

TEST(MeetingNotes, Identities) {
  NoteTopic t;
  t.start = 125.7;
  t.title = "预算";
  EXPECT_EQ(t.id(), "125-预算");
  NoteTopic u = t;
  // Rounding would turn 125.7 into 126 and 125.1 into 125; the ids agree only because the start is
  // truncated.
  u.start = 125.1;
  EXPECT_EQ(u.id(), t.id());
  EXPECT_EQ((FishboneBranch{"人力", "加班", std::nullopt, 0}).id(), "人力加班");
  EXPECT_EQ((NoteItem{"x", "o", 1, 2.0}).id(), "x");
  EXPECT_EQ((NoteTerm{"n", "note", {}}).id(), "n");
}

// B and D have heard forms, so they move ahead of A and C, and neither pair changes its own order.
TEST(NoteTermTest, OrderedPutsHeardTermsFirstStably) {
  std::vector<NoteTerm> in = {{"A", "", {}}, {"B", "", {"b"}}, {"C", "", {}}, {"D", "", {"d1", "d2"}}};
  std::vector<std::string> names;
  for (const auto& t : NoteTerm::ordered(in)) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "D", "A", "C"}));
  EXPECT_TRUE(NoteTerm::ordered({}).empty());
}

// 李四 matches two roles but is expected once, and 会场 is left out because its note holds none.
TEST(NoteTermTest, PeopleMatchesRoleWordsIgnoringCase) {
  std::vector<NoteTerm> in = {{"张三", "公司的首席科学家", {}},
                              {"Bob", "ceo of a startup", {}},
                              {"会场", "会议地点", {}},
                              {"李四", "董事兼总裁", {}},
                              {"Ann", "Podcast HOST", {}}};
  EXPECT_EQ(NoteTerm::people(in), (std::vector<std::string>{"张三", "Bob", "李四", "Ann"}));
  // Pins the length of the list, so adding or removing a role means changing this number as well.
  EXPECT_EQ(NoteTerm::roles().size(), 27u);
}

}  // namespace
}  // namespace ondrel
