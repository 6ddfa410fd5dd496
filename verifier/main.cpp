// verify-ondrel-audio-driver: loads the driver bundle in this process, drives it as the audio server
// would, and prints one JSON line of how far it got. Exit 0 pass, 1 fail, 2 usage.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plugin/audio_server_plugin.h"
#include "platform/plugin/plugin_bundle.h"
#include "verifier/verifier_report.h"

using namespace ondrel::verifier;

namespace {

// Ends the run with the same text twice: plain on standard error and as "failureMessage" in the
// JSON line. It suits steps where the message says everything; the flags set so far show which
// stage was reached.
[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  printSnapshot(stdout, message);
  std::exit(1);
}

// Lets status 0 through and ends the run on any other value. The number goes to standard error
// only, as in "Unknown-stream write-mix failed: 560947818", so the JSON message stays the same
// whatever code the driver returned.
void checkStatus(OSStatus status, const char* message) {
  if (status == 0) return;
  std::fprintf(stderr, "%s: %d\n", message, static_cast<int>(status));
  printSnapshot(stdout, message);
  std::exit(1);
}

// Ends the run with a standard-error line only.
[[noreturn]] void exitWithoutJSON() { std::exit(1); }

// Spells a flag for the %s conversions in the messages, as printf has no conversion for booleans.
const char* word(bool value) { return value ? "true" : "false"; }

// The driver calls this to announce changed properties. It only records what main checks after
// Initialize: that both the owned objects and the device list were announced. The two may come in
// one call or in separate ones, since each address sets its own flag and neither is cleared.
OSStatus HostPropertiesChanged(AudioServerPlugInHostRef, AudioObjectID objectID, UInt32 numberAddresses,
                               const AudioObjectPropertyAddress* addresses) {
  // Only announcements about the plug-in object itself count as publishing devices; those for a
  // device or a stream are accepted and ignored.
  if (objectID != kAudioObjectPlugInObject || addresses == nullptr) return 0;
  for (UInt32 i = 0; i < numberAddresses; ++i) {
    // An address in another scope is skipped, not refused, so later addresses in the same call
    // still count.
    if (addresses[i].mScope != kAudioObjectPropertyScopeGlobal) continue;
    if (addresses[i].mSelector == kAudioObjectPropertyOwnedObjects) gReceivedOwnedObjectsNotification = true;
    if (addresses[i].mSelector == kAudioPlugInPropertyDeviceList) gReceivedDeviceListNotification = true;
  }
  return 0;
}

// Storage looks empty to the driver: each key is answered as unknown, and the output is nulled so
// that the driver holds no stray pointer. Every run therefore starts without settings from an
// earlier one.
OSStatus HostCopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* outData) {
  if (outData != nullptr) *outData = nullptr;
  return kAudioHardwareUnknownPropertyError;
}

// Writes and deletions succeed but keep nothing, so a value the driver stores can't be read back
// through HostCopyFromStorage.
OSStatus HostWriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return 0; }
OSStatus HostDeleteFromStorage(AudioServerPlugInHostRef, CFStringRef) { return 0; }
// Reports success without calling the driver back to perform the change, so the checks that follow
// can't rely on a change requested this way.
OSStatus HostRequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) { return 0; }

// The entries are positional and must follow the field order of the interface struct. The table
// has static lifetime because Initialize receives its address and the driver may call through it
// for the rest of the run.
const AudioServerPlugInHostInterface gVerifierHost = {
    HostPropertiesChanged, HostCopyFromStorage, HostWriteToStorage, HostDeleteFromStorage,
    HostRequestDeviceConfigurationChange,
};

