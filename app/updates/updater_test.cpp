/*
 * Runs the download and installation steps against a local release feed and real folders, and
 * checks the failure text along with what is left on disk. One fixture publishes a release,
 * decodes it into an Update and fetches it; a second builds on it with a fake installed copy and a
 * real zip, and goes on to the swap. A refusal must leave the temporary folder empty and the old
 * program in place, and the tests of early refusals also require that the server saw no request.
 * The last tests cover the work folder's name and the version comparison without a server.
 */
#include "app/updates/updater.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>

#include "app/updates/update_checker.h"
#include "platform/crypto/crypto.h"
#include "testing/support/file_wait.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"
#include "testing/update_feed/update_feed.h"

// POSIX leaves it to the program to declare this; posix_spawn below hands it to the child.
extern char** environ;

namespace ondrel::updates {
namespace {

namespace fs = std::filesystem;
using Release = testing::UpdateFeedStandIn::Release;

// One checksum line; built with append, which GCC's bounds warning does not misread.
std::string sumLine(const std::string& digest, const std::string& name, const char* end = "\n") {
    // Two spaces stand between digest and name, as in the lists sha256sum writes.
    return std::string(digest).append("  ").append(name).append(end);
}
// Well formed as a SHA-256 digest, so a list that holds it fails on the comparison and not on its
// form.
const std::string otherDigest(64, 'a');

// Publishes a release and fetches it into `work`. That folder is not created here:
// fetchVerifiedArchive does so once the addresses and the key have passed.
class FetchVerifiedTest : public testing::MainLoopTest {
protected:
    // Declared before `work`, whose initializer reads it; members are initialized in order of
    // declaration.
    testing::ScopedTempDirs dirs;
    testing::UpdateFeedStandIn feed;
    fs::path work = dirs.tmp() / "OndrelUpdate-test";
    std::vector<double> progress;

    Update publishAndFind(const Release& release) {
        feed.publish({release});
        // The release passes through the feed decoder as a list of one, so the Update is built
        // from JSON and not by hand. Both results are dereferenced unchecked: a release given here
        // must decode and have an archive ending in "-Linux.zip".
        auto releases = UpdateChecker::decode("[" + feed.releaseJson(release) + "]");
        return *UpdateChecker::newest(*releases, {"-Linux.zip"});
    }
    platform::net::Url feedUrl() { return *platform::net::Url::parse(feed.feedUrl()); }

