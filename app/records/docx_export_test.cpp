/*
 * Checks the Word export by reading its package back. `export_` runs `TranscriptExport::docx`,
 * unpacks the bytes in memory with libzip and turns word/document.xml into `Para` values, which
 * the tests compare with the expected text and look. The XML is picked apart by plain string
 * searches, so the helpers depend on the exact spelling and attribute order the exporter writes: a
 * change there can fail the tests even if Word would show the same page. The fixture pins the time
 * zone and the static `voices` switch before each test, because headers and speaker names depend
 * on them.
 */
#include <zip.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "app/records/test_support.h"
#include "app/records/transcript_export.h"

namespace ondrel {
namespace {

using namespace records_test;

// Sizes and spacing are in points, converted back from the units in the XML, so expectations read
// like the exporter's own paragraph list.
struct Para {
  std::string text;
  int size;
  std::string weight;  // "regular", "semibold", "bold"
  std::string color;
  int after;
  bool operator==(const Para&) const = default;
};

// GoogleTest prints values through this operator, so a mismatch shows the fields of each paragraph
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Para& p) {
  return os << "{" << p.text << ", " << p.size << ", " << p.weight << ", " << p.color << ", " << p.after << "}";
}

std::string unescape(std::string s) {
  // The ampersand comes last. The text "&lt;" is exported as "&amp;lt;", and resolving "&amp;"
  // first would leave "&lt;" for a later step to turn into "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#13;", "\r"}, {"&amp;", "&"}};
  for (auto [from, to] : entities)
    for (size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, std::strlen(from), to);
  return s;
}

// Returns the parts by name, or an empty map when the package cannot be opened, which then fails
// the part checks in `export_`. libzip reads straight from `bytes`, so the archive is closed
// before returning.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> files;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    // The source is still ours only when the open failed; otherwise closing the archive releases
    // it.
    if (src) zip_source_free(src);
    return files;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    files[st.name] = data;
  }
  zip_close(archive);
  return files;
}

// The text between the first `open` and the `close` after it, on one line; none when there is none.
// Searching from `from`, `at` is left just past `close`.
std::optional<std::string> between(const std::string& xml, const std::string& open, const std::string& close,
                                   size_t from = 0, size_t* at = nullptr) {
  // A match that spans a line break is passed over, and the search goes on one character after its
  // start. `at` is written only on success, so a caller's position stays put when nothing is
  // found.
  for (size_t start; (start = xml.find(open, from)) != std::string::npos; from = start + 1) {
    const size_t inner = start + open.size();
    const size_t stop = xml.find(close, inner);
    if (stop == std::string::npos) return std::nullopt;
    std::string found = xml.substr(inner, stop - inner);
    if (found.find_first_of("\r\n") != std::string::npos) continue;
    if (at) *at = stop + close.size();
    return found;
  }
  return std::nullopt;
}

std::vector<Para> paragraphsOf(const std::string& document) {
  std::vector<Para> out;
  size_t at = 0;
  // `at` is passed both by value, as the place to start, and by pointer, to receive the place
  // after this paragraph. That moves the loop on by one paragraph each round.
  while (auto p = between(document, "<w:p>", "</w:p>", at, &at)) {
    Para q{};
    if (auto after = between(*p, "w:after=\"", "\"")) q.after = std::stoi(*after) / 20;
    // The look is read from the run alone, because the paragraph properties before it carry a copy
    // of the same run properties and would be found first.
    if (auto runXml = between(*p, "<w:r>", "</w:r>")) {
      if (auto text = between(*runXml, "<w:t xml:space=\"preserve\">", "</w:t>")) q.text = unescape(*text);
      if (auto size = between(*runXml, "<w:sz w:val=\"", "\"/>")) q.size = std::stoi(*size) / 2;
      if (auto color = between(*runXml, "<w:color w:val=\"", "\"/>")) q.color = *color;
      bool bold = runXml->find("<w:b/>") != std::string::npos;
      // Semibold is the semibold Latin face plus the bold property, which every script (Chinese included)
      // takes; the face alone leaves East Asian text regular.
      bool semiboldFace = between(*runXml, "w:ascii=\"", "\"") == "Noto Sans SemiBold";
      // The value "semibold Latin only" matches no expectation, so a semibold run that loses its
      // bold property fails the comparison.
      q.weight = semiboldFace ? (bold ? "semibold" : "semibold Latin only") : (bold ? "bold" : "regular");
    }
    out.push_back(q);
  }
  return out;
}

class DocxExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pinTimeZone();
    TranscriptExport::voices = false;
  }

  // A failed export is reported without stopping the test, as GoogleTest's fatal assertions cannot
  // be used in a function that returns a value. The empty list then fails the caller's comparison.
  std::vector<Para> export_(const Session& s) {
    auto result = TranscriptExport::docx(s);
    EXPECT_TRUE(result.data) << result.error;
    if (!result.data) return {};
    auto files = unzip(*result.data);
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml"})
      EXPECT_TRUE(files.count(part)) << part;
    return paragraphsOf(files["word/document.xml"]);
  }
};

constexpr const char* black = "000000";
constexpr const char* dark = "555555";
constexpr const char* grey = "4D4D4D";

