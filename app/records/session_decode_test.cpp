/*
 * Holds the readers of a session record to one another, with the general reader as the yardstick.
 * Most texts start from one rich record, changed as a JSON value, as raw text or as a Session
 * before it is encoded; the change decides whether the store's layout survives. One table of cases
 * pins which texts are valid and which the fast reader judges itself, another pins which texts the
 * layout's reader takes. Wherever a reader judged, its result must equal the general one's. A last
 * test runs the fast and general readers over the files of the fuzz corpus.
 */
#include "app/records/session_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/records/test_support.h"

namespace ondrel {
namespace {

using nlohmann::json;
using namespace records_test;

// Encoded by the store's own encoder, so the text has its exact spacing and row breaks. The pieces
// that `replaced` looks for rely on that spacing. An encoder that gives nothing would leave an
// empty optional to dereference, so the rich record must always be encodable.
std::string richText() { return *encodeSession(richSession()); }

// The rich record changed as a JSON value.
std::string edited(void (*change)(json&)) {
  // Parsing and dumping again drops the store's layout: dump() without an indent writes everything
  // on one row. Use `replaced` or `richWith` for a text that must keep its rows.
  json j = json::parse(richText());
  change(j);
  return j.dump();
}

// The rich record with one piece of its text replaced (for what a JSON value cannot hold, such as repeated keys).
std::string replaced(const std::string& what, const std::string& with) {
  // Only the first match is replaced, so a piece found in several lines, such as "\"voice\": 3",
  // changes in the earliest one alone.
  std::string text = richText();
  auto at = text.find(what);
  // A piece that is not found fails the test and the text comes back unchanged; without this check
  // a case could pass on the plain rich record. EXPECT is needed here, as ASSERT cannot be used in
  // a function that returns a value.
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// The rich record nested `depth` levels deep, in its notes: the only part the fast reader does not read itself
// value by value.
std::string nested(int depth) {
  // The record's object and its notes are two levels already, hence depth - 2 arrays: nested(256)
  // adds 254 brackets, and 1 + 1 + 254 = 256. `depth` must be at least 2, since a negative count
  // would turn into a huge string length.
  return replaced("\"final\": true", "\"final\": true, \"extra\": " + std::string(depth - 2, '[') +
                                         std::string(depth - 2, ']'));
}

// One row of the agreement table. `text` is a plain function pointer, so a case's lambda can
// capture nothing, and the text is built when the test body calls it, after SetUp has pinned the
// time zone.
struct DecodeCase {
  const char* name;
  std::string (*text)();
  // What the general reader must say. With judgedFast true the fast reader must reach the same
  // verdict alone, so {false, true} means that it refuses the record itself.
  bool valid;
  bool judgedFast;  // simdjson takes the document; else the general reader decides
};

// What a reader judged is what the general reader reads, to the bit: -0 and 0 compare equal but write
// differently.
void expectReadAsGeneral(const session_decode::FastResult& read, const std::optional<Session>& general) {
  // An unjudged result carries no verdict: its empty record does not mean that the text was
  // refused, so there is nothing to compare.
  if (!read.judged) return;
  EXPECT_EQ(read.record, general);
  // When only one side holds a record the comparison above has already failed; the guard keeps the
  // empty side from being dereferenced.
  if (read.record && general) {
    EXPECT_EQ(encodeSession(*read.record), encodeSession(*general));
  }
}

class SessionDecoding : public ::testing::TestWithParam<DecodeCase> {
 protected:
  void SetUp() override { pinTimeZone(); }
};

// Both readers must accept and refuse the same records, and read the same values.
TEST_P(SessionDecoding, FastAndGeneralReadersAgree) {
  const DecodeCase& c = GetParam();
  const std::string text = c.text();
  auto general = session_decode::general(text);
  auto fast = session_decode::fast(text);
  EXPECT_EQ(general.has_value(), c.valid);
  // Checked in both directions. A fast reader that began leaving more texts to the general one
  // would still give right results through decodeSession, and only this line would show it.
  EXPECT_EQ(fast.judged, c.judgedFast);
  expectReadAsGeneral(fast, general);
  // Compared for unjudged texts too, so the fall back to the general reader is covered as well as
  // the direct path.
  EXPECT_EQ(decodeSession(text), general);
  // The reader of the store's layout takes only records, and reads them as the general reader does.
  auto laid = session_decode::laidOut(text);
  // An implication: judged must come with a record. Unlike the fast reader, which may judge a text
  // and refuse it, this one has no way to report a refusal other than leaving the text unjudged.
  EXPECT_TRUE(!laid.judged || laid.record);
  expectReadAsGeneral(laid, general);
}

// The number cases sit on the edges of 64-bit integers: 9223372036854775808 is one above the
// largest int64 but fits an unsigned one, and the fast reader refuses it as a voice itself;
// -9223372036854775809 fits neither and is left to the general reader. For repeated keys the place
// of the fault decides: a broken value that is replaced later leaves a valid record, which only
// the general reader judges, while a broken last value is refused by both. Case names become test
// names, so each must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Records, SessionDecoding,
    ::testing::Values(
        DecodeCase{"Rich", [] { return richText(); }, true, true},
        DecodeCase{"Compact", [] { return edited([](json&) {}); }, true, true},
        DecodeCase{"NullOptionals", [] {
                     // Null is accepted for optional fields of the record and of a line alike. A
                     // value of the wrong type in the same field is not: see RenamedAsText, which
                     // is refused.
                     return edited([](json& j) {
                       j["endedAt"] = nullptr;
                       j["notes"] = nullptr;
                       j["renamed"] = nullptr;
                       j["lines"][0]["dst"] = nullptr;
                       j["lines"][0]["voice"] = nullptr;
                     });
                   }, true, true},
        DecodeCase{"RepeatedKeysLastWins", [] {
                     // Every repeated value here is valid in itself, so the fast reader can judge
                     // the text. The last one counts: the id must be read as "l1b", and a null
                     // that comes last must win over an earlier dst.
                     return replaced("\"id\": \"l1\"", "\"id\": \"first\", \"id\": \"l1b\", \"dst\": null");
                   }, true, true},
        DecodeCase{"RepeatedTopKeyNullLast", [] { return replaced("\"hasAudio\": true", "\"hasAudio\": true, \"endedAt\": null"); },
                   true, true},
        DecodeCase{"IntegralVoiceWithFraction", [] { return edited([](json& j) { j["lines"][0]["voice"] = 3.0; }); },
                   true, true},
        DecodeCase{"NegativeVoice", [] { return edited([](json& j) { j["lines"][0]["voice"] = -2; }); }, true, true},
        DecodeCase{"FractionalVoice", [] { return edited([](json& j) { j["lines"][0]["voice"] = 3.5; }); }, false,
                   true},
        DecodeCase{"VoiceAboveInt64", [] { return replaced("\"voice\": 3", "\"voice\": 9223372036854775808"); },
                   false, true},
        DecodeCase{"IntegerTime", [] { return edited([](json& j) { j["lines"][1]["t"] = 12; }); }, true, true},
        DecodeCase{"TextTime", [] { return edited([](json& j) { j["lines"][1]["t"] = "12"; }); }, false, true},
        DecodeCase{"MissingSpeaker", [] { return edited([](json& j) { j["lines"][2].erase("speaker"); }); }, false,
                   true},
        DecodeCase{"LineNotAnObject", [] { return edited([](json& j) { j["lines"].push_back(7); }); }, false, true},
        DecodeCase{"NullLines", [] { return edited([](json& j) { j["lines"] = nullptr; }); }, false, true},
        DecodeCase{"LinesAnObject", [] { return edited([](json& j) { j["lines"] = json::object(); }); }, false,
                   true},
        DecodeCase{"NoHasAudio", [] { return edited([](json& j) { j.erase("hasAudio"); }); }, false, true},
        DecodeCase{"RenamedAsText", [] { return edited([](json& j) { j["renamed"] = "yes"; }); }, false, true},
        DecodeCase{"OffsetDate", [] { return edited([](json& j) { j["endedAt"] = "2024-11-03T10:31:05+08:00"; }); },
                   true, true},
        DecodeCase{"FractionDate", [] { return edited([](json& j) { j["startedAt"] = "2024-11-03T01:30:00.5Z"; }); },
                   false, true},
        DecodeCase{"VoiceNameNull", [] { return edited([](json& j) { j["voiceNames"] = {{"3", nullptr}}; }); },
                   false, true},
        DecodeCase{"GuessWithoutEvidence", [] { return edited([](json& j) { j["voiceGuesses"] = {{"3", {{"name", "A"}}}}; }); },
                   false, true},
        DecodeCase{"NotesAnArray", [] { return edited([](json& j) { j["notes"] = json::array(); }); }, false, true},
        DecodeCase{"NotesTopicBroken", [] { return edited([](json& j) { j["notes"]["topics"][0]["start"] = "x"; }); },
                   false, true},
        DecodeCase{"RootArray", [] { return std::string("[") + richText() + "]"; }, false, true},
        DecodeCase{"TrailingText", [] { return richText() + " x"; }, false, false},
        DecodeCase{"ByteOrderMark", [] { return "\xEF\xBB\xBF" + richText(); }, true, false},
        DecodeCase{"HugeIntegerElsewhere", [] { return replaced("\"hasAudio\": true", "\"hasAudio\": true, \"n\": 100000000000000000000000"); },
                   true, false},
        DecodeCase{"LoneSurrogate", [] { return replaced("\"title\": \"", "\"title\": \"\\ud800"); }, false, false},
        // What a reader that checks values only as it reads them could take or refuse wrongly.
        DecodeCase{"UnknownKeyMalformedValue", [] { return replaced("\"hasAudio\": true", "\"hasAudio\": true, \"x\": [tru]"); },
                   false, false},
        DecodeCase{"UnknownLineKeyMalformedValue", [] { return replaced("\"id\": \"l1\"", "\"id\": \"l1\", \"x\": nul"); },
                   false, false},
        DecodeCase{"UnknownLineKeyValid", [] { return replaced("\"id\": \"l1\"", "\"id\": \"l1\", \"x\": {\"y\": [1]}"); },
                   true, false},
        DecodeCase{"EscapedKey", [] { return replaced("\"id\": \"l1\"", "\"\\u0069d\": \"l1\""); }, true, false},
        DecodeCase{"TrailingObject", [] { return richText() + " {}"; }, false, false},
        DecodeCase{"TrailingBrace", [] { return richText() + "}"; }, false, false},
        DecodeCase{"TrailingBlanks", [] { return richText() + " \n\t "; }, true, true},
        DecodeCase{"MismatchedBracket", [] { return replaced("\"voice\": 3\n    }", "\"voice\": 3\n    ]"); }, false, false},
        DecodeCase{"RepeatedLinesLastWins", [] { return replaced("\"lines\": [", "\"lines\": [], \"lines\": null, \"lines\": ["); },
                   true, true},
        DecodeCase{"RepeatedLinesFirstBroken", [] { return replaced("\"lines\": [", "\"lines\": [7], \"lines\": ["); }, true,
                   false},
        DecodeCase{"RepeatedLinesLastBroken", [] { return replaced("\"voiceNames\": {", "\"lines\": [{}], \"voiceNames\": {"); },
                   false, true},
        DecodeCase{"RepeatedKeyFaultReplaced", [] { return replaced("\"id\": \"l1\"", "\"id\": 1, \"id\": \"l1\""); }, true,
                   false},
        DecodeCase{"RepeatedKeyMalformedReplaced", [] { return replaced("\"id\": \"l1\"", "\"id\": tru, \"id\": \"l1\""); },
                   false, false},
        DecodeCase{"RepeatedVoiceNameFaultReplaced", [] { return replaced("\"voiceNames\": {", "\"voiceNames\": {\"3\": 5, "); },
                   true, false},
        DecodeCase{"RepeatedVoiceNameLastBroken", [] { return replaced("\"voiceNames\": {", "\"voiceNames\": {\"7\": \"\", \"7\": 5, "); },
                   false, true},
        DecodeCase{"MalformedNull", [] { return replaced("\"id\": \"l1\"", "\"id\": \"l1\", \"dst\": nul"); }, false, true},
        DecodeCase{"MalformedTrue", [] { return replaced("\"hasAudio\": true", "\"hasAudio\": tru"); }, false, false},
        DecodeCase{"NullLine", [] { return edited([](json& j) { j["lines"].push_back(nullptr); }); }, false, true},
        DecodeCase{"NullGuess", [] { return edited([](json& j) { j["voiceGuesses"]["4"] = nullptr; }); }, false, true},
        DecodeCase{"NullVoiceNames", [] { return edited([](json& j) { j["voiceNames"] = nullptr; }); }, true, true},
        DecodeCase{"EscapesAndNul", [] {
                     return edited([](json& j) {
                       // An array rather than a pointer, so that sizeof counts the bytes past the
                       // embedded NUL; one is taken off for the terminator. Built from a pointer
                       // alone, the string would end after "a".
                       static constexpr char kEscaped[] = "a\0b\n\t\"\\/\u00e9\U0001F600";
                       j["lines"][0]["src"] = std::string(kEscaped, sizeof kEscaped - 1);
                       // One NUL byte, which differs from an empty id.
                       j["lines"][1]["id"] = std::string(1, '\0');
                       // A speaker other than "me" or "them" still makes a valid record.
                       j["lines"][2]["speaker"] = "th\u00e9m";
                     });
                   }, true, true},
        DecodeCase{"RawControlCharacter", [] { return replaced("Room line", "Room\x01line"); }, false, false},
        DecodeCase{"NotesMalformedInside", [] { return replaced("\"final\": true", "\"final\": true, \"x\": tru"); }, false,
                   false},
        DecodeCase{"NegativeZeroTime", [] { return replaced("\"t\": 0.5", "\"t\": -0"); }, true, true},
        DecodeCase{"NegativeTime", [] { return replaced("\"t\": 0.5", "\"t\": -12"); }, true, true},
        DecodeCase{"HugeIntegerTime", [] { return replaced("\"t\": 0.5", "\"t\": 100000000000000000000000"); }, true, true},
        DecodeCase{"TimeBeyondDouble", [] { return replaced("\"t\": 0.5", "\"t\": 1e400"); }, false, false},
        DecodeCase{"HugeIntegerVoice", [] { return replaced("\"voice\": 3", "\"voice\": 100000000000000000000000"); }, false,
                   false},
        DecodeCase{"VoiceBelowInt64", [] { return replaced("\"voice\": 3", "\"voice\": -9223372036854775809"); }, false, false},
        DecodeCase{"VoiceWithExponent", [] { return replaced("\"voice\": 3", "\"voice\": 3e0"); }, true, true},
        DecodeCase{"DeepestAllowed", [] { return nested(256); }, true, true},
        DecodeCase{"TooDeep", [] { return nested(257); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The rich record written by the store, its lines changed through its text.
std::string richWith(void (*change)(Session&)) {
  Session s = richSession();
  // The change is made to the Session and not to its text, so whatever the values hold, the
  // encoder escapes them and the layout stays the store's.
  change(s);
  return *encodeSession(s);
}

// One row of the layout table. It holds no expected validity, because the general reader's answer
// is the reference: `taken` false covers valid records too, such as one with a negative voice.
struct LaidOutCase {
  const char* name;
  std::string (*text)();
  bool taken;  // read from the store's layout; else by the other readers, with the same result
};

class SessionDecodingLaidOut : public ::testing::TestWithParam<LaidOutCase> {
 protected:
  void SetUp() override { pinTimeZone(); }
};

// What the store writes is read from its layout, whatever its lines hold, and reads as the general reader
// reads it; what the layout's reader declines is read as before.
TEST_P(SessionDecodingLaidOut, ReadsTheStoresLayoutAsTheGeneralReaderDoes) {
  const LaidOutCase& c = GetParam();
  const std::string text = c.text();
  const auto general = session_decode::general(text);
  const auto laid = session_decode::laidOut(text);
  // Exact, since a layout reader that declined the store's own texts would still give right
  // records through the other readers and merely lose its speed unnoticed.
  EXPECT_EQ(laid.judged, c.taken);
  EXPECT_TRUE(!laid.judged || laid.record);
  expectReadAsGeneral(laid, general);
  // False because a std::string does not promise kPadding readable bytes after its text. This also
  // covers the declined texts, which must come out right through the readers that follow.
  EXPECT_EQ(session_decode::decode(text, false), general);
}

// Of the two repeated "lines" keys, the one before the laid out lines can be taken, as the last
// one wins and that is the one read from the layout. The one after them replaces what was read, so
// the text must be declined.
INSTANTIATE_TEST_SUITE_P(
    Records, SessionDecodingLaidOut,
    ::testing::Values(
        LaidOutCase{"Rich", [] { return richText(); }, true},
        LaidOutCase{"EveryEscape", [] {
                      return richWith([](Session& s) {
                        // A hex escape swallows every hex digit after it, so \x01 and \x1f are
                        // each followed by a backslash. A letter from a to f put right behind one
                        // would change the byte.
                        static constexpr char kEscaped[] = "a\0b\n\t\r\b\f\x01\x1f\"\\/\u00e9\U0001F600 end";
                        s.lines[0].src = std::string(kEscaped, sizeof kEscaped - 1);
                        s.lines[1].dst = "\"";
                        // Written as two backslashes and then the closing quote: a reader that
                        // looks only at the character before a quote would take the end of the
                        // text for an escaped quote.
                        s.lines[2].id = "\\";
                        s.lines[2].speaker = "th\"em";
                      });
                    }, true},
        LaidOutCase{"EmptyTexts", [] {
                      return richWith([](Session& s) {
                        s.lines[0].src = "";
                        // An empty dst is a value and must not be read as a missing one.
                        s.lines[0].dst = "";
                        s.lines[1].id = "";
                      });
                    }, true},
        LaidOutCase{"ManyLines", [] {
                      return richWith([](Session& s) {
                        for (int i = 0; i < 5000; ++i)
                          s.lines.push_back(line("n" + std::to_string(i), i * 0.25, i % 2 ? "me" : "them",
                                                 "line " + std::to_string(i), i % 3 ? std::optional<std::string>("行") : std::nullopt,
                                                 i % 5 ? std::optional<int64_t>(i % 7) : std::nullopt));
                      });
                    }, true},
        LaidOutCase{"SurrogatePairEscaped", [] { return replaced("Room line", "Room \\ud83d\\ude00 line"); }, true},
        LaidOutCase{"UpperHexEscape", [] { return replaced("Room line", "Room \\u00C9 line"); }, true},
        LaidOutCase{"IntegerTime", [] { return replaced("\"t\": 0.5", "\"t\": 12"); }, true},
        // Not as the store writes it: read by the other readers.
        LaidOutCase{"LoneHighSurrogate", [] { return replaced("Room line", "Room \\ud83d line"); }, false},
        LaidOutCase{"LoneLowSurrogate", [] { return replaced("Room line", "Room \\ude00 line"); }, false},
        LaidOutCase{"BadEscape", [] { return replaced("Room line", "Room \\x line"); }, false},
        LaidOutCase{"RawTab", [] { return replaced("Room line", "Room\tline"); }, false},
        LaidOutCase{"RawLineBreak", [] { return replaced("Room line", "Room\nline"); }, false},
        LaidOutCase{"InvalidUtf8", [] { return replaced("Room line", "Room \xff line"); }, false},
        LaidOutCase{"NegativeZeroTime", [] { return replaced("\"t\": 0.5", "\"t\": -0"); }, false},
        LaidOutCase{"ExponentTime", [] { return replaced("\"t\": 0.5", "\"t\": 5e-1"); }, false},
        LaidOutCase{"NegativeVoice", [] { return replaced("\"voice\": 3", "\"voice\": -3"); }, false},
        LaidOutCase{"NullDst", [] { return replaced("\"dst\": \"OK\"", "\"dst\": null"); }, false},
        LaidOutCase{"KeysOutOfOrder", [] { return replaced("\"dstLang\": \"zh-CN\",\n      \"id\": \"l1\"",
                                                           "\"id\": \"l1\",\n      \"dstLang\": \"zh-CN\""); }, false},
        LaidOutCase{"LineKeyRepeatedOnItsRow", [] { return replaced("\"id\": \"l1\"", "\"id\": \"x\", \"id\": \"l1\""); }, false},
        LaidOutCase{"UnknownLineKey", [] { return replaced("\"id\": \"l1\"", "\"id\": \"l1\",\n      \"zz\": 1"); }, false},
        LaidOutCase{"MissingRequired", [] { return replaced("\"srcLang\": \"en\",\n", ""); }, false},
        // A "lines" key repeated after the one read from the layout, or the one read nested in another value.
        LaidOutCase{"LinesRepeatedAfter", [] { return replaced("\"renamed\": true", "\"lines\": [], \"renamed\": true"); },
                    false},
        LaidOutCase{"LinesRepeatedBefore", [] { return replaced("\"hasAudio\": true", "\"hasAudio\": true, \"lines\": []"); },
                    true},
        LaidOutCase{"LaidOutLinesNestedInNotes", [] {
                      std::string text = richText();
                      // The two spaces of indent pick the record's own key, and the row break
                      // after "[" asks for lines that are laid out in rows.
                      const size_t lines = text.find("\n  \"lines\": [\n");
                      // The slice below ends at end + 4, the length of "\n  ]", so it leaves the
                      // comma in place to follow the empty array put there instead.
                      const size_t end = text.find("\n  ],\n", lines);
                      // The record's own lines on one row, and the laid out ones moved into its notes.
                      const std::string laid = text.substr(lines + 1, end + 4 - (lines + 1));
                      text.replace(lines + 1, laid.size(), "  \"lines\": []");
                      // Searched for only now, as the replacement moved what follows it. The 10 is
                      // the length of "\"notes\": {", so the rows land just inside the brace. They
                      // keep their two-space indent and look like the record's own lines, though
                      // they belong to the notes.
                      text.insert(text.find("\"notes\": {") + 10, "\n" + laid + ",");
                      return text;
                    }, false},
        LaidOutCase{"TrailingText", [] { return richText() + " x"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every input the fuzzer kept (some once crashed a reader) reads the same through both.
TEST(SessionDecodingCorpus, FastAndGeneralReadersAgreeOnTheFuzzCorpus) {
  // Without the variable the corpus is sought from the working directory, two folders up.
  const char* root = std::getenv("ONDREL_SOURCE_DIR");
  const std::filesystem::path folder = std::filesystem::path(root ? root : "../..") / "fuzz/corpus/record";
  std::error_code ec;
  size_t read = 0;
  // With `ec` a folder that cannot be opened gives an empty loop and no exception; the count at
  // the end then fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // Binary, so that the bytes reach the readers as they are stored.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto fast = session_decode::fast(text.str());
    if (fast.judged) {
      EXPECT_EQ(fast.record, session_decode::general(text.str())) << entry.path();
    }
    ++read;
  }
  // Keeps a missing or empty corpus from passing as agreement. It counts the entries visited,
  // including those that the fast reader left unjudged.
  EXPECT_GT(read, 0u) << folder;
}

}  // namespace
}  // namespace ondrel
