// The fixed object tree and every property its objects answer.
#include <string.h>

#include "driver/ondrel_audio.h"

namespace ondrel::driver {
namespace {

// These strings have static storage, so a value can carry their address without owning them.
constexpr OndrelCFString kPlugInName = ONDREL_CF_CONSTANT_STRING("Ondrel Audio");
constexpr OndrelCFString kManufacturer = ONDREL_CF_CONSTANT_STRING("Ondrel");
constexpr OndrelCFString kResourceBundle = ONDREL_CF_CONSTANT_STRING("");

// Packed 32-bit float, one channel: 4 bytes per frame and one frame per packet, hence 4 bytes per
// packet too. Reads return this format and writes are compared with it, so the two cannot
// disagree.
constexpr AudioStreamBasicDescription kOndrelStreamFormat = {
    kSampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};

constexpr UInt32 kTerminalMicrophone = 0x201;
constexpr UInt32 kTerminalSpeaker = 0x301;

// A property value: either bytes or a constant string.
struct Value {
  // Must hold the largest value built here, the 56-byte ranged stream description (40 bytes of
  // format and 16 of rate range). Code that writes to the array directly bypasses the size check
  // in set.
  alignas(8) UInt8 bytes[64];
  // Starts at zero, so a selector that no value function handles yields an empty value.
  UInt32 size = 0;
  CFStringRef string = nullptr;

