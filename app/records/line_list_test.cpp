#include "app/records/line_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/records/record_digest.h"
#include "app/records/session.h"

namespace ondrel {
namespace {

// Lines as a file gives them, with the texts they view (which stay where they are when it moves).
struct Fields : std::vector<LineFields> {
  Fields() = default;
  Fields(const Fields&) = delete;
  Fields(Fields&&) = default;
  std::deque<std::string> texts;
};

// Ids, sources and translations of every shape a record holds.
Fields fieldsOf(size_t n, int64_t voice = 3) {
  Fields lines;
  auto& texts = lines.texts;
  for (size_t i = 0; i < n; ++i) {
    LineFields l{};
    texts.push_back(i % 5 == 4 ? "" : "l" + std::to_string(i));
    l.id = texts.back();
    texts.push_back(i % 4 == 3 ? "" : "source " + std::to_string(i));
    l.src = texts.back();
    texts.push_back(i % 3 == 2 ? "" : "译文 " + std::to_string(i));
    l.dst = texts.back();
    l.hasDst = i % 6 != 5;
    l.t = 0.25 * double(i);
    l.speaker = i % 2 ? "them" : "me";
    l.srcLang = "en";
    l.dstLang = "zh-CN";
    l.hasVoice = i % 2;
    l.voice = voice;
    l.hasVia = i % 7 == 0;
    l.via = "room";
    lines.push_back(l);
  }
  return lines;
}

// What the lines are as TranscriptLines, made field by field.
std::vector<TranscriptLine> expected(const std::vector<LineFields>& fields) {
  std::vector<TranscriptLine> lines;
  for (const LineFields& f : fields) {
    TranscriptLine& l = lines.emplace_back();
    l.id = f.id;
    l.t = f.t;
    l.speaker = f.speaker;
    l.src = f.src;
    if (f.hasDst) l.dst = f.dst;
    l.srcLang = f.srcLang;
    l.dstLang = f.dstLang;
    if (f.hasVoice) l.voice = f.voice;
    if (f.hasVia) l.via = f.via;
  }
  return lines;
}

TEST(PackedLinesTest, UnpackAsReadAndTellTheirTextsWhereTheyLie) {
  const auto fields = fieldsOf(50);
  const auto packed = PackedLines::of(fields);
  ASSERT_TRUE(packed);
  const LineList list(packed);
  const LineList::Texts texts = list.texts();
  ASSERT_EQ(list.size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(texts.id(i), fields[i].id) << i;
    EXPECT_EQ(texts.src(i), fields[i].src) << i;
    EXPECT_EQ(texts.dst(i), fields[i].hasDst ? std::optional(fields[i].dst) : std::nullopt) << i;
    EXPECT_EQ(list.time(i), fields[i].t) << i;
  }
  EXPECT_EQ(list.read(), expected(fields));
  // The unpacked texts are the packed ones: a digest made of either reads the same bytes.
  for (size_t i = 0; i < 50; ++i)
    if (!fields[i].src.empty()) EXPECT_EQ(list[i].src.data(), texts.src(i).data()) << i;
}

// Lines the table cannot hold are kept unpacked, as they are.
TEST(PackedLinesTest, LinesBeyondTheTableAreNotPacked) {
  const std::string longId(std::numeric_limits<uint16_t>::max(), 'x');
  struct Case {
    const char* name;
    void (*change)(std::vector<LineFields>&, const std::string& longId);
  };
  const Case cases[] = {
      {"an id of 64 KB", [](auto& lines, const std::string& id) { lines[1].id = id; }},
      {"a voice below 32 bits", [](auto& lines, const std::string&) { lines[1].voice = int64_t(INT32_MIN) - 1; }},
      {"a voice beyond 32 bits", [](auto& lines, const std::string&) { lines[1].voice = int64_t(INT32_MAX) + 1; }},
      {"300 languages", [](auto& lines, const std::string&) {
         for (size_t i = 0; i < lines.size(); ++i) lines[i].srcLang = "x-" + std::to_string(i);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = fieldsOf(300);
    c.change(fields, longId);
    EXPECT_FALSE(PackedLines::of(fields));
  }
  // Just within the table.
  auto fields = fieldsOf(300, INT32_MIN);
  fields[2].voice = INT32_MAX;
  fields[3].id = std::string_view(longId).substr(1);
  const auto packed = PackedLines::of(fields);
  ASSERT_TRUE(packed);
  EXPECT_EQ(LineList(packed).read(), expected(fields));
}

TEST(LineListTest, CopiesShareThePackedLinesUntilOneIsChanged) {
  const LineList a(PackedLines::of(fieldsOf(20)));
  LineList b = a;
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_EQ(a, b);
  // Read, the lines keep their identity: what a search made of them still holds.
  const TranscriptLine& first = std::as_const(b)[0];
  EXPECT_EQ(b.identity(), a.identity());
  // Changed, they are the copy's own, with what was read of them still in place.
  b[1].src = "changed";
  EXPECT_NE(b.identity(), a.identity());
  EXPECT_EQ(&first, &b[0]);
  EXPECT_EQ(b[1].src, "changed");
  EXPECT_NE(a[1].src, "changed");
  EXPECT_FALSE(a == b);
  // A copy of lines read keeps them read; one of lines changed is a copy of the vector.
  LineList c = a;
  EXPECT_EQ(c.read(), a.read());
  LineList d = b;
  EXPECT_EQ(d.identity() == b.identity(), false);
  EXPECT_EQ(d, b);
}

TEST(LineListTest, ManyThreadsReadingPackedLinesAtOnceUnpackThemOnce) {
  const auto fields = fieldsOf(2000);
  const LineList list(PackedLines::of(fields));
  std::vector<const TranscriptLine*> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = list.data(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(list.read(), expected(fields));
}

// A record's digest, made of its packed lines on another thread, holds once they are read, and not once they
// are changed.
TEST(LineListTest, ADigestOfPackedLinesHoldsUntilTheyChange) {
  Session s;
  s.id = "r";
  s.title = "会议";
  s.lines = LineList(PackedLines::of(fieldsOf(30)));
  const auto digest = RecordDigest::of(s.displayTitle(), s.lines.texts());
  EXPECT_TRUE(digest->run);
  EXPECT_TRUE(digest->describes(s));
  (void)std::as_const(s).lines.back();
  EXPECT_TRUE(digest->describes(s));
  s.lines.push_back(TranscriptLine{});
  EXPECT_FALSE(digest->describes(s));
}

}  // namespace
}  // namespace ondrel
