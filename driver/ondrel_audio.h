// The virtual audio driver: plain functions over static data. Nothing here allocates or locks on the IO
// path; counters and flags are atomics.
#pragma once

#include <atomic>

#include "platform/plugin/audio_server_plugin.h"

// Keeps a symbol out of the library's dynamic symbol table. The two C functions below are marked
// default instead, so code outside the library can find them by name.
#define ONDREL_DRIVER_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
// A CFPlugIn factory is looked up by its plain C name, so the extern "C" linkage and the name must
// stay as the bundle declares them.
__attribute__((visibility("default"))) void* OndrelAudioFactory(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);
// Lets an in-process host on a test clock set the driver's host time (0: back to the monotonic clock).
__attribute__((visibility("default"))) void OndrelAudioSetTestHostTime(UInt64 hostTime);
}

namespace ondrel::driver {

// The frame at ring time t lives in slot t % 96000, so time 96005 reuses slot 5 and replaces the
// frame from time 5.
inline constexpr UInt32 kRingFrames = 96000;  // two seconds at 48 kHz
// Limits the cursors per device. Once all 32 are taken CursorForClient returns null, though the
// client is still counted and its IO still runs.
inline constexpr UInt32 kClientSlots = 32;
inline constexpr Float64 kSampleRate = 48000.0;
// Frames between two zero time stamps, one second at kSampleRate. The 'ring' property reports this
// value, so both must change together.
inline constexpr UInt32 kZeroTimeStampPeriod = 48000;

// Fixed IDs that hosts and the tests rely on. Numbering starts at 2 because 1 is the plug-in
// object itself.
enum : AudioObjectID {
  kMicDeviceID = 2,
  kMicInputStreamID = 3,
  kMicOutputStreamID = 4,
  kSpeakerDeviceID = 5,
  kSpeakerInputStreamID = 6,
  kSpeakerOutputStreamID = 7,
};

struct ClientCursor {
  // 0 marks a free slot, so IDs are stored as EffectiveClientID returns them.
  std::atomic<UInt32> clientID;
  // Holds the write head as it was when the slot was claimed, and goes back to 0 on removal.
  std::atomic<UInt64> position;
};

// One ring slot. The stamp is cleared before the sample changes and set after, so a reader that sees
// the same matching stamp before and after taking the sample took that sample and no other.
struct RingSlot {
  // Accessed with relaxed order; the stamp and the fences around it supply the ordering. Being
  // atomic keeps a read that overlaps a write from being a data race.
  std::atomic<Float32> sample;
  std::atomic<UInt64> stamp;  // ring time of the sample + 1; 0 = empty
};

// A loopback device: mixes written to its output stream land in the ring, and reads from its input
// stream take them from there. With 96000 slots of 16 bytes it is about 1.5 MB, so it belongs in
// static storage and not on a stack.
struct VirtualCableDevice {
  // The IDs and strings are set once at load time, and ResetDevice leaves them alone. Everything
  // from the ring down is run-time state that it clears.
  AudioObjectID deviceID;
  AudioObjectID inputStreamID;
  AudioObjectID outputStreamID;
  CFStringRef name;
  CFStringRef uid;
  CFStringRef modelUID;
  RingSlot ring[kRingFrames];
  std::atomic<UInt64> writeHead;       // ring time one past the highest frame written
  std::atomic<UInt64> timelineOrigin;  // ring time of sample time 0 of the current IO session
  // StartIO calls not yet matched by a StopIO. Only the step from 0 to 1 begins a new timeline.
  std::atomic<UInt64> ioRunningCount;
  // Host time of sample time 0. A value of 0 means not set, and GetZeroTimeStamp then puts the
  // current time here.
  std::atomic<UInt64> anchorHostTime;
  // Goes up with each new timeline, which tells the host not to relate new time stamps to older
  // ones.
  std::atomic<UInt64> timestampSeed;
  std::atomic<bool> isRunning;
  // Counts added clients apart from the cursor table, so it may exceed kClientSlots.
  std::atomic<UInt32> clientCount;
  ClientCursor clients[kClientSlots];
};

extern AudioServerPlugInDriverInterface gDriverInterface ONDREL_DRIVER_HIDDEN;
// The plug-in interface follows COM, where a driver reference is a pointer to a pointer to the
// function table. This variable is the middle step, and driverRef() hands out its address.
extern AudioServerPlugInDriverInterface* gDriverInterfacePtr ONDREL_DRIVER_HIDDEN;
extern std::atomic<UInt32> gRefCount ONDREL_DRIVER_HIDDEN;
// Null until Initialize stores it, so users have to check it first.
extern AudioServerPlugInHostRef gHost ONDREL_DRIVER_HIDDEN;
// Stays 0 until Initialize, and GetZeroTimeStamp tests for that before it divides.
extern Float64 gHostTicksPerFrame ONDREL_DRIVER_HIDDEN;
extern VirtualCableDevice gMicDevice ONDREL_DRIVER_HIDDEN;
extern VirtualCableDevice gSpeakerDevice ONDREL_DRIVER_HIDDEN;

inline AudioServerPlugInDriverRef driverRef() { return &gDriverInterfacePtr; }

// Object model.
VirtualCableDevice* DeviceForObject(AudioObjectID objectID) ONDREL_DRIVER_HIDDEN;
bool IsDevice(AudioObjectID objectID) ONDREL_DRIVER_HIDDEN;
bool IsInputStream(AudioObjectID objectID) ONDREL_DRIVER_HIDDEN;
bool IsOutputStream(AudioObjectID objectID) ONDREL_DRIVER_HIDDEN;
const AudioStreamBasicDescription& OndrelStreamFormat() ONDREL_DRIVER_HIDDEN;
bool FormatMatchesOndrel(const AudioStreamBasicDescription* format) ONDREL_DRIVER_HIDDEN;

// Interface operations.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface) ONDREL_DRIVER_HIDDEN;
ULONG AddRef(void* driver) ONDREL_DRIVER_HIDDEN;
ULONG Release(void* driver) ONDREL_DRIVER_HIDDEN;
OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) ONDREL_DRIVER_HIDDEN;
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID* outDeviceObjectID) ONDREL_DRIVER_HIDDEN;
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) ONDREL_DRIVER_HIDDEN;
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID deviceID,
                         const AudioServerPlugInClientInfo* clientInfo) ONDREL_DRIVER_HIDDEN;
OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID deviceID,
                            const AudioServerPlugInClientInfo* clientInfo) ONDREL_DRIVER_HIDDEN;
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) ONDREL_DRIVER_HIDDEN;
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) ONDREL_DRIVER_HIDDEN;
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                    const AudioObjectPropertyAddress* address) ONDREL_DRIVER_HIDDEN;
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) ONDREL_DRIVER_HIDDEN;
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32* outDataSize) ONDREL_DRIVER_HIDDEN;
OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, UInt32* outDataSize,
                         void* outData) ONDREL_DRIVER_HIDDEN;
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, const void* data) ONDREL_DRIVER_HIDDEN;
// Calls are counted, so each StartIO needs its own StopIO before the device stops running.
OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32 clientID) ONDREL_DRIVER_HIDDEN;
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32 clientID) ONDREL_DRIVER_HIDDEN;
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32 clientID, Float64* outSampleTime,
                          UInt64* outHostTime, UInt64* outSeed) ONDREL_DRIVER_HIDDEN;
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32 clientID, UInt32 operationID,
                           Boolean* outWillDo, Boolean* outWillDoInPlace) ONDREL_DRIVER_HIDDEN;
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) ONDREL_DRIVER_HIDDEN;
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID deviceID, AudioObjectID streamID, UInt32 clientID,
                       UInt32 operationID, UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                       void* mainBuffer, void* secondaryBuffer) ONDREL_DRIVER_HIDDEN;
OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) ONDREL_DRIVER_HIDDEN;

// Device internals.
void ResetDevice(VirtualCableDevice& device) ONDREL_DRIVER_HIDDEN;
void NotifyPlugInDeviceListChanged() ONDREL_DRIVER_HIDDEN;
// With claim set, takes a free slot for a client that has none. Returns null when the client is
// not found and may not claim, or when no slot is free.
ClientCursor* CursorForClient(VirtualCableDevice& device, UInt32 clientID, bool claim) ONDREL_DRIVER_HIDDEN;
void RemoveCursorForClient(VirtualCableDevice& device, UInt32 clientID) ONDREL_DRIVER_HIDDEN;
UInt32 EffectiveClientID(UInt32 clientID) ONDREL_DRIVER_HIDDEN;
// Returns false for a time that cannot be used and then leaves outStart unchanged.
bool SampleStart(Float64 sampleTime, UInt64& outStart) ONDREL_DRIVER_HIDDEN;
// start is a ring time, so the caller must already have added timelineOrigin to the sample time.
// The same holds for RingReadAt.
void RingWriteAt(VirtualCableDevice& device, UInt64 start, const Float32* source, UInt32 count) ONDREL_DRIVER_HIDDEN;
// Fills all count frames, with silence where the ring has no matching one, and returns how many it
// found.
UInt32 RingReadAt(const VirtualCableDevice& device, UInt64 start, Float32* destination,
                  UInt32 count) ONDREL_DRIVER_HIDDEN;

}  // namespace ondrel::driver