// Goes from a bundle path to a usable driver interface, raising one progress flag after each
// stage. Each failure ends the process, so the flags are always a prefix of the sequence and the
// JSON line shows the last stage passed. The caller owns the returned reference, which main
// releases.
AudioServerPlugInDriverRef createDriverWithCFPlugIn(const char* path) {
  // The final argument marks the path as a directory, which is what a bundle is on disk.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
                                                         static_cast<CFIndex>(std::strlen(path)), true);
  if (url == nullptr) fail("Could not create CFURL for driver bundle.");
  CFPlugInRef plugIn = CFPlugInCreate(kCFAllocatorDefault, url);
  CFRelease(url);
  if (plugIn == nullptr) fail("CFPlugInCreate failed for driver bundle.");
  gCFPlugInCreated = true;

  CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kAudioServerPlugInTypeUUID, plugIn);
  if (factories == nullptr || CFArrayGetCount(factories) == 0) {
    // CFRelease must not be given null, and this branch is reached both with no array and with an
    // empty one.
    if (factories != nullptr) CFRelease(factories);
    CFRelease(plugIn);
    fail("CFPlugIn did not expose an AudioServerPlugIn factory for the HAL type UUID.");
  }
  gFactoryDiscovered = true;

  // The array owns its elements, so the factory UUID needs its own reference before the array is
  // released; otherwise it could be gone when the instance is created. Only the first factory is
  // tried.
  auto factory = static_cast<CFUUIDRef>(CFRetain(CFArrayGetValueAtIndex(factories, 0)));
  CFRelease(factories);
  gFactoryUUIDResolved = true;

  void* instance = CFPlugInInstanceCreate(kCFAllocatorDefault, factory, kAudioServerPlugInTypeUUID);
  CFRelease(factory);
  CFRelease(plugIn);
  if (instance == nullptr) fail("CFPlugInInstanceCreate failed for the HAL type UUID.");
  gInstanceCreated = true;

  // The instance points to a pointer to a function table. That inner pointer is checked before the
  // first call goes through it.
  auto unknown = static_cast<IUnknownVTbl**>(instance);
  if (*unknown == nullptr) fail("CFPlugIn returned an empty IUnknown driver interface.");
  gUnknownDriverPresent = true;

  LPVOID result = nullptr;
  // The generic interface is exchanged for the audio driver one. Both the status and the pointer
  // are tested, so a reported success that delivers no interface still fails.
  HRESULT status = (*unknown)->QueryInterface(
      instance, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &result);
  if (status != S_OK || result == nullptr) fail("QueryInterface did not return an AudioServerPlugIn driver interface.");
  gQueryInterfaceReturnedDriver = true;

  auto driver = static_cast<AudioServerPlugInDriverRef>(result);
  // The flag is already set here, so a driver with an empty table is reported with
  // queryInterfaceReturnedDriver true together with this failure message. Every later call goes
  // through *driver and needs it non-null.
  if (*driver == nullptr) fail("QueryInterface returned an empty AudioServerPlugIn driver interface.");
  return driver;
}

// Builds a property address for the main element, the only element the checks ask about.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Checks that a property exists and reports a non-zero size, without reading its value. A missing
// or empty property ends the run with no JSON line, while an error status from the size call goes
// through checkStatus and does print one.
void checkProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, AudioObjectPropertySelector selector,
                   AudioObjectPropertyScope scope) {
  AudioObjectPropertyAddress a = address(selector, scope);
  if (!(*driver)->HasProperty(driver, object, getpid(), &a)) {
    std::fprintf(stderr, "Missing property %u on object %u\n", selector, object);
    exitWithoutJSON();
  }
  UInt32 size = 0;
  checkStatus((*driver)->GetPropertyDataSize(driver, object, getpid(), &a, 0, nullptr, &size),
              "GetPropertyDataSize failed");
  if (size == 0) {
    std::fprintf(stderr, "Property %u on object %u has zero size\n", selector, object);
    exitWithoutJSON();
  }
}