TEST_F(DocxExportTest, FullRecordParagraphs) {
  Session s;
  s.title = "周会 <A&B>";
  s.startedAt = utc(2024, 11, 3, 1, 30);
  s.endedAt = utc(2024, 11, 3, 1, 40);
  MeetingNotes n;
  n.summary = "总结";
  NoteTopic t;
  // 65 seconds appears as "01:05" in the topic heading.
  t.start = 65;
  t.title = "发布";
  t.summary = "何时";
  t.points = {"下周"};
  t.fishbone = Fishbone{"为何", {FishboneBranch{"测试", "未完成", std::nullopt, 0}}};
  NoteTopic bare;
  bare.start = 70;
  bare.title = "空";
  n.topics = {t, bare};
  n.conclusions = {NoteItem{"同意", std::nullopt, 0, std::nullopt}};
  // The second owner is set but empty and still gets its brackets, "☐ 读（）". The term below appears
  // nowhere in the expected list.
  n.todos = {NoteItem{"写", "Ann", 0, std::nullopt}, NoteItem{"读", "", 0, std::nullopt}};
  n.terms = {NoteTerm{"术语", "不导出", {}}};
  s.notes = n;
  // Line "b" has a translation equal to its source and gives one text paragraph. Line "c" holds
  // U+0001 and U+FFFE, which XML cannot carry, so "badchar" is expected. Its literal is split in
  // two because the hex escape would otherwise take in the "c" that follows.
  s.lines = {line("a", 195, "me", "好的", "OK"), line("b", 200, "them", "same", "same"),
             line("c", 201, "them", std::string("bad\x01" "char\xEF\xBF\xBE"), std::nullopt)};
  const std::string header = TranscriptExport::header(s);
  std::vector<Para> expected = {
      {"周会 <A&B>", 20, "bold", black, 6},
      {header, 10, "regular", dark, 14},
      {"纪要", 15, "bold", black, 6},
      {"总结", 11, "regular", black, 10},
      {"01:05  发布", 12, "semibold", black, 3},
      {"何时", 11, "regular", dark, 3},
      {"• 下周", 11, "regular", black, 2},
      {"为何", 11, "semibold", black, 2},
      {"  – 测试：未完成", 11, "regular", black, 2},
      {"", 6, "regular", black, 4},
      {"01:10  空", 12, "semibold", black, 3},
      {"", 6, "regular", black, 4},
      {"结论", 12, "semibold", black, 3},
      {"• 同意", 11, "regular", black, 2},
      {"待办", 12, "semibold", black, 3},
      {"☐ 写（Ann）", 11, "regular", black, 2},
      {"☐ 读（）", 11, "regular", black, 2},
      {"文字记录", 15, "bold", black, 6},
      {"[03:15] 你", 9, "semibold", dark, 2},
      {"好的", 11, "regular", black, 2},
      {"OK", 11, "regular", grey, 10},
      {"[03:20] 对方", 9, "semibold", dark, 2},
      {"same", 11, "regular", black, 2},
      {"[03:21] 对方", 9, "semibold", dark, 2},
      {"badchar", 11, "regular", black, 2},
  };
  EXPECT_EQ(export_(s), expected);
}

TEST_F(DocxExportTest, BareRecordHasTitleAndHeaderOnly) {
  Session s;
  s.title = "x";
  s.startedAt = utc(2024, 11, 3, 1, 30);
  s.endedAt = s.startedAt;
  std::vector<Para> expected = {{"x", 20, "bold", black, 6}, {TranscriptExport::header(s), 10, "regular", dark, 14}};
  EXPECT_EQ(export_(s), expected);
}

TEST_F(DocxExportTest, NotesWithoutSummaryOrTopicsAndImportedHeads) {
  Session s;
  s.title = "x";
  s.sourceFile = "a.mp3";
  MeetingNotes n;
  // Conclusions and to-dos without a summary or topic do not open the notes section, so four
  // paragraphs remain: title, header, time and text.
  n.conclusions = {NoteItem{"c", std::nullopt, 0, std::nullopt}};
  n.todos = {NoteItem{"t", std::nullopt, 0, std::nullopt}};
  s.notes = n;
  s.lines = {line("a", 4, "them", "hi")};
  auto paras = export_(s);
  ASSERT_EQ(paras.size(), 4u);
  EXPECT_EQ(paras[2], (Para{"[00:04]", 9, "semibold", dark, 2}));
  EXPECT_EQ(paras[3].text, "hi");
}

TEST_F(DocxExportTest, EmptySummaryWithATopicKeepsTheSummaryParagraph) {
  Session s;
  s.title = "x";
  MeetingNotes n;
  NoteTopic t;
  t.title = "a";
  n.topics = {t};
  s.notes = n;
  auto paras = export_(s);
  ASSERT_GE(paras.size(), 4u);
  EXPECT_EQ(paras[2].text, "纪要");
  EXPECT_EQ(paras[3], (Para{"", 11, "regular", black, 10}));
}

TEST_F(DocxExportTest, LineBreakInsideATextKeepsTheParagraphLook) {
  Session s;
  s.title = "x";
  s.lines = {line("a", 0, "me", "one\ntwo", "OK")};
  auto paras = export_(s);
  // Title, header, speaker head, "one", "two" and the translation "OK" make six.
  ASSERT_EQ(paras.size(), 6u);
  EXPECT_EQ(paras[3], (Para{"one", 11, "regular", black, 2}));
  EXPECT_EQ(paras[4], (Para{"two", 11, "regular", black, 2}));
}

}  // namespace
}  // namespace ondrel
