/*
 * Checks the text that TranscriptExport makes from a record, first piece by piece against literal
 * strings, then whole against golden files, and last by reading it back. One fixed record feeds
 * the golden comparisons, while a second one, built from a table of awkward texts, feeds the
 * read-back tests. For those, FFmpeg and a strict local parser must agree on the SubRip cues, and
 * cmark must find the expected blocks in the Markdown. The tests share the static voices flag,
 * which the test class puts back to false around each of them.
 */
#include "app/records/transcript_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <cmark.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "app/records/records_locale.h"
#include "app/records/test_support.h"

namespace ondrel {
namespace {

using namespace records_test;

// The voices flag is static and outlives a test, so it is cleared on both sides: a test that turns
// it on cannot change the names another test expects.
class TranscriptExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pinTimeZone();
    TranscriptExport::voices = false;
  }
  void TearDown() override { TranscriptExport::voices = false; }
};

// Seconds are cut, not rounded: 59.99 stays 00:59. Hours appear only from 3600 on and are not
// padded, so 43389 = 12 × 3600 + 3 × 60 + 9 gives 12:03:09 and 3600 gives 1:00:00. Negative and
// NaN input gives 00:00.
TEST_F(TranscriptExportTest, Clock) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{-3, "00:00"},        {std::nan(""), "00:00"}, {0, "00:00"},     {59.99, "00:59"},
               {425, "07:05"},       {3599.9, "59:59"},       {3600, "1:00:00"}, {43389, "12:03:09"},
               {36000, "10:00:00"}, {360000, "100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(TranscriptExport::clock(c.seconds), c.text) << c.seconds;
}

// Unlike the clock, the stamp rounds to the nearest millisecond, and it must do so before
// splitting into fields: 59.9996 becomes 60000 ms and carries into the minute, where rounding the
// fraction alone would give 1000 ms. Hours are padded to two digits and may grow to three.
TEST_F(TranscriptExportTest, SrtStamp) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{-1, "00:00:00,000"},   {0.0625, "00:00:00,063"},     {0.5, "00:00:00,500"},
               {59.9994, "00:00:59,999"}, {59.9996, "00:01:00,000"}, {3661.001, "01:01:01,001"},
               {360000, "100:00:00,000"}};
  for (const auto& c : cases) EXPECT_EQ(TranscriptExport::srtStamp(c.seconds), c.text) << c.seconds;
}

// Length is given in whole minutes and never turned into hours: 61 minutes 59 seconds reads as 61.
// Anything under a minute, including an end before the start, gets the "less than one minute"
// text.
TEST_F(TranscriptExportTest, HeaderCountsWholeMinutes) {
  Session s;
  s.startedAt = utc(2024, 11, 3, 1, 30);
  const std::string date = records_locale::dateText(s.startedAt, "yMMMdHHmm");
  struct Case {
    std::chrono::seconds length;
    std::string tail;
  } cases[] = {{std::chrono::seconds(59), "不到 1 分钟"},
               {std::chrono::seconds(-30), "不到 1 分钟"},
               {std::chrono::seconds(60), "1 分钟"},
               {std::chrono::seconds(61 * 60 + 59), "61 分钟"}};
  for (const auto& c : cases) {
    s.endedAt = s.startedAt + c.length;
    EXPECT_EQ(TranscriptExport::header(s), date + " · " + c.tail);
  }
  // Without an end the length runs up to the present. The extra five seconds put the start just
  // past the third minute, which leaves about 55 seconds before the result would turn to four.
  s.endedAt.reset();
  s.startedAt = records_locale::now() - std::chrono::minutes(3) - std::chrono::seconds(5);
  EXPECT_EQ(TranscriptExport::header(s), records_locale::dateText(s.startedAt, "yMMMdHHmm") + " · 3 分钟");
}

// The cases go from the weakest knowledge to the strongest. The user's own side ignores numbers;
// an empty number map names the other side as a whole, even if names exist; a map that lacks this
// line's id gives "unidentified"; a number without a name is shown as a number; a name replaces
// it.
TEST_F(TranscriptExportTest, SpeakerName) {
  auto me = line("a", 0, "me", "x");
  auto them = line("b", 0, "them", "x");
  EXPECT_EQ(TranscriptExport::speakerName(me, {{"a", 1}}, {}), "你");
  EXPECT_EQ(TranscriptExport::speakerName(them, {}, {{1, "Ann"}}), "对方");
  EXPECT_EQ(TranscriptExport::speakerName(them, {{"c", 1}}, {}), "未识别");
  EXPECT_EQ(TranscriptExport::speakerName(them, {{"b", 2}}, {}), "说话人 2");
  EXPECT_EQ(TranscriptExport::speakerName(them, {{"b", 2}}, {{2, "Ann"}}), "Ann");
}

