/*
 * Tests bundle loading in three steps: manifest text alone, folders written under /tmp, and the
 * built driver running inside the test process. The last kind needs the driver bundles to be in
 * the build folder, and one test uses a second build that exports a clock hook. Driver tests load
 * the bundle and call Initialize before they read properties or start IO. The driver has its own
 * copy of the object layer, so strings crossing the border also check that two copies work
 * together.
 */
#include "platform/plugin/plugin_bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/plugin/plugin_host.h"
#include "testing/support/build_dir.h"

namespace ondrel::platform::plugin {
namespace {

namespace fs = std::filesystem;

// Upper case, because it is compared with text that parseManifest or OndrelCFUUIDFormat has put in
// that form.
const char* kFactory = "6F6E6472-656C-4155-A4F1-0D7269766572";

std::string driverBundle() { return (ondrel::testing::buildDir() / "OndrelAudio.driver").string(); }
// The test build of the same driver, which adds its test hooks.
std::string testHooksDriverBundle() {
  return (ondrel::testing::buildDir() / "test-drivers/test_hooks/OndrelAudio.driver").string();
}

TEST(Manifest, ParsesFactoriesAndTypes) {
  BundleManifest manifest;
  std::string error;
  // The factory key is in lower case while the type lists the same UUID in upper case. Both must
  // read alike after parsing, or createInstance could not join the two tables.
  ASSERT_TRUE(parseManifest(R"({"identifier":"x.y","executable":"Contents/Linux/a.so",
      "factories":{"6f6e6472-656c-4155-a4f1-0d7269766572":"Make"},
      "types":{"443ABAB8-E7B3-491A-B985-BEB9187030DB":["6F6E6472-656C-4155-A4F1-0D7269766572"]}})",
                            manifest, error))
      << error;
  EXPECT_EQ(manifest.identifier, "x.y");
  EXPECT_EQ(manifest.executable, "Contents/Linux/a.so");
  ASSERT_EQ(manifest.factories.size(), 1u);
  EXPECT_EQ(manifest.factories[0].first, kFactory);  // normalised to upper case
  EXPECT_EQ(manifest.factories[0].second, "Make");
  ASSERT_EQ(manifest.types.size(), 1u);
  EXPECT_EQ(manifest.types[0].second, std::vector<std::string>{kFactory});
}

