/*
 * Checks how records are shown in lists: sections, times, lengths, titles, previews, language
 * pairs and place tags. The fixture fixes the clock and the time zone, and its session builder
 * makes bare records that the tests fill with lines. Many expected texts are written out in
 * Chinese; texts whose layout belongs to the locale are asked from records_locale and compared.
 * One test switches to English strings in a temporary folder, which the teardown undoes.
 */
#include "app/records/record_list.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/records/records_locale.h"
#include "app/records/test_support.h"
#include "app/settings/ondrel_languages.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace records_test;

// Wednesday 16 December 2026, 12:00 in Shanghai.
const Date kNow = utc(2026, 12, 16, 4);

class RecordListTest : public ::testing::Test {
 protected:
  void SetUp() override { pinTimeZone(); }
  // Folder and language outlive a single test. Without this reset the English interface of the
  // short-pair test would carry over into tests that expect Chinese texts.
  void TearDown() override {
    platform::text::setLocalizationFolderForTesting(std::nullopt);
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans"});
  }
  // records_locale::now() reads the main loop's date, so today, yesterday and the length of a
  // running record are measured from kNow.
  testing::ScopedMainLoop loop{kNow};

  // The title is the default one for the start, so the record counts as untitled until a test
  // changes that. Records made without an id all share "s".
  static Session at(Date start, std::string id = "s") {
    Session s;
    s.id = std::move(id);
    s.title = Session::defaultTitle(start);
    s.startedAt = start;
    return s;
  }
};

// A section ends when the next record belongs to another one, so 1 November after 2 October opens
// a second November. Yesterday lies in the same week as Monday but gets its own section, as the
// day takes precedence over the week.
TEST_F(RecordListTest, GroupsByDayWeekAndMonth) {
  std::vector<Session> list = {
      at(utc(2026, 12, 16, 1), "today"),     at(utc(2026, 12, 15, 1), "yesterday"),
      at(utc(2026, 12, 14, 1), "monday"),    at(utc(2026, 11, 20, 1), "nov1"),
      at(utc(2026, 11, 2, 1), "nov2"),       at(utc(2026, 10, 2, 1), "oct"),
      at(utc(2026, 11, 1, 1), "nov-again"),  at(utc(2025, 11, 20, 1), "lastyear"),
  };
  auto groups = RecordList::groups(list);
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const Session* s : g.sessions) ids.push_back(s->id);
    got.emplace_back(g.title, ids);
  }
  // Month titles carry the year only outside the current one: "MMMM" for November 2026, "yMMMM"
  // for November 2025.
  const std::string nov = records_locale::dateText(utc(2026, 11, 20, 1), "MMMM");
  const std::string oct = records_locale::dateText(utc(2026, 10, 2, 1), "MMMM");
  const std::string lastYear = records_locale::dateText(utc(2025, 11, 20, 1), "yMMMM");
  decltype(got) expected = {{"今天", {"today"}},          {"昨天", {"yesterday"}},
                            {"本周", {"monday"}},         {nov, {"nov1", "nov2"}},
                            {oct, {"oct"}},               {nov, {"nov-again"}},
                            {lastYear, {"lastyear"}}};
  EXPECT_EQ(got, expected);
  EXPECT_NE(nov, lastYear);
  EXPECT_NE(lastYear.find("2025"), std::string::npos);
  // The sections of the starts alone: November met again after October is a section of its own.
  std::vector<Date> starts;
  for (const auto& s : list) starts.push_back(s.startedAt);
  EXPECT_EQ(RecordList::sections(starts), (std::vector<size_t>{0, 1, 2, 3, 3, 4, 5, 6}));
  EXPECT_TRUE(RecordList::sections({}).empty());
}

