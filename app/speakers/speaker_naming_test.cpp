/*
 * Tests the naming of voices at two levels. The SpeakerNameGuess tests feed patterned records and
 * hand-written replies straight to the pure helpers, while the SpeakerNamerTest ones run whole
 * requests against a scripted server and look at the store, the request count and the log. Both
 * build records with record(), where a character's place in the pattern fixes the line's number,
 * time and text, so the expected evidence can be worked out by hand.
 */
#include "app/speakers/speaker_naming.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ai/ai_test_fixture.h"
#include "app/records/session_store.h"

namespace ondrel {
namespace {

using nlohmann::json;
using testing::ScriptedReply;

// A record from a pattern, one line per character: 'm' the user, '-' the other side without a voice,
// a digit the other side in that voice. Line n (from 1) says "line n says hello there" at 10 s * n.
Session record(const std::string& pattern, const std::string& id = "r1") {
  Session s;
  s.id = id;
  s.title = "会议";
  for (size_t i = 0; i < pattern.size(); ++i) {
    TranscriptLine l;
    l.id = "l" + std::to_string(i + 1);
    l.t = 10.0 * double(i + 1);
    l.src = "line " + std::to_string(i + 1) + " says hello there";
    l.speaker = pattern[i] == 'm' ? "me" : "them";
    // Any other character leaves the voice unset; '0' is a voice like the rest, shown as speaker 1
    // in kBase.
    if (std::isdigit(static_cast<unsigned char>(pattern[i]))) l.voice = pattern[i] - '0';
    s.lines.push_back(l);
  }
  return s;
}

std::string reply(const json& speakers) { return json{{"speakers", speakers}}.dump(); }

// Voices 0 and 1 are numbered 1 and 2: voice 0 says lines 1-5, 10 and 12, voice 1 lines 6-9 and 15-17.
const std::string kBase = "0000011110m0mm111";

// An entry for speaker 1 named Ann whose evidence "L2" sits `depth` arrays deep.
std::string nestedEvidence(size_t depth) {
  // Built as text, so that the test itself needs no JSON value of that depth.
  return R"({"speakers": [{"speaker": 1, "name": "Ann", "evidence": )" + std::string(depth, '[') + R"("L2")" +
         std::string(depth, ']') + "}]}";
}

// Replies name speakers by display number, but the expected maps are keyed by voice, so speaker 1
// in a reply appears as voice 0 in the result. Each case states both maps, which tells an entry
// that is skipped (both empty) from one whose evidence fails (in refuted).
TEST(SpeakerNameGuess, ReadsTheRepliesItCanTrust) {
  using Found = std::map<int64_t, std::string>;  // voice -> name
  struct Case {
    const char* name;
    std::string pattern;
    std::string reply;
    Found found, refuted;
  };
  // kBase has 17 lines, so L18 is the first number past its end. In the tie case both voices have
  // five lines; in the one before it voice 1 has six against five and takes the name.
  const std::vector<Case> cases = {
      {"not JSON", kBase, "Sure! Speaker 1 is Ann.", {}, {}},
      {"wrapped in a fence", kBase, "```json\n" + reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L2"}}}) + "\n```", {}, {}},
      {"speakers not an array", kBase, R"({"speakers": {"speaker": 1}})", {}, {}},
      {"an entry not an object", kBase, R"({"speakers": [{"speaker": 1, "name": "Ann", "evidence": "L2"}, 3]})", {}, {}},
      {"number", kBase, reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L2"}}}), {{0, "Ann"}}, {}},
      {"number as text", kBase, reply({{{"speaker", "2"}, {"name", "Bo"}, {"evidence", "L7"}}}), {{1, "Bo"}}, {}},
      {"whole number with a point", kBase, R"({"speakers": [{"speaker": 2.0, "name": "Bo", "evidence": "L7"}]})", {{1, "Bo"}}, {}},
      {"huge number", kBase, R"({"speakers": [{"speaker": 1e300, "name": "Bo", "evidence": "L7"}]})", {}, {}},
      {"label instead of number", kBase, reply({{{"speaker", "说话人2"}, {"name", "Bo"}, {"evidence", "L7"}}}), {}, {}},
      {"unknown number", kBase, reply({{{"speaker", 3}, {"name", "Cy"}, {"evidence", "L7"}}}), {}, {}},
      {"trimmed name", kBase, reply({{{"speaker", 1}, {"name", "  Ann Lee \n"}, {"evidence", "L2"}}}), {{0, "Ann Lee"}}, {}},
      {"40 characters", kBase, reply({{{"speaker", 1}, {"name", std::string(40, 'a')}, {"evidence", "L2"}}}), {{0, std::string(40, 'a')}}, {}},
      {"41 characters", kBase, reply({{{"speaker", 1}, {"name", std::string(41, 'a')}, {"evidence", "L2"}}}), {}, {}},
      {"empty name", kBase, reply({{{"speaker", 1}, {"name", " "}, {"evidence", "L2"}}}), {}, {}},
      {"L0", kBase, reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L0"}}}), {}, {{0, "Ann"}}},
      {"beyond the window", kBase, reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L18"}}}), {}, {{0, "Ann"}}},
      {"no line number", kBase, reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "her intro"}}}), {}, {{0, "Ann"}}},
      {"evidence as a number", kBase, reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", 3}}}), {{0, "Ann"}}, {}},
      {"evidence as an object", kBase, R"({"speakers": [{"speaker": 1, "name": "Ann", "evidence": {"line": "L2"}}]})", {{0, "Ann"}}, {}},
      {"evidence nested 200 deep", kBase, nestedEvidence(200), {{0, "Ann"}}, {}},
      // 200 KB of brackets: deeper than any reader of outside JSON takes, so not JSON at all.
      {"evidence nested 100,000 deep", kBase, nestedEvidence(100'000), {}, {}},
      {"speaker as an array", kBase, R"({"speakers": [{"speaker": [1], "name": "Ann", "evidence": "L2"}]})", {}, {}},
      // The name on line 7, the voice's nearest line two places away (line 9) or three (line 10).
      {"two lines away", "000000mm1mmmm1111", reply({{{"speaker", 2}, {"name", "Bo"}, {"evidence", "L7"}}}), {{1, "Bo"}}, {}},
      {"three lines away", "000000mmm1mmm1111", reply({{{"speaker", 2}, {"name", "Bo"}, {"evidence", "L7"}}}), {}, {{1, "Bo"}}},
      {"the same name twice: more lines keep it", "00000111111", reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L1"}}, {{"speaker", 2}, {"name", "Ann"}, {"evidence", "L7"}}}), {{1, "Ann"}}, {}},
      {"the same name twice: a tie keeps the first", "0000011111", reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L1"}}, {{"speaker", 2}, {"name", "Ann"}, {"evidence", "L7"}}}), {{0, "Ann"}}, {}},
      {"a later entry replaces an earlier", kBase, reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L2"}}, {{"speaker", 1}, {"name", "Anne"}, {"evidence", "L3"}}}), {{0, "Anne"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [found, refuted] = SpeakerNameGuess::read(c.reply, record(c.pattern));
    Found names;
    // Only names are compared here; the evidence text has a test of its own.
    for (const auto& [voice, guess] : found) names[voice] = guess.name;
    EXPECT_EQ(names, c.found);
    EXPECT_EQ(refuted, c.refuted);
  }
}

TEST(SpeakerNameGuess, EvidenceQuotesTheLineAndHoldsWhileItsVoiceIsNear) {
  Session s = record(kBase);
  s.lines[6].src = "Thanks, George, that was a very long and detailed answer about the budget for next year";
  auto [found, refuted] = SpeakerNameGuess::read(reply({{{"speaker", 2}, {"name", "George"}, {"evidence", "L7"}}}), s);
  ASSERT_EQ(found.count(1), 1u);
  const std::string evidence = found[1].evidence;
  EXPECT_EQ(evidence, "01:10 “Thanks, George, that was a very long and detailed answer abo…”");
  // The shortened quote still finds its line, because it is compared as a prefix.
  EXPECT_TRUE(SpeakerNameGuess::holds(evidence, 1, s));
  // The line is found, but the record has no voice 2 to stand near it.
  EXPECT_FALSE(SpeakerNameGuess::holds(evidence, 2, s));
  // Voice 1's lines around line 7 go to voice 0: the guess no longer holds.
  for (int i : {5, 6, 7, 8}) s.lines[size_t(i)].voice = 0;
  EXPECT_FALSE(SpeakerNameGuess::holds(evidence, 1, s));
  // Neither of these two can be traced to a line, the first for want of a quotation mark and the
  // second for want of a match, so both stand.
  EXPECT_TRUE(SpeakerNameGuess::holds("typed by hand", 1, s));
  EXPECT_TRUE(SpeakerNameGuess::holds("09:59 “no such line”", 1, s));
}

TEST(SpeakerNameGuess, SendsTheLast400LinesNumberedFromOne) {
  std::string pattern;
  for (int i = 0; i < 450; ++i) pattern += i % 3 == 2 ? 'm' : char('0' + i % 3);
  Session s = record(pattern);
  auto content = SpeakerNameGuess::content(s);
  ASSERT_TRUE(content);
  std::vector<std::string> lines;
  std::istringstream in(*content);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The header and 400 transcript lines.
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines[0], SpeakerNameGuess::header);
  EXPECT_EQ(lines[1], "[L1 08:30 你] line 51 says hello there");
  EXPECT_EQ(lines[2], "[L2 08:40 说话人1] line 52 says hello there");
  EXPECT_EQ(lines[3], "[L3 08:50 说话人2] line 53 says hello there");
  EXPECT_EQ(lines[400], "[L400 1:15:00 你] line 450 says hello there");
  EXPECT_FALSE(SpeakerNameGuess::content(record("0000-m1111")));  // one numbered voice is none
}

// Runs a real namer and store against the scripted server of the base fixture.
class SpeakerNamerTest : public testing::AIClientTest {
 protected:
  SpeakerNamerTest() {
    config.provider.spacing = 0;
    namer = SpeakerNamer::create(client, store);
  }
  // Waits until no request is in flight. When guess() declines, busy is already empty and this
  // returns at once, so a test can go on to check that nothing was sent.
  void ask(const std::string& id, bool force) {
    namer->guess(id, force);
    ASSERT_TRUE(drive([&] { return namer->busy.peek().empty(); }));
  }
  // Member initialisers run before the constructor body, so the store exists when the namer is
  // created with it.
  std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dirs.root() / "Sessions");
  std::shared_ptr<SpeakerNamer> namer;
  const std::string kChat = "/v1/chat/completions";
};

TEST_F(SpeakerNamerTest, StoresGuessesAndRefutesGuessesThatNoLongerHold) {
  Session s = record(kBase);
  s.voiceGuesses = VoiceGuesses{{"1", VoiceGuess{"Bo", "00:30 “line 3 says”"}}, {"x", VoiceGuess{"Odd", ""}}};
  ASSERT_TRUE(store->adopt(s));
  server.enqueue("POST", kChat, ScriptedReply::chatCompletion(reply({{{"speaker", 1}, {"name", "Ann"}, {"evidence", "L2"}}})));
  ask("r1", false);
  ASSERT_EQ(server.requestCount(), 1u);
  json body = json::parse(server.lastRequest()->body);
  // The transcript goes out as the first message and the instruction as the second.
  EXPECT_EQ(body["messages"][0]["content"], *SpeakerNameGuess::content(s));
  EXPECT_EQ(body["messages"][1]["content"], SpeakerNameGuess::instruction);
  EXPECT_EQ(body["max_tokens"], 300);
  auto stored = store->session("r1")->voiceGuesses.value();
  EXPECT_EQ(stored.at("0").name, "Ann");
  EXPECT_EQ(stored.at("0").evidence, "00:20 “line 2 says hello there”");
  EXPECT_EQ(stored.count("1"), 0u);  // line 3 belongs to voice 0 now
  EXPECT_EQ(stored.count("x"), 1u);
  auto log = logLines();
  // Ann is the one found; Bo, refuted by the check of stored guesses and not by the reply, is the
  // other.
  EXPECT_NE(std::find(log.begin(), log.end(), "speaker names: 1 found, 1 without evidence for r1"), log.end());
}

TEST_F(SpeakerNamerTest, AsksAgainOnlyAfter20LinesUnlessForced) {
  ASSERT_TRUE(store->adopt(record(kBase)));
  // A reply that cannot be read still counts as having asked.
  server.setDefault("POST", kChat, ScriptedReply::chatCompletion("not json"));
  ask("r1", false);
  ask("r1", false);
  EXPECT_EQ(server.requestCount(), 1u);
  ask("r1", true);
  EXPECT_EQ(server.requestCount(), 2u);
  // The record goes from 17 lines to 37, exactly the spacing, which is enough. The new lines have
  // no voice, yet they count.
  for (int i = 0; i < 20; ++i) {
    TranscriptLine l;
    l.id = "n" + std::to_string(i);
    l.speaker = "them";
    l.src = "more words here";
    store->append(l, "r1");
  }
  ask("r1", false);
  EXPECT_EQ(server.requestCount(), 3u);
}

// All three are forced, which shows that force does not get past these checks: too few lines for
// the second voice, every numbered voice named, and no such record.
TEST_F(SpeakerNamerTest, NeverAsksWithoutNumberedVoicesOrWhenEveryoneIsNamed) {
  ASSERT_TRUE(store->adopt(record("000001", "few")));
  Session named = record(kBase, "named");
  // The keys are voices, not display numbers.
  named.voiceNames = VoiceNames{{"0", "Ann"}, {"1", "Bo"}};
  ASSERT_TRUE(store->adopt(named));
  for (const char* id : {"few", "named", "missing"}) ask(id, true);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SpeakerNamerTest, AFailedRequestIsLoggedAndChangesNothing) {
  Session s = record(kBase);
  s.voiceGuesses = VoiceGuesses{{"1", VoiceGuess{"Bo", "00:30 “line 3 says”"}}};
  ASSERT_TRUE(store->adopt(s));
  server.enqueue("POST", kChat, ScriptedReply::json(500, "{}"));
  ask("r1", true);
  // Bo's evidence would not hold for voice 1, but a failed request ends before stored guesses are
  // checked, so he stays.
  EXPECT_EQ(store->session("r1")->voiceGuesses, s.voiceGuesses);
  auto log = logLines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("speaker names: dora failed ", 0) == 0; }));
}

}  // namespace
}  // namespace ondrel