  template <typename T>
  void set(const T& v) {
    static_assert(sizeof(T) <= sizeof(bytes));
    memcpy(bytes, &v, sizeof(T));
    size = sizeof(T);
  }
  // Keeps the pointer without retaining it; CopyCFString retains it when it is handed out. The
  // size is that of the pointer, not of the text, which is what a size query must report.
  void setString(CFStringRef s) {
    string = s;
    size = sizeof(CFStringRef);
  }
};

bool IsStream(AudioObjectID id) { return IsInputStream(id) || IsOutputStream(id); }

// Selectors that the plug-in, the devices and the streams all answer. Each of the three value
// functions needs a case for them.
bool IsCommonSelector(AudioObjectPropertySelector s) {
  return s == kAudioObjectPropertyBaseClass || s == kAudioObjectPropertyClass || s == kAudioObjectPropertyOwner ||
         s == kAudioObjectPropertyManufacturer || s == kAudioObjectPropertyName;
}

bool PlugInAnswers(AudioObjectPropertySelector s) {
  return IsCommonSelector(s) || s == kAudioObjectPropertyOwnedObjects || s == kAudioPlugInPropertyDeviceList ||
         s == kAudioPlugInPropertyTranslateUIDToDevice || s == kAudioPlugInPropertyResourceBundle;
}

// Takes the whole address rather than the selector alone because the two preferred-channel
// properties depend on scope. A selector listed here also needs a case in DeviceValue, or it would
// succeed with an empty value.
bool DeviceAnswers(const AudioObjectPropertyAddress& a) {
  switch (a.mSelector) {
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyClockIsStable:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyZeroTimeStampPeriod:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyLatency:
      return true;
    case kAudioDevicePropertyPreferredChannelsForStereo:
    case kAudioDevicePropertyPreferredChannelLayout:
      // These describe one direction, so asking in global scope gives an unknown property error.
      return a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput;
    default:
      return IsCommonSelector(a.mSelector);
  }
}

// Scope is not considered for streams, so a listed selector answers alike in any scope.
bool StreamAnswers(AudioObjectPropertySelector s) {
  switch (s) {
    case kAudioDevicePropertyLatency:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
      return true;
    default:
      return IsCommonSelector(s);
  }
}

// The gate that the five property entry points pass before doing anything else. The value
// functions rely on it and have no error path of their own.
bool Answers(AudioObjectID id, const AudioObjectPropertyAddress& a) {
  if (id == kAudioObjectPlugInObject) return PlugInAnswers(a.mSelector);
  if (IsDevice(id)) return DeviceAnswers(a);
  if (IsStream(id)) return StreamAnswers(a.mSelector);
  return false;
}

// The qualifier is an array of class IDs, and one match is enough. A null qualifier, or one too
// short to hold an ID, means no filter.
bool OwnedObjectMatchesQualifier(AudioClassID classID, UInt32 qualifierSize, const void* qualifier) {
  if (qualifier == nullptr || qualifierSize < sizeof(AudioClassID)) return true;
  // Trailing bytes that do not fill an ID are ignored: a 10-byte qualifier is read at offsets 0
  // and 4, then 8 + 4 exceeds 10 and the loop ends.
  for (UInt32 i = 0; i + sizeof(AudioClassID) <= qualifierSize; i += sizeof(AudioClassID)) {
    AudioClassID wanted;
    // Copied bytewise because the caller's buffer need not be aligned.
    memcpy(&wanted, static_cast<const UInt8*>(qualifier) + i, sizeof wanted);
    // The base object class matches any candidate, since devices and streams both derive from it.
    if (wanted == kAudioObjectClassID || wanted == classID) return true;
  }
  return false;
}

// Lists the candidates for the object, then keeps those that pass both the scope and the class
// filter, in order. Returns how many IDs were written; entries of out beyond that count are left
// unset, so callers must copy just that many.
UInt32 CopyOwnedObjects(AudioObjectID id, AudioObjectPropertyScope scope, UInt32 qualifierSize,
                        const void* qualifier, AudioObjectID out[2]) {
  struct Candidate {
    AudioObjectID id;
    AudioClassID classID;
    AudioObjectPropertyScope scope;
  };
  Candidate candidates[2];
  UInt32 count = 0;
  if (id == kAudioObjectPlugInObject) {
#if defined(ONDREL_DRIVER_FAULT_OWNED_ORDER)
    // This build flag swaps the two devices; the normal order is microphone first.
    candidates[0] = {kSpeakerDeviceID, kAudioDeviceClassID, kAudioObjectPropertyScopeGlobal};
    candidates[1] = {kMicDeviceID, kAudioDeviceClassID, kAudioObjectPropertyScopeGlobal};
#else
    // Devices are listed under global scope, so asking the plug-in for owned objects in input or
    // output scope returns none.
    candidates[0] = {kMicDeviceID, kAudioDeviceClassID, kAudioObjectPropertyScopeGlobal};
    candidates[1] = {kSpeakerDeviceID, kAudioDeviceClassID, kAudioObjectPropertyScopeGlobal};
#endif
    // DeviceForObject also resolves stream IDs to their device, so the IsDevice test is needed to
    // keep a stream from appearing to own itself and its sibling.
    count = 2;
  } else if (VirtualCableDevice* device = IsDevice(id) ? DeviceForObject(id) : nullptr) {
    candidates[0] = {device->inputStreamID, kAudioStreamClassID, kAudioObjectPropertyScopeInput};
    candidates[1] = {device->outputStreamID, kAudioStreamClassID, kAudioObjectPropertyScopeOutput};
    count = 2;
  }
  UInt32 kept = 0;
  for (UInt32 i = 0; i < count; ++i) {
    const Candidate& c = candidates[i];
    // Global scope keeps both candidates. For a device, input scope drops the output stream, and a
    // scope that is neither drops both.
    if (scope != kAudioObjectPropertyScopeGlobal && scope != c.scope) continue;
    if (!OwnedObjectMatchesQualifier(c.classID, qualifierSize, qualifier)) continue;
    out[kept++] = c.id;
  }
  return kept;
}

// The 8 is the offset of the first buffer: a 4-byte count and 4 bytes of padding. With 16-byte
// buffers, global scope takes 2 * 16 + 8 = 40 bytes and other scopes take 24. It must agree with
// the buffer count in FillAudioBufferList.
UInt32 StreamConfigurationSize(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeGlobal ? 2 * sizeof(AudioBuffer) + 8 : sizeof(AudioBuffer) + 8;
}

void FillAudioBufferList(UInt8* bytes, AudioObjectPropertyScope scope) {
  UInt32 buffers = scope == kAudioObjectPropertyScopeGlobal ? 2 : 1;
  // Also clears the padding after the count, so no uninitialized bytes reach the host.
  memset(bytes, 0, StreamConfigurationSize(scope));
  memcpy(bytes, &buffers, sizeof buffers);
  for (UInt32 i = 0; i < buffers; ++i) {
    // One channel per stream, with no data: the list describes the layout and carries no audio.
    AudioBuffer buffer = {1, 0, nullptr};
#if defined(ONDREL_DRIVER_FAULT_BUFFER_SIZE)
    // With this build flag the second buffer claims 4 bytes. It shows in global scope alone, where
    // a second buffer exists.
    if (i == 1) buffer.mDataByteSize = 4;
#endif
    memcpy(bytes + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer, sizeof buffer);
  }
}

// The qualifier holds a string reference, not characters, so its size must be exactly one pointer.
// A missing or unmatched UID yields the unknown object ID as an ordinary value; the read itself
// still succeeds.
AudioObjectID TranslateUID(UInt32 qualifierSize, const void* qualifier) {
  if (qualifier == nullptr || qualifierSize != sizeof(CFStringRef)) return kAudioObjectUnknown;
  CFStringRef uid;
  memcpy(&uid, qualifier, sizeof uid);
  if (uid == nullptr) return kAudioObjectUnknown;
  if (CFEqual(uid, gMicDevice.uid)) return kMicDeviceID;
  if (CFEqual(uid, gSpeakerDevice.uid)) return kSpeakerDeviceID;
  return kAudioObjectUnknown;
}

// Fills v for a selector that PlugInAnswers accepted. The qualifier matters to two cases: it
// filters the owned objects by class and carries the UID to translate.
void PlugInValue(const AudioObjectPropertyAddress& a, UInt32 qualifierSize, const void* qualifier, Value& v) {
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: v.set<AudioClassID>(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: v.set<AudioClassID>(kAudioPlugInClassID); break;
    case kAudioObjectPropertyOwner: v.set<AudioObjectID>(kAudioObjectUnknown); break;
    case kAudioObjectPropertyManufacturer: v.setString(&kManufacturer); break;
    case kAudioObjectPropertyName: v.setString(&kPlugInName); break;
    case kAudioObjectPropertyOwnedObjects: {
      AudioObjectID ids[2];
      UInt32 n = CopyOwnedObjects(kAudioObjectPlugInObject, a.mScope, qualifierSize, qualifier, ids);
      memcpy(v.bytes, ids, n * sizeof(AudioObjectID));
      // The size follows the filtered count, so 0, 4 or 8 bytes, and an empty result is still a
      // success.
      v.size = n * sizeof(AudioObjectID);
      break;
    }
    case kAudioPlugInPropertyDeviceList: {
      // Unlike the owned objects, this list ignores scope and qualifier and always has both
      // devices.
      AudioObjectID ids[2] = {kMicDeviceID, kSpeakerDeviceID};
      v.set(ids);
      break;
    }
    case kAudioPlugInPropertyTranslateUIDToDevice: v.set<AudioObjectID>(TranslateUID(qualifierSize, qualifier)); break;
    case kAudioPlugInPropertyResourceBundle: v.setString(&kResourceBundle); break;
  }
}

// Fills v for a selector that DeviceAnswers accepted. Both devices share this code and differ in
// their strings, IDs and running state, which come from d.
void DeviceValue(const VirtualCableDevice& d, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                 const void* qualifier, Value& v) {
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: v.set<AudioClassID>(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: v.set<AudioClassID>(kAudioDeviceClassID); break;
    case kAudioObjectPropertyOwner: v.set<AudioObjectID>(kAudioObjectPlugInObject); break;
    case kAudioObjectPropertyManufacturer: v.setString(&kManufacturer); break;
    case kAudioObjectPropertyName: v.setString(d.name); break;
    case kAudioDevicePropertyDeviceUID: v.setString(d.uid); break;
    case kAudioDevicePropertyModelUID: v.setString(d.modelUID); break;
    case kAudioDevicePropertyTransportType: v.set<UInt32>(kAudioDeviceTransportTypeVirtual); break;
    // A device names just itself, so the microphone and speaker are not reported as related to
    // each other.
    case kAudioDevicePropertyRelatedDevices: v.set<AudioObjectID>(d.deviceID); break;
    case kAudioDevicePropertyClockDomain: v.set<UInt32>(0); break;
    case kAudioDevicePropertyDeviceIsAlive: v.set<UInt32>(1); break;
    // Read from the atomic at each query, so successive reads can differ; the other values here
    // are not loaded from changing state.
    case kAudioDevicePropertyDeviceIsRunning: v.set<UInt32>(d.isRunning.load() ? 1 : 0); break;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice: v.set<UInt32>(1); break;
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: v.set<UInt32>(1); break;
    case kAudioDevicePropertyIsHidden: v.set<UInt32>(0); break;
    case kAudioDevicePropertyLatency: v.set<UInt32>(0); break;
    case kAudioDevicePropertySafetyOffset: v.set<UInt32>(0); break;
    case kAudioDevicePropertyZeroTimeStampPeriod: v.set<UInt32>(kZeroTimeStampPeriod); break;
    case kAudioDevicePropertyClockIsStable: v.set<UInt32>(1); break;
    case kAudioDevicePropertyNominalSampleRate: v.set<Float64>(kSampleRate); break;
    // Equal minimum and maximum make this a single fixed rate, matching what SetPropertyData
    // accepts.
    case kAudioDevicePropertyAvailableNominalSampleRates: v.set(AudioValueRange{kSampleRate, kSampleRate}); break;
    // The devices have no controls: the property exists but its list is empty, so reading it
    // succeeds with zero bytes.
    case kAudioObjectPropertyControlList: v.size = 0; break;
    case kAudioObjectPropertyOwnedObjects: {
      AudioObjectID ids[2];
      UInt32 n = CopyOwnedObjects(d.deviceID, a.mScope, qualifierSize, qualifier, ids);
      memcpy(v.bytes, ids, n * sizeof(AudioObjectID));
      v.size = n * sizeof(AudioObjectID);
      break;
    }
    // Selects by scope but ignores the qualifier, unlike the owned objects. Global scope lists the
    // input stream before the output stream.
    case kAudioDevicePropertyStreams: {
      if (a.mScope == kAudioObjectPropertyScopeInput) {
        v.set<AudioObjectID>(d.inputStreamID);
      } else if (a.mScope == kAudioObjectPropertyScopeOutput) {
        v.set<AudioObjectID>(d.outputStreamID);
      } else if (a.mScope == kAudioObjectPropertyScopeGlobal) {
        AudioObjectID ids[2] = {d.inputStreamID, d.outputStreamID};
        v.set(ids);
      } else {
        v.size = 0;
      }
      break;
    }
    case kAudioDevicePropertyStreamConfiguration:
      // Fill and size must be given the same scope, or the size would not match the number of
      // buffers written.
      FillAudioBufferList(v.bytes, a.mScope);
      v.size = StreamConfigurationSize(a.mScope);
      break;
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Left and right both map to channel 1, since each stream is mono.
      UInt32 channels[2] = {1, 1};
      v.set(channels);
      break;
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
      AudioChannelLayout layout;
      // The layout is copied out as raw bytes, so the description fields not set below must be
      // zeroed first.
      memset(&layout, 0, sizeof layout);
      // This tag tells the reader to use the description array, so the count and the label below
      // are required.
      layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
      layout.mNumberChannelDescriptions = 1;
      layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Mono;
      v.set(layout);
      break;
    }
  }
}

// Fills v for a selector that StreamAnswers accepted. The device is passed in as the stream's
// owner; the ID is needed as well because it alone tells input from output.
void StreamValue(AudioObjectID id, const VirtualCableDevice& d, const AudioObjectPropertyAddress& a, Value& v) {
  bool input = IsInputStream(id);
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: v.set<AudioClassID>(kAudioObjectClassID); break;
    case kAudioObjectPropertyClass: v.set<AudioClassID>(kAudioStreamClassID); break;
    case kAudioObjectPropertyOwner: v.set<AudioObjectID>(d.deviceID); break;
    case kAudioObjectPropertyManufacturer: v.setString(&kManufacturer); break;
    case kAudioObjectPropertyName: v.setString(d.name); break;
    case kAudioDevicePropertyLatency: v.set<UInt32>(0); break;
    case kAudioStreamPropertyIsActive: v.set<UInt32>(1); break;
    // Core Audio uses 1 for input and 0 for output.
    case kAudioStreamPropertyDirection: v.set<UInt32>(input ? 1 : 0); break;
    case kAudioStreamPropertyTerminalType: v.set<UInt32>(input ? kTerminalMicrophone : kTerminalSpeaker); break;
    case kAudioStreamPropertyStartingChannel: v.set<UInt32>(1); break;
    // Both formats are the same constant, so a client sees no difference between the virtual and
    // the physical side.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: v.set(kOndrelStreamFormat); break;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      // The property is an array; a single 56-byte element has the same bytes as an array of one.
      v.set(AudioStreamRangedDescription{kOndrelStreamFormat, {kSampleRate, kSampleRate}});
      break;
  }
}