    // The failure text, or "" when the archive was fetched and checked.
    std::string attempt(const Update& update, std::optional<std::string> key = std::nullopt) {
        try {
            // Without a key the feed's own is used. An empty string is a value too and is passed
            // on as it is, which is how a case asks for "no key configured".
            auto archive = testing::runTask(fetchVerifiedArchive(update, feedUrl(), key.value_or(feed.key.publicKeyHex),
                                                                 work, [this](double f) { progress.push_back(f); }));
            if (!archive) return "timed out";
            EXPECT_TRUE(fs::exists(*archive));
            return "";
        } catch (const std::exception& e) {
            // Holds for both kinds of refusal: an early one comes before the folder is created, a
            // later one has the guard in fetchVerifiedArchive remove it.
            EXPECT_FALSE(fs::exists(work)) << "the work folder is removed after a failure";
            return e.what();
        }
    }
};

TEST_F(FetchVerifiedTest, SignedAndMatchingArchiveIsFetchedWithProgress) {
    Release release;
    release.archive = std::string(300000, 'z');
    EXPECT_EQ(attempt(publishAndFind(release)), "");
    // The archive stays on disk after success because the guard is told to keep it; install
    // unpacks it from there.
    EXPECT_EQ(sha256OfFile(work / release.archiveName), platform::crypto::sha256Hex(release.archive));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// The failure text tells how far the chain got: "更新包无效" stands for a missing key, an oversized
// small file or a bad signature, "下载的文件校验不通过" for a list that was accepted but does not vouch for
// the archive.
TEST_F(FetchVerifiedTest, EveryBrokenLinkOfTheChainIsRefused) {
    testing::SigningKey stranger;
    struct Case {
        const char* name;
        std::function<void(Release&)> change;
        std::optional<std::string> key;
        const char* failure;
    } cases[] = {
        {"signature by another key", [&](Release& r) { r.signature = stranger.sign(feed.checksumsFor(r)); }, {}, "更新包无效"},
        {"signature over other bytes", [&](Release& r) { r.signature = feed.key.sign("other"); }, {}, "更新包无效"},
        {"no signature asset", [](Release& r) { r.withSignature = false; }, {}, "更新包无效"},
        {"wrong key configured", [](Release&) {}, stranger.publicKeyHex, "更新包无效"},
        {"no key configured", [](Release&) {}, std::string(), "更新包无效"},
        {"no line for the archive", [](Release& r) { r.checksums = sumLine(otherDigest, "other.zip"); }, {}, "下载的文件校验不通过"},
        {"digest differs", [](Release& r) { r.checksums = sumLine(otherDigest, r.archiveName); }, {}, "下载的文件校验不通过"},
        {"checksum list past its cap", [](Release& r) {
             // The correct line comes first and only newlines follow, so the list is too long by
             // exactly that line's length. It is refused while being read, before its signature is
             // looked at.
             r.checksums = sumLine(platform::crypto::sha256Hex(r.archive), r.archiveName) + std::string(maxChecksumBytes, '\n');
         }, {}, "更新包无效"},
        {"signature past its cap", [&](Release& r) { r.signature = feed.key.sign(feed.checksumsFor(r)) + std::string(maxSignatureBytes, 'x'); }, {}, "更新包无效"},
        {"CRLF checksum list", [](Release& r) {
             // Digest and name are right and only the line ends differ. The expected text is the
             // one for digests, so the list gets past the signature check and is refused when the
             // archive's line is looked up or compared.
             r.checksums = sumLine(otherDigest, "x", "\r\n") + sumLine(platform::crypto::sha256Hex(r.archive), r.archiveName, "\r\n");
         }, {}, "下载的文件校验不通过"},
    };
    for (const auto& c : cases) {
        Release release;
        c.change(release);
        EXPECT_EQ(attempt(publishAndFind(release), c.key), c.failure) << c.name;
    }
}

TEST_F(FetchVerifiedTest, UnsafeOrMissingAddressesAreRefusedBeforeDownloading) {
    auto good = publishAndFind(Release{});
    auto plain = *platform::net::Url::parse("http://example.org/Ondrel-9.0.0-Linux.zip");
    auto ftp = *platform::net::Url::parse("ftp://127.0.0.1/checksums.txt");
    std::vector<std::pair<const char*, Update>> cases;
    auto noZip = good;
    noZip.zip.reset();
    cases.push_back({"no archive", noZip});
    auto noSums = good;
    noSums.checksums.reset();
    cases.push_back({"no checksums", noSums});
    auto httpZip = good;
    httpZip.zip = plain;
    cases.push_back({"http archive on another host", httpZip});
    auto ftpSums = good;
    ftpSums.checksums = ftp;
    cases.push_back({"ftp checksums", ftpSums});
    for (const auto& [name, update] : cases) EXPECT_EQ(attempt(update), "这个版本没有可安装的文件") << name;
    // publishAndFind decodes the JSON directly and asks the server for nothing, so a count of zero
    // proves that the addresses were checked before the first download.
    EXPECT_EQ(feed.server.requestCount(), 0u);
}

TEST_F(FetchVerifiedTest, ArchiveStatusIsReported) {
    auto update = publishAndFind(Release{});
    // Scripts a 404 for the archive's own path. The status is checked before the checksum list is
    // fetched, so the user sees the HTTP error and not a failed verification.
    feed.server.enqueue("GET", update.zip->path(), testing::ScriptedReply::text(404, "gone"));
    EXPECT_EQ(attempt(update), "下载失败（HTTP 404）");
}

// The bytes of a zip holding these files (name, content, executable).
std::string zipBytes(const fs::path& scratch, const std::vector<std::tuple<std::string, std::string, bool>>& files) {
    int error = 0;
    zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, content, executable] : files) {
        // The final 0 tells libzip not to take over the buffer. It reads the content only in
        // zip_close, so `files` must stay alive and unchanged until then.
        auto index = zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), 0);
        // Zip keeps the Unix mode in the upper 16 bits of the external attributes: 0100755 is a
        // regular file that may be executed, 0100644 one that may not.
        zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (executable ? 0100755u : 0100644u) << 16);
    }
    // The archive is written to disk here, so reading it back has to come after.
    zip_close(z);
    std::ifstream in(scratch, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Adds a fake installed copy to the fetch fixture. The copy lies outside dirs.tmp(), so an empty
// temporary folder means that the work folder is gone.
class InstallTest : public FetchVerifiedTest {
protected:
    fs::path installed = dirs.root() / "apps" / "Ondrel";
    fs::path started = dirs.root() / "started";
    bool quitAsked = false;

    // The packed program is a shell script that writes the `started` file, which is how a test
    // learns that the new copy ran. `extra` is pasted in before the closing brace and must bring
    // its own leading comma, as in ,"LSMinimumSystemVersion":"6.1".
    Release releaseWithInfo(const std::string& identifier, const std::string& version, const std::string& extra = "") {
        Release release;
        release.tag = "v" + version;
        release.archiveName = "Ondrel-" + version + "-Linux.zip";
        release.archive = zipBytes(dirs.root() / "scratch.zip",
                                   {{"bin/ondrel", "#!/bin/sh\necho new > '" + started.string() + "'\n", true},
                                    {"share/ondrel/Info.json",
                                     R"({"CFBundleIdentifier":")" + identifier +
                                         R"(","CFBundleShortVersionString":")" + version + R"(")" + extra + "}",
                                     false}});
        return release;
    }
    // Writes the old copy anew at each call, with just the entries installFolderProblem accepts.
    // Its program starts with 'o' and the packed one with '#', so the first byte tells which is in
    // place. The system is fixed at 6.1.0, whatever kernel runs the test.
    InstallTarget target(int pid) {
        fs::create_directories(installed / "bin");
        fs::create_directories(installed / "share/ondrel");
        std::ofstream(installed / "bin/ondrel") << "old";
        std::ofstream(installed / "share/ondrel/Info.json") << R"({"CFBundleIdentifier":"app.ondrel.desktop"})";
        return {installed, "app.ondrel.desktop", feed.key.publicKeyHex, feedUrl(), pid, dirs.tmp(),
                [this] { quitAsked = true; }, {6, 1, 0}};
    }
    // An empty result means that install returned, which is when the swap script has been started,
    // not when the swap is done.
    std::string runInstall(const Update& update, int pid) {
        try {
            auto done = testing::runTask(install(update, target(pid), [](double) {}));
            return done ? "" : "timed out";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

TEST_F(InstallTest, VerifiedReleaseReplacesTheCopyOnceTheProcessEnds) {
    pid_t app = 0;
    char sleepPath[] = "/bin/sleep", sixty[] = "60";
    char* argv[] = {sleepPath, sixty, nullptr};
    ASSERT_EQ(posix_spawn(&app, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // The minimum 6.1 is padded to 6.1.0 and equals the target's system, so this also covers the
    // boundary where a release may still be installed.
    EXPECT_EQ(runInstall(publishAndFind(releaseWithInfo("app.ondrel.desktop", "9.1.0", R"(,"LSMinimumSystemVersion":"6.1")")), app), "");
    EXPECT_TRUE(quitAsked);
    ::kill(app, SIGTERM);
    ::waitpid(app, nullptr, 0);
    // The swap runs in a process of its own, so its result has to be waited for.
    testing::waitForFile(started, [&] { return fs::exists(started); });
    EXPECT_TRUE(fs::exists(started)) << "the new copy was started";
    EXPECT_TRUE(fs::exists(installed / "share/ondrel/Info.json"));
}

// The second case shows that versions must match as written: 9.1 is not accepted for 9.1.0,
// although runs() would treat the two as equal.
TEST_F(InstallTest, WrongIdentityOrVersionLeavesTheRunningCopy) {
    struct Case {
        const char* identifier;
        const char* packedVersion;
    } cases[] = {{"other.app", "9.1.0"}, {"app.ondrel.desktop", "9.1"}};
    for (const auto& c : cases) {
        auto update = publishAndFind(releaseWithInfo(c.identifier, c.packedVersion));
        update.version = "9.1.0";
        EXPECT_EQ(runInstall(update, ::getpid()), "下载的不是预期的版本") << c.identifier;
        EXPECT_EQ(std::ifstream(installed / "bin/ondrel").get(), 'o');
        EXPECT_TRUE(fs::is_empty(dirs.tmp())) << "no work folder left";
    }
    EXPECT_FALSE(quitAsked);
}

TEST_F(InstallTest, ACopyThatCannotBeSwappedIsRefusedFirstWithItsCause) {
    auto update = publishAndFind(releaseWithInfo("app.ondrel.desktop", "9.1.0"));
    const char* system = "应用装在系统文件夹里，请用系统的软件包管理器更新";
    const char* shared = "应用所在的文件夹里还有别的程序，不能整体替换，请手动安装新版本";
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* failure;
    } cases[] = {
        {"no release information", [&] { fs::remove(installed / "share/ondrel/Info.json"); },
         "这份应用不是安装好的发布版本，不能自动更新"},
        {"a prefix shared with other programs", [&] { fs::create_directories(installed / "lib"); }, shared},
        {"another program beside it", [&] { std::ofstream(installed / "bin/other") << "x"; }, shared},
        {"other programs' data", [&] { fs::create_directories(installed / "share/doc"); }, shared},
        {"a copy another user owns", [&] {
             // Root passes the write check whatever the mode bits say, so there the owner is
             // changed instead. For other users, taking away the write bit is enough to make
             // access() fail.
             if (::geteuid() == 0) ASSERT_EQ(::chown(installed.c_str(), 65534, 65534), 0);
             else fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_exec);
         }, system},
    };
    for (const auto& c : cases) {
        fs::remove_all(installed);
        // Builds a sound copy first; the change that follows then spoils one thing only, so the
        // failure text can be put down to it.
        auto t = target(::getpid());
        c.change();
        try {
            testing::runTask(install(update, t, [](double) {}));
            ADD_FAILURE() << c.name << ": installed";
        } catch (const UpdateFailure& f) {
            EXPECT_STREQ(f.what(), c.failure) << c.name;
        }
        // Gives back the write permission the last case may have taken, without which the folder's
        // contents could not be deleted.
        fs::permissions(installed, fs::perms::owner_all);
    }
    EXPECT_EQ(feed.server.requestCount(), 0u);
    EXPECT_FALSE(quitAsked);
}

TEST_F(InstallTest, AnArchiveLargerThanTheFeedSaysIsRefusedAsItArrives) {
    using Chunk = testing::ScriptedReply::Chunk;
    struct Case {
        const char* name;
        testing::ScriptedReply reply;
        std::int64_t statedSize = 0;  // what the feed states in place of the archive's size (0: its size)
    };
    // Far more than loopback's socket buffers hold, so the stand-in sees the client hang up mid-body.
    auto announced = [] {
        return testing::ScriptedReply::text(200, std::string(64'000'000, 'x'), "application/zip");
    };
    // No length given, and the body keeps coming: only counting what arrives stops it.
    auto endless = [] {
        testing::ScriptedReply r;
        r.headers = {{"Content-Type", "application/zip"}};
        // 800,000 bytes in all, while the stated size is checked below to be under 300,000: the
        // limit is passed by the end of the third chunk at the latest.
        for (int i = 0; i < 8; ++i) r.chunks.push_back(Chunk{std::chrono::milliseconds(0), std::string(100'000, 'x')});
        r.hangAfterBody = true;
        return r;
    };
    // The feed is not signed: a size it states past the ceiling does not raise the ceiling.
    auto pastTheCeiling = [] {
        testing::ScriptedReply r = testing::ScriptedReply::text(200, std::string(1000, 'x'), "application/zip");
        // The feed's 1,000,000,000,000 is lowered to maxArchiveBytes, and this length is one byte
        // above that. The body has only 1,000 bytes, so the refusal must come from the announced
        // length.
        r.statedLength = maxArchiveBytes + 1;
        return r;
    };
    const Case cases[] = {{"a length past the size", announced()},
                          {"a body growing past the size", endless()},
                          {"a length past the ceiling, the feed stating more", pastTheCeiling(), 1'000'000'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases, so its count is compared with the value before each
        // one.
        const auto before = feed.server.abandonedReplies();
        auto update = publishAndFind(releaseWithInfo("app.ondrel.desktop", "9.1.0"));
        // A size of 0 would make the limit maxArchiveBytes, and the 800,000 bytes of the endless
        // body would then stay within it.
        ASSERT_GT(update.size, 0);
        ASSERT_LT(update.size, 300'000);
        if (c.statedSize) update.size = c.statedSize;
        feed.server.enqueue("GET", update.zip->path(), c.reply);
        EXPECT_EQ(runInstall(update, ::getpid()), "下载的文件校验不通过");
        // The server may notice the closed connection only after install has thrown, so the count
        // is waited for.
        EXPECT_TRUE(testing::runUntil([&] { return feed.server.abandonedReplies() > before; }))
            << "the transfer was stopped, not read to its end";
        for (const auto& request : feed.server.requests())
            EXPECT_EQ(request.path.find("checksums"), std::string::npos) << "nothing fetched after the archive";
        EXPECT_TRUE(fs::is_empty(dirs.tmp())) << "no work folder left";
        EXPECT_EQ(std::ifstream(installed / "bin/ondrel").get(), 'o') << "the running copy is untouched";
    }
    EXPECT_FALSE(quitAsked);
}

// The minimum is known only after unpacking, so the work folder has been filled by then and must
// be removed again. The message repeats the minimum as the release wrote it: "7" is compared as
// 7.0.0 but shown as 7.
TEST_F(InstallTest, AReleaseForANewerSystemIsRefused) {
    struct Case {
        const char* minimum;
        const char* failure;
    } cases[] = {{"6.2", "新版本需要 Linux 6.2 或更新版本"}, {"7", "新版本需要 Linux 7 或更新版本"}};
    for (const auto& c : cases) {
        auto update = publishAndFind(
            releaseWithInfo("app.ondrel.desktop", "9.1.0", std::string(R"(,"LSMinimumSystemVersion":")") + c.minimum + "\""));
        EXPECT_EQ(runInstall(update, ::getpid()), c.failure);
        EXPECT_TRUE(fs::is_empty(dirs.tmp())) << "no work folder left";
    }
    EXPECT_FALSE(quitAsked);
}

TEST(UpdateWorkFolder, IsNamedWithAFreshUuid) {
    auto a = newWorkFolder("/tmp"), b = newWorkFolder("/tmp");
    EXPECT_NE(a, b);
    auto name = a.filename().string();
    // A UUID in text form has 36 characters: 32 hex digits in groups of 8, 4, 4, 4 and 12, with
    // four hyphens.
    ASSERT_EQ(name.size(), std::string("OndrelUpdate-").size() + 36);
    EXPECT_EQ(name.substr(0, 13), "OndrelUpdate-");
    // After the 13 characters of the prefix, offset 14 is the first digit of the third group (8 +
    // 1 + 4 + 1), where a random UUID carries its version, 4.
    EXPECT_EQ(name[13 + 14], '4');
}

TEST(MinimumSystem, RunsComparesTheFirstThreeNumbers) {
    struct Case {
        const char* minimum;
        SystemVersion system;
        bool runs;
    };
    // Numbers are compared, not text: 6.10 is above 6.9.99. A higher minor number outweighs the
    // patch, so 14.1.0 satisfies 14.0.1. A fourth number is dropped, and a minimum without numbers
    // counts as 0.0.0, which any system here meets.
    const Case cases[] = {
        {"13", {13, 0, 0}, true},      {"13.5", {13, 4, 9}, false},  {"14.0.1", {14, 1, 0}, true},
        {"beta", {0, 0, 0}, true},     {"", {0, 0, 0}, true},        {"1..2", {1, 2, 0}, true},
        {"1.2.3.9", {1, 2, 3}, true},  {"6.1-rc2", {6, 1, 0}, true}, {"6.10", {6, 9, 99}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runs(c.minimum, c.system), c.runs)
            << c.minimum << " on " << c.system.major << "." << c.system.minor << "." << c.system.patch;
}

}  // namespace
}  // namespace ondrel::updates