// Reads a property whose exact size is known beforehand. `out` must have room for expectedSize
// bytes, as that is the capacity given to the driver. The size is compared twice, once as
// announced and once as returned, so a driver whose two answers disagree is caught. Size
// mismatches end without JSON; error statuses print it.
void readPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope, UInt32 qualifierSize, const void* qualifier, UInt32 expectedSize,
                      void* out, const char* message) {
  AudioObjectPropertyAddress a = address(selector, scope);
  UInt32 size = 0;
  checkStatus((*driver)->GetPropertyDataSize(driver, object, getpid(), &a, qualifierSize, qualifier, &size), message);
  if (size != expectedSize) {
    std::fprintf(stderr, "%s: expected size %u, got %u\n", message, expectedSize, size);
    exitWithoutJSON();
  }
  UInt32 returned = 0;
  checkStatus((*driver)->GetPropertyData(driver, object, getpid(), &a, qualifierSize, qualifier, expectedSize,
                                         &returned, out),
              message);
  if (returned != expectedSize) {
    std::fprintf(stderr, "%s: expected returned size %u, got %u\n", message, expectedSize, returned);
    exitWithoutJSON();
  }
}

// Compares the stream IDs in order, so the right IDs in the wrong order fail. `count` may be at
// most 2, the capacity of the local array; for one stream the driver must announce exactly 4
// bytes.
void checkStreamList(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectPropertyScope scope,
                     const AudioObjectID* expected, UInt32 count, const char* message) {
  AudioObjectID ids[2] = {0, 0};
  readPropertyData(driver, device, kAudioDevicePropertyStreams, scope, 0, nullptr, count * sizeof(AudioObjectID), ids,
                   message);
  for (UInt32 i = 0; i < count; ++i) {
    if (ids[i] != expected[i]) {
      std::fprintf(stderr, "%s: expected stream %u at index %u, got %u\n", message, expected[i], i, ids[i]);
      exitWithoutJSON();
    }
  }
}

// Expects one single-channel buffer per stream, with no data attached, because a configuration
// describes a layout and carries no audio. `buffers` may be at most 2, the room in the local
// storage.
void checkStreamConfiguration(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectPropertyScope scope,
                              UInt32 buffers, const char* message) {
  // The 8 bytes are the list header: a 4-byte count and 4 bytes of padding that align the pointer
  // inside AudioBuffer. With 16-byte buffers, one buffer makes 24 bytes and two make 40, which
  // fills the storage exactly.
  alignas(AudioBufferList) UInt8 storage[2 * sizeof(AudioBuffer) + 8] = {};
  readPropertyData(driver, device, kAudioDevicePropertyStreamConfiguration, scope, 0, nullptr,
                   buffers * static_cast<UInt32>(sizeof(AudioBuffer)) + 8, storage, message);
  auto* list = reinterpret_cast<AudioBufferList*>(storage);
  if (list->mNumberBuffers != buffers) {
    std::fprintf(stderr, "%s: expected %u buffers, got %u\n", message, buffers, list->mNumberBuffers);
    exitWithoutJSON();
  }
  for (UInt32 i = 0; i < buffers; ++i) {
    AudioBuffer buffer;
    // The list type declares an array of one buffer, so the second entry is reached by byte
    // offset, 8 + 1 * 16 = 24, and copied out instead of being indexed past the declared bound.
    std::memcpy(&buffer, storage + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), sizeof buffer);
    if (buffer.mNumberChannels != 1 || buffer.mDataByteSize != 0 || buffer.mData != nullptr) {
      std::fprintf(stderr, "%s: unexpected buffer layout at index %u\n", message, i);
      exitWithoutJSON();
    }
  }
}

// Asks whether the driver declares a global-scope property writable; the write itself is left to
// checkSetProperty. A wrong answer ends the run without JSON.
void checkSettable(AudioServerPlugInDriverRef driver, AudioObjectID object, AudioObjectPropertySelector selector,
                   bool expected, const char* message) {
  AudioObjectPropertyAddress a = address(selector, kAudioObjectPropertyScopeGlobal);
  Boolean settable = false;
  checkStatus((*driver)->IsPropertySettable(driver, object, getpid(), &a, &settable), message);
  if (static_cast<bool>(settable) != expected) {
    std::fprintf(stderr, "%s: expected settable=%s, got %s\n", message, word(expected), word(settable));
    exitWithoutJSON();
  }
}

