/*
 * Drives both kinds of talk key through a simulated key set and compares the callbacks they make.
 * The fixture shares one key set and one string of calls, which listen() has a RightOptionKey
 * fill. The sequence table covers plain presses and chords, the next test a stop and a missed
 * release, and the last two how hot-key events are routed, passed on and still heard on later key
 * sets.
 */
#include "app/speaking/talk_keys.h"

#include <gtest/gtest.h>

#include "app/settings/captured_log.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using platform::system::SimulatedGlobalKeys;

// Key codes; the modifier values in the steps below are 0x100 Command, 0x200 Shift, 0x800 Option
// and 0x1000 Control.
constexpr int kRight = 61, kLeftOption = 58, kShift = 56, kCommand = 55, kControl = 59, kLetterA = 0;

class TalkKeysTest : public testing::TempDirTest {
protected:
  std::shared_ptr<SimulatedGlobalKeys> keys = std::make_shared<SimulatedGlobalKeys>();
  CapturedLog log{dirs.root() / "log.txt"};
  std::string calls;
  // Each callback adds a word and a space, so one string shows both order and count.
  void listen(RightOptionKey& key) {
    key.onDown = [this] { calls += "down "; };
    key.onUp = [this] { calls += "up "; };
    key.onCancel = [this] { calls += "cancel "; };
  }
};

