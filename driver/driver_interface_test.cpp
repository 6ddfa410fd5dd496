/*
 * Checks the driver's entry points as a host would use them, from the factory through the
 * double-dereferenced interface table to single calls. The tests share the driver's global state:
 * its reference count, its host pointer and the list of recorded changes. The fixture resets the
 * count to 1, empties the list and initializes the driver before each test, and the expected
 * numbers build on that start. Tests that loop over cases reset the count themselves for each
 * case.
 */
#include <gtest/gtest.h>

#include "driver/driver_fixture.h"

namespace ondrel::driver {
namespace {

using testing::DriverTest;
using testing::RecordingHost;
using testing::operator""_cc;

// The UUID is static, so the returned pointer stays valid and needs no release.
CFUUIDRef otherUUID() {
  static constexpr OndrelCFUUID uuid = ONDREL_CF_CONSTANT_UUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  return &uuid;
}

TEST_F(DriverTest, FactoryAnswersThePlugInTypeAndDriverInterfaceOnly) {
  struct Case {
    const char* name;
    CFUUIDRef type;
    bool answers;
  };
  const Case cases[] = {
      {"plug-in type", kAudioServerPlugInTypeUUID, true},
      {"driver interface", kAudioServerPlugInDriverInterfaceUUID, true},
      {"IUnknown", IUnknownUUID, false},
      {"other", otherUUID(), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from one reference, so an answer must give exactly 2 and a refusal must
    // leave 1, whatever the case before it did.
    gRefCount.store(1);
    void* instance = OndrelAudioFactory(kCFAllocatorDefault, c.type);
    EXPECT_EQ(instance, c.answers ? static_cast<void*>(driverRef()) : nullptr);
    EXPECT_EQ(gRefCount.load(), c.answers ? 2u : 1u);
  }
  // A type equal by contents (not the same object) also answers.
  CFUUIDRef copy = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID));
  EXPECT_NE(OndrelAudioFactory(kCFAllocatorDefault, copy), nullptr);
  CFRelease(copy);
}

TEST_F(DriverTest, QueryInterfaceCountsAReferenceForKnownInterfacesOnly) {
  struct Case {
    const char* name;
    CFUUIDRef uuid;
    HRESULT status;
    bool returnsDriver;
  };
  const Case cases[] = {
      {"IUnknown", IUnknownUUID, S_OK, true},
      {"driver interface", kAudioServerPlugInDriverInterfaceUUID, S_OK, true},
      {"plug-in type", kAudioServerPlugInTypeUUID, E_NOINTERFACE, false},
      {"other", otherUUID(), E_NOINTERFACE, false},
  };
  // Taken before the loop so that a UUID leaked by either the matching or the refusing path shows
  // up as a higher count afterwards.
  SInt64 liveBefore = OndrelCFLiveObjectCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gRefCount.store(1);
    // A non-null starting value proves that a refusal really writes null rather than leaving the
    // output alone.
    LPVOID out = reinterpret_cast<LPVOID>(0x1);
    EXPECT_EQ(api().QueryInterface(driver(), CFUUIDGetUUIDBytes(c.uuid), &out), c.status);
    EXPECT_EQ(out, c.returnsDriver ? static_cast<LPVOID>(driverRef()) : nullptr);
    EXPECT_EQ(gRefCount.load(), c.returnsDriver ? 2u : 1u);
  }
  EXPECT_EQ(OndrelCFLiveObjectCount(), liveBefore) << "the temporary UUID must be released";
  EXPECT_EQ(api().QueryInterface(driver(), CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), E_POINTER);
}

// From the fixture's 1 the count goes 2, 1, 0 and stays at 0 on the extra Release. The last AddRef
// giving 1 shows that the count did not wrap or go into debt.
TEST_F(DriverTest, ReferenceCountStopsAtZero) {
  EXPECT_EQ(api().AddRef(driver()), 2u);
  EXPECT_EQ(api().Release(driver()), 1u);
  EXPECT_EQ(api().Release(driver()), 0u);
  EXPECT_EQ(api().Release(driver()), 0u);
  EXPECT_EQ(gRefCount.load(), 0u);
  EXPECT_EQ(api().AddRef(driver()), 1u);
}

// Views the table as an array of pointers, since its members are all pointer sized. The 23 slots
// are the reserved one plus 22 functions; the count is asserted first so that a changed struct
// stops the test.
TEST_F(DriverTest, EverySlotButTheReservedOneIsFilled) {
  auto* slots = reinterpret_cast<void* const*>(&gDriverInterface);
  constexpr size_t count = sizeof(AudioServerPlugInDriverInterface) / sizeof(void*);
  ASSERT_EQ(count, 23u);
  EXPECT_EQ(slots[0], nullptr);
  for (size_t i = 1; i < count; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST_F(DriverTest, DevicesCannotBeCreatedOrDestroyed) {
  // A value other than the unknown ID, so the check below proves that it was overwritten.
  AudioObjectID created = 42;
  EXPECT_EQ(api().CreateDevice(driver(), nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(created, kAudioObjectUnknown);
  EXPECT_EQ(api().CreateDevice(driver(), nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(api().DestroyDevice(driver(), 2), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(api().PerformDeviceConfigurationChange(driver(), 2, 0, nullptr), 0);
  EXPECT_EQ(api().AbortDeviceConfigurationChange(driver(), 2, 0, nullptr), 0);
}

TEST_F(DriverTest, InitializeAnnouncesTheDevicesOnce) {
  // Both entries come from the Initialize call in SetUp, in the order of the selectors below and
  // on the plug-in object, whose ID is 1.
  ASSERT_EQ(RecordingHost::changes.size(), 2u);
  const UInt32 selectors[] = {"ownd"_cc, "dev#"_cc};
  for (size_t i = 0; i < 2; ++i) {
    auto& [object, address] = RecordingHost::changes[i];
    EXPECT_EQ(object, 1u);
    EXPECT_EQ(address.mSelector, selectors[i]);
    EXPECT_EQ(address.mScope, static_cast<UInt32>(kAudioObjectPropertyScopeGlobal));
    EXPECT_EQ(address.mElement, 0u);
  }
  // Nothing else is announced afterwards.
  ASSERT_EQ(api().StartIO(driver(), 2, 1), 0);
  ASSERT_EQ(api().StopIO(driver(), 2, 1), 0);
  EXPECT_EQ(RecordingHost::changes.size(), 2u);
}

// Covers a host whose callback pointers are all null, then no host at all. The last call leaves
// gHost null, and the tick rate is still computed: 1e9 / 48000 is about 20833.33 ticks per frame.
TEST_F(DriverTest, InitializeWithoutAHostCallbackStillSucceeds) {
  static const AudioServerPlugInHostInterface silent = {};
  EXPECT_EQ(api().Initialize(driver(), &silent), 0);
  EXPECT_EQ(api().Initialize(driver(), nullptr), 0);
  EXPECT_EQ(gHost, nullptr);
  EXPECT_DOUBLE_EQ(gHostTicksPerFrame, 1e9 / 48000.0);
}

}  // namespace
}  // namespace ondrel::driver