// The value of an answered property.
void PropertyValue(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                   const void* qualifier, Value& v) {
  if (id == kAudioObjectPlugInObject) {
    PlugInValue(a, qualifierSize, qualifier, v);
  } else if (VirtualCableDevice* device = DeviceForObject(id)) {
    // DeviceForObject returns the owning device for a stream ID too, so the ID must be tested
    // again to choose between device and stream values.
    if (IsDevice(id)) {
      DeviceValue(*device, a, qualifierSize, qualifier, v);
    } else {
      StreamValue(id, *device, a, v);
    }
  }
}

// The size GetPropertyDataSize reports: the value's size, except that a device's stream list answers 8
// bytes in scopes it has no streams in.
UInt32 PropertySize(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                    const void* qualifier) {
  // In global scope this equals the real size, two 4-byte IDs. In a scope that is neither global,
  // input nor output, the data itself is empty although 8 is reported here.
  if (IsDevice(id) && a.mSelector == kAudioDevicePropertyStreams && a.mScope != kAudioObjectPropertyScopeInput &&
      a.mScope != kAudioObjectPropertyScopeOutput) {
    return 2 * sizeof(AudioObjectID);
  }
  // Builds the whole value just to measure it, so a size that depends on scope or qualifier
  // follows the same path as the data.
  Value v;
  PropertyValue(id, a, qualifierSize, qualifier, v);
  return v.size;
}

