#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio/pulse_daemon_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::audio::testing {
namespace {

// A sound-server test skips, and says why, only where a server's program is not installed: with the reason
// scripts/setup gave when it left out the package of that name, not one it gave for another.
TEST(SoundServerAbsenceTest, NamesEachMissingProgramWithTheReasonSetupGaveForIt) {
  ondrel::testing::ScopedTempDirs dirs;
  const auto bin = dirs.root() / "bin", leftOut = dirs.root() / "left-out";
  std::filesystem::create_directories(bin);
  for (const auto* program : {"pipewire", "pipewire-pulse"}) {
    std::ofstream(bin / program) << "#!/bin/sh\n";
    std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
  }
  std::ofstream(leftOut) << "pulseaudio-utils: not this one\n"
                            "wireplumber: installing it would remove pipewire-media-session, which this desktop has\n";
  struct Case {
    std::vector<std::string> programs;
    std::filesystem::path leftOut;
    std::string why;
  } cases[] = {
      {{"pipewire", "pipewire-pulse"}, leftOut, ""},
      {{"pipewire", "wireplumber", "pipewire-pulse"},
       leftOut,
       "wireplumber is not installed (scripts/setup --tests left it out: installing it would remove "
       "pipewire-media-session, which this desktop has)"},
      // A line for pulseaudio-utils is not one for pulseaudio.
      {{"pipewire-pulse", "pulseaudio", "wireplumber"},
       leftOut,
       "pulseaudio is not installed (scripts/setup --tests installs it); wireplumber is not installed "
       "(scripts/setup --tests left it out: installing it would remove pipewire-media-session, which this desktop "
       "has)"},
      {{"pulseaudio"}, dirs.root() / "none", "pulseaudio is not installed (scripts/setup --tests installs it)"},
  };
  for (const auto& c : cases) EXPECT_EQ(absentPrograms(c.programs, {bin}, c.leftOut), c.why);
}

}  // namespace
}  // namespace ondrel::platform::audio::testing
