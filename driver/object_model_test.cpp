/*
 * Drives the driver through its plug-in function table, reached with api() and driver() from the
 * DriverTest fixture, and checks how each object answers property calls. Small builders turn
 * expected answers into raw bytes, and a table of rows feeds one parameterised test that asks for
 * presence, size and data in turn. A second parameterised test covers properties that must be
 * refused. The remaining tests look at single rules: null pointers, short buffers, qualifiers,
 * settable properties and the running flag. Output variables mostly start with odd values such as
 * 99 or 999, so that a call which leaves them alone is noticed.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"

namespace ondrel::driver {
namespace {

using testing::DriverTest;
using testing::fourCC;
using testing::operator""_cc;

using Bytes = std::vector<UInt8>;

// Copies the object representation, padding included, so T must be trivially copyable and any
// padding must have a known value before the result is compared.
template <typename T>
Bytes bytesOf(const T& value) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &value, sizeof(T));
  return b;
}
// Packs the values back to back in native byte order, four bytes each, which is how the property
// calls return ID lists and flags. {2, 5} becomes 8 bytes and an empty list becomes none.
Bytes u32s(std::initializer_list<UInt32> values) {
  Bytes b;
  for (UInt32 v : values) {
    Bytes one = bytesOf(v);
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

AudioStreamBasicDescription expectedFormat() {
  // The braces zero every field first, so mReserved compares as 0 in the byte-wise checks.
  AudioStreamBasicDescription f{};
  f.mSampleRate = 48000.0;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = 9;
  // The sizes follow from each other: 32 bits for one channel make 4 bytes per frame, and one
  // frame per packet makes 4 bytes per packet. The whole struct takes 40 bytes, the size the set
  // and short-buffer tests below count on.
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = 1;
  f.mBitsPerChannel = 32;
  return f;
}

Bytes format() { return bytesOf(expectedFormat()); }
// The 40-byte format followed by a rate range of two Float64 values gives 56 bytes. Minimum and
// maximum are equal because one rate is offered.
Bytes rangedFormat() { return bytesOf(AudioStreamRangedDescription{expectedFormat(), {48000.0, 48000.0}}); }
// Lays out an AudioBufferList by hand, since its trailing array has a variable length: a 4-byte
// count, 4 bytes of padding, then 16 bytes per buffer. Two buffers take 8 + 16 * 2 = 40 bytes.
Bytes bufferList(UInt32 buffers) {
  Bytes b(8 + 16 * buffers, 0);
  std::memcpy(b.data(), &buffers, 4);
  for (UInt32 i = 0; i < buffers; ++i) {
    UInt32 channels = 1;
    // Only the channel count at the start of each entry is filled in. The byte size and data
    // pointer after it stay zero, because the property describes a layout and carries no audio.
    std::memcpy(b.data() + 8 + 16 * i, &channels, 4);
  }
  return b;
}
Bytes monoLayout() {
  AudioChannelLayout layout;
  // Clears the whole struct, so the tag, bitmap, flags and coordinates that are not set below
  // compare as zero bytes.
  std::memset(&layout, 0, sizeof layout);
  layout.mNumberChannelDescriptions = 1;
  layout.mChannelDescriptions[0].mChannelLabel = 42;
  return bytesOf(layout);
}

// One expected answer. A non-null text selects the string comparison and leaves value empty;
// otherwise value holds the exact bytes and size is their count.
struct PropertyRow {
  AudioObjectID object;
  UInt32 selector;
  UInt32 scope;
  UInt32 size;
  Bytes value;             // for non-string values
  const char* text = nullptr;  // for string values
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages in place of a
// raw byte dump.
void PrintTo(const PropertyRow& row, std::ostream* os) {
  *os << "object " << row.object << " '" << fourCC(row.selector) << "' scope '" << fourCC(row.scope) << "'";
}

// GoogleTest accepts only letters, digits and underscores in these names, so the space in 'uid '
// and the '#' in 'dev#' turn into underscores. The row index at the end keeps names unique even
// where two selectors become alike.
std::string rowName(const ::testing::TestParamInfo<PropertyRow>& info) {
  std::string name = "obj" + std::to_string(info.param.object) + "_";
  for (char c : fourCC(info.param.selector) + fourCC(info.param.scope)) {
    // The cast matters because std::isalnum has undefined behaviour for negative char values.
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name + "_" + std::to_string(info.index);
}

constexpr UInt32 G = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 I = kAudioObjectPropertyScopeInput;
constexpr UInt32 O = kAudioObjectPropertyScopeOutput;

// A string property returns a CFStringRef, so the expected size is that of a pointer, 8 bytes,
// whatever the length of the text.
PropertyRow str(AudioObjectID o, UInt32 s, const char* text, UInt32 scope = G) { return {o, s, scope, 8, {}, text}; }
PropertyRow val(AudioObjectID o, UInt32 s, Bytes v, UInt32 scope = G) {
  // The size is taken before v is moved from, as a moved-from vector no longer has a dependable
  // size.
  UInt32 size = static_cast<UInt32>(v.size());
  return {o, s, scope, size, std::move(v), nullptr};
}

const std::vector<PropertyRow>& propertyRows() {
  // Built once on the first call, so the returned reference stays valid for the rest of the run.
  static const std::vector<PropertyRow> rows = [] {
    std::vector<PropertyRow> r = {
        // the plug-in
        val(1, "bcls"_cc, u32s({"aobj"_cc})),
        val(1, "clas"_cc, u32s({"aplg"_cc})),
        val(1, "stdv"_cc, u32s({0})),
        str(1, "lmak"_cc, "Ondrel"),
        str(1, "lnam"_cc, "Ondrel Audio"),
        val(1, "ownd"_cc, u32s({2, 5})),
        val(1, "ownd"_cc, {}, I),
        val(1, "dev#"_cc, u32s({2, 5})),
        val(1, "uidd"_cc, u32s({0})),
        str(1, "rsrc"_cc, ""),
    };
    // the devices, with what differs between them
    struct DeviceIds {
      AudioObjectID device, input, output;
      const char* name;
      const char* uid;
    };
    // Both devices get the same rows; only IDs, name and UID differ. The IDs must agree with the
    // enum in ondrel_audio.h, where each device is followed by its input and then its output
    // stream.
    for (DeviceIds d : {DeviceIds{2, 3, 4, "Ondrel Microphone", "app.ondrel.audio.meeting-microphone"},
                        DeviceIds{5, 6, 7, "Ondrel Speaker", "app.ondrel.audio.meeting-speaker"}}) {
      // Rows without a scope ask in the global one. Lists there cover both directions, while the
      // input and output scopes narrow them: 'ownd' on device 2 gives {3, 4}, then {3}, then {4}.
      // 'dch2' and 'srnd' have rows for input and output only, and UnansweredProperty checks that
      // the global scope refuses them.
      std::vector<PropertyRow> device = {
          val(d.device, "bcls"_cc, u32s({"aobj"_cc})),
          val(d.device, "clas"_cc, u32s({"adev"_cc})),
          val(d.device, "stdv"_cc, u32s({1})),
          str(d.device, "lmak"_cc, "Ondrel"),
          str(d.device, "lnam"_cc, d.name),
          str(d.device, "uid "_cc, d.uid),
          str(d.device, "muid"_cc, "app.ondrel.audio.virtual-cable"),
          val(d.device, "tran"_cc, u32s({"virt"_cc})),
          val(d.device, "akin"_cc, u32s({d.device})),
          val(d.device, "clkd"_cc, u32s({0})),
          val(d.device, "livn"_cc, u32s({1})),
          val(d.device, "goin"_cc, u32s({0})),
          val(d.device, "dflt"_cc, u32s({1})),
          val(d.device, "dflt"_cc, u32s({1}), I),
          val(d.device, "sflt"_cc, u32s({1}), O),
          val(d.device, "hidn"_cc, u32s({0})),
          val(d.device, "ltnc"_cc, u32s({0})),
          val(d.device, "saft"_cc, u32s({0})),
          val(d.device, "ring"_cc, u32s({48000})),
          val(d.device, "cstb"_cc, u32s({1})),
          val(d.device, "nsrt"_cc, bytesOf(48000.0)),
          val(d.device, "nsr#"_cc, bytesOf(AudioValueRange{48000.0, 48000.0})),
          val(d.device, "ctrl"_cc, {}),
          val(d.device, "ownd"_cc, u32s({d.input, d.output})),
          val(d.device, "ownd"_cc, u32s({d.input}), I),
          val(d.device, "ownd"_cc, u32s({d.output}), O),
          val(d.device, "stm#"_cc, u32s({d.input, d.output})),
          val(d.device, "stm#"_cc, u32s({d.input}), I),
          val(d.device, "stm#"_cc, u32s({d.output}), O),
          val(d.device, "slay"_cc, bufferList(2)),
          val(d.device, "slay"_cc, bufferList(1), I),
          val(d.device, "slay"_cc, bufferList(1), O),
          val(d.device, "dch2"_cc, u32s({1, 1}), I),
          val(d.device, "dch2"_cc, u32s({1, 1}), O),
          val(d.device, "srnd"_cc, monoLayout(), I),
          val(d.device, "srnd"_cc, monoLayout(), O),
      };
      r.insert(r.end(), device.begin(), device.end());
      for (AudioObjectID stream : {d.input, d.output}) {
        // Decides the two rows that tell the streams apart: 'sdir' is 1 for input and 0 for
        // output, and 'term' differs as well.
        bool input = stream == d.input;
        std::vector<PropertyRow> s = {
            val(stream, "bcls"_cc, u32s({"aobj"_cc})),
            val(stream, "clas"_cc, u32s({"astr"_cc})),
            val(stream, "stdv"_cc, u32s({d.device})),
            str(stream, "lmak"_cc, "Ondrel"),
            str(stream, "lnam"_cc, d.name),
            val(stream, "ltnc"_cc, u32s({0})),
            val(stream, "sact"_cc, u32s({1})),
            val(stream, "sdir"_cc, u32s({input ? 1u : 0u})),
            val(stream, "term"_cc, u32s({input ? 0x201u : 0x301u})),
            val(stream, "schn"_cc, u32s({1})),
            val(stream, "sfmt"_cc, format()),
            val(stream, "pft "_cc, format()),
            val(stream, "sfma"_cc, rangedFormat()),
            val(stream, "pfta"_cc, rangedFormat()),
        };
        r.insert(r.end(), s.begin(), s.end());
      }
    }
    return r;
  }();
  return rows;
}

// Combines the driver fixture with a row parameter, so every row runs as a test of its own and a
// failure names the object and selector.
class PropertyMatrix : public DriverTest, public ::testing::WithParamInterface<PropertyRow> {};

// Makes the calls in the order a host would: presence, size, then data. The announced size and the
// written size must both equal the row's, so a mismatch between the two driver functions shows up
// here.
TEST_P(PropertyMatrix, AnswersSizeAndValue) {
  const PropertyRow& row = GetParam();
  AudioObjectPropertyAddress a = addr(row.selector, row.scope);
  EXPECT_TRUE(api().HasProperty(driver(), row.object, 0, &a));

  UInt32 size = 999;
  ASSERT_EQ(api().GetPropertyDataSize(driver(), row.object, 0, &a, 0, nullptr, &size), 0);
  EXPECT_EQ(size, row.size);

  // Aligned for the pointers and Float64 values some properties return, and larger than the
  // longest row, the 56-byte ranged format.
  alignas(8) UInt8 out[128];
  // Bytes the driver fails to write keep 0xEE and so differ from the zeros a row expects, for
  // instance in the padding of a buffer list.
  std::memset(out, 0xEE, sizeof out);
  UInt32 written = 999;
  ASSERT_EQ(api().GetPropertyData(driver(), row.object, 0, &a, 0, nullptr, sizeof out, &written, out), 0);
  ASSERT_EQ(written, row.size);
  if (row.text != nullptr) {
    CFStringRef string;
    std::memcpy(&string, out, sizeof string);
    // Checks the type first, because the calls below treat the reference as a string.
    ASSERT_EQ(CFGetTypeID(string), static_cast<UInt32>(kOndrelCFTypeString));
    EXPECT_STREQ(CFStringGetCStringPtr(string, kCFStringEncodingUTF8), row.text);
    // By the audio object convention the caller owns a CF object it gets from a property and has
    // to release it.
    CFRelease(string);
  } else {
    EXPECT_EQ(Bytes(out, out + written), row.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, PropertyMatrix, ::testing::ValuesIn(propertyRows()), rowName);

// An object, selector and scope that must be refused together; the same selector may be answered
// by another object or scope.
struct Unanswered {
  AudioObjectID object;
  UInt32 selector;
  UInt32 scope;
};

void PrintTo(const Unanswered& row, std::ostream* os) {
  *os << "object " << row.object << " '" << fourCC(row.selector) << "'";
}

class UnansweredProperty : public DriverTest, public ::testing::WithParamInterface<Unanswered> {};

// Every operation refuses a property the object does not answer, after its pointer checks.
TEST_P(UnansweredProperty, IsRefusedByEveryOperation) {
  const Unanswered& row = GetParam();
  AudioObjectPropertyAddress a = addr(row.selector, row.scope);
  EXPECT_FALSE(api().HasProperty(driver(), row.object, 0, &a));
  Boolean settable = 7;
  EXPECT_EQ(api().IsPropertySettable(driver(), row.object, 0, &a, &settable), kAudioHardwareUnknownPropertyError);
  // A refused call must leave the caller's variable as it was, hence the odd starting value 7.
  EXPECT_EQ(settable, 7);
  UInt32 size = 0;
  EXPECT_EQ(api().GetPropertyDataSize(driver(), row.object, 0, &a, 0, nullptr, &size),
            kAudioHardwareUnknownPropertyError);
  UInt8 out[64];
  EXPECT_EQ(api().GetPropertyData(driver(), row.object, 0, &a, 0, nullptr, sizeof out, &size, out),
            kAudioHardwareUnknownPropertyError);
  // A well-formed value that 'nsrt' accepts on a device, so a refusal comes from the property
  // being unknown on this object and not from bad data.
  Float64 rate = 48000.0;
  EXPECT_EQ(api().SetPropertyData(driver(), row.object, 0, &a, 0, nullptr, sizeof rate, &rate),
            kAudioHardwareUnknownPropertyError);
}

// The rows cover several ways to miss: objects 0 and 8 lie just outside the IDs 1 to 7, 'nsrt'
// belongs to devices and not to the plug-in or a stream, 'dch2' and 'srnd' need a direction, and
// 'abcd' appears in no row of the table.
INSTANTIATE_TEST_SUITE_P(Objects, UnansweredProperty,
                         ::testing::Values(Unanswered{2, "dch2"_cc, G}, Unanswered{5, "srnd"_cc, G},
                                           Unanswered{0, "bcls"_cc, G}, Unanswered{8, "bcls"_cc, G},
                                           Unanswered{1, "nsrt"_cc, G}, Unanswered{1, "ltnc"_cc, G},
                                           Unanswered{2, "sfmt"_cc, G}, Unanswered{2, "uidd"_cc, G},
                                           Unanswered{3, "nsrt"_cc, G}, Unanswered{3, "ownd"_cc, G},
                                           Unanswered{4, "stm#"_cc, G}, Unanswered{2, "abcd"_cc, G}));

// Each call passes one null pointer and is otherwise valid, so the error can be traced to that
// pointer. HasProperty has no status to return and answers false.
TEST_F(DriverTest, NullAddressOrOutputPointerIsAnIllegalOperation) {
  AudioObjectPropertyAddress a = addr("nsrt"_cc);
  Boolean settable;
  UInt32 size;
  UInt8 out[8];
  EXPECT_FALSE(api().HasProperty(driver(), 2, 0, nullptr));
  EXPECT_EQ(api().IsPropertySettable(driver(), 2, 0, nullptr, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().IsPropertySettable(driver(), 2, 0, &a, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().GetPropertyDataSize(driver(), 2, 0, nullptr, 0, nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().GetPropertyDataSize(driver(), 2, 0, &a, 0, nullptr, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().GetPropertyData(driver(), 2, 0, nullptr, 0, nullptr, 8, &size, out),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().GetPropertyData(driver(), 2, 0, &a, 0, nullptr, 8, nullptr, out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().SetPropertyData(driver(), 2, 0, nullptr, 0, nullptr, 8, out), kAudioHardwareIllegalOperationError);
  // The pointer check comes before the object check.
  EXPECT_EQ(api().GetPropertyDataSize(driver(), 99, 0, &a, 0, nullptr, nullptr), kAudioHardwareIllegalOperationError);
}

// The play-through scope is neither global, input nor output. The size call still reports room for
// two IDs, but the data call writes none, so the count has to be taken from the size that
// GetPropertyData returns.
TEST_F(DriverTest, StreamListInAnotherScopeReportsEightBytesButHoldsNone) {
  AudioObjectPropertyAddress a = addr("stm#"_cc, kAudioObjectPropertyScopePlayThrough);
  UInt32 size = 0;
  ASSERT_EQ(api().GetPropertyDataSize(driver(), 2, 0, &a, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);
  AudioObjectID ids[2] = {77, 77};
  ASSERT_EQ(api().GetPropertyData(driver(), 2, 0, &a, 0, nullptr, sizeof ids, &size, ids), 0);
  EXPECT_EQ(size, 0u);
  // The starting value 77 is still there, which shows that no ID was written.
  EXPECT_EQ(ids[0], 77u);
}

// A buffer too small for the value, or no buffer, gets nothing and a size error (not a silent success).
TEST_F(DriverTest, TooSmallBufferIsABadPropertySize) {
  // nullData passes a null buffer together with a size that would have been enough.
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    UInt32 bufferSize;
    bool nullData;
  };
  // Each buffer falls short of the full value: 7 of 8 bytes for a string reference, 39 of 40 for a
  // format, 24 of 40 for the two-buffer layout. The 4 bytes for 'dev#' would hold one of the two
  // IDs, yet a list is not cut down to fit.
  const Case cases[] = {
      {2, "nsrt"_cc, 4, false}, {2, "lnam"_cc, 7, false}, {1, "dev#"_cc, 4, false},
      {3, "sfmt"_cc, 39, false}, {2, "slay"_cc, 24, false}, {2, "nsrt"_cc, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.object) + " " + fourCC(c.selector) + " " + std::to_string(c.bufferSize));
    AudioObjectPropertyAddress a = addr(c.selector);
    alignas(8) UInt8 out[64];
    std::memset(out, 0xAB, sizeof out);
    UInt32 size = 99;
    EXPECT_EQ(api().GetPropertyData(driver(), c.object, 0, &a, 0, nullptr, c.bufferSize, &size,
                                    c.nullData ? nullptr : out),
              kAudioHardwareBadPropertySizeError);
    // The size is reset to 0 even on failure, so a caller that ignores the status finds no bytes
    // to read.
    EXPECT_EQ(size, 0u);
    for (UInt8 byte : out) ASSERT_EQ(byte, 0xAB);
  }
}

TEST_F(DriverTest, DeviceIsRunningFollowsIO) {
  AudioObjectPropertyAddress a = addr("goin"_cc);
  auto running = [&](AudioObjectID device) {
    UInt32 value = 99;
    UInt32 size = 0;
    EXPECT_EQ(api().GetPropertyData(driver(), device, 0, &a, 0, nullptr, 4, &size, &value), 0);
    return value;
  };
  // Only the speaker is started, so the microphone's 0 below shows that the running state is kept
  // per device.
  ASSERT_EQ(api().StartIO(driver(), 5, 1), 0);
  EXPECT_EQ(running(5), 1u);
  EXPECT_EQ(running(2), 0u);
  ASSERT_EQ(api().StopIO(driver(), 5, 1), 0);
  EXPECT_EQ(running(5), 0u);
}

// The qualifier is a list of class IDs and expected holds the owned IDs in the order the driver
// must return them.
struct OwnedCase {
  AudioObjectID object;
  UInt32 scope;
  std::vector<UInt32> qualifier;
  std::vector<UInt32> expected;
};

TEST_F(DriverTest, OwnedObjectsFollowScopeAndClassQualifier) {
  // An empty qualifier filters nothing. Otherwise an object stays when it matches any class
  // listed, base class included: 'aobj' keeps both streams, and 'adev' with 'astr' on device 2
  // keeps 3 and 4 through the second entry.
  const OwnedCase cases[] = {
      {1, G, {}, {2, 5}},
      {1, I, {}, {}},
      {1, G, {"adev"_cc}, {2, 5}},
      {1, G, {"astr"_cc}, {}},
      {2, G, {"adev"_cc}, {}},
      {2, G, {"aobj"_cc}, {3, 4}},
      {2, G, {"adev"_cc, "astr"_cc}, {3, 4}},
      {5, I, {"astr"_cc}, {6}},
      {5, O, {}, {7}},
  };
  for (const OwnedCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.object) + " " + fourCC(c.scope) + " qualifiers " + std::to_string(c.qualifier.size()));
    AudioObjectPropertyAddress a = addr("ownd"_cc, c.scope);
    UInt32 qsize = static_cast<UInt32>(c.qualifier.size() * 4);
    // The data() of an empty vector may or may not be null, so null is passed explicitly.
    const void* q = c.qualifier.empty() ? nullptr : c.qualifier.data();
    UInt32 size = 99;
    ASSERT_EQ(api().GetPropertyDataSize(driver(), c.object, 0, &a, qsize, q, &size), 0);
    EXPECT_EQ(size, c.expected.size() * 4);
    AudioObjectID ids[4] = {};
    ASSERT_EQ(api().GetPropertyData(driver(), c.object, 0, &a, qsize, q, sizeof ids, &size, ids), 0);
    // The size comes back in bytes, so dividing by 4 gives the number of IDs; the comparison
    // checks their order too.
    EXPECT_EQ(std::vector<UInt32>(ids, ids + size / 4), c.expected);
  }
}

// Three bytes hold no complete four-byte class ID, so there is nothing to filter by and both
// streams, 8 bytes of IDs, remain.
TEST_F(DriverTest, QualifierShorterThanOneClassIdKeepsEveryCandidate) {
  AudioObjectPropertyAddress a = addr("ownd"_cc);
  UInt8 shortQualifier[3] = {'a', 'd', 'e'};
  UInt32 size = 0;
  ASSERT_EQ(api().GetPropertyDataSize(driver(), 2, 0, &a, sizeof shortQualifier, shortQualifier, &size), 0);
  EXPECT_EQ(size, 8u);
}

TEST_F(DriverTest, TranslateUIDToDevice) {
  // Created at run time and therefore separate from the driver's own constant, so device 2 is
  // found only when the UIDs are compared by content.
  CFStringRef mic = CFStringCreateWithCString(nullptr, "app.ondrel.audio.meeting-microphone", kCFStringEncodingUTF8);
  CFStringRef speaker = CFSTR("app.ondrel.audio.meeting-speaker");
  CFStringRef unknown = CFSTR("app.ondrel.audio.nothing");
  CFStringRef null = nullptr;
  struct Case {
    const void* qualifier;
    UInt32 qualifierSize;
    AudioObjectID expected;
  };
  // The qualifier is the address of a CFStringRef, so it takes 8 bytes. An unknown UID, a null
  // string, a 4-byte qualifier and a null qualifier are not errors: the call succeeds and gives
  // object 0.
  const Case cases[] = {
      {&mic, 8, 2}, {&speaker, 8, 5}, {&unknown, 8, 0}, {&null, 8, 0}, {&mic, 4, 0}, {nullptr, 8, 0},
  };
  AudioObjectPropertyAddress a = addr("uidd"_cc);
  for (const Case& c : cases) {
    AudioObjectID device = 99;
    UInt32 size = 0;
    EXPECT_EQ(api().GetPropertyData(driver(), 1, 0, &a, c.qualifierSize, c.qualifier, 4, &size, &device), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(device, c.expected);
  }
  // Only mic came from a Create call and is owned here; the CFSTR constants must not be released.
  CFRelease(mic);
}

struct SettableCase {
  AudioObjectID object;
  UInt32 selector;
  bool settable;
};

TEST_F(DriverTest, OnlyRateFormatsAndActiveFlagAreSettable) {
  // Read-only properties still return status 0, because the object knows them; an unknown property
  // would give an error instead.
  const SettableCase cases[] = {
      {2, "nsrt"_cc, true},  {5, "nsrt"_cc, true},  {3, "sfmt"_cc, true},  {4, "pft "_cc, true},  {6, "sact"_cc, true},
      {7, "sfmt"_cc, true},  {1, "lnam"_cc, false}, {1, "dev#"_cc, false}, {2, "lnam"_cc, false}, {2, "goin"_cc, false},
      {2, "slay"_cc, false}, {3, "sfma"_cc, false}, {4, "term"_cc, false}, {5, "ltnc"_cc, false},
  };
  for (const SettableCase& c : cases) {
    AudioObjectPropertyAddress a = addr(c.selector);
    // 7 counts as settable, so the rows that expect false pass only if the driver really wrote 0.
    Boolean settable = 7;
    ASSERT_EQ(api().IsPropertySettable(driver(), c.object, 0, &a, &settable), 0) << fourCC(c.selector);
    EXPECT_EQ(settable != 0, c.settable) << c.object << " " << fourCC(c.selector);
  }
}

TEST_F(DriverTest, SetPropertyDataValidatesAndChangesNothing) {
  Float64 rate48 = 48000.0;
  Float64 rate44 = 44100.0;
  AudioStreamBasicDescription ours = expectedFormat();
  // Differs from our format only in mReserved, which must not count when formats are compared.
  AudioStreamBasicDescription reservedSet = ours;
  reservedSet.mReserved = 5;
  // A consistent 16-bit format, with 2 bytes per frame and per packet, so it is refused for not
  // being ours and not for contradicting itself.
  AudioStreamBasicDescription int16 = ours;
  int16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  int16.mBitsPerChannel = 16;
  int16.mBytesPerFrame = int16.mBytesPerPacket = 2;
  AudioStreamBasicDescription stereo = ours;
  stereo.mChannelsPerFrame = 2;
  UInt32 active = 0;
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    const void* data;
    UInt32 size;
    OSStatus expected;
  };
  // The expected codes separate the reasons for a refusal: a wrong length or null data is a size
  // error, a well-formed but different rate is an illegal operation, a different format is
  // unsupported, and a known read-only property is an unsupported operation.
  const Case cases[] = {
      {2, "nsrt"_cc, &rate48, 8, 0},
      {2, "nsrt"_cc, &rate44, 8, kAudioHardwareIllegalOperationError},
      {2, "nsrt"_cc, &rate48, 4, kAudioHardwareBadPropertySizeError},
      {2, "nsrt"_cc, nullptr, 8, kAudioHardwareBadPropertySizeError},
      {3, "sfmt"_cc, &ours, 40, 0},
      {4, "pft "_cc, &reservedSet, 40, 0},
      {6, "pft "_cc, &int16, 40, kAudioDeviceUnsupportedFormatError},
      {7, "sfmt"_cc, &stereo, 40, kAudioDeviceUnsupportedFormatError},
      {3, "sfmt"_cc, &ours, 36, kAudioHardwareBadPropertySizeError},
      {3, "sfmt"_cc, nullptr, 40, kAudioHardwareBadPropertySizeError},
      {3, "sact"_cc, &active, 4, 0},
      {3, "sact"_cc, &active, 2, kAudioHardwareBadPropertySizeError},
      {3, "sact"_cc, nullptr, 4, kAudioHardwareBadPropertySizeError},
      {2, "lnam"_cc, &rate48, 8, kAudioHardwareUnsupportedOperationError},
      {1, "dev#"_cc, &rate48, 8, kAudioHardwareUnsupportedOperationError},
      {3, "term"_cc, &active, 4, kAudioHardwareUnsupportedOperationError},
  };
  for (const Case& c : cases) {
    AudioObjectPropertyAddress a = addr(c.selector);
    EXPECT_EQ(api().SetPropertyData(driver(), c.object, 0, &a, 0, nullptr, c.size, c.data), c.expected)
        << c.object << " " << fourCC(c.selector) << " size " << c.size;
  }
  // Reads back after all the sets to show that accepting a value does not store it.
  AudioObjectPropertyAddress rate = addr("nsrt"_cc);
  Float64 now = 0;
  UInt32 size = 0;
  ASSERT_EQ(api().GetPropertyData(driver(), 2, 0, &rate, 0, nullptr, 8, &size, &now), 0);
  EXPECT_EQ(now, 48000.0);
  AudioObjectPropertyAddress activeAddress = addr("sact"_cc);
  ASSERT_EQ(api().GetPropertyData(driver(), 3, 0, &activeAddress, 0, nullptr, 4, &size, &active), 0);
  // The accepted request above asked for 0, yet the stream still reports 1.
  EXPECT_EQ(active, 1u);
}

}  // namespace
}  // namespace ondrel::driver