// Passes when the driver accepts the value. Nothing is read back, so this doesn't prove that the
// value took effect.
void checkSetProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, AudioObjectPropertySelector selector,
                      const void* data, UInt32 size, const char* message) {
  AudioObjectPropertyAddress a = address(selector, kAudioObjectPropertyScopeGlobal);
  checkStatus((*driver)->SetPropertyData(driver, object, getpid(), &a, 0, nullptr, size, data), message);
}

// The one format written to each stream: 48 kHz mono packed 32-bit float. The sizes depend on each
// other: 1 channel of 32 bits gives 4 bytes per frame, and 1 frame per packet gives 4 bytes per
// packet. Changing one field means recomputing the rest.
AudioStreamBasicDescription ondrelStreamFormat() {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;
  format.mReserved = 0;
  return format;
}

// Compares with a tolerance of 0.00001, far below the gaps between the sample values used here. A
// NaN fails too, because its comparison is false and falls through to the report.
void expectFloat(const char* message, Float32 got, Float32 expected) {
  if (std::fabs(got - expected) <= 0.00001f) return;
  std::fprintf(stderr, "%s: expected %.5f, got %.5f\n", message, expected, got);
  printSnapshot(stdout, message);
  std::exit(1);
}

// The bundle ID is static because the returned struct carries a pointer to it, which must stay
// valid after this function returns.
AudioServerPlugInClientInfo makeClient(UInt32 clientID) {
  static const OndrelCFString kBundleID = ONDREL_CF_CONSTANT_STRING("app.ondrel.audio.verifier");
  AudioServerPlugInClientInfo client{};
  client.mClientID = clientID;
  client.mProcessID = getpid();
  client.mIsNativeEndian = true;
  client.mBundleID = &kBundleID;
  return client;
}

// Checks that the plug-in object lists exactly devices 2 and 5, in that order, both as owned
// objects and as the device list. checkDevice and the I/O checks rely on these fixed IDs.
void checkPlugInObject(AudioServerPlugInDriverRef driver) {
  checkProperty(driver, kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal);
  checkProperty(driver, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal);
  checkProperty(driver, kAudioObjectPlugInObject, kAudioPlugInPropertyTranslateUIDToDevice,
                kAudioObjectPropertyScopeGlobal);

  // One row per list. `detail` is a printf format and must take exactly three unsigned values: the
  // size and the two IDs.
  struct ListCheck {
    AudioObjectPropertySelector selector;
    const char* readMessage;
    const char* detail;
    const char* shortMessage;
    bool setsCount;
  };
  const ListCheck lists[] = {
      {kAudioObjectPropertyOwnedObjects, "Could not read plug-in owned objects",
       "Unexpected owned objects: size=%u first=%u second=%u\n", "Unexpected owned objects.", true},
      {kAudioPlugInPropertyDeviceList, "Could not read plug-in device list",
       "Unexpected device list: size=%u first=%u second=%u\n", "Unexpected device list.", false},
  };
  for (const ListCheck& list : lists) {
    AudioObjectPropertyAddress a = address(list.selector, kAudioObjectPropertyScopeGlobal);
    AudioObjectID ids[2] = {0, 0};
    UInt32 size = 0;
    checkStatus((*driver)->GetPropertyData(driver, kAudioObjectPlugInObject, getpid(), &a, 0, nullptr, sizeof ids,
                                           &size, ids),
                list.readMessage);
    // Two 4-byte IDs make a size of 8. A driver that lists them the other way round is reported as
    // "size=8 first=5 second=2".
    if (size != sizeof ids || ids[0] != 2 || ids[1] != 5) {
      std::fprintf(stderr, list.detail, size, ids[0], ids[1]);
      printSnapshot(stdout, list.shortMessage);
      std::exit(1);
    }
    // Only the owned-objects row sets the count. If the device list then fails, the JSON still
    // says ownedDeviceCount 2; if the owned objects fail, it says 0.
    if (list.setsCount) gOwnedDeviceCount = 2;
  }
}

