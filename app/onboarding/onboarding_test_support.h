/*
 * Gives installer tests a simulated machine: temporary folders, an audio system in memory and a
 * simulated privileged runner, the last two installed as the shared instances while a test lives.
 * The form passed to InstallerFixture decides whether the audio system offers virtual devices, and
 * installDriver() then puts the installed state in the matching place. The packaged driver is at
 * version 2.0, so the version a test installs decides how the two compare.
 */
#pragma once
// The installer over a simulated audio system in either installed form: a driver bundle under a temporary
// root, or a desktop sound server's user-level devices (a host in memory).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/audio/virtual_mic_installer.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/system/privileged_runner.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::onboarding_test {

using Form = VirtualMicInstaller::Form;

// The devices of a desktop sound server, kept in memory.
class MemoryDeviceHost : public platform::audio::VirtualDeviceHost {
public:
    std::filesystem::path persistenceFile() override { return "/nonexistent/ondrel-virtual-devices.conf"; }
    std::optional<std::string> installedVersion() override { return version; }
    bool install(const std::string& v, std::string*) override {
        version = v;
        return true;
    }
    bool reload(std::string*) override { return true; }
    bool uninstall(std::string*) override {
        version.reset();
        return true;
    }
    std::optional<std::string> version;
};

class DesktopSim : public platform::audio::SimAudioSystem {
public:
    using SimAudioSystem::SimAudioSystem;
    // The pointer goes to a member, so it is valid only as long as this DesktopSim lives.
    platform::audio::VirtualDeviceHost* virtualDevices() override { return &host; }
    MemoryDeviceHost host;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller goes on. Existing content is replaced.
    std::ofstream(path) << text;
}

class InstallerFixture : public ondrel::testing::MainLoopTest {
protected:
    explicit InstallerFixture(Form form = Form::bundle)
        : desktop(form == Form::desktop ? std::make_shared<DesktopSim>(dirs.root() / "root") : nullptr),
          system(desktop ? std::shared_ptr<platform::audio::SimAudioSystem>(desktop)
                         : std::make_shared<platform::audio::SimAudioSystem>(dirs.root() / "root")) {
        // The members, installer included, are already built when the body runs, so the installer
        // is constructed before the simulated system becomes the shared one.
        platform::audio::AudioSystem::setShared(system);
        platform::system::PrivilegedRunner::setShared(runner);
        writeFile(paths.package() / "OndrelAudio.driver" / "placeholder", "pkg");
        writeFile(paths.manifest(), R"({"version": "2.0"})");
    }
    ~InstallerFixture() override {
        platform::system::PrivilegedRunner::setShared(nullptr);
        platform::audio::AudioSystem::setShared(nullptr);
    }

    // The installed form at `version`: the bundle with its record, or the desktop's persisted devices.
    void installDriver(const std::string& version) {
        if (desktop) {
            desktop->host.version = version;
            return;
        }
        std::filesystem::create_directories(paths.driver());
        // For version 1.0 the record reads {"manifestVersion": "1.0"}. The version goes in
        // unescaped.
        writeFile(paths.installRecord(), R"({"manifestVersion": ")" + version + R"("})");
    }

    // Must stay the first member: desktop, system and paths take their folders from it, and
    // members are built in the order of declaration.
    ondrel::testing::ScopedTempDirs dirs;
    std::shared_ptr<DesktopSim> desktop;
    std::shared_ptr<platform::audio::SimAudioSystem> system;
    std::shared_ptr<platform::system::SimulatedPrivilegedRunner> runner =
        std::make_shared<platform::system::SimulatedPrivilegedRunner>();
    VirtualMicInstaller::Paths paths{dirs.root() / "root", dirs.root() / "resources"};
    VirtualMicInstaller installer{paths};
};

}  // namespace ondrel::onboarding_test
