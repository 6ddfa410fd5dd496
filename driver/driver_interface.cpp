// The plug-in's entry point, its interface table and reference counting.
#include "driver/ondrel_audio.h"

#include "platform/plugin/host_time.h"

namespace ondrel::driver {

// The entries are matched by position, so their order must follow the interface struct. The
// leading null is the reserved slot; shifting an entry would make the host call the wrong
// function.
AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};

// A driver reference is a pointer to this pointer, so callers dereference twice to reach a
// function.
AudioServerPlugInDriverInterface* gDriverInterfacePtr = &gDriverInterface;
std::atomic<UInt32> gRefCount{1};

// Compares the UUID by contents. On a match the caller receives the driver with one reference
// added; otherwise the output is set to null and the count stays as it was.
HRESULT QueryInterface(void*, REFIID uuid, LPVOID* outInterface) {
  if (outInterface == nullptr) return E_POINTER;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
  bool known = CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  // Released before the branch, so both outcomes free the temporary UUID.
  if (requested != nullptr) CFRelease(requested);
  if (!known) {
    *outInterface = nullptr;
    return E_NOINTERFACE;
  }
  *outInterface = driverRef();
  AddRef(driverRef());
  return S_OK;
}

ULONG AddRef(void*) { return gRefCount.fetch_add(1) + 1; }

// Decrements without passing zero. A failed exchange reloads count, so the loop tests for zero
// again before retrying. From 2 it returns 1; at 0 it leaves the count alone and returns 0 instead
// of wrapping around.
ULONG Release(void*) {
  UInt32 count = gRefCount.load();
  while (count > 0 && !gRefCount.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID* outDeviceObjectID) {
  // Set even though the call fails, so the caller does not keep a stale ID.
  if (outDeviceObjectID != nullptr) *outDeviceObjectID = kAudioObjectUnknown;
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return 0; }
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) { return 0; }

}  // namespace ondrel::driver

// Hands out the one static driver and counts a reference for the caller, taking the count from 1
// to 2. A refused type leaves the count unchanged.
extern "C" void* OndrelAudioFactory(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  using namespace ondrel::driver;
  if (!CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID) &&
      !CFEqual(requestedTypeUUID, kAudioServerPlugInDriverInterfaceUUID)) {
    return nullptr;
  }
  AddRef(driverRef());
  return driverRef();
}

#ifdef ONDREL_DRIVER_TEST_HOOKS
// Only the test build of the bundle carries this: a host on a test clock sets the driver's host time.
extern "C" void OndrelAudioSetTestHostTime(UInt64 hostTime) {
  // Zero is reserved for clearing the override, so it cannot be used as a test time.
  if (hostTime == 0) {
    OndrelClearTestHostTime();
  } else {
    OndrelSetTestHostTime(hostTime);
  }
}
#endif
