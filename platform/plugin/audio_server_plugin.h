/* The audio server plug-in interface: the driver table a host calls, the host table a driver calls, and
 * the property model they share. Structures use natural alignment; the sizes callers rely on are checked
 * below. */
#ifndef ONDREL_PLATFORM_PLUGIN_AUDIO_SERVER_PLUGIN_H
#define ONDREL_PLATFORM_PLUGIN_AUDIO_SERVER_PLUGIN_H

#include <sys/types.h>

#include "platform/plugin/core_foundation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character codes, first character in the highest byte. */
#define ONDREL_FOUR_CC(a, b, c, d) \
  ((UInt32)(((UInt32)(UInt8)(a) << 24) | ((UInt32)(UInt8)(b) << 16) | ((UInt32)(UInt8)(c) << 8) | (UInt32)(UInt8)(d)))

/* ---- COM-style plug-in base ---- */
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
/* Passed by value: QueryInterface receives the 16 bytes themselves, not a CFUUIDRef or a pointer. */
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0)
/* Failure codes have the top bit set and so are negative as an HRESULT: 0x80000004 becomes
   -2147483644. Testing for a value below zero catches both errors. */
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80000005)

/* The base of every plug-in interface table; an instance is a pointer to a pointer to such a table. */
typedef struct IUnknownVTbl {
  /* These four slots open AudioServerPlugInDriverInterface too, in the same order, so a driver can
     be used through this table before its real interface is known. */
  void* _reserved;
  /* By the COM rules a successful query adds a reference, which the caller must give back with
     Release. */
  HRESULT (*QueryInterface)(void* thisPointer, REFIID uuid, LPVOID* outInterface);
  ULONG (*AddRef)(void* thisPointer);
  ULONG (*Release)(void* thisPointer);
} IUnknownVTbl;

/* ---- base types ---- */
typedef UInt32 AudioObjectID;
/* These names all stand for UInt32, so the compiler accepts a selector where a scope or an object
   ID is meant. Check the argument order by eye. */
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

/* Names one property of an object: what is asked, for which side of the device, and for which
   channel. Three 4-byte fields without padding make 12 bytes. */
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

/* Both ends belong to the range. A single fixed sample rate is written with the minimum equal to
   the maximum. */
typedef struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

/* The size fields must agree with each other. For interleaved stereo in 32-bit float, a frame is 2
   * 4 = 8 bytes, and PCM has one frame per packet, so a packet is 8 bytes too. */
typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  /* Fills the structure up to 40 bytes, a multiple of the 8 that Float64 needs. */
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

/* The size is in bytes, not frames: 512 frames of interleaved stereo Float32 are 512 * 8 = 4096. */
typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

/* The real size is the offset of mBuffers plus 16 for each buffer: three buffers take 8 + 3 * 16 =
   56 bytes, and none takes 8. sizeof gives 24, which is right for one buffer only. */
typedef struct AudioBufferList {
  /* Four bytes of padding follow, because the pointer inside AudioBuffer puts the array on an
     8-byte boundary. */
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1]; /* really mNumberBuffers entries */
} AudioBufferList;

typedef struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
} AudioChannelDescription;

/* Sized like the buffer list, with a 12-byte head and 20 bytes per description: 32 for one
   channel, 52 for stereo. */
typedef struct AudioChannelLayout {
  /* Decides which of the other fields count. With kAudioChannelLayoutTag_UseChannelDescriptions
     the array below describes the channels. */
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1]; /* really mNumberChannelDescriptions entries */
} AudioChannelLayout;

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  /* Tells which of the time fields hold valid values; a reader should test it before using one. */
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