// Checks one device's properties, streams and accepted formats. Device 2 has input stream 3 and
// output stream 4; any other ID is taken to be device 5, with streams 6 and 7. Existence comes
// first, so a missing property is named before its contents are compared.
void checkDevice(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  AudioObjectID input = device == 2 ? 3 : 6;
  AudioObjectID output = device == 2 ? 4 : 7;
  const AudioObjectPropertyScope glob = kAudioObjectPropertyScopeGlobal;
  const AudioObjectPropertyScope inpt = kAudioObjectPropertyScopeInput;
  const AudioObjectPropertyScope outp = kAudioObjectPropertyScopeOutput;

  checkProperty(driver, device, kAudioObjectPropertyName, glob);
  checkProperty(driver, device, kAudioDevicePropertyDeviceUID, glob);
  for (AudioObjectPropertyScope scope : {glob, inpt, outp}) checkProperty(driver, device, kAudioDevicePropertyStreams, scope);
  for (AudioObjectPropertyScope scope : {glob, inpt, outp}) {
    checkProperty(driver, device, kAudioDevicePropertyStreamConfiguration, scope);
  }

  // The global scope must list the input stream before the output stream, as checkStreamList
  // compares by position.
  const AudioObjectID both[] = {input, output};
  checkStreamList(driver, device, glob, both, 2, "Global stream list mismatch");
  checkStreamList(driver, device, inpt, &input, 1, "Input stream list mismatch");
  checkStreamList(driver, device, outp, &output, 1, "Output stream list mismatch");

  checkStreamConfiguration(driver, device, glob, 2, "Global stream configuration mismatch");
  checkStreamConfiguration(driver, device, inpt, 1, "Input stream configuration mismatch");
  checkStreamConfiguration(driver, device, outp, 1, "Output stream configuration mismatch");

  checkSettable(driver, device, kAudioDevicePropertyNominalSampleRate, true, "Nominal sample rate should be settable");
  Float64 rate = 48000.0;
  checkSetProperty(driver, device, kAudioDevicePropertyNominalSampleRate, &rate, sizeof rate,
                   "Set nominal sample rate failed");

  checkSettable(driver, input, kAudioStreamPropertyPhysicalFormat, true, "Input physical format should be settable");
  checkSettable(driver, input, kAudioStreamPropertyVirtualFormat, true, "Input virtual format should be settable");
  checkSettable(driver, output, kAudioStreamPropertyPhysicalFormat, true, "Output physical format should be settable");
  checkSettable(driver, output, kAudioStreamPropertyVirtualFormat, true, "Output virtual format should be settable");

  AudioStreamBasicDescription format = ondrelStreamFormat();
  checkSetProperty(driver, input, kAudioStreamPropertyPhysicalFormat, &format, sizeof format,
                   "Set input physical format failed");
  checkSetProperty(driver, input, kAudioStreamPropertyVirtualFormat, &format, sizeof format,
                   "Set input virtual format failed");
  checkSetProperty(driver, output, kAudioStreamPropertyPhysicalFormat, &format, sizeof format,
                   "Set output physical format failed");
  checkSetProperty(driver, output, kAudioStreamPropertyVirtualFormat, &format, sizeof format,
                   "Set output virtual format failed");
}

