/*
 * Tests the object layer and the host clock through their public calls, with no look inside the
 * objects. Objects made with a create call are counted and released by the test, while CFSTR
 * constants may be released freely. The lifetime test compares with the live count it started
 * from, so objects held elsewhere do not disturb it.
 */
#include "platform/plugin/core_foundation.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/plugin/audio_server_plugin.h"
#include "platform/plugin/host_time.h"

namespace {

// The temporary string is released here, so the caller owns the UUID alone, or gets null for
// malformed text.
CFUUIDRef parse(const char* text) {
  CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, s);
  CFRelease(s);
  return uuid;
}

TEST(CoreFoundation, EqualityComparesTypeAndContents) {
  CFStringRef a = CFStringCreateWithCString(nullptr, "Ondrel", kCFStringEncodingUTF8);
  CFStringRef b = CFSTR("Ondrel");
  CFStringRef prefix = CFSTR("Ondre");
  // Lower-case text still has to equal the constant in the table, since the digits become 16 bytes
  // before anything is compared.
  CFUUIDRef type = parse("443abab8-e7b3-491a-b985-beb9187030db");
  CFUUIDRef other = parse("EEA5773D-CC43-49F1-8E00-8F96E7D23B17");
  struct Case {
    CFTypeRef x, y;
    bool equal;
  };
  const Case cases[] = {
      {a, b, true},         {b, a, true},       {a, prefix, false},  {a, a, true},
      {type, kAudioServerPlugInTypeUUID, true}, {other, kAudioServerPlugInDriverInterfaceUUID, true},
      {type, other, false}, {a, type, false},   {nullptr, nullptr, false}, {a, nullptr, false},
      {"Ondrel", a, false},  // a plain C string is no object
  };
  for (const Case& c : cases) EXPECT_EQ(CFEqual(c.x, c.y) != 0, c.equal);
  for (CFTypeRef object : {CFTypeRef(a), CFTypeRef(type), CFTypeRef(other)}) CFRelease(object);
}

TEST(CoreFoundation, ObjectsLiveUntilTheLastReleaseAndConstantsForever) {
  SInt64 before = OndrelCFLiveObjectCount();
  CFStringRef text = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
  CFUUIDRef uuid = parse("00000000-0000-0000-0000-000000000001");
  const void* values[] = {text, uuid};
  CFArrayRef array = CFArrayCreate(nullptr, values, 2, kCFTypeArrayCallBacks);
  // Three objects are new: the string, the UUID and the array. The temporary string inside parse
  // is already gone.
  EXPECT_EQ(OndrelCFLiveObjectCount(), before + 3);
  CFRelease(text);
  CFRelease(uuid);
  // The array still holds both.
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 0)), 0), "x");
  // Index 2 is one past the end of two values and must give null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), nullptr);
  CFRetain(array);
  CFRelease(array);
  EXPECT_EQ(OndrelCFLiveObjectCount(), before + 3);
  CFRelease(array);
  // Releasing the array drops the last reference to both values, so all three objects go at once.
  EXPECT_EQ(OndrelCFLiveObjectCount(), before);

  CFStringRef constant = CFSTR("forever");
  for (int i = 0; i < 3; ++i) CFRelease(constant);
  EXPECT_STREQ(CFStringGetCStringPtr(constant, 0), "forever");
  EXPECT_EQ(CFStringGetLength(constant), 7);
}

TEST(CoreFoundation, UUIDTextRoundTripsAndMalformedTextIsRefused) {
  CFUUIDRef uuid = parse("443abab8-e7b3-491a-b985-beb9187030db");
  ASSERT_NE(uuid, nullptr);
  char text[37];
  OndrelCFUUIDFormat(uuid, text);
  EXPECT_STREQ(text, "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFRelease(uuid);
  // Each text breaks one rule: empty, no dashes, a digit short, a character too many, an
  // underscore for a dash, and a G that is no hex digit.
  for (const char* bad : {"", "443ABAB8E7B3491AB985BEB9187030DB", "443ABAB8-E7B3-491A-B985-BEB9187030D",
                          "443ABAB8-E7B3-491A-B985-BEB9187030DBX", "443ABAB8-E7B3-491A-B985_BEB9187030DB",
                          "G43ABAB8-E7B3-491A-B985-BEB9187030DB"}) {
    EXPECT_EQ(parse(bad), nullptr) << bad;
  }
}

TEST(CoreFoundation, FileURLKeepsThePath) {
  const char path[] = "/tmp/Some Folder/OndrelAudio.driver";
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path),
                                                         sizeof path - 1, true);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(OndrelCFURLGetPath(url), path);
  CFRelease(url);
  EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path), 0, true), nullptr);
  // The length passed is 8, with the NUL at index 6. Cut short there, the path would name another
  // file, so creation must fail.
  const char embeddedNul[] = "/tmp/a\0b";
  EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(embeddedNul),
                                                    sizeof embeddedNul - 1, true),
            nullptr);
}

TEST(HostTime, TestClockOverridesTheMonotonicClockUntilCleared) {
  UInt64 real = AudioGetCurrentHostTime();
  {
    ondrel::platform::plugin::TestHostClock clock(42);
    EXPECT_EQ(AudioGetCurrentHostTime(), 42u);
    clock.advanceNanos(1'000'000'000);
    EXPECT_EQ(AudioGetCurrentHostTime(), 1'000'000'042u);
  }
  // The clock object has been destroyed with its block, so real time is back and cannot be before
  // the first reading.
  EXPECT_GE(AudioGetCurrentHostTime(), real);
  EXPECT_EQ(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(123456789)), 123456789u);
}

}  // namespace