typedef struct AudioServerPlugInClientInfo {
  /* The number by which StartIO, StopIO and the IO operations later name this client in their
     clientID argument. */
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  /* The usual size only. The frames to handle in a given operation come in its ioBufferFrameSize
     argument. */
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  /* Converts between frames and host time. If the host clock ticks in nanoseconds, 48000 Hz gives
     1000000000 / 48000, about 20833.3 ticks per frame. */
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

/* ---- the two interface tables ---- */
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
/* One level of pointer, unlike the driver reference below: a driver calls `host->Fn(host, ...)`,
   while a host calls `(*driver)->Fn(driver, ...)`. */
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/* The slots are found by position, so both sides must be built with the same order. A driver
   receives this table in Initialize and has to keep the pointer to call back later. */
struct AudioServerPlugInHostInterface {
  /* `addresses` points to numberAddresses entries, so one call can report several changed
     properties of one object. */
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                                const AudioObjectPropertyAddress* addresses);
  /* Following the Copy naming rule, the caller owns what comes back in outData and must CFRelease
     it. */
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  /* Only asks for the change. The host answers later through PerformDeviceConfigurationChange or
     AbortDeviceConfigurationChange, handing back the same changeAction and changeInfo. The driver
     must leave the device as it is until then, and keep whatever changeInfo points to alive. */
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
};

/* A driver fills in this table and the host calls through it. The first four slots have to match
   IUnknownVTbl, and no slot may move without rebuilding both sides. */
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  /* Comes before any work with objects, as it gives the driver the host table it needs for
     notifications and storage. */
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                             UInt64 changeAction, void* changeInfo);
  /* Returns a plain yes or no, not a status, so an unknown object or selector is simply false. */
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
  /* Asked first when a value has no fixed length, so that the caller can allocate enough for
     GetPropertyData. The qualifier is extra input that a few selectors need, such as the UID
     string for kAudioPlugInPropertyTranslateUIDToDevice. */
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32* outDataSize);
  /* dataSize is the room in outData and outDataSize the bytes really written: a list of two object
     IDs reports 8, even if the caller offered 64. */
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 dataSize, const void* data);
  /* Called per client, so a device has to keep running until StopIO has matched the StartIO of its
     last client. */
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  /* Pairs a sample time with the host time at which it occurred. Sample times step by
     kAudioDevicePropertyZeroTimeStampPeriod: a period of 16384 gives 0, 16384, 32768. A changed
     seed tells the host that the timeline was restarted. */
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  /* The driver picks the operations it takes part in. If it does not work in place, the result
     goes to the secondary buffer of DoIOOperation. */
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  /* Begin, Do and End run in that order on the host's real-time IO thread, so an implementation
     must not block there. */
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  /* Unlike Begin and End, which concern the whole device, this names one stream. */
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, AudioObjectID streamObjectID,
                            UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

/* The factory function a bundle's manifest names. */
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

/* ---- type and interface identifiers ---- */
/* 443ABAB8-E7B3-491A-B985-BEB9187030DB */
CFUUIDRef OndrelAudioServerPlugInTypeUUID(void);
/* EEA5773D-CC43-49F1-8E00-8F96E7D23B17 */
CFUUIDRef OndrelAudioServerPlugInDriverInterfaceUUID(void);
/* The base interface every plug-in instance answers: 6F6E6472-656C-4955-8E6B-6E6F776E0001 */
CFUUIDRef OndrelIUnknownUUID(void);
/* These look like constants but are function calls, so they cannot initialise a static object in
   C. The objects they return are permanent and need no release. */
#define kAudioServerPlugInTypeUUID OndrelAudioServerPlugInTypeUUID()
#define kAudioServerPlugInDriverInterfaceUUID OndrelAudioServerPlugInDriverInterfaceUUID()
#define IUnknownUUID OndrelIUnknownUUID()

/* ---- status codes ---- */
enum {
  kAudioHardwareNoError = 0,
  /* The code reads as text in a hex dump: 'who?' is 0x77686F3F. ASCII letters stay below 0x80, so
     these values remain positive in a signed 32-bit status. */
  kAudioHardwareUnknownPropertyError = ONDREL_FOUR_CC('w', 'h', 'o', '?'),
  kAudioHardwareBadPropertySizeError = ONDREL_FOUR_CC('!', 's', 'i', 'z'),
  kAudioHardwareIllegalOperationError = ONDREL_FOUR_CC('n', 'o', 'p', 'e'),
  kAudioHardwareBadObjectError = ONDREL_FOUR_CC('!', 'o', 'b', 'j'),
  kAudioHardwareUnsupportedOperationError = ONDREL_FOUR_CC('u', 'n', 'o', 'p'),
  kAudioDeviceUnsupportedFormatError = ONDREL_FOUR_CC('!', 'd', 'a', 't'),
};

