/*
 * Exercises the pkexec runner with small shell scripts in place of the real launcher, inside a
 * temporary folder that is removed after each test. The scripts either run the arguments they are
 * given or exit with a chosen status. The tests then compare the outcome, the files on disk and
 * the number of audio server restarts.
 */
#include "platform/system/privileged_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace ondrel::platform::system {
namespace {

namespace fs = std::filesystem;

// A package folder holding a driver bundle, a plug-in folder, and launcher stand-ins for pkexec.
class PkexecRunnerTest : public ::testing::Test {
 protected:
  PkexecRunnerTest() {
    fs::create_directories(package / "OndrelAudio.driver/Contents");
    std::ofstream(package / "OndrelAudio.driver/Contents/manifest.json") << "{}";
    fs::create_directories(plugIns);
  }
  ~PkexecRunnerTest() override { fs::remove_all(root); }

  std::string launcher(const std::string& name, const std::string& body) {
    const auto path = root / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit the script could not be started at all, and each case would end as
    // notCreated.
    chmod(path.c_str(), 0755);
    return path.string();
  }
  PrivilegedRequest install() const {
    PrivilegedRequest request;
    request.action = PrivilegedRequest::Action::installPackage;
    request.packagePath = package;
    return request;
  }

  static fs::path makeRoot() {
    // mkdtemp writes the generated name over the X characters, so it needs a writable string and
    // not a literal.
    std::string pattern = (fs::temp_directory_path() / "ondrel-runner-XXXXXX").string();
    return mkdtemp(pattern.data());
  }

  // Declared first: the paths below are made from it.
  fs::path root = makeRoot();
  fs::path package = root / "resources/audio/OndrelAudio.pkg";
  fs::path plugIns = root / "Library/Audio/Plug-Ins/HAL";
};

TEST_F(PkexecRunnerTest, InstallingCopiesTheBundleAsOneArgumentVector) {
  PkexecRunner runner(plugIns, nullptr);
  auto request = install();
  // The quote, the space and $(here) must come through unchanged inside one argument, as they
  // would not if a shell read them.
  request.packagePath = "/Apps/It's $(here)/OndrelAudio.pkg";
  EXPECT_EQ(runner.argv(request), (std::vector<std::string>{"pkexec", "/bin/cp", "-R", "--",
                                                            "/Apps/It's $(here)/OndrelAudio.pkg/OndrelAudio.driver",
                                                            plugIns.string() + "/"}));
  // A default request asks for a restart, which needs no program.
  EXPECT_TRUE(runner.argv(PrivilegedRequest{}).empty());
}

TEST_F(PkexecRunnerTest, OutcomesOfTheLauncher) {
  const struct Case {
    const char* what;
    std::string body;
    PrivilegedOutcome::Kind kind;
    std::optional<int> errorNumber;
    bool installed;
  } cases[] = {
      {"authorised", "exec \"$@\"", PrivilegedOutcome::Kind::success, std::nullopt, true},
      {"dialog dismissed", "exit 126", PrivilegedOutcome::Kind::failed, -128, false},
      {"not authorised", "exit 127", PrivilegedOutcome::Kind::failed, 127, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the bundle copied by an earlier case; otherwise the dismissed dialog would seem to
    // have installed it.
    fs::remove_all(plugIns / "OndrelAudio.driver");
    bool bundleAtRestart = false;
    int restarts = 0;
    // The callback looks at the disk while it runs, which proves that the copy was finished before
    // the restart and not merely by the end.
    PkexecRunner runner(plugIns, [&] {
      ++restarts;
      bundleAtRestart = fs::exists(plugIns / "OndrelAudio.driver/Contents/manifest.json");
    }, launcher("launcher", c.body));
    const auto outcome = runner.run(install());
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.errorNumber, c.errorNumber);
    EXPECT_EQ(fs::exists(plugIns / "OndrelAudio.driver/Contents/manifest.json"), c.installed);
    // The audio server restarts only after a successful copy, and then sees the bundle.
    EXPECT_EQ(restarts, c.installed ? 1 : 0);
    EXPECT_EQ(bundleAtRestart, c.installed);
  }
}

TEST_F(PkexecRunnerTest, AFailingCopyRestartsNothingAndAMissingLauncherRunsNothing) {
  int restarts = 0;
  // With the source gone, the script still starts cp, and cp's own failure becomes the launcher's
  // exit status. The missing launcher further down fails earlier, at the spawn, and so gives
  // notCreated instead of failed.
  fs::remove_all(package / "OndrelAudio.driver");
  PkexecRunner copying(plugIns, [&] { ++restarts; }, launcher("launcher", "exec \"$@\" 2>/dev/null"));
  EXPECT_EQ(copying.run(install()).kind, PrivilegedOutcome::Kind::failed);
  EXPECT_EQ(restarts, 0);

  PkexecRunner missing(plugIns, [&] { ++restarts; }, (root / "no-such-launcher").string());
  EXPECT_EQ(missing.run(install()).kind, PrivilegedOutcome::Kind::notCreated);
  EXPECT_EQ(restarts, 0);
}

TEST_F(PkexecRunnerTest, RestartingNeedsNoProgram) {
  int restarts = 0;
  // The launcher does not exist, so any attempt to start it would give notCreated. Success
  // therefore shows that run went straight to the restart.
  PkexecRunner runner(plugIns, [&] { ++restarts; }, (root / "no-such-launcher").string());
  EXPECT_EQ(runner.run(PrivilegedRequest{}).kind, PrivilegedOutcome::Kind::success);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace ondrel::platform::system