// A buffer too small for the whole value gets nothing and a size error rather than a silent success.
OSStatus CopyToOutData(UInt32 dataSize, UInt32* outDataSize, void* outData, const void* value, UInt32 valueSize) {
  // An empty value passes even with a null buffer. A 4-byte value needs dataSize of at least 4; a
  // larger buffer is fine, and outDataSize then reports the 4 bytes written.
  if (valueSize > 0 && (dataSize < valueSize || outData == nullptr)) {
    *outDataSize = 0;
    return kAudioHardwareBadPropertySizeError;
  }
  if (valueSize > 0) memcpy(outData, value, valueSize);
  *outDataSize = valueSize;
  return 0;
}

// Hands the caller a string reference that it owns and must release. The buffer is checked before
// the retain, so a failed call leaves no extra reference behind.
OSStatus CopyCFString(UInt32 dataSize, UInt32* outDataSize, void* outData, CFStringRef string) {
  if (dataSize < sizeof(CFStringRef) || outData == nullptr) {
    *outDataSize = 0;
    return kAudioHardwareBadPropertySizeError;
  }
  CFStringRef retained = static_cast<CFStringRef>(CFRetain(string));
  // Copies the pointer itself, bytewise because outData may not be aligned.
  memcpy(outData, &retained, sizeof retained);
  *outDataSize = sizeof(CFStringRef);
  return 0;
}

}  // namespace