// Plays one writer and two readers on a device and checks that frames written to the output come
// back on the input at the same sample time. The cycles build on each other: later reads depend on
// what was written at sample 1000, so their order matters.
void checkVirtualCableIO(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID input,
                         AudioObjectID output) {
  // The IDs are unique across devices: device 2 uses 201 to 203 and device 5 uses 501 to 503.
  const UInt32 writer = device * 100 + 1;
  const UInt32 readerA = device * 100 + 2;
  const UInt32 readerB = device * 100 + 3;
  AudioServerPlugInClientInfo clients[] = {makeClient(writer), makeClient(readerA), makeClient(readerB)};

  checkStatus((*driver)->AddDeviceClient(driver, device, &clients[0]), "Add writer client failed");
  checkStatus((*driver)->AddDeviceClient(driver, device, &clients[1]), "Add reader A client failed");
  checkStatus((*driver)->AddDeviceClient(driver, device, &clients[2]), "Add reader B client failed");
  checkStatus((*driver)->StartIO(driver, device, writer), "Start writer IO failed");
  checkStatus((*driver)->StartIO(driver, device, readerA), "Start reader A IO failed");
  checkStatus((*driver)->StartIO(driver, device, readerB), "Start reader B IO failed");

  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  // Captures `cycle` by reference, so each call uses the counter and sample times set just before
  // it.
  auto io = [&](AudioObjectID stream, UInt32 client, UInt32 operation, UInt32 frames, Float32* buffer,
                const char* message) {
    checkStatus((*driver)->DoIOOperation(driver, device, stream, client, operation, frames, &cycle, buffer, nullptr),
                message);
  };
  const Float32 W[4] = {0.1f, -0.2f, 0.3f, -0.4f};

  // Writes cover samples 1000 to 1003, while the read in the same cycle covers 512 to 515, where
  // this sequence has written nothing.
  cycle.mIOCycleCounter = 1;
  cycle.mOutputTime.mSampleTime = 1000;
  cycle.mInputTime.mSampleTime = 512;
  Float32 mix[4] = {0.9f, 0.8f, 0.7f, 0.6f};
  io(output, writer, kAudioServerPlugInIOOperationMixOutput, 4, mix, "Mix-output no-op failed");
  Float32 write[4] = {W[0], W[1], W[2], W[3]};
  io(output, writer, kAudioServerPlugInIOOperationWriteMix, 4, write, "Write-mix failed");
  // The same frames are written again at the same time and must replace the first ones. A driver
  // that adds them would give reader A 0.2 where 0.1 is expected.
  Float32 writeAgain[4] = {W[0], W[1], W[2], W[3]};
  io(output, writer, kAudioServerPlugInIOOperationWriteMix, 4, writeAgain, "Repeated write-mix failed");
  // Runs after the writes with different values, so a driver that wrongly stored them would show
  // up in reader A's frames.
  Float32 process[4] = {0.9f, 0.8f, 0.7f, 0.6f};
  io(output, writer, kAudioServerPlugInIOOperationProcessOutput, 4, process, "Process-output no-op failed");
  // Starts at 9.0 so that a driver which returns success but leaves the buffer untouched fails the
  // silence check.
  Float32 early[4] = {9.0f, 9.0f, 9.0f, 9.0f};
  io(input, readerA, kAudioServerPlugInIOOperationReadInput, 4, early, "Early read failed");
  for (Float32 frame : early) expectFloat("Unwritten frames read as silence", frame, 0.0f);

  // The input time now matches the earlier output time, so both readers should get the written
  // frames. B reads after A: if reading cleared the ring, A would pass and B would get 0.0.
  cycle.mIOCycleCounter = 2;
  cycle.mInputTime.mSampleTime = 1000;
  Float32 a[4] = {};
  Float32 b[4] = {};
  io(input, readerA, kAudioServerPlugInIOOperationReadInput, 4, a, "Reader A read failed");
  io(input, readerB, kAudioServerPlugInIOOperationReadInput, 4, b, "Reader B read failed");
  for (int i = 0; i < 4; ++i) {
    expectFloat("Reader A gets the written frames", a[i], W[i]);
    expectFloat("Reader B gets the same frames", b[i], W[i]);
  }
  Float32 processInput[2] = {7.0f, 7.0f};
  io(input, readerA, kAudioServerPlugInIOOperationProcessInput, 2, processInput, "Process-input no-op failed");
  expectFloat("ProcessInput leaves frame 1", processInput[0], 7.0f);
  expectFloat("ProcessInput leaves frame 2", processInput[1], 7.0f);

  cycle.mIOCycleCounter = 3;
  // 97000 is 96000 frames after the write at 1000. In a ring whose length divides 96000 this is
  // the same slot, still holding old samples, so the driver has to compare sample times to know
  // that they are stale.
  cycle.mInputTime.mSampleTime = 97000;
  Float32 lapped[4] = {9.0f, 9.0f, 9.0f, 9.0f};
  io(input, readerA, kAudioServerPlugInIOOperationReadInput, 4, lapped, "Lapped read failed");
  for (Float32 frame : lapped) expectFloat("A ring lap later reads silence", frame, 0.0f);

  struct StreamCase {
    UInt64 counter;
    Float64 time;
    AudioObjectID stream;
    Float32 first, second;
    const char* writeMessage;
    const char* readMessage;
    const char* frame1;
    const char* frame2;
  };
  // Stream 0 and the device's own ID are tried in place of a real stream ID, and a write and a
  // read through the same ID must meet. Each case has its own time and values, away from samples
  // 1000 to 1003, so frames left by an earlier step can't make it pass.
  const StreamCase cases[] = {
      {4, 5000, 0, 0.11f, -0.12f, "Unknown-stream write-mix failed", "Unknown-stream read-input failed",
       "Unknown-stream frame 1", "Unknown-stream frame 2"},
      {5, 6000, device, 0.21f, -0.22f, "Device-stream write-mix failed", "Device-stream read-input failed",
       "Device-stream frame 1", "Device-stream frame 2"},
  };
  for (const StreamCase& c : cases) {
    cycle.mIOCycleCounter = c.counter;
    cycle.mOutputTime.mSampleTime = c.time;
    // Equal input and output times let the read find the write within one cycle.
    cycle.mInputTime.mSampleTime = c.time;
    Float32 frames[2] = {c.first, c.second};
    io(c.stream, writer, kAudioServerPlugInIOOperationWriteMix, 2, frames, c.writeMessage);
    Float32 read[2] = {};
    io(c.stream, readerA, kAudioServerPlugInIOOperationReadInput, 2, read, c.readMessage);
    expectFloat(c.frame1, read[0], c.first);
    expectFloat(c.frame2, read[1], c.second);
  }

  // Undoes the setup in order: all I/O stops before any client is removed.
  checkStatus((*driver)->StopIO(driver, device, writer), "Stop writer IO failed");
  checkStatus((*driver)->StopIO(driver, device, readerA), "Stop reader A IO failed");
  checkStatus((*driver)->StopIO(driver, device, readerB), "Stop reader B IO failed");
  checkStatus((*driver)->RemoveDeviceClient(driver, device, &clients[0]), "Remove writer client failed");
  checkStatus((*driver)->RemoveDeviceClient(driver, device, &clients[1]), "Remove reader A client failed");
  checkStatus((*driver)->RemoveDeviceClient(driver, device, &clients[2]), "Remove reader B client failed");
}

}  // namespace

