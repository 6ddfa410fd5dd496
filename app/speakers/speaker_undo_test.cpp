/*
 * Drives the undo offer against a real session store in a temporary directory, with a main loop
 * whose time the tests advance. Edits go through merge, which repeats the order the offer relies
 * on: snapshot, change, second snapshot, publish, text. One half checks when the toast shows, the
 * other what undo puts back and what it must leave.
 */
#include "app/speakers/speaker_undo.h"

#include <gtest/gtest.h>

#include "app/settings/debug_log.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using ui::Host;
using ui::Query;

TranscriptLine line(const std::string& id, std::optional<int64_t> voice) {
  TranscriptLine l;
  l.id = id;
  l.speaker = "them";
  l.src = "words of " + id;
  l.voice = voice;
  return l;
}

class SpeakerUndoTest : public testing::MainLoopTest {
 protected:
  // Publishing and undoing both write to the debug log, so it is sent to the temporary directory
  // for the length of a test and the override is lifted afterwards.
  SpeakerUndoTest() { setDebugLogPathOverride((dirs.root() / "debug.log").string()); }
  ~SpeakerUndoTest() override { setDebugLogPathOverride(std::nullopt); }

  // A live record: voice 0 on a1, voice 1 named "Bo" and guessed "Bob" on b1 and b2, one line untagged.
  std::string live() {
    const std::string id = store.begin().id;
    for (auto l : {line("a1", 0), line("b1", 1), line("b2", 1), line("u1", std::nullopt)}) store.append(l);
    store.setVoiceName(id, 1, "Bo");
    store.setVoiceGuesses(id, {{1, VoiceGuess{"Bob", "00:01 “words”"}}}, {});
    return id;
  }
  // The coordinator's merge: snapshot, change, snapshot, offer.
  void merge(const std::string& id, int64_t from, int64_t into, const std::string& text) {
    // Must be taken before the merge: undo needs the old state as well as the result to tell which
    // values are still the edit's own.
    auto before = *store.voiceSnapshot(id);
    store.mergeVoice(id, from, into);
    offer.publish(id, std::move(before), *store.voiceSnapshot(id));
    offer.setText(text);
  }
  // Gives nullopt both for an untagged line and for an id that is not found; the record itself
  // must exist.
  std::optional<int64_t> voiceOf(const std::string& id, const std::string& lineID) {
    const auto s = store.session(id);
    for (const auto& l : s->lines)
      if (l.id == lineID) return l.voice;
    return std::nullopt;
  }

  // Declared before the store, because members are built in this order and the store's path comes
  // from it.
  testing::ScopedTempDirs dirs;
  SessionStore store{dirs.root() / "Sessions"};
  SpeakerUndoOffer offer;
};

TEST_F(SpeakerUndoTest, TheToastFollowsTheNewestOfferAndGoesSixSecondsAfterIt) {
  const std::string id = live();
  std::optional<std::string> shown = id;
  int undos = 0;
  // Captures shown by reference, so a later change to it reaches the toast at the next rebuild.
  Host host([&] { return ui::View(SpeakerUndoToast{&offer, shown, [&] { ++undos; }}); });
  EXPECT_FALSE(host.find(Query::role("button")));
  merge(id, 1, 0, "Bo 已并入 说话人 1");
  host.render();
  EXPECT_TRUE(host.find(Query::text("Bo 已并入 说话人 1")));
  advance(3s);
  // Only the offer's timing matters here, so nothing is edited and both snapshots are equal. This
  // offer starts at 3 s and is due at 9 s.
  offer.publish(id, *store.voiceSnapshot(id), *store.voiceSnapshot(id));
  offer.setText("00:00 这句已改给 说话人 2");
  advance(3s);  // the first offer's expiry leaves the second alone
  host.render();
  EXPECT_FALSE(host.find(Query::text("Bo 已并入 说话人 1")));
  auto text = host.get(Query::text("00:00 这句已改给 说话人 2"));
  EXPECT_EQ(*text.foreground(), ui::Color::whiteColor());
  // Another record on screen hides it; coming back within the 6 s shows it again.
  shown = "other";
  // shown is a plain variable that announces no change, so the host is told to rebuild.
  host.invalidate();
  host.render();
  EXPECT_FALSE(host.find(Query::role("button")));
  shown = id;
  host.invalidate();
  host.render();
  ASSERT_TRUE(host.find(Query::text("撤销")));
  // The tap runs the callback alone, which here just counts. The offer stays pending, so its
  // expiry can still be tested below.
  host.get(Query::role("button")).tap();
  EXPECT_EQ(undos, 1);
  // The clock stands at 6 s, so this reaches 8.999 s, one millisecond short of the second offer's
  // end.
  advance(2999ms);
  EXPECT_TRUE(offer.speakerUndo.peek());
  advance(1ms);
  EXPECT_FALSE(offer.speakerUndo.peek());
  host.render();
  EXPECT_FALSE(host.find(Query::role("button")));
}

