/*
 * Tests the handover between two starts of the application, from turning arguments into a message
 * to the socket that carries it. The fixture starts a real listener in a temporary folder and
 * records reopens, opened items and log lines through its hooks. Those hooks run only while the
 * test runs the loop, so each check of a delivery or a log line waits on the loop first. Messages
 * go out through the real sender or, for malformed ones, as raw bytes with a length chosen by the
 * test. The last tests cover the pure text functions and need no socket.
 */
#include "platform/system/instance_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/runtime/run_loop.h"

namespace ondrel::platform::system {
namespace {

namespace runtime = platform::runtime;

// The length is given apart from the body so that a test can announce more than it sends. 65537 is
// written as the bytes 0, 1, 0, 1.
std::string frame(uint32_t length, const std::string& body) {
    std::string out = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    return out + body;
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy stops one byte short, so the path keeps its
    // terminating NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// Sends raw bytes, closes its sending side and returns the listener's one-byte verdict (-1 for none).
int sendRaw(const std::filesystem::path& socketPath, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = addressOf(socketPath);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // With the sending side closed, a listener still expecting bytes sees the end of the stream at
    // once instead of waiting for its read timeout. This side can still receive.
    char verdict;
    ssize_t n = ::recv(fd, &verdict, 1, 0);
    ::close(fd);
    return n == 1 ? verdict : -1;
}

class HandoverTest : public ::testing::Test {
protected:
    runtime::RunLoop loop;
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(20)); }
    // The process id keeps test processes running side by side out of each other's folders.
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("ondrel-handover-" + std::to_string(::getpid()));
    std::filesystem::path folder = root / "Ondrel";
    std::vector<std::vector<std::string>> opened;
    std::vector<std::string> logs;
    int reopens = 0;
    std::unique_ptr<InstanceChannel> server;
    const std::string name = instanceSocketName(false, "t");
    std::filesystem::path socket() const { return folder / name; }
    static InstanceMessage open(std::vector<std::string> items) { return {InstanceMessage::Kind::open, std::move(items)}; }

    HandoverTest() {
        // Clears what a crashed run with the same process id may have left. `folder` itself is not
        // created, so the listener has to make it.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~HandoverTest() override {
        // Stops the listener thread before its folder is deleted and while the members its hooks
        // write to still exist.
        server.reset();
        std::filesystem::remove_all(root);
    }
    std::unique_ptr<InstanceChannel> listen(std::string* error = nullptr) {
        return InstanceChannel::start(folder, name, loop,
                                      {[this] { ++reopens; }, [this](const std::vector<std::string>& items) { opened.push_back(items); },
                                       [this](const std::string& m) { logs.push_back(m); }},
                                      error);
    }
};

TEST_F(HandoverTest, ASecondStartHandsItsReopenOrItsUrlsAndPathsToTheListener) {
    server = listen();
    ASSERT_TRUE(server);
    // lstat does not follow links, so the modes checked are those of the folder and the socket
    // themselves.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(server->socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // This blocks the very thread that runs the loop. It still returns, because the listener
    // thread sends the verdict without waiting for the hook.
    EXPECT_TRUE(handOver(open({"ondrel://auth/complete?token=t1&state=s1", "/home/u/a.m4a"}), socket()));
    // A default message is a reopen without items.
    EXPECT_TRUE(handOver({}, socket()));
    ASSERT_TRUE(runUntil([&] { return opened.size() == 1 && reopens == 1; }));
    EXPECT_EQ(opened[0], (std::vector<std::string>{"ondrel://auth/complete?token=t1&state=s1", "/home/u/a.m4a"}));
    // The sender does not check items; the refusal comes from the listener's decode and leaves a
    // log line.
    EXPECT_FALSE(handOver(open({"https://example.com/"}), socket())) << "refused: neither an app URL nor a path";
    EXPECT_FALSE(handOver({}, folder / instanceSocketName(false, "other"))) << "another channel's instance is not this one";
    // One line for the refused URL only: the attempt on the other channel found no socket and
    // never reached this listener.
    ASSERT_TRUE(runUntil([&] { return logs.size() == 1; }));
}

TEST_F(HandoverTest, BadMessagesAreDroppedWithALogLine) {
    server = listen();
    ASSERT_TRUE(server);
    // Bodies with a NUL inside are built with an explicit length, since a plain literal would end
    // at the NUL. The first is 24 bytes: "open", the separator and 19 of URL. The last two stop
    // early, after 6 of 40 body bytes and after 1 of 4 header bytes.
    struct Case {
        std::string bytes;
        const char* log;
    };
    const char* kNotOne = "instance channel: dropped a message that is not a reopen or an open of URLs and paths";
    Case cases[] = {
        {frame(24, std::string("open\0https://example.com", 24)), kNotOne},
        {frame(20, std::string("open\0ondrel://a b/cd", 20)), kNotOne},
        {frame(12, std::string("open\0/a\xff\xfe.m4a", 12)), kNotOne},
        {frame(4, "open"), kNotOne},
        {frame(5, "close"), kNotOne},
        {frame(kMaxInstanceMessage + 1, "open"), "instance channel: dropped a message of 65537 bytes"},
        {frame(40, "reopen"), "instance channel: dropped an incomplete message"},
        {"\x01", "instance channel: dropped an incomplete message"},
    };
    for (const auto& c : cases) {
        logs.clear();
        SCOPED_TRACE(c.bytes);
        // Not compared with 0, because an incomplete message gets no verdict and gives -1.
        EXPECT_NE(sendRaw(server->socketPath(), c.bytes), 1) << c.log;
        ASSERT_TRUE(runUntil([&] { return !logs.empty(); }));
        EXPECT_EQ(logs, std::vector<std::string>{c.log});
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(reopens, 0);
    // Still listening afterwards.
    EXPECT_EQ(sendRaw(server->socketPath(), frame(6, "reopen")), 1);
}

TEST_F(HandoverTest, OneListenerPerFolderAndStaleSocketsAreReplaced) {
    server = listen();
    ASSERT_TRUE(server);
    std::string error;
    // Fails while the first listener lives, and must leave that listener's socket in place.
    EXPECT_FALSE(listen(&error));
    auto socketPath = server->socketPath();
    EXPECT_EQ(error, "another instance is listening on " + socketPath.string());
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_FALSE(handOver({}, socket()));  // nobody listens

    // A socket left by an instance that crashed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = addressOf(socketPath);
    // Binding creates the socket file and closing the descriptor leaves it behind with nobody
    // listening, just as after a crash. The next start has to tell it from a live socket and
    // replace it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    server = listen(&error);
    ASSERT_TRUE(server) << error;
    EXPECT_TRUE(handOver({}, socket()));
}

TEST_F(HandoverTest, RefusesAFolderItDoesNotOwnOutright) {
    std::filesystem::create_directories(root / "elsewhere");
    // The link leads to a perfectly good folder and is refused all the same, since the folder
    // itself must not be a symlink.
    std::filesystem::create_directory_symlink(root / "elsewhere", folder);
    std::string error;
    EXPECT_FALSE(listen(&error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;

    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    // A folder of our own that is open to everyone is accepted, but its mode is narrowed from 0777
    // to 0700.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    server = listen(&error);
    ASSERT_TRUE(server) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HandoverTest, AnotherUserCannotConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    server = listen();
    ASSERT_TRUE(server);
    // Built before the fork, so the child has little left to do but make system calls; only the
    // forking thread lives on in it.
    auto addr = addressOf(server->socketPath());
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because without root's user id the process could no longer change
        // it. The child exits with 2 if it could not switch, 1 if it connected and 0 if it was
        // kept out. _exit skips the cleanup that belongs to the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UrlHandover, RecognisesAppUrls) {
    EXPECT_TRUE(isAppURL("ondrel://auth/complete?token=a%20b"));
    EXPECT_TRUE(isAppURL("Ondrel:x"));
    for (const char* bad : {"", "ondrel:", "ondrelx://a", "https://a", "ondrel://a b", "ondrel://a\n", "ondrel://\x7f"})
        EXPECT_FALSE(isAppURL(bad)) << bad;
    // 7 bytes of scheme and 8192 of text make 8199, over the limit.
    EXPECT_FALSE(isAppURL("ondrel:" + std::string(kMaxHandedURL, 'a')));
}

TEST(InstanceMessageTest, AStartsArgumentsBecomeAbsolutePathsAndUrls) {
    using Kind = InstanceMessage::Kind;
    struct Case {
        std::vector<std::string> args;
        InstanceMessage message;
    } cases[] = {
        {{"ondrel"}, {Kind::reopen, {}}},
        {{"ondrel", "--launched-as-login-item"}, {Kind::reopen, {}}},
        {{"ondrel", "--ondrel-api", "local"}, {Kind::reopen, {}}},
        {{"ondrel", "a.m4a", "../b/c.mp4", "/abs/d.wav"}, {Kind::open, {"/work/a.m4a", "/b/c.mp4", "/abs/d.wav"}}},
        {{"ondrel", "file:///tmp/a%20b.m4a", "file://localhost/x/y.m4a", "file://elsewhere/z"}, {Kind::open, {"/tmp/a b.m4a", "/x/y.m4a"}}},
        {{"ondrel", "file:/tmp/a.m4a", "FILE:///tmp/b.m4a", "File://LocalHost/c.m4a", "FILE://elsewhere/d.m4a"},
         {Kind::open, {"/tmp/a.m4a", "/tmp/b.m4a", "/c.m4a"}}},
        {{"ondrel", "ondrel://auth/complete?token=t", "x.m4a"}, {Kind::open, {"ondrel://auth/complete?token=t", "/work/x.m4a"}}},
    };
    for (const auto& c : cases) {
        // Only "--ondrel-api" is declared to take a value, so "local" disappears with it. Relative
        // names resolve against /work, and files on the host "elsewhere" are left out without
        // making the start fail.
        auto message = InstanceMessage::of(c.args, "/work", {"--ondrel-api"});
        EXPECT_EQ(message, c.message) << c.args.back();
        // Also shows that a message built from arguments is one the listener accepts, including a
        // reopen without items.
        EXPECT_EQ(InstanceMessage::decode(message.encoded()), message) << "round trip";
    }
}

TEST(InstanceMessageTest, EachBuildKindAndChannelHasItsOwnSocket) {
    EXPECT_EQ(instanceSocketName(false, std::nullopt), "instance.sock");
    EXPECT_EQ(instanceSocketName(true, std::nullopt), "instance-dev.sock");
    EXPECT_EQ(instanceSocketName(true, "e2e-1"), "instance-dev-e2e-1.sock");
    // The slash becomes %2F and the blank %20, while the dots stay; without a slash they are just
    // part of a file name.
    EXPECT_EQ(instanceSocketName(false, "../x y"), "instance-..%2Fx%20y.sock") << "a channel names no other folder";
}

}  // namespace
}  // namespace ondrel::platform::system