// The further back the start, the coarser the text: a time for today, a weekday within the week,
// then month and day. rowTime adds hour and minute to the last two.
TEST_F(RecordListTest, RowTimesFollowTheDay) {
  Session today = at(utc(2026, 12, 16, 1, 30));
  Session monday = at(utc(2026, 12, 14, 1, 30));
  Session old = at(utc(2026, 3, 4, 1, 30));
  EXPECT_EQ(RecordList::when(today), "09:30");
  EXPECT_EQ(RecordList::when(monday), records_locale::dateText(monday.startedAt, "EEE"));
  EXPECT_EQ(RecordList::when(old), "3月4日");
  EXPECT_EQ(RecordList::rowTime(monday), records_locale::dateText(monday.startedAt, "EEEHHmm"));
  EXPECT_EQ(RecordList::rowTime(old), records_locale::dateText(old.startedAt, "MMMdHHmm"));
}

// Seconds are dropped, not rounded: 3599 s gives 59 minutes. A zero minute part is left out, and
// an end before the start (-100 s) reads as less than one minute.
TEST_F(RecordListTest, Length) {
  struct Case {
    int seconds;
    const char* text;
  } cases[] = {{59, "不到 1 分钟"},      {-100, "不到 1 分钟"},    {59 * 60 + 59, "59 分钟"},
               {3600, "1 小时"},         {61 * 60, "1 小时 1 分"}, {7200, "2 小时"}};
  for (const auto& c : cases) {
    Session s = at(utc(2026, 12, 1));
    s.endedAt = s.startedAt + std::chrono::seconds(c.seconds);
    EXPECT_EQ(RecordList::length(s), c.text) << c.seconds;
  }
  Session live = at(kNow - std::chrono::minutes(5));
  EXPECT_EQ(RecordList::length(live), "5 分钟");
}

// The Hant script wins over the region, so "zh-Hant-CN" gives "zh-TW". Case is kept, so "EN" does
// not become "en", and separators alone give an empty code.
TEST_F(RecordListTest, LanguageCodes) {
  struct Case {
    const char* code;
    const char* lang;
  } cases[] = {{"zh-Hant", "zh-TW"}, {"zh_TW", "zh-TW"}, {"zh-HK", "zh-TW"}, {"zh-Hant-CN", "zh-TW"},
               {"zh-Hans", "zh-CN"}, {"zh-MO", "zh-CN"}, {"en-US", "en"},    {"EN", "EN"},
               {"", ""},             {"-_", ""}};
  for (const auto& c : cases) EXPECT_EQ(RecordList::lang(c.code), c.lang) << c.code;
}

// `pair` counts normalised languages while `flags` counts the codes as stored, so the two can pick
// different winners for one record.
TEST_F(RecordListTest, LanguagePairAndFlags) {
  Session s = at(kNow);
  auto them = [](std::string id, std::string from, std::string to) {
    auto l = line(std::move(id), 0, "them", "x");
    l.srcLang = std::move(from);
    l.dstLang = std::move(to);
    return l;
  };
  s.lines = {them("1", "en-US", "zh-Hans"), them("2", "en", "zh-CN"), them("3", "ja", "zh-CN"),
             line("4", 0, "me", "x")};
  // "en-US" to "zh-Hans" and "en" to "zh-CN" normalise to one pair, so English has two lines
  // against one for Japanese.
  EXPECT_EQ(RecordList::pair(s, true), "英 → 中");
  EXPECT_EQ(RecordList::pair(s, false), "英语 → 中文");
  ASSERT_TRUE(RecordList::flags(s));  // raw keys tie; either flag pair is fine
  Session vi = at(kNow);
  vi.lines = {them("1", "vi", "zh-CN")};
  EXPECT_EQ(RecordList::pair(vi, true), "VI → 中");
  EXPECT_EQ(RecordList::pair(vi, false), "VI → 中文");
  Session unknown = at(kNow);
  unknown.lines = {them("1", "xx", "zh-CN")};
  EXPECT_FALSE(RecordList::flags(unknown));
  EXPECT_TRUE(RecordList::pair(unknown, false));
  Session same = at(kNow);
  same.lines = {them("1", "zh-Hans", "zh-CN")};
  // Both codes normalise to "zh-CN", and the same language on both sides makes no pair.
  EXPECT_FALSE(RecordList::pair(same, false));
  EXPECT_FALSE(RecordList::flags(same));
  // Counted over every run of a pair, the user's lines between them aside.
  Session runs = at(kNow);
  runs.lines = {them("1", "ja", "en"), line("2", 0, "me", "x"), them("3", "ja", "en"), them("4", "de", "en"),
                them("5", "de", "en"), them("6", "de", "en"), them("7", "ja", "en"), line("8", 0, "me", "x"),
                them("9", "ja-JP", "en")};
  // Japanese has four lines (1, 3, 7 and 9, as "ja-JP" becomes "ja") against three for German.
  // German has the longest unbroken run, but the total decides.
  EXPECT_EQ(RecordList::pair(runs, false), "日语 → 英语");
  Session german = at(kNow);
  german.lines = {them("1", "de", "en")};
  // As stored, "ja" and "de" have three lines each and "ja-JP" only one; "de" sorts before "ja".
  EXPECT_EQ(RecordList::flags(runs), RecordList::flags(german)) << "raw keys tie: the first in key order";
  Session mine = at(kNow);
  mine.lines = {line("1", 0, "me", "x")};
  EXPECT_FALSE(RecordList::pair(mine, false));
  EXPECT_FALSE(RecordList::flags(mine));
}