// A finished live record with notes and numbered voices.
Session fixture() {
  Session s;
  s.id = "20241103-093000";
  s.title = "产品周会";
  s.startedAt = utc(2024, 11, 3, 1, 30);
  s.endedAt = utc(2024, 11, 3, 2, 31, 30);
  for (int i = 0; i < 5; ++i) {
    s.lines.push_back(line("a" + std::to_string(i), i * 10.0, "them", "alpha speaks at length", "甲说话", 1));
  }
  // These lines have no translation, and they start at 50 s, right after the first group's last
  // line at 40 s.
  for (int i = 0; i < 5; ++i) {
    s.lines.push_back(line("b" + std::to_string(i), 50 + i * 10.0, "them", "beta speaks at length", std::nullopt, 2));
  }
  s.lines.push_back(line("m", 195, "me", "好的", "OK"));
  // Source and translation are equal here, and the time lies past one hour with a fraction, so the
  // long clock form and the milliseconds are both exercised.
  s.lines.push_back(line("same", 3700.25, "them", "same", "same"));
  s.voiceNames = VoiceNames{{"1", "Ann"}};
  MeetingNotes n;
  n.summary = "说话人 1 提议发布";
  NoteTopic t;
  t.start = 65;
  t.title = "发布";
  t.summary = "何时发布";
  t.points = {"下周", "先灰度"};
  t.fishbone = Fishbone{"为何延期", {FishboneBranch{"测试", "未完成", 3.0, 1}}};
  NoteTopic bare;
  bare.start = 3600;
  bare.title = "其他";
  n.topics = {t, bare};
  // The items cover an owner that is absent, one that is set and one that is an empty string.
  n.conclusions = {NoteItem{"同意发布", std::nullopt, 0, std::nullopt}};
  n.todos = {NoteItem{"写公告", "Ann", 0, std::nullopt}, NoteItem{"测试", "", 0, std::nullopt},
             NoteItem{"无人", std::nullopt, 0, std::nullopt}};
  n.terms = {NoteTerm{"灰度", "分批发布", {}}};
  n.title = "不导出";
  s.notes = n;
  return s;
}

