/*
 * Checks how microphone readers are matched to applications, merged, sorted and counted as calls.
 * The first tests pass hand-made readers and running maps to the pure functions; the last one goes
 * through a simulated audio system and an installed application source, so that the live entry
 * points are covered as well.
 */
#include "app/audio/mic_users.h"

#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

using audio_test::SimSystemTest;
using MicUsers::Reader;

// Device 42 has no name here; it serves as the virtual microphone, whose name merge() does not ask
// for.
std::optional<std::string> names(uint32_t id) {
  if (id == 7) return std::string("USB Mic");
  if (id == 9) return std::string("Headset");
  return std::nullopt;
}

TEST(MicUsersTest, OwnerWalksUpTheIdentifier) {
  const std::set<std::string> running = {"com.google.Chrome", "com.apple.Safari"};
  EXPECT_EQ(MicUsers::owner("com.google.Chrome.helper.Renderer", running), "com.google.Chrome");
  EXPECT_EQ(MicUsers::owner("com.google.Chrome", running), "com.google.Chrome");
  EXPECT_EQ(MicUsers::owner("com.apple.WebKit.GPU", running), "com.apple.Safari");
  // With Safari not running, a WebKit process has no owner, even though another browser runs.
  EXPECT_EQ(MicUsers::owner("com.apple.WebKit.GPU", {"com.google.Chrome"}), std::nullopt);
  EXPECT_EQ(MicUsers::owner("org.other", running), std::nullopt);
}

TEST(MicUsersTest, MergeFoldsHelpersFiltersAndSorts) {
  const std::map<std::string, std::string> running = {
      {"com.google.Chrome", "Chrome"}, {"app.ondrel.desktop", "Ondrel"}, {"com.apple.dictation", "Dictation"},
      {"us.zoom.xos", "zoom.us"}, {"com.tencent.meeting", "Tencent Meeting"}, {"org.recorder", "Recorder"},
      {"com.apple.FaceTime", "FaceTime"}};
  const std::vector<Reader> readers = {
      {"com.google.Chrome.helper", {7}}, {"com.google.Chrome.helper.GPU", {42}},
      {"app.ondrel.desktop", {7}}, {"com.apple.dictation", {7}}, {"org.recorder", {9, 7}},
      {"com.tencent.meeting", {}}, {"com.apple.FaceTime", {9}}};
  // Chrome's helpers pool to {7, 42} and so count as virtual. The recorder lists 9 before 7, yet 7
  // is named because ids are tried in ascending order. This application and the dictation process
  // are dropped, and both meeting applications are idle: one reads no input, the other has no
  // reader.
  const auto users = MicUsers::merge(readers, running, 42, names, "app.ondrel.desktop");
  const std::vector<MicUser> expected = {
      {"com.apple.FaceTime", "FaceTime", MicUser::State::otherMic("Headset")},
      {"org.recorder", "Recorder", MicUser::State::otherMic("USB Mic")},
      {"com.google.Chrome", "Chrome", MicUser::State::virtualMic()},
      {"com.tencent.meeting", "Tencent Meeting", MicUser::State::idle()},
      {"us.zoom.xos", "zoom.us", MicUser::State::idle()},
  };
  EXPECT_EQ(users, expected);
}

TEST(MicUsersTest, CallsCountOnlyMeetingAppsReadingAnInput) {
  const std::map<std::string, std::string> running = {{"com.microsoft.teams2", "Teams"}, {"com.google.Chrome", "Chrome"}};
  // A reader with an empty input list makes no call, even for a meeting application.
  EXPECT_TRUE(MicUsers::calls({{"com.microsoft.teams2", {}}}, running).empty());
  EXPECT_EQ(MicUsers::calls({{"com.microsoft.teams2.helper", {3}}, {"com.google.Chrome", {3}}}, running),
            (std::map<std::string, std::string>{{"com.microsoft.teams2", "Teams"}}));
  EXPECT_EQ(MicUsers::meetingApps().size(), 11u);
}

TEST_F(SimSystemTest, CurrentReadsProcessObjectsOfTheSystem) {
  const auto mic = input("m", "USB Mic");
  system->addProcess({100, "us.zoom.xos", true, {mic}});
  // This process is not running input, so readers() skips it, and as no meeting application it is
  // not listed as idle either.
  system->addProcess({101, "org.quiet", false, {mic}});
  MicUsers::setRunningApplicationsSource([] {
    return std::vector<MicUsers::RunningApplication>{{"us.zoom.xos", "zoom.us"}, {"org.quiet", std::nullopt}};
  });
  EXPECT_EQ(MicUsers::current(0), (std::vector<MicUser>{{"us.zoom.xos", "zoom.us", MicUser::State::otherMic("USB Mic")}}));
  EXPECT_EQ(MicUsers::currentCalls(), (std::map<std::string, std::string>{{"us.zoom.xos", "zoom.us"}}));
  // Without the process list there are no readers: zoom is still running, so it turns idle and its
  // call ends.
  system->failProperty(0, platform::audio::kAudioHardwarePropertyProcessObjectList, -1);
  EXPECT_EQ(MicUsers::current(0), (std::vector<MicUser>{{"us.zoom.xos", "zoom.us", MicUser::State::idle()}}));
  EXPECT_TRUE(MicUsers::currentCalls().empty());
  // The source is global and would otherwise stay installed for later tests.
  MicUsers::setRunningApplicationsSource(nullptr);
}

}  // namespace
}  // namespace ondrel