const AudioStreamBasicDescription& OndrelStreamFormat() { return kOndrelStreamFormat; }

// Accepts a device ID or either of its stream IDs and returns the owning device. Other IDs,
// including the plug-in's, give null, so callers must check the result.
VirtualCableDevice* DeviceForObject(AudioObjectID id) {
  // The microphone is tested first.
  VirtualCableDevice* devices[] = {&gMicDevice, &gSpeakerDevice};
  for (VirtualCableDevice* device : devices) {
    if (id == device->deviceID || id == device->inputStreamID || id == device->outputStreamID) return device;
  }
  return nullptr;
}

bool IsDevice(AudioObjectID id) { return id == kMicDeviceID || id == kSpeakerDeviceID; }
bool IsInputStream(AudioObjectID id) { return id == kMicInputStreamID || id == kSpeakerInputStreamID; }
bool IsOutputStream(AudioObjectID id) { return id == kMicOutputStreamID || id == kSpeakerOutputStreamID; }

// Requires an exact match in each field except the reserved one, which is ignored. A null format
// does not match.
bool FormatMatchesOndrel(const AudioStreamBasicDescription* f) {
  const AudioStreamBasicDescription& o = kOndrelStreamFormat;
  return f != nullptr && f->mSampleRate == o.mSampleRate && f->mFormatID == o.mFormatID &&
         f->mFormatFlags == o.mFormatFlags && f->mBytesPerPacket == o.mBytesPerPacket &&
         f->mFramesPerPacket == o.mFramesPerPacket && f->mBytesPerFrame == o.mBytesPerFrame &&
         f->mChannelsPerFrame == o.mChannelsPerFrame && f->mBitsPerChannel == o.mBitsPerChannel;
}

Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID id, pid_t, const AudioObjectPropertyAddress* address) {
  return address != nullptr && Answers(id, *address);
}