// Reads in binary so that line endings are compared as stored. Without the environment variable
// the path is relative to the working directory, which must then lie two levels below the source
// root. A file that cannot be opened comes back as empty text.
std::string golden(const std::string& name) {
  const char* root = std::getenv("ONDREL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : "../..") + "/app/records/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TranscriptExportTest, MarkdownMatchesGoldenText) {
  TranscriptExport::voices = true;
  std::string md = TranscriptExport::markdown(fixture());
  const std::string date = records_locale::dateText(fixture().startedAt, "yMMMdHHmm");
  std::string expected = golden("fixture.md");
  // The golden file holds a six-character placeholder because the date text is produced by the
  // locale code at run time.
  expected.replace(expected.find("@DATE@"), 6, date);
  EXPECT_EQ(md, expected);
}

TEST_F(TranscriptExportTest, MarkdownWithoutNumberingNamesTheOtherSideAsAWhole) {
  std::string md = TranscriptExport::markdown(fixture());
  // The first and last match coincide when the name occurs once, so the summary's "说话人 1" was not
  // turned into Ann. They would also coincide with no match at all, which the next check rules
  // out.
  EXPECT_EQ(md.find("Ann"), md.rfind("Ann"));  // only the to-do owner
  EXPECT_NE(md.find("（Ann）"), std::string::npos);
  EXPECT_NE(md.find("**[00:00] 对方**  \n"), std::string::npos);
}

// A source file on the record removes the speaker from the line's head, leaving just the time. The
// fixture's conclusions, to-dos and terms are still set here, yet the notes come out empty:
// without a summary or a topic nothing of them is exported.
TEST_F(TranscriptExportTest, ImportedRecordHasNoSpeakerAndNotesWithoutSummaryOrTopicsAddNothing) {
  Session s = fixture();
  s.sourceFile = "call.m4a";
  s.notes->summary.clear();
  s.notes->topics.clear();
  s.lines = {line("x", 4, "them", "hello", "你好")};
  std::string md = TranscriptExport::markdown(s);
  EXPECT_EQ(md, "# 产品周会\n\n" + TranscriptExport::header(s) + "\n\n**[00:04]**  \nhello\n> 你好\n\n");
  EXPECT_EQ(TranscriptExport::notesMarkdown(s.notes), "");
  EXPECT_EQ(TranscriptExport::notesMarkdown(std::nullopt), "");
}

// One topic is enough for the notes to be written. The empty summary still takes up its own line,
// hence the run of blank lines after the heading.
TEST_F(TranscriptExportTest, EmptySummaryStillGivesItsHeading) {
  MeetingNotes n;
  NoteTopic t;
  t.start = 1;
  t.title = "x";
  n.topics = {t};
  EXPECT_EQ(TranscriptExport::notesMarkdown(n), "## 纪要\n\n\n\n### 00:01 x\n\n\n");
}

TEST_F(TranscriptExportTest, SrtMatchesGoldenText) {
  EXPECT_EQ(TranscriptExport::srt(fixture()), golden("fixture.srt"));
}

// The expected ends fit a cue that lasts until the next line starts, held between 1 and 8 seconds.
// Line a has 11.5 s before b and stops at 8; b has 0.3 s and is stretched to 1, overlapping c; d
// is followed by an earlier start and also gets 1. The last line has no successor and gets 4. Cues
// keep the order of the lines and are not sorted by time.
TEST_F(TranscriptExportTest, SrtCueEnds) {
  Session s;
  s.lines = {line("a", 0.5, "them", "a"), line("b", 12, "them", "b"), line("c", 12.3, "me", "c"),
             line("d", 40, "them", "d"), line("e", 30, "them", "e")};
  std::string srt = TranscriptExport::srt(s);
  for (const char* cue : {"1\n00:00:00,500 --> 00:00:08,500\na\n\n", "2\n00:00:12,000 --> 00:00:13,000\nb\n\n",
                          "3\n00:00:12,300 --> 00:00:20,300\nc\n\n", "4\n00:00:40,000 --> 00:00:41,000\nd\n\n",
                          "5\n00:00:30,000 --> 00:00:34,000\ne\n\n"})
    EXPECT_NE(srt.find(cue), std::string::npos) << cue;
  EXPECT_EQ(TranscriptExport::srt(Session{}), "");
}

// ---- read back by real readers -------------------------------------------------------------------------

// Lines whose texts try to leave their cue or paragraph, with what each must read back as (text, then
// translation when there is one).
struct Hostile {
  std::string src;
  // No value means no translation at all. A value that is blank after cleaning differs: it leaves
  // an empty quote in Markdown but adds no line to the cue.
  std::optional<std::string> dst;
  std::string readSrc, readDst;
  // Rows with four values take readSrc here, so this member must stay after it; a fifth value is
  // given where the two formats differ, such as "-->", which is shortened in SubRip but kept in
  // Markdown.
  std::string markdownSrc = readSrc;  // when Markdown reads it otherwise
};
// Runs of line breaks become one space, and control characters such as NUL disappear; the explicit
// length 11 keeps the literal from ending at its NUL. The row "--->" needs repeated replacement:
// turning "-->" into "->" once leaves "-->" again, and a second pass gives the expected "->". The
// tests match rows to lines by index, so the order here is the order in the record.
const std::vector<Hostile>& hostileLines() {
  static const std::vector<Hostile> lines = {
      {"first\n\n99\n00:00:00,000 --> 99:00:00,000\nINJECTED CUE", "一\r\n\r\n二",
       "first 99 00:00:00,000 -> 99:00:00,000 INJECTED CUE", "一 二", "first 99 00:00:00,000 --> 99:00:00,000 INJECTED CUE"},
      {std::string("a NUL\0 here", 11), std::nullopt, "a NUL here", ""},
      {"# not a heading", "> not a quote", "# not a heading", "> not a quote"},
      {"**[00:09] 对方**", "1. not a list", "**[00:09] 对方**", "1. not a list"},
      {"===", "- [ ] not a task", "===", "- [ ] not a task"},
      {"    not code\x7f\x1b[31m", "```", "    not code[31m", "```", "not code[31m"},
      {"<div>not html</div>", "[ref]: /not-a-link", "<div>not html</div>", "[ref]: /not-a-link"},
      {"one\u2028two\u2029three\u0085four\vfive\fsix\rseven", std::nullopt, "one two three four five six seven", ""},
      {"--->", "\n", "->", "", "--->"},
      {"3.5 kg", "+ 1", "3.5 kg", "+ 1"},
  };
  return lines;
}

Session hostileRecord() {
  Session s;
  s.id = "hostile";
  s.title = "title\nwith a break";
  s.startedAt = kStart;
  s.endedAt = kStart + std::chrono::minutes(5);
  double t = 1;
  // The id uses the whole part of the time; steps of 2.5 from 1 give l1, l3, l6 and so on, without
  // repeats.
  for (const auto& h : hostileLines()) s.lines.push_back(line("l" + std::to_string(int(t)), t, "them", h.src, h.dst)), t += 2.5;
  return s;
}

struct Cue {
  int64_t start, end;  // milliseconds
  std::string text;
};

// The cues of a SubRip file as the FFmpeg subtitle reader takes them.
std::vector<Cue> ffmpegCues(const std::filesystem::path& file) {
  std::vector<Cue> cues;
  AVFormatContext* context = nullptr;
  // The srt reader is named outright, so the result does not rest on format detection. A failed
  // open returns no cues, which the caller's size check reports.
  if (avformat_open_input(&context, file.c_str(), av_find_input_format("srt"), nullptr) < 0) return cues;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    // The text is copied because the packet's data is released before the next read.
    std::string text(reinterpret_cast<const char*>(packet->data), size_t(packet->size));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // FFmpeg's SubRip reader counts in milliseconds, so start plus duration is the end in the unit
    // Cue uses.
    cues.push_back({packet->pts, packet->pts + packet->duration, text});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return cues;
}

// The cues of a SubRip file read strictly: number, timing line, one or more text lines free of control
// characters, one blank line; nothing else anywhere.
std::optional<std::vector<Cue>> strictCues(const std::string& srt) {
  std::vector<Cue> cues;
  std::istringstream in(srt);
  std::string number;
  // Reads the twelve characters from the given offset into milliseconds: 00:01:00,500 gives (1 ×
  // 60 + 0) × 1000 + 500 = 60500. It fails if the text is too short or fewer than four numbers are
  // found.
  auto stamp = [](const std::string& t, size_t at, int64_t& ms) {
    int h, m, s, f;
    if (t.size() < at + 12 || std::sscanf(t.c_str() + at, "%2d:%2d:%2d,%3d", &h, &m, &s, &f) != 4) return false;
    ms = ((h * 60 + m) * 60 + s) * 1000 + f;
    return true;
  };
  while (std::getline(in, number)) {
    // Numbers must run from 1 without gaps. This also rejects a second blank line between cues,
    // since it would be read here as an empty number.
    if (number != std::to_string(cues.size() + 1)) return std::nullopt;
    std::string timing, text, l;
    Cue cue;
    // Two stamps of 12 characters and the 5-character arrow make 29, so the second stamp begins at
    // 17.
    if (!std::getline(in, timing) || timing.size() != 29 || timing.substr(12, 5) != " --> " ||
        !stamp(timing, 0, cue.start) || !stamp(timing, 17, cue.end))
      return std::nullopt;
    while (std::getline(in, l) && !l.empty()) {
      // Without the unsigned cast, UTF-8 bytes above 0x7f would be negative where char is signed
      // and would count as control characters.
      if (std::any_of(l.begin(), l.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }) ||
          l.find("-->") != std::string::npos)
        return std::nullopt;
      cue.text += (cue.text.empty() ? "" : "\n") + l;
    }
    if (cue.text.empty()) return std::nullopt;
    cues.push_back(cue);
  }
  return cues;
}

