/*
 * Answers Core Audio style property queries from plain records of the system, its devices and its
 * processes, and simulates an input audio unit. Each query picks its answer by selector and writes
 * it to the caller's buffer together with its size; selectors it does not handle get an error
 * status. The input unit stores the device, client format, channel map and callback set on it.
 * When a cycle of sound is handed over, it keeps the samples and calls the callback, which fetches
 * them through render, so the callback has to be set first.
 */
#include "platform/audio/object_answers.h"

#include <algorithm>
#include <cstring>

#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel::platform::audio::answers {

// Without a queue in the dispatch, the work goes to the main run loop.
void post(const Dispatch& dispatch, std::function<void()> fn) {
  if (dispatch.queue)
    dispatch.queue->async(std::move(fn));
  else
    runtime::RunLoop::main().post(std::move(fn));
}

// Follows Core Foundation's Create rule: the caller owns the returned string and has to release
// it.
CFStringRef makeString(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// Copies as many whole IDs as fit and reports the bytes written. A short buffer is no error: 10
// bytes and three IDs give two IDs and a size of 8.
OSStatus copyIDs(const std::vector<AudioObjectID>& ids, UInt32* ioSize, void* data) {
  if (ioSize == nullptr) return kAudioHardwareBadPropertySizeError;
  const UInt32 fit = std::min<UInt32>(*ioSize / sizeof(AudioObjectID), static_cast<UInt32>(ids.size()));
  // A null buffer is accepted when nothing would be written, as with an empty list.
  if (fit > 0 && data == nullptr) return kAudioHardwareBadPropertySizeError;
  if (fit > 0) std::memcpy(data, ids.data(), fit * sizeof(AudioObjectID));
  *ioSize = fit * sizeof(AudioObjectID);
  return 0;
}

// Finds a property's size by reading the property itself, so size and data queries follow the same
// code.
OSStatus sizeByReading(AudioSystem& system, AudioObjectID object, const AudioObjectPropertyAddress& address,
                       UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
  if (!outSize) return kAudioHardwareBadPropertySizeError;
  const UInt32 selector = address.mSelector;
  if (selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID ||
      selector == kAudioProcessPropertyBundleID) {
    // A string answer is an object reference, read into a typed variable so that it can be
    // released; in the byte buffer below it would be lost.
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    const auto status = system.getPropertyData(object, address, qualifierSize, qualifier, &size, &s);
    // Comes before the status check, so a string handed out along with an error is released too.
    if (s) CFRelease(s);
    if (status != 0) return status;
    *outSize = sizeof(CFStringRef);
    return 0;
  }
  // Other sizes follow from a read into a generous buffer.
  std::vector<uint8_t> scratch(4096);
  // Goes in as the buffer's capacity and comes back as the number of bytes the property took.
  UInt32 size = static_cast<UInt32>(scratch.size());
  const auto status = system.getPropertyData(object, address, qualifierSize, qualifier, &size, scratch.data());
  if (status != 0) return status;
  *outSize = size;
  return 0;
}

OSStatus systemProperty(const SystemFacts& system, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                        const void* qualifier, UInt32* ioSize, void* data) {
  switch (address.mSelector) {
    case kAudioHardwarePropertyDevices:
      return copyIDs(system.devices, ioSize, data);
    case kAudioHardwarePropertyDefaultInputDevice:
      return copyOut(system.defaultInput, ioSize, data);
    case kAudioHardwarePropertyDefaultOutputDevice:
      return copyOut(system.defaultOutput, ioSize, data);
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      // The process ID to look up comes in as the qualifier, not in the data buffer.
      if (qualifierSize < 4 || !qualifier) return kAudioHardwareBadPropertySizeError;
      int32_t pid = 0;
      std::memcpy(&pid, qualifier, 4);
      // Stays 0 when no process has this ID; the call still succeeds, so callers have to check for
      // 0.
      AudioObjectID found = 0;
      for (const auto& [id, processPid] : system.processes)
        if (processPid == pid) found = id;
      return copyOut(found, ioSize, data);
    }
    case kAudioHardwarePropertyProcessObjectList: {
      std::vector<AudioObjectID> ids;
      for (const auto& [id, pid] : system.processes) ids.push_back(id);
      return copyIDs(ids, ioSize, data);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus deviceProperty(const DeviceFacts& d, const AudioObjectPropertyAddress& address, UInt32* ioSize, void* data) {
  const UInt32 scope = address.mScope;
  switch (address.mSelector) {
    case kAudioObjectPropertyName:
      return copyOut(makeString(d.name), ioSize, data);
    case kAudioDevicePropertyDeviceUID:
      return copyOut(makeString(d.uid), ioSize, data);
    case kAudioDevicePropertyTransportType:
      return copyOut(d.transport, ioSize, data);
    case kAudioDevicePropertyNominalSampleRate:
      return copyOut(d.rate, ioSize, data);
    case kAudioDevicePropertyDeviceIsAlive:
      return copyOut(static_cast<UInt32>(1), ioSize, data);
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      // A stream ID of 0 means the device has none in that direction. Input and output scope leave
      // out the other side; the global scope lists both, input first.
      if (d.inStream && scope != kAudioObjectPropertyScopeOutput) ids.push_back(d.inStream);
      if (d.outStream && scope != kAudioObjectPropertyScopeInput) ids.push_back(d.outStream);
      return copyIDs(ids, ioSize, data);
    }
    case kAudioDevicePropertyStreamConfiguration: {
      // Scopes other than input get the output channels.
      const UInt32 channels = scope == kAudioObjectPropertyScopeInput ? d.inChannels : d.outChannels;
      // AudioBufferList is declared with room for one buffer, which is all a device with channels
      // needs here. Without channels only the part before mBuffers is written.
      const UInt32 size = channels > 0 ? sizeof(AudioBufferList) : offsetof(AudioBufferList, mBuffers);
      // Unlike an ID list, this answer is not cut to fit: a short buffer is an error.
      if (!ioSize || !data || *ioSize < size) return kAudioHardwareBadPropertySizeError;
      auto* list = static_cast<AudioBufferList*>(data);
      list->mNumberBuffers = channels > 0 ? 1 : 0;
      // Only the channel count carries information; there is no sound data behind it.
      if (channels > 0) list->mBuffers[0] = {channels, 0, nullptr};
      *ioSize = size;
      return 0;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus processProperty(const ProcessFacts& p, const AudioObjectPropertyAddress& address, UInt32* ioSize, void* data) {
  switch (address.mSelector) {
    case kAudioProcessPropertyPID:
      return copyOut(p.pid, ioSize, data);
    case kAudioProcessPropertyBundleID:
      return copyOut(makeString(p.bundleID), ioSize, data);
    case kAudioProcessPropertyIsRunningInput:
      return copyOut(static_cast<UInt32>(p.runningInput ? 1 : 0), ioSize, data);
    case kAudioProcessPropertyIsRunningOutput:
      // An empty value means the output state is not known, which is answered as an unknown
      // property and not as "not running".
      if (!p.runningOutput) return kAudioHardwareUnknownPropertyError;
      return copyOut(static_cast<UInt32>(*p.runningOutput ? 1 : 0), ioSize, data);
    case kAudioProcessPropertyDevices:
      // Only input devices are recorded for a process, so the output scope gets an empty list.
      return copyIDs(address.mScope == kAudioObjectPropertyScopeOutput ? std::vector<AudioObjectID>{} : p.inputDevices,
                     ioSize, data);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus InputUnit::setProperty(UInt32 id, UInt32 scope, UInt32 element, const void* data, UInt32 size) {
  // A status from propertyFault ends the call before anything is stored.
  if (auto f = propertyFault(id, scope, element)) return *f;
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (size < 4 || !data) return kAudioUnitErr_InvalidProperty;
      AudioObjectID dev = 0;
      std::memcpy(&dev, data, 4);
      if (!hasDevice(dev)) return kAudioHardwareBadObjectError;
      // A voice processing unit has two devices, with element 1 choosing the input. Other units
      // have one, whatever the element.
      if (subtype_ == kAudioUnitSubType_VoiceProcessingIO && element == 1)
        inputDevice_ = dev;
      else
        device_ = dev;
      return 0;
    }
    case kAudioOutputUnitProperty_EnableIO:
      return 0;
    case kAudioUnitProperty_StreamFormat:
      if (size < sizeof(AudioStreamBasicDescription) || !data) return kAudioUnitErr_InvalidProperty;
      // The output scope of element 1 is the format the client receives; render takes its channel
      // count from it. Formats for other places are accepted but not kept.
      if (scope == kAudioUnitScope_Output && element == 1) std::memcpy(&client_, data, sizeof client_);
      return 0;
    case kAudioOutputUnitProperty_ChannelMap:
      // Four bytes an entry: entry i names the source channel for client channel i, and a new map
      // replaces the old one.
      channelMap_.assign(static_cast<const SInt32*>(data), static_cast<const SInt32*>(data) + size / 4);
      return 0;
    case kAudioOutputUnitProperty_SetInputCallback:
      if (size < sizeof(AURenderCallbackStruct) || !data) return kAudioUnitErr_InvalidProperty;
      std::memcpy(&callback_, data, sizeof callback_);
      return 0;
    // Accepted without being stored, and only for voice processing units.
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration:
      return subtype_ == kAudioUnitSubType_VoiceProcessingIO ? OSStatus{0}
                                                             : static_cast<OSStatus>(kAudioUnitErr_InvalidProperty);
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus InputUnit::getProperty(UInt32 id, UInt32 scope, UInt32 element, void* data, UInt32* ioSize) {
  if (auto f = propertyFault(id, scope, element)) return *f;
  if (id == kAudioOutputUnitProperty_CurrentDevice) {
    const AudioObjectID dev = (subtype_ == kAudioUnitSubType_VoiceProcessingIO && element == 1) ? inputDevice_ : device_;
    return copyOut(dev, ioSize, data);
  }
  // This is the source's side of the unit, so the format comes from sourceFormat() and not from
  // the client format set above.
  if (id == kAudioUnitProperty_StreamFormat && scope == kAudioUnitScope_Input && element == 1) {
    const auto [rate, channels] = sourceFormat();
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // Without interleaving each channel has its own buffer, so a frame counts one 4-byte float
    // however many channels there are.
    f.mBytesPerPacket = f.mBytesPerFrame = 4;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return copyOut(f, ioSize, data);
  }
  return kAudioUnitErr_InvalidProperty;
}

// Fills the caller's buffers from the cycle stored last; flags, time stamp and bus are ignored.
OSStatus InputUnit::render(UInt32*, const AudioTimeStamp*, UInt32, UInt32 frames, AudioBufferList* data) {
  if (!data) return kAudioUnitErr_InvalidProperty;
  const UInt32 channels = std::max<UInt32>(1, client_.mChannelsPerFrame);
  for (UInt32 b = 0; b < data->mNumberBuffers; ++b) {
    auto& buffer = data->mBuffers[b];
    if (!buffer.mData) continue;
    // Never writes past the buffer: 480 frames asked into 1024 bytes give 256 samples.
    const UInt32 n = std::min<UInt32>(frames, buffer.mDataByteSize / 4);
    auto* out = static_cast<float*>(buffer.mData);
    // Buffers beyond the client's channels repeat channel 0.
    const UInt32 channel = b < channels ? b : 0;
    // Channels the map does not cover take the source channel of the same number. With the map
    // {1}, buffer 0 gets source channel 1.
    const SInt32 from = channel < channelMap_.size() ? channelMap_[channel] : static_cast<SInt32>(channel);
    // A negative map entry, a missing source channel or a cycle that is too short gives silence
    // instead of a read out of range.
    for (UInt32 i = 0; i < n; ++i)
      out[i] = (from >= 0 && static_cast<size_t>(from) < cycle_.size() && i < cycle_[from].size()) ? cycle_[from][i] : 0.f;
  }
  return 0;
}

// Delivers one cycle of source channels to the client; without a callback the cycle is dropped.
void InputUnit::handOver(std::vector<std::vector<float>> cycle, uint64_t sampleTime) {
  if (!callback_.inputProc) return;
  // Stored before the callback runs, because render reads it from inside that call.
  cycle_ = std::move(cycle);
  // Channel 0 sets the length for all channels; render fills shorter ones with zeros.
  const UInt32 frames = cycle_.empty() ? 0 : static_cast<UInt32>(cycle_[0].size());
  AudioTimeStamp ts{};
  ts.mSampleTime = static_cast<Float64>(sampleTime);
  ts.mFlags = 1;
  UInt32 flags = 0;
  // The buffer list is null: the callback gets no samples and has to call render with buffers of
  // its own. An empty cycle makes no call.
  if (frames > 0) callback_.inputProc(callback_.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
}

}  // namespace ondrel::platform::audio::answers
