/*
 * Runs the URL handover end to end over real Unix sockets, with the listener and most senders in
 * one process. The fixture supplies a run loop, a scratch folder and a listener whose hooks append
 * to urls and logs. Good URLs go through handOverURL; malformed messages are built with frame and
 * pushed through sendRaw, because handOverURL sends nothing but app URLs. The hooks run on the
 * loop, so a test waits in runUntil before it compares what arrived.
 */
#include "platform/system/url_handover.h"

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

// The length goes first as four bytes, highest first: 8193 is 0x2001 and becomes 00 00 20 01. It
// is passed apart from the body so that a test can announce more bytes than it sends.
std::string frame(uint32_t length, const std::string& body) {
    std::string out = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    return out + body;
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves a zero from the initialiser as the
    // terminator. The path has to fit, or the address would name another file.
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
    // Only the sending side was shut down, which marks the end of a short message for the listener
    // while its answer can still be read here.
    char verdict;
    ssize_t n = ::recv(fd, &verdict, 1, 0);
    ::close(fd);
    return n == 1 ? verdict : -1;
}

class HandoverTest : public ::testing::Test {
protected:
    runtime::RunLoop loop;
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(20)); }
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("ondrel-handover-" + std::to_string(::getpid()));
    std::filesystem::path folder = root / "Ondrel";
    std::vector<std::string> urls, logs;
    std::unique_ptr<URLHandoverServer> server;

    // Only root is made here. The folder inside it is left to start(), whose permissions the first
    // test checks.
    HandoverTest() {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    // The listener goes first, while the loop and the lists its hooks write to still exist and
    // before its folder is deleted.
    ~HandoverTest() override {
        server.reset();
        std::filesystem::remove_all(root);
    }
    std::unique_ptr<URLHandoverServer> listen(std::string* error = nullptr) {
        return URLHandoverServer::start(
            folder, loop,
            {[this](const std::string& u) { urls.push_back(u); }, [this](const std::string& m) { logs.push_back(m); }},
            error);
    }
};

TEST_F(HandoverTest, ASecondProcessHandsItsUrlToTheListener) {
    server = listen();
    ASSERT_TRUE(server);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(server->socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(handOverURL("ondrel://auth/complete?token=t1&state=s1", folder));
    EXPECT_TRUE(handOverURL("ONDREL://auth/complete?token=t2", folder));
    ASSERT_TRUE(runUntil([&] { return urls.size() == 2; }));
    EXPECT_EQ(urls, (std::vector<std::string>{"ondrel://auth/complete?token=t1&state=s1", "ONDREL://auth/complete?token=t2"}));
    EXPECT_FALSE(handOverURL("https://example.com/", folder));  // never sent
    EXPECT_TRUE(logs.empty());
}

TEST_F(HandoverTest, MessagesThatAreNotAppUrlsAreDroppedWithALogLine) {
    server = listen();
    ASSERT_TRUE(server);
    // The first two lengths match their bodies, so it is the text that fails. The third announces
    // one byte over the limit, the fourth announces 40 bytes and sends 14, and the last ends after
    // one byte of the four-byte length.
    struct Case {
        std::string bytes;
        const char* log;
    } cases[] = {
        {frame(19, "https://example.com"), "url handover: dropped a message that is not an ondrel URL"},
        {frame(15, "ondrel://a b/cd"), "url handover: dropped a message that is not an ondrel URL"},
        {frame(kMaxHandedURL + 1, "ondrel://x"), "url handover: dropped a message of 8193 bytes"},
        {frame(40, "ondrel://short"), "url handover: dropped an incomplete message"},
        {"\x01", "url handover: dropped an incomplete message"},
    };
    for (const auto& c : cases) {
        logs.clear();
        // Both another verdict byte and a connection closed without one (-1) count as a refusal;
        // only 1 means taken.
        EXPECT_NE(sendRaw(server->socketPath(), c.bytes), 1) << c.log;
        ASSERT_TRUE(runUntil([&] { return !logs.empty(); }));
        EXPECT_EQ(logs, std::vector<std::string>{c.log});
    }
    EXPECT_TRUE(urls.empty());
    // Still listening afterwards.
    EXPECT_EQ(sendRaw(server->socketPath(), frame(10, "ondrel://x")), 1);
}

TEST_F(HandoverTest, OneListenerPerFolderAndStaleSocketsAreReplaced) {
    server = listen();
    ASSERT_TRUE(server);
    std::string error;
    EXPECT_FALSE(listen(&error));
    EXPECT_EQ(error, "another instance is listening");
    // A copy, because socketPath() returns a reference and the server is destroyed on the next
    // line.
    auto socketPath = server->socketPath();
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_FALSE(handOverURL("ondrel://x", folder));  // nobody listens

    // A socket left by an instance that crashed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file and closing does not remove it, so the path is occupied with
    // nobody behind it. A plain bind to it would fail with EADDRINUSE.
    auto addr = addressOf(socketPath);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    server = listen(&error);
    ASSERT_TRUE(server) << error;
    EXPECT_TRUE(handOverURL("ondrel://x", folder));
}

TEST_F(HandoverTest, RefusesAFolderItDoesNotOwnOutright) {
    std::filesystem::create_directories(root / "elsewhere");
    // The link leads to a real folder of the same user, so only a check that does not follow links
    // can refuse it.
    std::filesystem::create_directory_symlink(root / "elsewhere", folder);
    std::string error;
    EXPECT_FALSE(listen(&error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;

    // Removes the link, not its target. A real folder with mode 0777 then takes its place, and
    // start() is expected to accept it and tighten it to 0700.
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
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
    auto addr = addressOf(server->socketPath());
    pid_t child = ::fork();
    if (child == 0) {
        // The group changes first, since after setuid the process may no longer do it. Exit code 2
        // means the switch failed, 1 that the connection was made and 0 that it was refused. With
        // _exit the child skips the fixture's clean-up, which would delete the parent's folder.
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
    // The limit covers the whole URL: 7 bytes of scheme and colon plus 8192 make 8199.
    EXPECT_FALSE(isAppURL("ondrel:" + std::string(kMaxHandedURL, 'a')));
    const char* argv[] = {"ondrel", "--flag", "ondrel://auth/complete", "ondrel://second"};
    EXPECT_EQ(appURLArgument(4, argv), "ondrel://auth/complete");
    // With a count of 2 the search ends before the URLs at indexes 2 and 3.
    EXPECT_EQ(appURLArgument(2, argv), std::nullopt);
}

}  // namespace
}  // namespace ondrel::platform::system