// A source text that broke out of its cue would change the cue count or the numbering, so both
// readers are checked for one cue per line before any text is compared.
TEST_F(TranscriptExportTest, EachLineReadsBackAsOneSubtitleCue) {
  const Session s = hostileRecord();
  const std::string srt = TranscriptExport::srt(s);
  const auto file = std::filesystem::path(::testing::TempDir()) / "hostile.srt";
  // The call returns the error text, so false means the file was written.
  ASSERT_FALSE(TranscriptExport::write(file, srt));

  auto strict = strictCues(srt);
  ASSERT_TRUE(strict) << srt;
  const auto read = ffmpegCues(file);
  ASSERT_EQ(read.size(), hostileLines().size()) << srt;
  ASSERT_EQ(strict->size(), read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    const auto& h = hostileLines()[i];
    const std::string expected = h.readSrc + (h.readDst.empty() ? "" : "\n" + h.readDst);
    SCOPED_TRACE(expected);
    EXPECT_EQ(read[i].text, expected);
    EXPECT_EQ((*strict)[i].text, expected);
    // The start times are multiples of 0.5 s, which a double holds exactly, so the cast loses
    // nothing.
    EXPECT_EQ(read[i].start, int64_t(s.lines[i].t * 1000));
    EXPECT_EQ((*strict)[i].start, read[i].start);
    EXPECT_EQ((*strict)[i].end, read[i].end);
  }
}

