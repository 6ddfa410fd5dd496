/*
 * Tests the verifier from outside and its report functions directly. The parameterized cases start
 * the built program on a driver bundle and compare the exit status and both output streams
 * exactly, with the expected JSON built by hand and not by the code under test. Apart from one
 * working driver and one missing path, the bundles each show a particular fault, so each case pins
 * the stage at which the run must stop. The remaining tests cover the usage message, escaping and
 * the validity of the JSON line.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/build_dir.h"
#include "verifier/verifier_report.h"

namespace ondrel::verifier {
namespace {

// The exit status stays -1 unless the child exited normally, so a crash by signal can't match an
// expected 0, 1 or 2.
struct ProgramRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Reads a whole file as bytes; one that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The program and the bundles are found under the build folder, so they must be built before these
// tests run.
std::string buildDir() { return ondrel::testing::buildDir().string(); }
std::string verifierProgram() { return buildDir() + "/bin/verify-ondrel-audio-driver"; }

// Runs the verifier with the arguments, capturing both output streams.
ProgramRun runVerifier(const std::vector<std::string>& args) {
  char folder[] = "/tmp/ondrel-verifier-test-XXXXXX";
  EXPECT_NE(mkdtemp(folder), nullptr);
  std::string outPath = std::string(folder) + "/out";
  std::string errPath = std::string(folder) + "/err";
  pid_t child = fork();
  if (child == 0) {
    // The child sends its output to files, so the parent can wait for it to end without draining
    // pipes. Status 127 marks a failure before the verifier started, a value the verifier itself
    // doesn't return.
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(127);
    std::vector<char*> argv;
    std::string program = verifierProgram();
    argv.push_back(program.data());
    // execv wants writable char pointers, so the arguments are copied into strings that live until
    // the call, and the list ends with a null pointer.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ProgramRun run;
  // The exit code is defined only for a normal exit, hence the WIFEXITED test first.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  rmdir(folder);
  return run;
}


// The JSON line after `loaded` of the six loading stages completed (they complete in order).
std::string expectedLine(int loaded, int ownedCount, bool notified, bool layout, bool io, const char* message) {
  // Each stage flag is a threshold on `loaded`: with 1, only cfPlugInCreated is true; with 4,
  // cfPlugInLoadable turns true as well, since it needs the first four stages. `message` is
  // inserted without escaping, so it must not contain quotes, backslashes or line breaks.
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  std::string line = "{\"cfPlugInLoadable\":" + b(loaded >= 4) + ",\"cfPlugInCreated\":" + b(loaded >= 1) +
                     ",\"factoryDiscovered\":" + b(loaded >= 2) + ",\"factoryUUIDResolved\":" + b(loaded >= 3) +
                     ",\"instanceCreated\":" + b(loaded >= 4) + ",\"unknownDriverPresent\":" + b(loaded >= 5) +
                     ",\"queryInterfaceReturnedDriver\":" + b(loaded >= 6) +
                     ",\"ownedDeviceCount\":" + std::to_string(ownedCount) +
                     ",\"hostDevicePublicationNotified\":" + b(notified) + ",\"streamLayout\":" + b(layout) +
                     ",\"virtualCableIO\":" + b(io);
  if (message != nullptr) line += std::string(",\"failureMessage\":\"") + message + "\"";
  return line + "}\n";
}

// One bundle with the exact result expected from it. An empty `out` means that the run must end
// without a JSON line.
struct BundleCase {
  const char* name;
  std::string bundle;  // relative to the build folder
  int exitStatus;
  std::string out;
  std::string err;
};

// Makes GoogleTest show the case name in failure output instead of the raw bytes of the struct.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class VerifierRun : public ::testing::TestWithParam<BundleCase> {};

TEST_P(VerifierRun, ReportsExactlyHowFarItGot) {
  const BundleCase& c = GetParam();
  ProgramRun run = runVerifier({buildDir() + "/" + c.bundle});
  EXPECT_EQ(run.exitStatus, c.exitStatus);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
}

// Path of a deliberately faulty driver, one folder per fault.
std::string broken(const char* name) { return std::string("test-drivers/") + name + "/OndrelAudio.driver"; }

// The cases follow the verifier's own order, from loading to I/O. The later a bundle fails, the
// more of its line is true: "other_type" stops after 1 loading stage, "owned_order" passes all 6
// but leaves the count at 0, and "additive_write" reaches the I/O check with count 2 and the
// layout verified. Changing a message in the verifier means changing it here too.
INSTANTIATE_TEST_SUITE_P(
    Bundles, VerifierRun,
    ::testing::Values(
        BundleCase{"Sound", "OndrelAudio.driver", 0, expectedLine(6, 2, true, true, true, nullptr), ""},
        BundleCase{"NotABundle", "no-such.driver", 1,
                   expectedLine(0, 0, false, false, false, "CFPlugInCreate failed for driver bundle."),
                   "CFPlugInCreate failed for driver bundle.\n"},
        BundleCase{"OtherTypeOnly", broken("other_type"), 1,
                   expectedLine(1, 0, false, false, false,
                                "CFPlugIn did not expose an AudioServerPlugIn factory for the HAL type UUID."),
                   "CFPlugIn did not expose an AudioServerPlugIn factory for the HAL type UUID.\n"},
        BundleCase{"AnnouncesOnlyTheDeviceList", broken("notify_device_list_only"), 1,
                   expectedLine(6, 0, false, false, false, "Initialize did not notify host about device publication."),
                   "Initialize did not notify host about device publication: owned=false deviceList=true\n"},
        BundleCase{"DevicesInTheWrongOrder", broken("owned_order"), 1,
                   expectedLine(6, 0, true, false, false, "Unexpected owned objects."),
                   "Unexpected owned objects: size=8 first=5 second=2\n"},
        BundleCase{"BufferWithData", broken("buffer_size"), 1, "",
                   "Global stream configuration mismatch: unexpected buffer layout at index 1\n"},
        BundleCase{"WriteMixAdds", broken("additive_write"), 1,
                   expectedLine(6, 2, true, true, false, "Reader A gets the written frames"),
                   "Reader A gets the written frames: expected 0.10000, got 0.20000\n"},
        BundleCase{"ReadersConsume", broken("consuming_read"), 1,
                   expectedLine(6, 2, true, true, false, "Reader B gets the same frames"),
                   "Reader B gets the same frames: expected 0.10000, got 0.00000\n"},
        BundleCase{"NoSampleStamps", broken("no_stamps"), 1,
                   expectedLine(6, 2, true, true, false, "A ring lap later reads silence"),
                   "A ring lap later reads silence: expected 0.00000, got 0.10000\n"},
        BundleCase{"RejectsStreamZero", broken("reject_stream_zero"), 1,
                   expectedLine(6, 2, true, true, false, "Unknown-stream write-mix failed"),
                   "Unknown-stream write-mix failed: 560947818\n"}),
    [](const ::testing::TestParamInfo<BundleCase>& info) { return std::string(info.param.name); });

// No argument and two arguments lie on either side of the single one accepted. The program name in
// the message is the path given as argv[0].
TEST(VerifierUsage, WrongArgumentCountPrintsUsageOnly) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.driver", "b.driver"}}) {
    ProgramRun run = runVerifier(args);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: " + verifierProgram() + " /path/to/OndrelAudio.driver\n");
  }
}

// Also fixes that null and empty text both give a pair of quotes, and that multi-byte characters,
// a slash and the byte 0x01 are copied as they are.
TEST(VerifierReport, JSONStringsEscapeTheFiveCharacters) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {nullptr, "\"\""},
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak\r", "\"line\\nbreak\\r\""},
      {"\xE4\xB8\xAD/\x01", "\"\xE4\xB8\xAD/\x01\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << (c.text ? c.text : "(null)");
}

// A line break inside the message must come out escaped, so the only real newline is the final
// one. Parsing gives 12 members with a failure message and 11 without, so adding a field to the
// report means updating both counts.
TEST(VerifierReport, FailureLineWithQuotesAndBreaksStaysOneValidJSONLine) {
  std::string line = snapshotLine("bad \"thing\"\nhappened\\");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  nlohmann::json json = nlohmann::json::parse(line);
  EXPECT_EQ(json.size(), 12u);
  EXPECT_EQ(json["failureMessage"], "bad \"thing\"\nhappened\\");
  EXPECT_EQ(nlohmann::json::parse(snapshotLine(nullptr)).size(), 11u);
}

}  // namespace
}  // namespace ondrel::verifier
