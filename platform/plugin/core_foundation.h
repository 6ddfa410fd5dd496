/* A minimal core-foundation subset shared by audio plug-ins and their hosts.
 *
 * Objects are plain C records with a common header, so a driver and a host that each link their own copy
 * of this layer can hand objects to each other: equality compares contents, never addresses, and every
 * object carries its own finalizer. Constant objects are immortal (retain and release do nothing). */
#ifndef ONDREL_PLATFORM_PLUGIN_CORE_FOUNDATION_H
#define ONDREL_PLATFORM_PLUGIN_CORE_FOUNDATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef long CFIndex;

typedef const void* CFTypeRef;
typedef const struct OndrelCFString* CFStringRef;
typedef const struct OndrelCFUUID* CFUUIDRef;
typedef const struct OndrelCFArray* CFArrayRef;
typedef const struct OndrelCFURL* CFURLRef;
typedef struct OndrelCFPlugIn* CFPlugInRef;
typedef const struct OndrelCFAllocator* CFAllocatorRef;
typedef const struct OndrelCFDictionary* CFDictionaryRef;
typedef CFTypeRef CFPropertyListRef;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

/* The header every object starts with. refCount < 0 marks an immortal object. */
typedef struct OndrelCFHeader {
  UInt32 magic;
  UInt32 typeID;
  SInt32 refCount;
  UInt32 reserved;
  void (*finalize)(void* object);
} OndrelCFHeader;

enum {
  kOndrelCFMagic = 0x4F434630u, /* "OCF0" */
  kOndrelCFTypeString = 1,
  kOndrelCFTypeUUID = 2,
  kOndrelCFTypeArray = 3,
  kOndrelCFTypeURL = 4,
  kOndrelCFTypePlugIn = 5,
};

struct OndrelCFString {
  OndrelCFHeader header;
  const char* bytes; /* UTF-8, NUL-terminated */
  CFIndex length;    /* in bytes */
};

typedef struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

struct OndrelCFUUID {
  OndrelCFHeader header;
  CFUUIDBytes bytes;
};

/* An immortal constant object's header. */
#define ONDREL_CF_CONSTANT_HEADER(type) { kOndrelCFMagic, (type), -1, 0, 0 }
#define ONDREL_CF_CONSTANT_STRING(text) \
  { ONDREL_CF_CONSTANT_HEADER(kOndrelCFTypeString), (text), (CFIndex)(sizeof(text) - 1) }
#define ONDREL_CF_CONSTANT_UUID(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15) \
  { ONDREL_CF_CONSTANT_HEADER(kOndrelCFTypeUUID),                                                  \
    { b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15 } }

#ifdef __cplusplus
/* A constant string literal; constant-initialised, so it needs no guard and never allocates. */
#define CFSTR(text)                                                                  \
  ([]() -> CFStringRef {                                                             \
    static constexpr OndrelCFString ondrelConstant = ONDREL_CF_CONSTANT_STRING(text); \
    return &ondrelConstant;                                                          \
  }())
#endif

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
/* Same type and same contents. Null on either side is never equal. */
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
/* The object's type (kOndrelCFType...), 0 for null or a pointer that is no object of ours. */
UInt32 CFGetTypeID(CFTypeRef object);

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, UInt32 encoding);
CFIndex CFStringGetLength(CFStringRef string);
/* The NUL-terminated UTF-8 bytes, valid while the string lives. */
const char* CFStringGetCStringPtr(CFStringRef string, UInt32 encoding);
#define kCFStringEncodingUTF8 0x08000100u

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
/* Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (any case); null when malformed. */
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef allocator, CFStringRef text);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
/* Writes the upper-case text form and a NUL into out (at least 37 bytes). */
void OndrelCFUUIDFormat(CFUUIDRef uuid, char* out);

/* Arrays retain their values. */
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count, const void* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
#define kCFTypeArrayCallBacks ((const void*)1)

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* path, CFIndex length,
                                                 Boolean isDirectory);
/* The URL's file-system path, NUL-terminated. */
const char* OndrelCFURLGetPath(CFURLRef url);

/* Live (non-immortal) objects made by this copy of the layer, for leak checks in tests. */
SInt64 OndrelCFLiveObjectCount(void);

#ifdef __cplusplus
}
#endif

#endif