/* ---- objects, classes, scopes ---- */
enum {
  kAudioObjectUnknown = 0,
  /* The fixed root of the object tree: a host starts here, reads the device list and goes on to
     the streams. */
  kAudioObjectPlugInObject = 1,
  kAudioObjectClassID = ONDREL_FOUR_CC('a', 'o', 'b', 'j'),
  kAudioPlugInClassID = ONDREL_FOUR_CC('a', 'p', 'l', 'g'),
  kAudioDeviceClassID = ONDREL_FOUR_CC('a', 'd', 'e', 'v'),
  kAudioStreamClassID = ONDREL_FOUR_CC('a', 's', 't', 'r'),
  kAudioObjectPropertyScopeGlobal = ONDREL_FOUR_CC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = ONDREL_FOUR_CC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = ONDREL_FOUR_CC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = ONDREL_FOUR_CC('p', 't', 'r', 'u'),
  /* Stands for the scope as a whole; single channels are numbered from 1. */
  kAudioObjectPropertyElementMain = 0,
};

/* ---- property selectors ---- */
enum {
  kAudioObjectPropertyBaseClass = ONDREL_FOUR_CC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = ONDREL_FOUR_CC('c', 'l', 'a', 's'),
  kAudioObjectPropertyOwner = ONDREL_FOUR_CC('s', 't', 'd', 'v'),
  kAudioObjectPropertyManufacturer = ONDREL_FOUR_CC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyName = ONDREL_FOUR_CC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyOwnedObjects = ONDREL_FOUR_CC('o', 'w', 'n', 'd'),
  kAudioObjectPropertyControlList = ONDREL_FOUR_CC('c', 't', 'r', 'l'),

  /* A list, so its length follows from the data size: 12 bytes are three 4-byte object IDs. */
  kAudioPlugInPropertyDeviceList = ONDREL_FOUR_CC('d', 'e', 'v', '#'),
  /* Gives kAudioObjectUnknown when no device has the UID. */
  kAudioPlugInPropertyTranslateUIDToDevice = ONDREL_FOUR_CC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyResourceBundle = ONDREL_FOUR_CC('r', 's', 'r', 'c'),

