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

std::string richText() { return *encodeSession(richSession()); }

// The rich record changed as a JSON value.
std::string edited(void (*change)(json&)) {
  json j = json::parse(richText());
  change(j);
  return j.dump();
}

// The rich record with one piece of its text replaced (for what a JSON value cannot hold, such as repeated keys).
std::string replaced(const std::string& what, const std::string& with) {
  std::string text = richText();
  auto at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

std::string nested(int depth) {
  return replaced("\"hasAudio\": true", "\"hasAudio\": true, \"extra\": " + std::string(depth - 1, '[') +
                                            std::string(depth - 1, ']'));
}

struct DecodeCase {
  const char* name;
  std::string (*text)();
  bool valid;
  bool judgedFast;  // simdjson takes the document; else the general reader decides
};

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
  EXPECT_EQ(fast.judged, c.judgedFast);
  if (fast.judged) {
    EXPECT_EQ(fast.record, general);
  }
  EXPECT_EQ(decodeSession(text), general);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SessionDecoding,
    ::testing::Values(
        DecodeCase{"Rich", [] { return richText(); }, true, true},
        DecodeCase{"Compact", [] { return edited([](json&) {}); }, true, true},
        DecodeCase{"NullOptionals", [] {
                     return edited([](json& j) {
                       j["endedAt"] = nullptr;
                       j["notes"] = nullptr;
                       j["renamed"] = nullptr;
                       j["lines"][0]["dst"] = nullptr;
                       j["lines"][0]["voice"] = nullptr;
                     });
                   }, true, true},
        DecodeCase{"RepeatedKeysLastWins", [] {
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
        DecodeCase{"DeepestAllowed", [] { return nested(256); }, true, true},
        DecodeCase{"TooDeep", [] { return nested(257); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every input the fuzzer kept (some once crashed a reader) reads the same through both.
TEST(SessionDecodingCorpus, FastAndGeneralReadersAgreeOnTheFuzzCorpus) {
  const char* root = std::getenv("ONDREL_SOURCE_DIR");
  const std::filesystem::path folder = std::filesystem::path(root ? root : "../..") / "fuzz/corpus/record";
  std::error_code ec;
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto fast = session_decode::fast(text.str());
    if (fast.judged) {
      EXPECT_EQ(fast.record, session_decode::general(text.str())) << entry.path();
    }
    ++read;
  }
  EXPECT_GT(read, 0u) << folder;
}

}  // namespace
}  // namespace ondrel