TEST_F(SpeakerUndoTest, AnOfferWithoutTextShowsNothing) {
  const std::string id = live();
  Host host([&] { return ui::View(SpeakerUndoToast{&offer, id, nullptr}); });
  // Published without setText, so the text is still empty and the toast stays hidden although the
  // record matches.
  offer.publish(id, *store.voiceSnapshot(id), *store.voiceSnapshot(id));
  host.render();
  EXPECT_FALSE(host.find(Query::role("button")));
}

TEST_F(SpeakerUndoTest, UndoPutsBackTheMergedVoiceWithItsNameAndGuess) {
  const std::string id = live();
  // The whole session is compared after the undo, so lines, names and guesses must all return.
  const Session before = *store.session(id);
  merge(id, 1, 0, "Bo 已并入 说话人 1");
  EXPECT_EQ(voiceOf(id, "b1"), 0);
  offer.undo(store);
  EXPECT_FALSE(offer.speakerUndo.peek());
  EXPECT_EQ(*store.session(id), before);
  offer.undo(store);  // nothing pending: nothing happens
  EXPECT_EQ(*store.session(id), before);
}

// Tags, guesses and lines that arrive within the 6 s are not part of the edit and survive its undo.
TEST_F(SpeakerUndoTest, UndoKeepsWhatChangedAfterTheEdit) {
  const std::string id = live();
  merge(id, 1, 0, "Bo 已并入 说话人 1");
  store.setVoice("u1", 2);                                                    // a tag
  store.setVoiceGuesses(id, {{2, VoiceGuess{"Cy", "00:02 “words”"}}}, {});  // a guess
  store.append(line("n1", 0));                                              // a new line
  store.setLineVoices(id, {"b2"}, 2);                                       // a later change of an edited line
  // b1 still holds the merge's result 0 and goes back to 1. b2 was moved on to 2 after the merge,
  // so it no longer matches the second snapshot and keeps 2.
  offer.undo(store);
  EXPECT_EQ(voiceOf(id, "a1"), 0);
  EXPECT_EQ(voiceOf(id, "b1"), 1);
  EXPECT_EQ(voiceOf(id, "b2"), 2);
  EXPECT_EQ(voiceOf(id, "u1"), 2);
  EXPECT_EQ(voiceOf(id, "n1"), 0);
  const auto s = *store.session(id);
  EXPECT_EQ(s.voiceNames, (VoiceNames{{"1", "Bo"}}));
  ASSERT_TRUE(s.voiceGuesses);
  EXPECT_EQ(s.voiceGuesses->at("1").name, "Bob");
  EXPECT_EQ(s.voiceGuesses->at("2").name, "Cy");
  // Voice 0 had no guess before the merge and must not be left with one.
  EXPECT_EQ(s.voiceGuesses->count("0"), 0u);
}

}  // namespace
}  // namespace ondrel
