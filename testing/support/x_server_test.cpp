/*
 * Checks that stopping a PrivateProcess also ends what it started: a private dbus-daemon activates
 * a small service, the bus object goes out of scope, and the service's process must end. The
 * helpers watch a process that is not the test's own child, so waitpid cannot be used.
 */
#include "testing/support/x_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/file_wait.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::testing {
namespace {

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No stat file means the process is gone.
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may contain one itself, so the last one counts.
    // In "42 (sleep) Z 1" the state letter is two places after it.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits (up to 5 s) on a process descriptor, which turns readable when the process ends, whoever its parent.
bool endsSoon(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // This also happens when the process has already gone, so the state decides.
    if (fd < 0) return ended(pid);
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 5000);
    ::close(fd);
    return ended(pid);
}

TEST(PrivateBusTest, AServiceTheBusActivatedEndsWithTheBus) {
    ScopedTempDirs dirs;
    const auto services = dirs.root() / "services";
    std::filesystem::create_directories(services);
    const auto pidFile = dirs.root() / "service.pid";
    // The shell writes its own id and then execs sleep, which keeps that id, so the file names the
    // process that stays.
    std::ofstream(services / "org.ondrel.Probe.service")
        << "[D-BUS Service]\nName=org.ondrel.Probe\nExec=/bin/sh -c 'echo $$ > " << pidFile.string()
        << "; exec sleep 300'\n";
    const auto config = dirs.root() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << dirs.root().string()
                          << "</listen><servicedir>" << services.string()
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid_t service = 0;
    {
        PrivateProcess bus;
        const auto address =
            bus.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address={fd}"});
        ASSERT_FALSE(address.empty());
        // Activation starts the service; the call itself is never answered, which does not matter here.
        PrivateProcess caller;
        (void)caller.start({"sh", "-c", "echo calling > /proc/self/fd/{fd}; exec dbus-send --bus=" + address +
                                            " --print-reply --reply-timeout=30000 --dest=org.ondrel.Probe / org.ondrel.Probe.Ping"});
        // The shell creates the file before it writes the id, so existing is not enough; it must
        // have content.
        waitForFile(pidFile, [&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; });
        std::ifstream in(pidFile);
        ASSERT_TRUE(in >> service) << "the bus did not activate the service";
        EXPECT_FALSE(ended(service));
    }
    EXPECT_TRUE(endsSoon(service)) << "the activated service outlived its bus";
}

}  // namespace
}  // namespace ondrel::testing