// Settable means that a write is checked and may succeed, not that the value can change: see
// SetPropertyData, whose accepted selectors must stay in step with this list. On an error the
// output is not written.
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  if (outIsSettable == nullptr || address == nullptr) return kAudioHardwareIllegalOperationError;
  if (!Answers(id, *address)) return kAudioHardwareUnknownPropertyError;
  AudioObjectPropertySelector s = address->mSelector;
  *outIsSettable = (IsDevice(id) && s == kAudioDevicePropertyNominalSampleRate) ||
                   (IsStream(id) && (s == kAudioStreamPropertyVirtualFormat ||
                                     s == kAudioStreamPropertyPhysicalFormat || s == kAudioStreamPropertyIsActive));
  return 0;
}

// Needs the same qualifier as the later read, because a class filter or a scope can shrink the
// list of owned objects.
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID id, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32* outDataSize) {
  if (outDataSize == nullptr || address == nullptr) return kAudioHardwareIllegalOperationError;
  if (!Answers(id, *address)) return kAudioHardwareUnknownPropertyError;
  *outDataSize = PropertySize(id, *address, qualifierDataSize, qualifierData);
  return 0;
}

// Checks the pointers, then whether the object answers, then builds the value and copies it. The
// first two failures leave outDataSize untouched, while a buffer that is too small sets it to 0.
OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID id, pid_t, const AudioObjectPropertyAddress* address,
                         UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize, UInt32* outDataSize,
                         void* outData) {
  if (outDataSize == nullptr || address == nullptr) return kAudioHardwareIllegalOperationError;
  if (!Answers(id, *address)) return kAudioHardwareUnknownPropertyError;
  Value v;
  PropertyValue(id, *address, qualifierDataSize, qualifierData, v);
  // Strings take their own path because the reference has to be retained for the caller; the byte
  // array holds nothing for them.
  if (v.string != nullptr) return CopyCFString(dataSize, outDataSize, outData, v.string);
  return CopyToOutData(dataSize, outDataSize, outData, v.bytes, v.size);
}

// Validates a write but stores nothing, since rate and formats are fixed. Setting the current
// value succeeds, so a host may safely write back what it read.
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID id, pid_t, const AudioObjectPropertyAddress* address,
                         UInt32, const void*, UInt32 dataSize, const void* data) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  if (!Answers(id, *address)) return kAudioHardwareUnknownPropertyError;
  AudioObjectPropertySelector s = address->mSelector;
  if (IsDevice(id) && s == kAudioDevicePropertyNominalSampleRate) {
    // Writes need the exact size, unlike reads, which accept a larger buffer.
    if (data == nullptr || dataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    Float64 rate;
    memcpy(&rate, data, sizeof rate);
    // Compared exactly: with the fixed rate of 48000, a request for 44100 is refused.
    return rate == kSampleRate ? 0 : kAudioHardwareIllegalOperationError;
  }
  if (IsStream(id) && (s == kAudioStreamPropertyVirtualFormat || s == kAudioStreamPropertyPhysicalFormat)) {
    if (data == nullptr || dataSize != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    AudioStreamBasicDescription format;
    memcpy(&format, data, sizeof format);
    // A well-sized format that differs gets the format error, which separates it from a wrong
    // size.
    return FormatMatchesOndrel(&format) ? 0 : kAudioDeviceUnsupportedFormatError;
  }
  if (IsStream(id) && s == kAudioStreamPropertyIsActive) {
    // Checks the size without looking at the value; reads of this property go on answering 1.
    return data != nullptr && dataSize == sizeof(UInt32) ? 0 : kAudioHardwareBadPropertySizeError;
  }
  // Reached for properties that exist but are read-only, as opposed to the unknown property error
  // above.
  return kAudioHardwareUnsupportedOperationError;
}

}  // namespace ondrel::driver