TEST(Manifest, RefusesMalformedOnesAndPathsLeavingTheBundle) {
  // The first six fail on the JSON form or the executable path. The last four have a good path and
  // fail later: a key that is no UUID, an empty function name, a type whose value is no array, and
  // a listed factory that is no UUID.
  const char* bad[] = {
      "not json",
      "[]",
      R"({})",
      R"({"executable":"/usr/lib/evil.so"})",
      R"({"executable":"Contents/../../evil.so"})",
      R"({"executable":""})",
      R"({"executable":"a.so","factories":{"nope":"Make"}})",
      R"({"executable":"a.so","factories":{"6F6E6472-656C-4155-A4F1-0D7269766572":""}})",
      R"({"executable":"a.so","types":{"443ABAB8-E7B3-491A-B985-BEB9187030DB":"one"}})",
      R"({"executable":"a.so","types":{"443ABAB8-E7B3-491A-B985-BEB9187030DB":["bad"]}})",
  };
  for (const char* text : bad) {
    // New for each text, so a reason left by the text before cannot satisfy the check.
    BundleManifest manifest;
    std::string error;
    EXPECT_FALSE(parseManifest(text, manifest, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(PlugInBundle, ListsAndCreatesTheDriverFactoryForItsTypeOnly) {
  std::string error;
  auto bundle = PlugInBundle::open(driverBundle(), &error);
  ASSERT_NE(bundle, nullptr) << error;
  EXPECT_EQ(bundle->manifest().identifier, "app.ondrel.audio.driver");

  std::vector<CFUUIDBytes> factories = bundle->factoriesForType(kAudioServerPlugInTypeUUID);
  ASSERT_EQ(factories.size(), 1u);
  CFUUIDRef factory = CFUUIDCreateFromUUIDBytes(nullptr, factories[0]);
  char text[37];
  OndrelCFUUIDFormat(factory, text);
  EXPECT_STREQ(text, kFactory);
  EXPECT_TRUE(bundle->factoriesForType(kAudioServerPlugInDriverInterfaceUUID).empty());

  EXPECT_NE(bundle->createInstance(factory, kAudioServerPlugInTypeUUID), nullptr);
  EXPECT_EQ(bundle->createInstance(factory, kAudioServerPlugInDriverInterfaceUUID), nullptr);  // not registered
  // The type's own UUID is well formed but not listed as a factory, so it is refused before any
  // symbol is looked up.
  EXPECT_EQ(bundle->createInstance(kAudioServerPlugInTypeUUID, kAudioServerPlugInTypeUUID), nullptr);
  CFRelease(factory);
}

// Gives each test a new folder of its own and removes it, with all it holds, afterwards.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char name[] = "/tmp/ondrel-plugin-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes the manifest but not the executable it names. The name goes into the JSON unescaped, so
  // it must hold no quotes or backslashes.
  void writeManifest(const fs::path& bundle, const std::string& executable) {
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/manifest.json")
        << R"({"executable":")" << executable << R"(","factories":{},"types":{}})";
  }
  fs::path root_;
};

TEST_F(TempFolder, OpeningFailsWithAReason) {
  std::string error;
  EXPECT_EQ(PlugInBundle::open((root_ / "missing.driver").string(), &error), nullptr);
  EXPECT_NE(error.find("not found"), std::string::npos);

  fs::create_directories(root_ / "empty.driver");
  EXPECT_EQ(PlugInBundle::open((root_ / "empty.driver").string(), &error), nullptr);
  EXPECT_NE(error.find("manifest"), std::string::npos);

  // This manifest is well formed, so opening gets as far as resolving the executable and fails
  // there.
  writeManifest(root_ / "nolib.driver", "Contents/Linux/none.so");
  EXPECT_EQ(PlugInBundle::open((root_ / "nolib.driver").string(), &error), nullptr);
  EXPECT_NE(error.find("executable"), std::string::npos);

  // A link that leads out of the bundle is refused even though the file it names loads.
  fs::path linked = root_ / "linked.driver";
  writeManifest(linked, "Contents/Linux/OndrelAudio.so");
  fs::create_directories(linked / "Contents/Linux");
  // The path passes staysInside by its text; what refuses it is the comparison in open after links
  // are resolved. Clean-up removes the link itself and leaves the built driver alone.
  fs::create_symlink(fs::canonical(driverBundle() + "/Contents/Linux/OndrelAudio.so"),
                     linked / "Contents/Linux/OndrelAudio.so");
  EXPECT_EQ(PlugInBundle::open(linked.string(), &error), nullptr);
  EXPECT_NE(error.find("outside"), std::string::npos);
}

// Keeps each announced change as an object and selector pair in order of arrival.
class RecordingHost : public PlugInHost {
 public:
  std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> changes;

 protected:
  OSStatus propertiesChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) override {
    for (UInt32 i = 0; i < count; ++i) changes.emplace_back(object, addresses[i].mSelector);
    return 0;
  }
};

TEST(LoadAudioDriver, HostsTheDriverInProcess) {
  std::string error;
  LoadedDriver loaded = loadAudioDriver(driverBundle(), &error);
  ASSERT_NE(loaded.driver, nullptr) << error;
  RecordingHost host;
  ASSERT_EQ((*loaded.driver)->Initialize(loaded.driver, host.ref()), 0);
  // Order and number both count: a third change, or these two swapped, fails the comparison.
  const std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> expected = {
      {1, kAudioObjectPropertyOwnedObjects}, {1, kAudioPlugInPropertyDeviceList}};
  EXPECT_EQ(host.changes, expected);

  AudioObjectPropertyAddress name = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef value = nullptr;
  UInt32 size = 0;
  // Object 5 is asked for its name here, and the UID lookup below must lead to the same number.
  ASSERT_EQ((*loaded.driver)->GetPropertyData(loaded.driver, 5, getpid(), &name, 0, nullptr, sizeof value, &size, &value),
            0);
  EXPECT_STREQ(CFStringGetCStringPtr(value, kCFStringEncodingUTF8), "Ondrel Speaker");
  // Correct whichever copy of the layer made the string: a constant ignores the release, and a
  // counted object carries its own finalizer.
  CFRelease(value);

  // The driver's own copy of the object layer compares our strings by contents.
  CFStringRef uid = CFStringCreateWithCString(nullptr, "app.ondrel.audio.meeting-speaker", kCFStringEncodingUTF8);
  AudioObjectPropertyAddress translate = {kAudioPlugInPropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID device = 0;
  // The UID travels as the qualifier, so what is passed is the address and size of the reference,
  // not of the characters.
  ASSERT_EQ((*loaded.driver)->GetPropertyData(loaded.driver, 1, getpid(), &translate, sizeof uid, &uid, sizeof device,
                                              &size, &device),
            0);
  EXPECT_EQ(device, 5u);
  CFRelease(uid);

  // Starts as a real string, so the null check below proves that the host cleared it when the key
  // was unknown.
  CFStringRef stored = CFSTR("x");
  EXPECT_EQ(host.ref()->CopyFromStorage(host.ref(), CFSTR("key"), reinterpret_cast<CFPropertyListRef*>(&stored)),
            kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(stored, nullptr);
}

TEST(LoadAudioDriver, TheShippedDriverExportsItsFactoryAndNoTestHook) {
  std::string error;
  LoadedDriver loaded = loadAudioDriver(driverBundle(), &error);
  ASSERT_NE(loaded.driver, nullptr) << error;
  EXPECT_NE(loaded.bundle->symbol("OndrelAudioFactory"), nullptr);
  EXPECT_EQ(loaded.bundle->symbol(kDriverTestHostTimeSymbol), nullptr);
}

// A host on a test clock sets the loaded driver's own host time (through the test build's hook), so its
// device clock is deterministic.
TEST(LoadAudioDriver, HostSetsTheDriversHostTime) {
  std::string error;
  LoadedDriver loaded = loadAudioDriver(testHooksDriverBundle(), &error);
  ASSERT_NE(loaded.driver, nullptr) << error;
  // The driver reads its own copy of the host time, which a TestHostClock in this program would
  // not reach.
  auto setHostTime = reinterpret_cast<void (*)(UInt64)>(loaded.bundle->symbol(kDriverTestHostTimeSymbol));
  ASSERT_NE(setHostTime, nullptr);
  // The lookup covers the loaded library and its dependencies, not this test program, which has a
  // CFRetain of its own.
  EXPECT_EQ(loaded.bundle->symbol("CFRetain"), nullptr) << "the driver exports nothing of its object layer";

  AudioServerPlugInDriverRef d = loaded.driver;
  // Set before StartIO, so the device's time line begins at exactly 7 s.
  setHostTime(7'000'000'000);
  ASSERT_EQ((*d)->Initialize(d, nullptr), 0);
  ASSERT_EQ((*d)->StartIO(d, 2, 1), 0);
  setHostTime(7'000'000'000 + 3'200'000'000);
  Float64 sampleTime = -1;
  UInt64 hostTime = 0;
  ASSERT_EQ((*d)->GetZeroTimeStamp(d, 2, 1, &sampleTime, &hostTime, nullptr), 0);
  // The clock now stands at 10.2 s, 3.2 s after the start. The expected stamp is the 3 s mark:
  // 144000 frames at 48000 a second, at host time 7 s + 3 s = 10 s. The remaining 0.2 s must not
  // show in either value.
  EXPECT_EQ(sampleTime, 3 * 48000.0);
  EXPECT_NEAR(static_cast<double>(hostTime), 10'000'000'000.0, 1.0);
  ASSERT_EQ((*d)->StopIO(d, 2, 1), 0);
  // The library stays mapped, so a time left set would carry over into later tests that load this
  // build.
  setHostTime(0);
}

TEST(LoadAudioDriver, CFPlugInCallsFindTheFactoryAfterThePlugInIsReleased) {
  std::string path = driverBundle();
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), true);
  CFPlugInRef plugIn = CFPlugInCreate(nullptr, url);
  CFRelease(url);
  ASSERT_NE(plugIn, nullptr);
  CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kAudioServerPlugInTypeUUID, plugIn);
  ASSERT_EQ(CFArrayGetCount(factories), 1);
  // Retained before the array is released, because the array may hold the last reference.
  auto factory = static_cast<CFUUIDRef>(CFRetain(CFArrayGetValueAtIndex(factories, 0)));
  CFRelease(factories);
  CFArrayRef none = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kAudioServerPlugInDriverInterfaceUUID, plugIn);
  // A type the manifest does not list gives an empty array, not null.
  EXPECT_EQ(CFArrayGetCount(none), 0);
  CFRelease(none);
  // Has to come before plugIn is released: the registry holds bundles weakly, and plugIn is what
  // keeps this one findable. The instance itself is used after that release.
  void* instance = CFPlugInInstanceCreate(nullptr, factory, kAudioServerPlugInTypeUUID);
  CFRelease(factory);
  CFRelease(plugIn);
  ASSERT_NE(instance, nullptr);
  // The code stays loaded: the instance still answers.
  EXPECT_NE(queryDriverInterface(instance), nullptr);
}

}  // namespace
}  // namespace ondrel::platform::plugin