  kAudioDevicePropertyRelatedDevices = ONDREL_FOUR_CC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = ONDREL_FOUR_CC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyClockIsStable = ONDREL_FOUR_CC('c', 's', 't', 'b'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = ONDREL_FOUR_CC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceIsRunning = ONDREL_FOUR_CC('g', 'o', 'i', 'n'),
  kAudioDevicePropertyIsHidden = ONDREL_FOUR_CC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyDeviceIsAlive = ONDREL_FOUR_CC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyModelUID = ONDREL_FOUR_CC('m', 'u', 'i', 'd'),
  /* Its entries are AudioValueRange, not IDs: two rates take 32 bytes. */
  kAudioDevicePropertyAvailableNominalSampleRates = ONDREL_FOUR_CC('n', 's', 'r', '#'),
  kAudioDevicePropertyNominalSampleRate = ONDREL_FOUR_CC('n', 's', 'r', 't'),
  kAudioDevicePropertyZeroTimeStampPeriod = ONDREL_FOUR_CC('r', 'i', 'n', 'g'),
  /* Counted in frames, as is the latency: 480 frames at 48000 Hz are 10 ms. */
  kAudioDevicePropertySafetyOffset = ONDREL_FOUR_CC('s', 'a', 'f', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = ONDREL_FOUR_CC('s', 'f', 'l', 't'),
  /* The value is an AudioBufferList with one buffer per stream, so its size varies with the scope
     asked for. */
  kAudioDevicePropertyStreamConfiguration = ONDREL_FOUR_CC('s', 'l', 'a', 'y'),
  kAudioDevicePropertyStreams = ONDREL_FOUR_CC('s', 't', 'm', '#'),
  kAudioDevicePropertyTransportType = ONDREL_FOUR_CC('t', 'r', 'a', 'n'),
  /* The trailing space is part of the code, which is 0x75696420. */
  kAudioDevicePropertyDeviceUID = ONDREL_FOUR_CC('u', 'i', 'd', ' '),
  kAudioDevicePropertyPreferredChannelsForStereo = ONDREL_FOUR_CC('d', 'c', 'h', '2'),
  kAudioDevicePropertyPreferredChannelLayout = ONDREL_FOUR_CC('s', 'r', 'n', 'd'),
  kAudioDevicePropertyLatency = ONDREL_FOUR_CC('l', 't', 'n', 'c'),

  kAudioStreamPropertyVirtualFormat = ONDREL_FOUR_CC('s', 'f', 'm', 't'),
  kAudioStreamPropertyPhysicalFormat = ONDREL_FOUR_CC('p', 'f', 't', ' '),
  /* Entries are AudioStreamRangedDescription, 56 bytes each, whereas the current format above is a
     bare 40-byte AudioStreamBasicDescription. */
  kAudioStreamPropertyAvailableVirtualFormats = ONDREL_FOUR_CC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyAvailablePhysicalFormats = ONDREL_FOUR_CC('p', 'f', 't', 'a'),
  kAudioStreamPropertyIsActive = ONDREL_FOUR_CC('s', 'a', 'c', 't'),
  kAudioStreamPropertyStartingChannel = ONDREL_FOUR_CC('s', 'c', 'h', 'n'),
  /* 1 marks an input stream and 0 an output stream. */
  kAudioStreamPropertyDirection = ONDREL_FOUR_CC('s', 'd', 'i', 'r'),
  kAudioStreamPropertyTerminalType = ONDREL_FOUR_CC('t', 'e', 'r', 'm'),
};

/* ---- values ---- */
enum {
  kAudioDeviceTransportTypeVirtual = ONDREL_FOUR_CC('v', 'i', 'r', 't'),
  kAudioFormatLinearPCM = ONDREL_FOUR_CC('l', 'p', 'c', 'm'),
  /* The flags are combined: packed float is 1 | 8 = 9, packed signed integer is 4 | 8 = 12.
     Without the big-endian bit samples are little-endian. */
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLabel_Mono = 42,
};

/* ---- IO operations ---- */
enum {
  kAudioServerPlugInIOOperationThread = ONDREL_FOUR_CC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = ONDREL_FOUR_CC('c', 'y', 'c', 'l'),
  /* The driver fills the main buffer with captured frames here; WriteMix below is its counterpart,
     where the driver takes the finished mix. */
  kAudioServerPlugInIOOperationReadInput = ONDREL_FOUR_CC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = ONDREL_FOUR_CC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = ONDREL_FOUR_CC('p', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessOutput = ONDREL_FOUR_CC('p', 'o', 'u', 't'),
  kAudioServerPlugInIOOperationMixOutput = ONDREL_FOUR_CC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = ONDREL_FOUR_CC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = ONDREL_FOUR_CC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = ONDREL_FOUR_CC('r', 'i', 't', 'e'),
};

#ifdef __cplusplus
}
#endif

/* Layouts callers compute sizes from. */
#ifdef __cplusplus
#define ONDREL_STATIC_ASSERT static_assert
#else
/* C spells the check differently, and this header must compile as both languages. */
#define ONDREL_STATIC_ASSERT _Static_assert
#endif
ONDREL_STATIC_ASSERT(sizeof(AudioObjectPropertyAddress) == 12, "property address");
ONDREL_STATIC_ASSERT(sizeof(AudioValueRange) == 16, "value range");
ONDREL_STATIC_ASSERT(sizeof(AudioStreamBasicDescription) == 40, "stream description");
ONDREL_STATIC_ASSERT(sizeof(AudioStreamRangedDescription) == 56, "ranged description");
ONDREL_STATIC_ASSERT(sizeof(AudioBuffer) == 16, "buffer");
/* An 8-byte head and one 16-byte buffer, 24 in all. */
ONDREL_STATIC_ASSERT(sizeof(AudioBufferList) == 1 * 16 + 8, "buffer list of one");
ONDREL_STATIC_ASSERT(offsetof(AudioBufferList, mBuffers) == 8, "buffer list header");
ONDREL_STATIC_ASSERT(sizeof(AudioChannelLayout) == 32, "channel layout of one");
ONDREL_STATIC_ASSERT(sizeof(CFUUIDBytes) == 16, "uuid bytes");
/* Requires 8-byte pointers, so a 32-bit build stops here. */
ONDREL_STATIC_ASSERT(sizeof(CFStringRef) == 8, "string reference");

#endif