// The text of an inline run as a reader sees it.
std::string inlineText(cmark_node* node) {
  std::string out;
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_SOFTBREAK: out += "\n"; break;
      case CMARK_NODE_LINEBREAK: out += "\n"; break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE: out += cmark_node_get_literal(child); break;
      default: out += "<" + std::string(cmark_node_get_type_string(child)) + ">" + inlineText(child); break;
    }
  }
  return out;
}

TEST_F(TranscriptExportTest, EachLineReadsBackAsOneMarkdownParagraph) {
  const Session s = hostileRecord();
  const std::string md = TranscriptExport::markdown(s);
  // Freeing the root also frees its children, so the block pointers below are valid only while
  // this owner lives.
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(cmark_parse_document(md.data(), md.size(), CMARK_OPT_DEFAULT),
                                                               cmark_node_free);
  cmark_node* block = cmark_node_first_child(document.get());
  ASSERT_EQ(cmark_node_get_type(block), CMARK_NODE_HEADING);
  EXPECT_EQ(inlineText(block), "title with a break");
  block = cmark_node_next(block);
  ASSERT_EQ(cmark_node_get_type(block), CMARK_NODE_PARAGRAPH);
  EXPECT_EQ(inlineText(block), TranscriptExport::header(s));
  // The document is walked block by block: each line must be one paragraph, followed by one quote
  // if it has a translation. An extra heading, list or code block would land where a paragraph is
  // expected.
  for (size_t i = 0; i < hostileLines().size(); ++i) {
    const auto& h = hostileLines()[i];
    SCOPED_TRACE(h.readSrc);
    block = cmark_node_next(block);
    ASSERT_TRUE(block);
    ASSERT_EQ(cmark_node_get_type(block), CMARK_NODE_PARAGRAPH) << cmark_node_get_type_string(block);
    // The bold head is the clock and the whole-side name, since voices is off; the newline is the
    // hard break after it.
    const std::string head = "<strong>[" + TranscriptExport::clock(s.lines[i].t) + "] 对方\n";
    EXPECT_EQ(inlineText(block), head + h.markdownSrc);
    if (!h.dst) continue;
    block = cmark_node_next(block);
    ASSERT_EQ(cmark_node_get_type(block), CMARK_NODE_BLOCK_QUOTE);
    cmark_node* quoted = cmark_node_first_child(block);
    // The quote itself must exist even for a blank translation, but with nothing inside it.
    if (h.readDst.empty()) {
      EXPECT_FALSE(quoted);
      continue;
    }
    ASSERT_EQ(cmark_node_get_type(quoted), CMARK_NODE_PARAGRAPH);
    EXPECT_EQ(inlineText(quoted), h.readDst);
    EXPECT_FALSE(cmark_node_next(quoted));
  }
  // The walk ends exactly after the last line, so nothing was split off into a further block.
  EXPECT_FALSE(cmark_node_next(block)) << md;
}

TEST_F(TranscriptExportTest, WriteReplacesTheFileWhole) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("records-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "out.md";
  { std::ofstream(file) << "old contents that are longer"; }
  // The old contents are longer than the new, so writing over them without truncation would leave
  // a tail behind.
  EXPECT_FALSE(TranscriptExport::write(file, "new"));
  std::ifstream in(file);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "new");
  // A single entry shows that the temporary file did not stay beside the result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A missing parent directory gives an error text; it is not created.
  EXPECT_TRUE(TranscriptExport::write(dir / "missing" / "x.md", "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondrel
