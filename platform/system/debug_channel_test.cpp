/*
 * Runs the debug channel over real sockets in a temporary folder. The hooks append to lines and
 * logs on the test's own thread, and only while runUntil drives the loop, so checks on received
 * data come after a wait. sendDebugLines acts as the regular sender, while sendPacket sends bytes
 * that the regular sender would refuse or frame differently.
 */
#include "platform/system/debug_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {
namespace {

class DebugChannelTest : public ::testing::Test {
protected:
    runtime::RunLoop loop;
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("ondrel-debugch-" + std::to_string(::getpid()));
    std::filesystem::path folder = root / "Ondrel";
    const std::string name = debugSocketName("app.ondrel.desktop.debug.t");
    std::vector<std::string> lines, logs;
    std::unique_ptr<DebugChannel> server;

    DebugChannelTest() {
        std::filesystem::remove_all(root);
        // Only root is made here, so start has to create folder itself.
        std::filesystem::create_directories(root);
    }
    ~DebugChannelTest() override {
        // The server's thread is stopped before its folder is deleted.
        server.reset();
        std::filesystem::remove_all(root);
    }
    std::unique_ptr<DebugChannel> listen(std::string* error = nullptr) {
        return DebugChannel::start(folder, name, loop,
                                   {[this](const std::string& l) { lines.push_back(l); },
                                    [this](const std::string& m) { logs.push_back(m); }},
                                   error);
    }
    // The time limit turns a line that never arrives into a failure instead of a hang.
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(20)); }
    std::filesystem::path socket() const { return folder / name; }
};

// A raw packet, as another program might send it.
bool sendPacket(const std::filesystem::path& path, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is left alone, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // True means that the packet was queued, not that the server read or accepted it.
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    ::close(fd);
    return sent;
}

TEST_F(DebugChannelTest, LinesReachTheLoopInTheOrderTheyWereSent) {
    server = listen();
    ASSERT_TRUE(server);
    const std::string longest(kMaxDebugLine, 'x');
    // The empty line arrives only because the sender adds a line feed, the three-byte string has a
    // null byte inside that must survive, and the last line is exactly at the limit.
    const std::vector<std::string> sent = {"stop", "", ":::", "interpSpeakFile:/a:b.wav", std::string("a\0b", 3), longest};
    ASSERT_EQ(sendDebugLines(socket(), sent), std::nullopt);
    // This call opens a second connection, whose line must still come after the six of the first.
    ASSERT_EQ(sendDebugLines(socket(), {"second"}), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return lines.size() == sent.size() + 1; }));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(lines[i], sent[i]) << i;
    EXPECT_EQ(lines.back(), "second");
    EXPECT_TRUE(logs.empty());
}

TEST_F(DebugChannelTest, PacketsAreCleanedAndOverlongOnesDropped) {
    server = listen();
    ASSERT_TRUE(server);
    ASSERT_TRUE(sendPacket(socket(), "bad\xff\xfe!\n"));
    ASSERT_TRUE(sendPacket(socket(), "no line feed"));
    // Without a line feed, 65537 bytes fit the server's buffer and fail its size check, while the
    // 65576 of the next packet are cut short. Both ways of being too long must give one log
    // message.
    ASSERT_TRUE(sendPacket(socket(), std::string(kMaxDebugLine + 1, 'y')));
    ASSERT_TRUE(sendPacket(socket(), std::string(kMaxDebugLine + 40, 'z')));
    ASSERT_TRUE(sendPacket(socket(), "after"));
    ASSERT_TRUE(runUntil([&] { return lines.size() == 3 && logs.size() == 2; }));
    // Each of the two bad bytes becomes its own U+FFFD, written EF BF BD in UTF-8.
    EXPECT_EQ(lines[0], "bad\xEF\xBF\xBD\xEF\xBF\xBD!");
    EXPECT_EQ(lines[1], "no line feed");
    EXPECT_EQ(lines[2], "after");
    EXPECT_EQ(logs[0], "debug control: dropped a line longer than 65536 bytes");
    // The sender refuses this line by itself, although a server is listening.
    EXPECT_FALSE(sendDebugLines(socket(), {std::string(kMaxDebugLine + 1, 'q')}) == std::nullopt);
}

TEST_F(DebugChannelTest, TheSocketIsPrivateAndAStaleOneIsReplaced) {
    server = listen();
    ASSERT_TRUE(server);
    struct stat st {};
    // lstat looks at the entry itself, so a link to a socket would not pass.
    ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string error;
    // The first server is still running on this path, so a second start must fail and leave it in
    // place.
    EXPECT_FALSE(listen(&error));
    EXPECT_NE(error.find("another instance is listening"), std::string::npos) << error;

    // A socket file nobody listens on any more, as an instance that was killed leaves it.
    int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // bind fails on a path that exists, so the server has to be gone before the stale socket takes
    // its place.
    server.reset();
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    server = listen(&error);
    ASSERT_TRUE(server) << error;
    ASSERT_EQ(sendDebugLines(socket(), {"after restart"}), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return lines.size() == 1; }));
}

TEST_F(DebugChannelTest, UnsafePlacesAreRefused) {
    auto expectRefused = [&](const char* what, const std::filesystem::path& at, const std::string& socketName, const char* reason) {
        std::string error;
        EXPECT_FALSE(DebugChannel::start(at, socketName, loop, {}, &error)) << what;
        // The reason is checked too, so a refusal for some other cause does not pass.
        EXPECT_NE(error.find(reason), std::string::npos) << what << ": " << error;
    };
    std::filesystem::create_directories(root / "elsewhere");
    // The link leads to a real folder, so it is the link itself that must be refused.
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "link");
    expectRefused("a link for the folder", root / "link", name, "is not a folder");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "file.sock") << "x";
    expectRefused("a file at the socket's place", folder, "file.sock", "is not a socket");
    // The name alone comes to 125 bytes, more than the 108 that sun_path holds on Linux.
    std::string longName(120, 'n');
    longName += ".sock";
    expectRefused("a path longer than sun_path", folder, longName, "socket path too long");
}

TEST_F(DebugChannelTest, NobodyListening) {
    // No server was started in this test, so the connection itself fails.
    auto failure = sendDebugLines(socket(), {"stop"});
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("nobody listens"), std::string::npos) << *failure;
}

TEST_F(DebugChannelTest, AnotherUsersConnectionIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    server = listen();
    ASSERT_TRUE(server);
    // Let the other user reach the socket, so the peer check is what stops it.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(socket(), std::filesystem::perms::all);
    const auto path = socket();
    pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process may no longer do so. The
        // child leaves through _exit, so it never runs the fixture's destructor, which would
        // delete the folder under the parent. Exit code 2 means that the user could not be
        // changed, 1 that the sender did not refuse.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The sender refuses a listener of another user; a raw packet gets through the connect only.
        bool refused = sendDebugLines(path, {"stop"}).has_value();
        (void)sendPacket(path, "stop");
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child connected twice, once through sendDebugLines and once through sendPacket, and each
    // connection is logged.
    ASSERT_TRUE(runUntil([&] { return logs.size() == 2; }));
    EXPECT_EQ(logs[0], "debug control: refused a connection from another user");
    // The server must go on serving its own user after the refusals, and this line being the only
    // one shows that the child's "stop" was not passed on.
    ASSERT_EQ(sendDebugLines(socket(), {"mine"}), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
    EXPECT_EQ(lines, std::vector<std::string>{"mine"});
}

TEST(DebugSocketName, KeepsEveryChannelInTheFolder) {
    EXPECT_EQ(debugSocketName("app.ondrel.desktop.debug"), "app.ondrel.desktop.debug.sock");
    // The slash becomes %2F and the space %20. Dots are kept, as without a slash they cannot lead
    // to another folder.
    EXPECT_EQ(debugSocketName("app.ondrel.desktop.debug.../x y"), "app.ondrel.desktop.debug...%2Fx%20y.sock");
}

}  // namespace
}  // namespace ondrel::platform::system