// Runs the stages from the least to the most demanding, each relying on the one before. The first
// failure ends the process, so a success line is printed only if all of them passed. A usage error
// returns 2 without JSON.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s /path/to/OndrelAudio.driver\n", argv[0]);
    return 2;
  }
  AudioServerPlugInDriverRef driver = createDriverWithCFPlugIn(argv[1]);

  checkStatus((*driver)->Initialize(driver, &gVerifierHost), "Initialize failed");
  // Read straight after Initialize, so the driver must make both announcements before that call
  // returns.
  if (!gReceivedOwnedObjectsNotification || !gReceivedDeviceListNotification) {
    std::fprintf(stderr, "Initialize did not notify host about device publication: owned=%s deviceList=%s\n",
                 word(gReceivedOwnedObjectsNotification), word(gReceivedDeviceListNotification));
    printSnapshot(stdout, "Initialize did not notify host about device publication.");
    return 1;
  }

  checkPlugInObject(driver);
  checkDevice(driver, 2);
  checkDevice(driver, 5);
  // Set only after both devices pass, so a fault in either one leaves streamLayout false.
  gStreamLayoutVerified = true;

  checkVirtualCableIO(driver, 2, 3, 4);
  checkVirtualCableIO(driver, 5, 6, 7);
  gVirtualCableIO = true;

  // The line is written and flushed before the driver is released, so trouble during release can't
  // lose the result.
  printSnapshot(stdout, nullptr);
  (*driver)->Release(driver);
  return 0;
}