TEST_F(RecordListTest, ShortPairOutsideAChineseInterface) {
  testing::ScopedTempDirs dirs;
  auto folder = dirs.root() / "l10n";
  std::filesystem::create_directories(folder / "en");
  // The Chinese text is the key of each entry. The unnamed stream closes at the end of this
  // statement, so the file is complete before the folder is put to use.
  std::ofstream(folder / "en" / "records.json") << R"({"英语":"English","中文":"Chinese"})";
  platform::text::setLocalizationFolderForTesting(folder);
  platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
  // The short form depends on the interface, capital codes here and single characters in Chinese,
  // so the test stops if the English setting did not take.
  ASSERT_FALSE(records_locale::uiIsChinese());
  Session s = at(kNow);
  auto l = line("1", 0, "them", "x");
  l.srcLang = "en";
  l.dstLang = "zh-CN";
  s.lines = {l};
  EXPECT_EQ(RecordList::pair(s, true), "EN → ZH");
  EXPECT_EQ(RecordList::pair(s, false), "English → Chinese");
}

// The limit depends on the script: five Chinese characters pass and four do not, while Latin text
// passes at twelve letters and fails at eleven.
TEST_F(RecordListTest, SentenceTestAndLeadLine) {
  struct Case {
    const char* text;
    bool meaningful;
  } cases[] = {{"123, 456!!", false},     {"四个汉字", false},       {"五个汉字啊", true},
               {"abcdefghijk", false},    {"abcdefghijkl", true},    {"hello world again", true},
               {"かなカナかな", true},     {"", false}};
  for (const auto& c : cases) EXPECT_EQ(RecordList::meaningful(c.text), c.meaningful) << c.text;

  Session s = at(kNow);
  EXPECT_FALSE(RecordList::lead(s));
  s.lines = {line("a", 0, "them", ""), line("b", 1, "them", "ok")};
  // With no line that reads as a sentence the first one leads, even if its text is empty.
  EXPECT_EQ(RecordList::lead(s)->id, "a");
  s.lines.push_back(line("c", 2, "them", "short", "这是一句完整的话"));
  // The source "short" would not qualify; the line leads because the other speaker's lines are
  // read by their translation.
  EXPECT_EQ(RecordList::lead(s)->id, "c");
  EXPECT_EQ(RecordList::text(s.lines[2]), "这是一句完整的话");
  EXPECT_EQ(RecordList::text(line("d", 0, "me", "  mine \n", "译文")), "mine");
}