TEST_F(TalkKeysTest, RightOptionSequences) {
  struct Step {
    bool press;
    int key;
    int modifiers;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* calls;
  };
  // When a letter is typed, the press gives down, the letter cancels, its release is ignored, and
  // the talk key's release finds no press to end. With left Option held, 0x800 is not among the
  // refused modifiers, so only the tracked left key refuses the press.
  const Case cases[] = {
      {"alone", {{true, kRight, 0}, {false, kRight, 0}}, "down up "},
      {"with shift held", {{true, kShift, 0}, {true, kRight, 0x200}, {false, kRight, 0x200}, {false, kShift, 0}}, ""},
      {"with command held", {{true, kCommand, 0}, {true, kRight, 0x100}, {false, kRight, 0x100}}, ""},
      {"with control held", {{true, kControl, 0}, {true, kRight, 0x1000}, {false, kRight, 0x1000}}, ""},
      {"with left option held", {{true, kLeftOption, 0}, {true, kRight, 0x800}, {false, kRight, 0x800}}, ""},
      {"a letter typed", {{true, kRight, 0}, {true, kLetterA, 0x800}, {false, kLetterA, 0x800}, {false, kRight, 0}},
       "down cancel "},
      {"left shift pressed", {{true, kRight, 0}, {true, kShift, 0x800}, {false, kShift, 0x800}, {false, kRight, 0}},
       "down cancel "},
      {"left option alone", {{true, kLeftOption, 0}, {false, kLeftOption, 0}}, ""},
      {"twice", {{true, kRight, 0}, {false, kRight, 0}, {true, kRight, 0}, {false, kRight, 0}}, "down up down up "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // The key set outlives each case, and some cases end with a key still down. A left Option left
    // held would be read by start() and make the next case refuse its press.
    keys->held.clear();
    RightOptionKey key(keys);
    listen(key);
    ASSERT_TRUE(key.start());
    for (const auto& s : c.steps) {
      if (s.press) keys->press(s.key, s.modifiers);
      else keys->release(s.key, s.modifiers);
    }
    EXPECT_EQ(calls, c.calls);
    key.stop();
  }
}

TEST_F(TalkKeysTest, StopStartAndTheMissedRelease) {
  RightOptionKey key(keys);
  listen(key);
  ASSERT_TRUE(key.start());
  EXPECT_TRUE(key.start());
  EXPECT_TRUE(log.contains("right option: listening"));
  keys->press(kRight);
  key.stop();
  EXPECT_EQ(calls, "down cancel ");
  // The press was already cancelled and onKey is gone, so this release must add nothing.
  keys->release(kRight);
  EXPECT_EQ(calls, "down cancel ");
  EXPECT_FALSE(keys->monitoring);

  // The release happens while the monitor is interrupted: when it resumes, the key is up and the press ends.
  calls.clear();
  ASSERT_TRUE(key.start());
  keys->press(kRight);
  keys->monitoring = false;
  // No event reaches the key here, so calls ends at down until monitorResumed() asks for the key's
  // state.
  keys->release(kRight);
  keys->monitoring = true;
  EXPECT_EQ(calls, "down ");
  key.monitorResumed();
  EXPECT_EQ(calls, "down up ");
  keys->press(kRight);  // the next press is heard again
  EXPECT_EQ(calls, "down up down ");
  // Resuming while the key is still held keeps the press.
  key.monitorResumed();
  EXPECT_EQ(calls, "down up down ");
  keys->release(kRight);
  EXPECT_EQ(calls, "down up down up ");

  keys->available = false;
  RightOptionKey blocked(keys);
  EXPECT_FALSE(blocked.start());
  EXPECT_FALSE(blocked.isRunning());
}

TEST_F(TalkKeysTest, HotKeys) {
  std::vector<std::string> events;
  // Set before any HotKey registers, so the router keeps it as the previous handler.
  keys->onHotKey = [&](std::uint32_t id, bool pressed) { events.push_back("other " + std::to_string(id) + (pressed ? "+" : "-")); };
  HotKey talk(keys, 1, Shortcut(kLetterA, 0x1000));
  HotKey toggle(keys, 2, Shortcut(1, 0x1000 | 0x800));
  talk.onDown = [&] { events.push_back("talk+"); };
  talk.onUp = [&] { events.push_back("talk-"); };
  toggle.onDown = [&] { events.push_back("toggle+"); };
  EXPECT_FALSE(talk.isRegistered());
  ASSERT_TRUE(talk.registerKey());  // the shortcut given at creation
  ASSERT_TRUE(toggle.registerKey());
  keys->press(kLetterA, 0x1000);
  keys->release(kLetterA, 0x1000);
  // 0x1800 is Control plus Option, 0x1000 | 0x800, the shortcut of toggle.
  keys->press(1, 0x1800);
  keys->onHotKey(7, true);  // an id of neither is passed on
  EXPECT_EQ(events, (std::vector<std::string>{"talk+", "talk-", "toggle+", "other 7+"}));

  // A key another application holds fails with its status; the object stays unregistered.
  keys->takenByOthers.insert({3, 0x100});
  HotKey probe(keys, 9, Shortcut(3, 0x100));
  EXPECT_FALSE(probe.registerKey());
  EXPECT_FALSE(probe.isRegistered());
  EXPECT_TRUE(log.contains("hotkey " + Shortcut(3, 0x100).display() + " not registered: -9878")) << log.text();

  // Re-registering replaces the earlier registration; unregistering stops the events.
  ASSERT_TRUE(talk.registerKey(Shortcut(5, 0x200)));
  EXPECT_EQ(keys->hotKeys.at(1), (std::pair<int, int>{5, 0x200}));
  talk.unregister();
  EXPECT_EQ(keys->hotKeys.count(1), 0u);
  events.clear();
  // Id 1 has no route any more, so the event falls through to the first handler.
  keys->onHotKey(1, true);
  EXPECT_EQ(events, (std::vector<std::string>{"other 1+"}));
}

// Hot keys on a fresh set of keys are heard after earlier sets came and went, and probes that come and go
// do not stack handlers.
TEST_F(TalkKeysTest, HotKeysOnLaterKeySets) {
  for (int round = 0; round < 3; ++round) {
    // A new set may get the address of the one freed in the round before; the router must still
    // install its handler on it.
    auto fresh = std::make_shared<SimulatedGlobalKeys>();
    int others = 0;
    fresh->onHotKey = [&](std::uint32_t, bool) { ++others; };
    int downs = 0;
    for (int probe = 0; probe < 3; ++probe) {
      HotKey key(fresh, 9, Shortcut(kLetterA, 0x100));
      key.onDown = [&] { ++downs; };
      ASSERT_TRUE(key.registerKey());
      fresh->press(kLetterA, 0x100);
      fresh->release(kLetterA, 0x100);
    }
    fresh->onHotKey(4, true);
    // Three probes with one press each give 3. Their releases count as handled though onUp is
    // unset, so only the unrouted id 4 reaches others.
    EXPECT_EQ(downs, 3);
    EXPECT_EQ(others, 1);
  }
}

}  // namespace
}  // namespace ondrel
