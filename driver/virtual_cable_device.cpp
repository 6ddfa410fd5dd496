// The two loopback devices: start-up reset, client bookkeeping, IO start and stop, the device clock and
// the stamped ring.
#include "platform/plugin/host_time.h"
#include "driver/ondrel_audio.h"

namespace ondrel::driver {
namespace {

// These are compile-time constants, so the device records can point at them without creating,
// retaining or releasing anything.
constexpr OndrelCFString kMicName = ONDREL_CF_CONSTANT_STRING("Ondrel Microphone");
constexpr OndrelCFString kMicUID = ONDREL_CF_CONSTANT_STRING("app.ondrel.audio.meeting-microphone");
constexpr OndrelCFString kSpeakerName = ONDREL_CF_CONSTANT_STRING("Ondrel Speaker");
constexpr OndrelCFString kSpeakerUID = ONDREL_CF_CONSTANT_STRING("app.ondrel.audio.meeting-speaker");
constexpr OndrelCFString kModelUID = ONDREL_CF_CONSTANT_STRING("app.ondrel.audio.virtual-cable");

// Lies below 2^53, about 9.007e15, up to which a Float64 holds every whole number, and well within
// UInt64, so the conversion in SampleStart cannot overflow.
constexpr Float64 kLatestSampleTime = 9.0e15;

// The records stay in zero-filled storage; only their identity is set when the code is loaded.
__attribute__((constructor)) void SetDeviceIdentities() {
  gMicDevice.deviceID = kMicDeviceID;
  gMicDevice.inputStreamID = kMicInputStreamID;
  gMicDevice.outputStreamID = kMicOutputStreamID;
  gMicDevice.name = &kMicName;
  gMicDevice.uid = &kMicUID;
  gMicDevice.modelUID = &kModelUID;
  gSpeakerDevice.deviceID = kSpeakerDeviceID;
  gSpeakerDevice.inputStreamID = kSpeakerInputStreamID;
  gSpeakerDevice.outputStreamID = kSpeakerOutputStreamID;
  gSpeakerDevice.name = &kSpeakerName;
  gSpeakerDevice.uid = &kSpeakerUID;
  gSpeakerDevice.modelUID = &kModelUID;
}

// The write head on the session's timeline (0 when nothing was written since the session began).
UInt64 SessionWriteHead(const VirtualCableDevice& device, UInt64 origin) {
  UInt64 head = device.writeHead.load();
  // The test keeps the unsigned subtraction from wrapping. With the head at 148000 and the origin
  // at 100000 the session has reached frame 48000; right after StartIO the two are equal and the
  // result is 0.
  return head > origin ? head - origin : 0;
}

}  // namespace

VirtualCableDevice gMicDevice;
VirtualCableDevice gSpeakerDevice;
AudioServerPlugInHostRef gHost = nullptr;
Float64 gHostTicksPerFrame = 0.0;

OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  // Stored first because the notification at the end goes through gHost.
  gHost = host;
  // Host ticks in one second divided by the frames in one second. On a nanosecond clock that is
  // about 20833.33; the fraction is kept because cutting it off would lose 16000 ticks in every
  // 48000 frames.
  gHostTicksPerFrame = static_cast<Float64>(AudioConvertNanosToHostTime(1'000'000'000)) / kSampleRate;
  ResetDevice(gMicDevice);
  ResetDevice(gSpeakerDevice);
  // Comes last, so a host that queries the devices in response finds them already reset.
  NotifyPlugInDeviceListChanged();
  return 0;
}

// Returns a device to its empty state but keeps its identity. The fields are cleared one at a time
// and not as a unit, so this belongs before IO starts.
void ResetDevice(VirtualCableDevice& device) {
  for (RingSlot& slot : device.ring) {
    slot.stamp.store(0);
    slot.sample.store(0.0f);
  }
  device.writeHead.store(0);
  device.timelineOrigin.store(0);
  device.ioRunningCount.store(0);
  device.anchorHostTime.store(AudioGetCurrentHostTime());
  // The first StartIO raises this to 2, so the first session already differs from the state after
  // reset.
  device.timestampSeed.store(1);
  device.isRunning.store(false);
  device.clientCount.store(0);
  for (ClientCursor& cursor : device.clients) {
    cursor.clientID.store(0);
    cursor.position.store(0);
  }
}

void NotifyPlugInDeviceListChanged() {
  // A missing host or callback is allowed; the change then goes unannounced.
  if (gHost == nullptr || gHost->PropertiesChanged == nullptr) return;
  // The same two devices appear in both the plug-in's owned objects and its device list, so a host
  // watching either property has to be told.
  AudioObjectPropertyAddress addresses[] = {
      {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
      {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
  };
#if defined(ONDREL_DRIVER_FAULT_NOTIFY_DEVICE_LIST_ONLY)
  // With this macro defined the call starts at the second entry, so only the device list is
  // announced.
  gHost->PropertiesChanged(gHost, kAudioObjectPlugInObject, 1, &addresses[1]);
#else
  gHost->PropertiesChanged(gHost, kAudioObjectPlugInObject, 2, addresses);
#endif
}

// 0 marks a free cursor slot, so client 0 is stored under another key.
UInt32 EffectiveClientID(UInt32 clientID) { return clientID == 0 ? 0xFFFFFFFFu : clientID; }

// Looks for an existing cursor before claiming one, so AddDeviceClient followed by StartIO for the
// same client uses a single slot.
ClientCursor* CursorForClient(VirtualCableDevice& device, UInt32 clientID, bool claim) {
  UInt32 key = EffectiveClientID(clientID);
  for (ClientCursor& cursor : device.clients) {
    if (cursor.clientID.load() == key) return &cursor;
  }
  if (!claim) return nullptr;
  for (ClientCursor& cursor : device.clients) {
    // Set again for every slot, because a failed exchange overwrites it with the ID it found.
    UInt32 expected = 0;
    // The exchange succeeds for one thread only, so two clients claiming at once cannot end up in
    // the same slot.
    if (cursor.clientID.compare_exchange_strong(expected, key)) {
      cursor.position.exchange(device.writeHead.load());
      return &cursor;
    }
  }
  return nullptr;
}

void RemoveCursorForClient(VirtualCableDevice& device, UInt32 clientID) {
  UInt32 key = EffectiveClientID(clientID);
  for (ClientCursor& cursor : device.clients) {
    if (cursor.clientID.load() == key) {
      // Cleared before the ID, since the slot can be claimed as soon as its ID is 0 and a later
      // clear would wipe the new client's position.
      cursor.position.exchange(0);
      cursor.clientID.exchange(0);
      return;
    }
  }
}

OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID deviceID,
                         const AudioServerPlugInClientInfo* clientInfo) {
  VirtualCableDevice* device = DeviceForObject(deviceID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  device->clientCount.fetch_add(1);
  // The result is ignored on purpose of the flow: a client without a free slot is still added and
  // returns success.
  if (clientInfo != nullptr) CursorForClient(*device, clientInfo->mClientID, true);
  return 0;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID deviceID,
                            const AudioServerPlugInClientInfo* clientInfo) {
  VirtualCableDevice* device = DeviceForObject(deviceID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  UInt32 count = device->clientCount.load();
  // Decrements without going below 0, where an unsigned count would wrap to 4294967295. A failed
  // exchange reloads count, so the loop tests the current value again.
  while (count > 0 && !device->clientCount.compare_exchange_weak(count, count - 1)) {
  }
  if (clientInfo != nullptr) RemoveCursorForClient(*device, clientInfo->mClientID);
  return 0;
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32 clientID) {
  VirtualCableDevice* device = DeviceForObject(deviceID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  // Covers a client that starts IO without having been added; for one that was, this finds its
  // existing cursor.
  CursorForClient(*device, clientID, true);
  // fetch_add returns the count before the increment, so only the first of several starts sees 0.
  // Later ones join the running timeline without disturbing it.
  if (device->ioRunningCount.fetch_add(1) == 0) {
    // A new timeline starts at sample time 0; it begins past everything written before, so the earlier
    // session's audio can never be read back on the new one.
    device->timelineOrigin.store(device->writeHead.load());
    device->anchorHostTime.exchange(AudioGetCurrentHostTime());
    device->timestampSeed.fetch_add(1);
  }
  device->isRunning.exchange(true);
  return 0;
}

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32) {
  VirtualCableDevice* device = DeviceForObject(deviceID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  UInt64 count = device->ioRunningCount.load();
  while (count > 0 && !device->ioRunningCount.compare_exchange_weak(count, count - 1)) {
  }
  // count still holds the value from before the decrement. With two starts, the first stop sees 2
  // and the device keeps running; the second sees 1 and clears the flag. 0 means there was nothing
  // to stop.
  if (count <= 1) device->isRunning.exchange(false);
  return 0;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID deviceID, UInt32, Float64* outSampleTime,
                          UInt64* outHostTime, UInt64* outSeed) {
  VirtualCableDevice* device = DeviceForObject(deviceID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  UInt64 now = AudioGetCurrentHostTime();
  UInt64 anchor = device->anchorHostTime.load();
  // Starts over from now if no anchor is set, if the clock stands before the anchor, as a changed
  // test clock can cause, or if Initialize has not set the tick rate. Without the second check now
  // - anchor would wrap to a huge number.
  if (anchor == 0 || now < anchor || !(gHostTicksPerFrame > 0.0)) {
    device->anchorHostTime.exchange(now);
    anchor = now;
  }
  Float64 ticksPerPeriod = gHostTicksPerFrame * static_cast<Float64>(kZeroTimeStampPeriod);
  // Counts whole periods since the anchor. On a nanosecond clock a period is about 1e9 ticks, so
  // 2.5 seconds after the anchor gives 2: sample time 96000 at anchor + 2e9. Working from the
  // anchor each time keeps rounding errors from adding up.
  UInt64 periods = ticksPerPeriod > 0.0 ? static_cast<UInt64>(static_cast<Float64>(now - anchor) / ticksPerPeriod) : 0;
  if (outHostTime != nullptr) {
    *outHostTime = anchor + static_cast<UInt64>(static_cast<Float64>(periods) * ticksPerPeriod);
  }
  // Uses the same period count as the host time above, so the two values describe one instant.
  if (outSampleTime != nullptr) *outSampleTime = static_cast<Float64>(periods * kZeroTimeStampPeriod);
  if (outSeed != nullptr) *outSeed = device->timestampSeed.load();
  return 0;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operationID, Boolean* outWillDo,
                           Boolean* outWillDoInPlace) {
  // Both answers are required, so nothing is written unless both pointers are present.
  if (outWillDo == nullptr || outWillDoInPlace == nullptr) return kAudioHardwareIllegalOperationError;
  *outWillDo = operationID == kAudioServerPlugInIOOperationReadInput ||
               operationID == kAudioServerPlugInIOOperationWriteMix;
  *outWillDoInPlace = true;
  // The in-place answer fits DoIOOperation, which works on the main buffer and ignores the
  // secondary one.
  return 0;
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return 0;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return 0;
}

bool SampleStart(Float64 sampleTime, UInt64& outStart) {
  // Written as a negated range so that NaN, which fails every comparison, is refused along with
  // negative and too large times.
  if (!(sampleTime >= 0.0 && sampleTime <= kLatestSampleTime)) return false;
  // Adding 0.5 before the cut rounds to the nearest frame: 511.6 becomes 512.
  outStart = static_cast<UInt64>(sampleTime + 0.5);
  return true;
}

void RingWriteAt(VirtualCableDevice& device, UInt64 start, const Float32* source, UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) {
    RingSlot& slot = device.ring[(start + i) % kRingFrames];
#if defined(ONDREL_DRIVER_FAULT_ADDITIVE_WRITE)
    // With this macro defined a write adds to whatever the slot holds, even a frame from an
    // earlier lap, and does not clear the stamp first.
    slot.sample.store(slot.sample.load(std::memory_order_relaxed) + source[i], std::memory_order_relaxed);
    slot.stamp.store(start + i + 1, std::memory_order_release);
#else
    slot.stamp.store(0, std::memory_order_relaxed);
    // Pairs with the acquire fence in RingReadAt: a reader that picked up the new sample also sees
    // the cleared stamp or a later one on its second look, and drops the frame.
    std::atomic_thread_fence(std::memory_order_release);
    slot.sample.store(source[i], std::memory_order_relaxed);
    // Release order publishes the sample with its stamp, so a reader that loads this stamp with
    // acquire order also sees the sample.
    slot.stamp.store(start + i + 1, std::memory_order_release);
#endif
  }
  UInt64 end = start + count;
  UInt64 head = device.writeHead.load();
  // Only ever raises the head. If it stands at 1000, a late write of 512 frames at 256 ends at 768
  // and leaves it there; a failed exchange reloads head and tests again.
  while (head < end && !device.writeHead.compare_exchange_weak(head, end)) {
  }
}

// Reading does not change the ring, so several clients can each read the same frames.
UInt32 RingReadAt(const VirtualCableDevice& device, UInt64 start, Float32* destination, UInt32 count) {
  UInt32 found = 0;
  for (UInt32 i = 0; i < count; ++i) {
    const RingSlot& slot = device.ring[(start + i) % kRingFrames];
    // Names the exact frame wanted, not just the slot. After time 96005 was written, a read of
    // time 5 looks in the same slot for stamp 6, finds 96006 and returns silence.
    UInt64 expected = start + i + 1;
#if defined(ONDREL_DRIVER_FAULT_NO_STAMPS)
    (void)expected;
    // With this macro defined any filled slot is accepted, whatever time its frame belongs to.
    destination[i] = slot.stamp.load(std::memory_order_acquire) != 0 ? slot.sample.load(std::memory_order_relaxed)
                                                                      : 0.0f;
    found += destination[i] != 0.0f;
#else
    UInt64 before = slot.stamp.load(std::memory_order_acquire);
    Float32 sample = slot.sample.load(std::memory_order_relaxed);
    // Keeps the second stamp load from moving ahead of the sample load, which would make the
    // comparison below meaningless.
    std::atomic_thread_fence(std::memory_order_acquire);
    UInt64 after = slot.stamp.load(std::memory_order_relaxed);
    if (before == expected && after == expected) {
      destination[i] = sample;
      ++found;
    } else {
      // A missing, overwritten or half-written frame becomes silence, so the buffer never keeps
      // its earlier contents.
      destination[i] = 0.0f;
    }
#endif
  }
#if defined(ONDREL_DRIVER_FAULT_CONSUMING_READ)
  // With this macro defined a read empties the slots it covered, so a second reader of the same
  // frames gets silence.
  auto& mutableDevice = const_cast<VirtualCableDevice&>(device);
  for (UInt32 i = 0; i < count; ++i) mutableDevice.ring[(start + i) % kRingFrames].stamp.store(0);
#endif
  return found;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID deviceID, AudioObjectID streamID, UInt32,
                       UInt32 operationID, UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                       void* mainBuffer, void*) {
  // The stream decides the device when it is known; the device ID is the fallback, for instance
  // for stream 0.
  VirtualCableDevice* device = DeviceForObject(streamID);
  if (device == nullptr) device = DeviceForObject(deviceID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
#if defined(ONDREL_DRIVER_FAULT_REJECT_STREAM_ZERO)
  if (streamID == 0) return kAudioHardwareBadObjectError;
#endif
  // Nothing to transfer counts as success, not as an error.
  if (mainBuffer == nullptr || frameCount == 0) return 0;
  auto* frames = static_cast<Float32*>(mainBuffer);
  UInt64 origin = device->timelineOrigin.load();
  UInt64 start = 0;
  // Writes are taken for an output stream, a device ID or stream 0. A write on an input stream
  // matches neither branch and returns success with the buffer and ring unchanged; reads mirror
  // this.
  if (operationID == kAudioServerPlugInIOOperationWriteMix &&
      (IsOutputStream(streamID) || IsDevice(streamID) || streamID == 0)) {
    if (cycleInfo == nullptr || !SampleStart(cycleInfo->mOutputTime.mSampleTime, start)) {
      // Without a usable output time the frames are appended after the last one written in this
      // session.
      start = SessionWriteHead(*device, origin);
    }
    // Adding the origin turns session time into ring time: with an origin of 100000, sample time
    // 512 becomes 100512, which is slot 4512.
    RingWriteAt(*device, origin + start, frames, frameCount);
  } else if (operationID == kAudioServerPlugInIOOperationReadInput &&
             (IsInputStream(streamID) || IsDevice(streamID) || streamID == 0)) {
    if (cycleInfo == nullptr || !SampleStart(cycleInfo->mInputTime.mSampleTime, start)) {
      UInt64 head = SessionWriteHead(*device, origin);
      // Without a usable input time the newest frameCount frames are read. If only 300 of 512
      // exist, the start stays at 0 instead of wrapping, and the frames not yet written come back
      // as silence.
      start = head > frameCount ? head - frameCount : 0;
    }
    RingReadAt(*device, origin + start, frames, frameCount);
  }
  return 0;
}

}  // namespace ondrel::driver
