// Built without exceptions or RTTI and without the C++ runtime: a driver links this file and libc only.
#include "platform/plugin/core_foundation.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "platform/plugin/audio_server_plugin.h"

namespace {

// Raised by initHeader and lowered by freeObject, so a balanced program ends at 0. The constant
// UUIDs below never pass through either and are not counted.
std::atomic<SInt64> gLiveObjects{0};

// Allocated larger than declared: `values` runs on for `count` entries.
struct OndrelCFArrayImpl {
  OndrelCFHeader header;
  CFIndex count;
  const void* values[1];
};

struct OndrelCFURLImpl {
  OndrelCFHeader header;
  CFIndex length;
  char path[1];
};

// The gate for the functions below: null or an object without the magic number gives null. It
// reads the header, so the pointer must lead to readable memory.
const OndrelCFHeader* headerOf(CFTypeRef object) {
  auto* header = static_cast<const OndrelCFHeader*>(object);
  if (header == nullptr || header->magic != kOndrelCFMagic) return nullptr;
  return header;
}

// The count starts at 1, the reference that the creator owns.
void initHeader(OndrelCFHeader* header, UInt32 type, void (*finalize)(void*)) {
  header->magic = kOndrelCFMagic;
  header->typeID = type;
  header->refCount = 1;
  header->reserved = 0;
  header->finalize = finalize;
  gLiveObjects.fetch_add(1);
}

void freeObject(void* object) {
  gLiveObjects.fetch_sub(1);
  free(object);
}

void finalizeArray(void* object) {
  auto* array = static_cast<OndrelCFArrayImpl*>(object);
  // The elements go first, because `count` and `values` lie in the block that freeObject gives
  // back.
  for (CFIndex i = 0; i < array->count; ++i) CFRelease(array->values[i]);
  freeObject(object);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr OndrelCFUUID kTypeUUID = ONDREL_CF_CONSTANT_UUID(0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85,
                                                           0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
constexpr OndrelCFUUID kDriverInterfaceUUID = ONDREL_CF_CONSTANT_UUID(
    0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17);
constexpr OndrelCFUUID kIUnknownUUID = ONDREL_CF_CONSTANT_UUID(0x6F, 0x6E, 0x64, 0x72, 0x65, 0x6C, 0x49, 0x55, 0x8E,
                                                               0x6B, 0x6E, 0x6F, 0x77, 0x6E, 0x00, 0x01);

}  // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef object) {
  auto* header = const_cast<OndrelCFHeader*>(headerOf(object));
  // A negative count marks a permanent object. It is never written, so it may lie in read-only
  // memory.
  if (header != nullptr && header->refCount >= 0) std::atomic_ref<SInt32>(header->refCount).fetch_add(1);
  return object;
}

void CFRelease(CFTypeRef object) {
  auto* header = const_cast<OndrelCFHeader*>(headerOf(object));
  if (header == nullptr || header->refCount < 0) return;
  // fetch_sub returns the old value, so only the thread that takes the count from 1 to 0 runs the
  // finalizer, even when several release at once.
  if (std::atomic_ref<SInt32>(header->refCount).fetch_sub(1) == 1 && header->finalize != nullptr) {
    header->finalize(header);
  }
}

UInt32 CFGetTypeID(CFTypeRef object) {
  const OndrelCFHeader* header = headerOf(object);
  // The typed accessors compare this result with the type they expect, which is how they cope with
  // null.
  return header == nullptr ? 0 : header->typeID;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  const OndrelCFHeader* ha = headerOf(a);
  const OndrelCFHeader* hb = headerOf(b);
  // Null equals nothing, not even another null, since this test comes before the pointer
  // comparison.
  if (ha == nullptr || hb == nullptr || ha->typeID != hb->typeID) return false;
  if (a == b) return true;
  switch (ha->typeID) {
    case kOndrelCFTypeString: {
      auto* sa = static_cast<const OndrelCFString*>(a);
      auto* sb = static_cast<const OndrelCFString*>(b);
      // Comparing lengths first keeps memcmp from reading past the shorter string.
      return sa->length == sb->length && memcmp(sa->bytes, sb->bytes, static_cast<size_t>(sa->length)) == 0;
    }
    case kOndrelCFTypeUUID:
      return memcmp(&static_cast<const OndrelCFUUID*>(a)->bytes, &static_cast<const OndrelCFUUID*>(b)->bytes,
                    sizeof(CFUUIDBytes)) == 0;
    case kOndrelCFTypeURL:
      return strcmp(OndrelCFURLGetPath(static_cast<CFURLRef>(a)), OndrelCFURLGetPath(static_cast<CFURLRef>(b))) == 0;
    case kOndrelCFTypeArray: {
      CFArrayRef aa = static_cast<CFArrayRef>(a);
      CFArrayRef ab = static_cast<CFArrayRef>(b);
      if (CFArrayGetCount(aa) != CFArrayGetCount(ab)) return false;
      for (CFIndex i = 0; i < CFArrayGetCount(aa); ++i) {
        // Elements are compared by content, so arrays holding separate but equal strings are
        // equal.
        if (!CFEqual(CFArrayGetValueAtIndex(aa, i), CFArrayGetValueAtIndex(ab, i))) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, UInt32) {
  if (text == nullptr) return nullptr;
  size_t length = strlen(text);
  // Object and text share one block, so a single free releases both. "abc" needs the structure
  // plus 3 bytes and a terminator.
  auto* string = static_cast<OndrelCFString*>(malloc(sizeof(OndrelCFString) + length + 1));
  if (string == nullptr) return nullptr;
  char* bytes = reinterpret_cast<char*>(string + 1);
  memcpy(bytes, text, length + 1);
  initHeader(&string->header, kOndrelCFTypeString, freeObject);
  string->bytes = bytes;
  string->length = static_cast<CFIndex>(length);
  return string;
}

// Counts bytes, not characters: a letter that takes two bytes in UTF-8 counts as 2.
CFIndex CFStringGetLength(CFStringRef string) {
  return CFGetTypeID(string) == kOndrelCFTypeString ? string->length : 0;
}

// Points into the object, so it is valid only while the string is held.
const char* CFStringGetCStringPtr(CFStringRef string, UInt32) {
  return CFGetTypeID(string) == kOndrelCFTypeString ? string->bytes : nullptr;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  auto* uuid = static_cast<OndrelCFUUID*>(malloc(sizeof(OndrelCFUUID)));
  if (uuid == nullptr) return nullptr;
  initHeader(&uuid->header, kOndrelCFTypeUUID, freeObject);
  uuid->bytes = bytes;
  return uuid;
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef allocator, CFStringRef text) {
  const char* s = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  // 32 hex digits and 4 hyphens make 36. The check also keeps the loop's reads inside the string.
  if (s == nullptr || CFStringGetLength(text) != 36) return nullptr;
  UInt8 out[16];
  int n = 0;
  for (int i = 0; i < 36;) {
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return nullptr;
      ++i;
      continue;
    }
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    // Two digits make one byte: "3A" gives 3 * 16 + 10 = 58.
    out[n++] = static_cast<UInt8>(hi * 16 + lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  memcpy(&bytes, out, sizeof bytes);
  return CFUUIDCreateFromUUIDBytes(allocator, bytes);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes bytes;
  if (CFGetTypeID(uuid) == kOndrelCFTypeUUID) {
    bytes = uuid->bytes;
  } else {
    // Null or another type gives sixteen zero bytes, not an error.
    memset(&bytes, 0, sizeof bytes);
  }
  return bytes;
}

// `out` needs room for 37 characters: 32 digits, 4 hyphens and the terminator.
void OndrelCFUUIDFormat(CFUUIDRef uuid, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid);
  const UInt8* b = &bytes.byte0;
  char* p = out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // CFUUIDCreateFromString expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[b[i] >> 4];
    *p++ = kHex[b[i] & 15];
  }
  *p = '\0';
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const void*) {
  if (count < 0 || (count > 0 && values == nullptr)) return nullptr;
  // The structure already holds one slot. Counting an empty array as one keeps `slots - 1` from
  // wrapping round; three values add two more.
  size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
  auto* array = static_cast<OndrelCFArrayImpl*>(
      malloc(sizeof(OndrelCFArrayImpl) + (slots - 1) * sizeof(const void*)));
  if (array == nullptr) return nullptr;
  initHeader(&array->header, kOndrelCFTypeArray, finalizeArray);
  array->count = count;
  // The array takes its own reference to each value, so the caller still has to release its own.
  // finalizeArray gives these back.
  for (CFIndex i = 0; i < count; ++i) array->values[i] = CFRetain(values[i]);
  return reinterpret_cast<CFArrayRef>(array);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  if (CFGetTypeID(array) != kOndrelCFTypeArray) return 0;
  return reinterpret_cast<const OndrelCFArrayImpl*>(array)->count;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  // Anything but an array has a count of 0, so every index is refused. The pointer returned is
  // borrowed and not retained.
  if (index < 0 || index >= CFArrayGetCount(array)) return nullptr;
  return reinterpret_cast<const OndrelCFArrayImpl*>(array)->values[index];
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* path, CFIndex length, Boolean) {
  if (path == nullptr || length <= 0) return nullptr;
  // The path is read back as a C string, so an embedded zero would silently cut it short.
  if (memchr(path, '\0', static_cast<size_t>(length)) != nullptr) return nullptr;
  // `path[1]` in the structure leaves room for the terminator: a length of 4 has indices 0 to 4.
  auto* url = static_cast<OndrelCFURLImpl*>(malloc(sizeof(OndrelCFURLImpl) + static_cast<size_t>(length)));
  if (url == nullptr) return nullptr;
  initHeader(&url->header, kOndrelCFTypeURL, freeObject);
  url->length = length;
  memcpy(url->path, path, static_cast<size_t>(length));
  url->path[length] = '\0';
  return reinterpret_cast<CFURLRef>(url);
}

const char* OndrelCFURLGetPath(CFURLRef url) {
  // Returns an empty string, never null, so callers such as CFEqual can pass the result straight
  // to strcmp.
  if (CFGetTypeID(url) != kOndrelCFTypeURL) return "";
  return reinterpret_cast<const OndrelCFURLImpl*>(url)->path;
}

SInt64 OndrelCFLiveObjectCount(void) { return gLiveObjects.load(); }

CFUUIDRef OndrelAudioServerPlugInTypeUUID(void) { return &kTypeUUID; }
CFUUIDRef OndrelAudioServerPlugInDriverInterfaceUUID(void) { return &kDriverInterfaceUUID; }
CFUUIDRef OndrelIUnknownUUID(void) { return &kIUnknownUUID; }

}  // extern "C"
