// Test fixture: a freshly initialized driver on a settable host clock, with a host that records the
// property changes it is told about.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/ondrel_audio.h"
#include "platform/plugin/host_time.h"

namespace ondrel::driver::testing {

// The list and the table are static because the callback is a plain function that ignores its host
// reference, so records persist between tests until SetUp clears them.
struct RecordingHost {
  static inline std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> changes;

  static OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                                    const AudioObjectPropertyAddress* addresses) {
    for (UInt32 i = 0; i < count; ++i) changes.emplace_back(object, addresses[i]);
    return 0;
  }
  static inline const AudioServerPlugInHostInterface table = {PropertiesChanged, nullptr, nullptr, nullptr, nullptr};
};

// Reads s[0] to s[3] whatever the length, so a literal needs four characters.
constexpr UInt32 operator""_cc(const char* s, size_t) { return ONDREL_FOUR_CC(s[0], s[1], s[2], s[3]); }

// Undoes the packing from the high byte down: 0x6F776E64 becomes "ownd".
inline std::string fourCC(UInt32 code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before Initialize, so a test body starts with just the changes that Initialize
    // announced.
    RecordingHost::changes.clear();
    gRefCount.store(1);
    ASSERT_EQ(driver()[0]->Initialize(driver(), &RecordingHost::table), 0);
  }

  static AudioServerPlugInDriverRef driver() { return driverRef(); }
  static AudioServerPlugInDriverInterface& api() { return **driverRef(); }

  static AudioObjectPropertyAddress addr(UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
  }

  // As a member it is constructed before SetUp, so it already exists when Initialize runs.
  platform::plugin::TestHostClock clock_{5'000'000'000};
};

}  // namespace ondrel::driver::testing