// The lead of a record is kept between questions; every kind of edit after a question must show in the next.
TEST_F(RecordListTest, LeadAndPreviewFollowEveryEditOfTheLines) {
  const std::string longLine = "a long enough english line";
  // No line here reads as a sentence, so "a" leads; in `second` it is "b". The sessions are
  // untitled, so the preview leaves the lead out.
  const std::vector<TranscriptLine> none = {line("a", 0, "them", "hi"), line("b", 1, "them", "ok"),
                                            line("c", 2, "them", "yes")};
  const std::vector<TranscriptLine> second = {line("a", 0, "them", "hi"), line("b", 1, "them", longLine),
                                              line("c", 2, "them", "yes")};
  // An empty `lead` stands for no lead and a null `preview` for no preview.
  struct Case {
    const char* name;
    std::vector<TranscriptLine> before;
    std::function<void(Session&)> edit;
    const char* lead;
    const char* preview;
  } cases[] = {
      {"line added", none, [&](Session& s) { s.lines.push_back(line("d", 3, "them", longLine)); }, "d", "hi ok yes"},
      {"text made meaningful", none, [&](Session& s) { s.lines[1].src = longLine; }, "b", "hi yes"},
      {"translation added", none, [&](Session& s) { s.lines[2].dst = SharedText(longLine); }, "c", "hi ok"},
      {"first line removed", none, [](Session& s) { s.lines.erase(s.lines.begin()); }, "b", "yes"},
      {"lines replaced", none,
       [&](Session& s) { s.lines = {line("x", 0, "them", longLine), line("y", 1, "them", "z")}; }, "x", "z"},
      {"lead made short", second, [](Session& s) { s.lines[1].src = "no"; }, "a", "no yes"},
      {"lead removed", second, [](Session& s) { s.lines.erase(s.lines.begin() + 1); }, "a", "yes"},
      {"lead's speaker changed", {line("a", 0, "them", "hi"), line("b", 1, "them", "ok", longLine)},
       [](Session& s) { s.lines[1].speaker = "me"; }, "a", "ok"},
      {"line before the lead made meaningful", second, [&](Session& s) { s.lines[0].src = longLine + "!"; }, "a",
       "a long enough english line yes"},
      {"all removed", second, [](Session& s) { s.lines.clear(); }, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = at(kNow);
    s.lines = c.before;
    (void)RecordList::lead(s);
    (void)RecordList::preview(s);
    (void)RecordList::rowTitle(s);
    // In the speaker case line "b" reads as its long translation while it is "them" and as "ok"
    // once it is "me", so the lead falls back to "a".
    c.edit(s);
    auto lead = RecordList::lead(s);
    EXPECT_EQ(lead ? lead->id.str() : "", c.lead);
    EXPECT_EQ(RecordList::preview(s), c.preview ? std::optional<std::string>(c.preview) : std::nullopt);
  }

  // Another record of the same id in between, and one asked about while the other was kept.
  Session one = at(kNow), other = at(kNow);
  one.lines = none;
  other.lines = second;
  // Both records have the id "s" here, so an answer kept by id alone would give one of them the
  // other's lead.
  EXPECT_EQ(RecordList::lead(one)->id, "a");
  EXPECT_EQ(RecordList::lead(other)->id, "b");
  EXPECT_EQ(RecordList::lead(one)->id, "a");
  other.id = "t";
  EXPECT_EQ(RecordList::lead(other)->id, "b");
  EXPECT_EQ(RecordList::preview(one), "ok yes");
}

TEST_F(RecordListTest, TitlesAndPreview) {
  Session untitled = at(utc(2026, 12, 16, 1, 30));
  EXPECT_TRUE(RecordList::untitled(untitled));
  EXPECT_EQ(RecordList::rowTitle(untitled), "会议 09:30");
  untitled.lines = {line("1", 0, "them", "hi"), line("2", 1, "them", "a long enough english line"),
                    line("3", 2, "them", "three"), line("4", 3, "them", "  "), line("5", 4, "them", "five"),
                    line("6", 5, "them", "six")};
  EXPECT_EQ(RecordList::rowTitle(untitled), "a long enough english line");
  EXPECT_EQ(RecordList::preview(untitled), "hi three five");

  Session titled = untitled;
  titled.title = "周会";
  EXPECT_FALSE(RecordList::untitled(titled));
  EXPECT_EQ(RecordList::preview(titled), "hi a long enough english line three");
  MeetingNotes n;
  n.summary = "总结";
  titled.notes = n;
  EXPECT_EQ(RecordList::preview(titled), "总结");

  Session dated = at(utc(2026, 11, 3, 1));
  dated.title = "11月3日 周会";
  // The date of the start is dropped from the front of the title. A title that is nothing but the
  // date stays whole, as nothing would be left.
  EXPECT_EQ(RecordList::listTitle(dated), "周会");
  dated.title = "11月3日";
  EXPECT_EQ(RecordList::listTitle(dated), "11月3日");

  Session renamedOff = at(kNow);
  renamedOff.title = "own";
  renamedOff.renamed = false;
  // `renamed` set to false makes the record untitled whatever its title says, but a source file
  // gives it a name again.
  EXPECT_TRUE(RecordList::untitled(renamedOff));
  renamedOff.sourceFile = "a.mp3";
  EXPECT_FALSE(RecordList::untitled(renamedOff));
  EXPECT_FALSE(RecordList::preview(at(kNow)));
}

TEST_F(RecordListTest, UntitledName) {
  Session s = at(kNow);
  EXPECT_EQ(RecordList::untitledName(s), "未命名会议");
  auto mine = line("1", 0, "me", "x");
  mine.srcLang = "zh-Hans";
  mine.dstLang = "en";
  s.lines = {mine};
  const std::string en = OndrelLanguages::named("en")->label;
  const std::string zh = OndrelLanguages::named("zh-Hans")->label;
  // The user's own line is turned round, target first, so the other side's language stands on the
  // left for both speakers.
  EXPECT_EQ(RecordList::untitledName(s), en + " ⇄ " + zh);
  auto them = line("2", 0, "them", "x");
  them.srcLang = "xx-unknown";
  them.dstLang = "zh-CN";
  s.lines.push_back(them);
  // The other speaker's line now decides, though the user's comes first. A code without a label is
  // shown as stored.
  EXPECT_EQ(RecordList::untitledName(s), "xx-unknown ⇄ " + zh);
}

TEST_F(RecordListTest, Places) {
  std::vector<TranscriptLine> lines = {line("1", 0, "them", "a"), line("2", 0, "them", "b"),
                                       line("3", 0, "me", "c"),   line("4", 0, "them", "d"),
                                       line("5", 0, "them", "e", std::nullopt, std::nullopt, "room")};
  // A start is a "them" line that opens a run: "1" is the first, "4" follows the user's line, and
  // "5" changes place to the room. Line "2" only continues "1".
  EXPECT_EQ(RecordList::placeStarts(lines), (std::set<std::string>{"1", "4", "5"}));
  EXPECT_TRUE(RecordList::heardBoth(lines));
  EXPECT_EQ(RecordList::place(lines[4]), "现场");
  EXPECT_EQ(RecordList::place(lines[0]), "线上");
  std::vector<TranscriptLine> online = {line("1", 0, "them", "a"),
                                        line("2", 0, "me", "b", std::nullopt, std::nullopt, "room")};
  // The room line here is the user's, which does not count as hearing the room.
  EXPECT_FALSE(RecordList::heardBoth(online));
  std::vector<TranscriptLine> room = {line("1", 0, "them", "a", std::nullopt, std::nullopt, "room")};
  EXPECT_FALSE(RecordList::heardBoth(room));
  EXPECT_TRUE(RecordList::placeStarts({}).empty());
}

}  // namespace
}  // namespace ondrel
