// The installed application updating itself on a private desktop: a copy installed from this build tree
// finds a newer signed release (the same tree with a newer version) on a local feed, and a click on the
// update notice downloads, verifies and swaps it in and starts the new copy; a meeting being recorded is
// asked about first and ended before the swap. A copy in a system folder, or one without the key releases
// are signed with, opens the release page instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/audio/pulse_daemon_fixture.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/app_on_desktop.h"
#include "testing/support/debug_client.h"
#include "testing/support/scoped_env.h"
#include "testing/update_feed/update_feed.h"
// After the test headers: X11 defines None.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppOnDesktop;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a program (no shell) to its end; its exit status (-1 when it did not run) and what it printed.
std::pair<int, std::string> run(std::vector<std::string> args, const fs::path& scratch) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 && ::waitpid(pid, &status, 0) == pid)
        status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return {status, readText(scratch)};
}

// The processes running `program`.
std::vector<pid_t> processesOf(const fs::path& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code readError;
        if (fs::read_symlink(it->path() / "exe", readError) == program) out.push_back(pid_t(std::stoi(name)));
    }
    return out;
}

class UpdateInstallTest : public ::testing::Test {
protected:
    AppOnDesktop desktop;
    testing::UpdateFeedStandIn feed;
    fs::path root = desktop.home();
    fs::path opened = root / "opened.txt";  // what the browser stand-in was asked to open
    std::optional<testing::ScopedEnv> feedVariable, temporary;

    void SetUp() override {
        ASSERT_TRUE(desktop.ready()) << "Xvfb, the session bus or its stand-ins did not start";
        fs::create_directories(root / "tmp");
        temporary.emplace("TMPDIR", (root / "tmp").c_str());
        feedVariable.emplace("ONDREL_UPDATE_FEED", feed.feedUrl().c_str());
        fs::create_directories(root / ".config" / "Ondrel");
        // The debug channel is on, as a release build's is only when asked for.
        std::ofstream(root / ".config" / "Ondrel" / "defaults.json") << R"({"onboarded": true, "debug": true})";
        // The desktop's default browser: a script noting each address it is given.
        fs::create_directories(root / ".local" / "share" / "applications");
        std::ofstream(root / "browser.sh") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
        fs::permissions(root / "browser.sh", fs::perms::owner_all);
        std::ofstream(root / ".local" / "share" / "applications" / "test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\nExec=" << (root / "browser.sh").string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(root / ".config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n";
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "the application's log:\n" << log() << "\nits output:\n" << desktop.output();
        // A copy the swap started is no child of this test.
        for (const auto& program : {root / "apps" / "Ondrel" / "bin" / "ondrel", root / "system" / "usr" / "bin" / "ondrel"})
            for (pid_t pid : processesOf(program)) ::kill(pid, SIGKILL);
        fs::remove(logPath());
        // So the home folder can be removed where the system folder was made read-only.
        std::error_code ec;
        fs::permissions(root / "system" / "usr", fs::perms::owner_all, ec);
    }

    // Whether an installation's work folder is left in the temporary folder.
    bool workFolderLeft() const {
        std::error_code ec;
        for (fs::directory_iterator it(root / "tmp", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("OndrelUpdate-", 0) == 0) return true;
        return false;
    }

    // A release build's log, on the desktop's channel.
    fs::path logPath() const { return "/tmp/ondrel-debug-" + desktop.channel() + ".log"; }
    std::string log() const { return readText(logPath()); }
    bool logHas(const std::string& text, std::chrono::seconds limit = 30s) {
        return desktop.waitFor([&] { return log().find(text) != std::string::npos; }, limit);
    }

    // This build tree installed at `prefix`, made by a release build whose key is the feed's (or by a build
    // given no key).
    void install(const fs::path& prefix, bool withKey = true) {
        auto [status, output] = run({ONDREL_CMAKE_COMMAND, "--install", testing::buildDir().string(), "--prefix", prefix.string()},
                                    root / "install.txt");
        ASSERT_EQ(status, 0) << output;
        const fs::path key = prefix / "share" / "ondrel" / "release-key.pub";
        if (withKey) std::ofstream(key) << feed.key.publicKeyHex << "\n";
        else fs::remove(key);
    }

    // The release of `version`: this tree installed with that version in its bundle information, zipped
    // from its top as a release is.
    std::string releaseArchive(const std::string& version) {
        const fs::path tree = root / "release-tree";
        install(tree);
        auto info = nlohmann::json::parse(readText(tree / "share" / "ondrel" / "Info.json"));
        info["CFBundleShortVersionString"] = version;
        info["CFBundleVersion"] = version;
        std::ofstream(tree / "share" / "ondrel" / "Info.json", std::ios::trunc) << info.dump(2);

        const fs::path file = root / "release.zip";
        int error = 0;
        zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        EXPECT_TRUE(z);
        if (!z) return {};
        std::deque<std::string> links;  // kept, unmoved, until the archive is written
        for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
            const auto name = it->path().lexically_relative(tree).string();
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            zip_int64_t index = -1;
            if (S_ISDIR(st.st_mode)) {
                index = zip_dir_add(z, (name + "/").c_str(), ZIP_FL_ENC_UTF_8);
            } else if (S_ISLNK(st.st_mode)) {
                links.push_back(fs::read_symlink(it->path()).string());
                index = zip_file_add(z, name.c_str(), zip_source_buffer(z, links.back().data(), links.back().size(), 0), ZIP_FL_ENC_UTF_8);
            } else {
                index = zip_file_add(z, name.c_str(), zip_source_file(z, it->path().c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
                zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
            }
            EXPECT_GE(index, 0) << name;
            zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, zip_uint32_t(st.st_mode) << 16);
        }
        EXPECT_EQ(zip_close(z), 0);
        fs::remove_all(tree);
        std::string bytes = readText(file);
        fs::remove(file);
        return bytes;
    }

    void publish(std::string archive) {
        testing::UpdateFeedStandIn::Release release;
        release.tag = "v9.0.0";
        release.archiveName = "Ondrel-9.0.0-Linux.zip";
        release.archive = std::move(archive);
        feed.publish({release});
    }

    // Waits for the update notice; its id.
    std::optional<std::uint32_t> updateNotice() {
        const std::string title = "Ondrel有新版本 9.0.0";
        std::optional<std::uint32_t> id;
        desktop.waitFor([&] {
            const auto& shown = desktop.notifications().shown;
            for (std::size_t i = 0; i < shown.size(); ++i)
                if (shown[i].summary == title) id = desktop.notifications().lastId - std::uint32_t(shown.size() - 1 - i);
            return id.has_value();
        });
        return id;
    }
    // Clicks it, as the user would.
    void click(std::uint32_t notice) {
        desktop.notifications().emit("ActionInvoked", g_variant_new("(us)", notice, "default"));
    }
    bool clickUpdateNotice() {
        auto id = updateNotice();
        if (id) click(*id);
        return id.has_value();
    }

    // The application's debug channel.
    testing::DebugClient debug() const {
        return {root / "run" / "Ondrel" / platform::system::debugSocketName("app.ondrel.desktop.debug." + desktop.channel()), logPath()};
    }

    // The records on disk, each as its session.json holds it.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::error_code ec;
        for (fs::directory_iterator it(root / ".local" / "share" / "Ondrel" / "Sessions", ec), end; !ec && it != end; it.increment(ec))
            if (auto record = nlohmann::json::parse(readText(it->path() / "session.json"), nullptr, false); record.is_object())
                out.push_back(std::move(record));
        return out;
    }

    nlohmann::json identity(const fs::path& program) {
        auto [status, output] = run({program.string(), "--build-identity"}, root / "identity.txt");
        EXPECT_EQ(status, 0) << output;
        return nlohmann::json::parse(output, nullptr, false);
    }
};

TEST_F(UpdateInstallTest, ACopyInItsOwnFolderReplacesItselfWithTheNewReleaseAndStartsIt) {
    const fs::path folder = root / "apps" / "Ondrel", program = folder / "bin" / "ondrel";
    ASSERT_NO_FATAL_FAILURE(install(folder));
    const std::string running = identity(program)["version"];
    publish(releaseArchive("9.0.0"));
    ASSERT_FALSE(HasFailure());

    const pid_t old = desktop.start({}, program);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(logHas("update: checked, latest Linux 9.0.0, running " + running));
    ASSERT_TRUE(clickUpdateNotice());

    // The old copy quits by itself once the release is verified; the swap starts the new one.
    EXPECT_EQ(desktop.exitStatus(old, 120s), 0);
    std::vector<pid_t> next;
    ASSERT_TRUE(desktop.waitFor([&] { return !(next = processesOf(program)).empty(); }, 60s)) << "the new copy did not start";
    EXPECT_TRUE(desktop.waitFor([&] { return desktop.watcher().registered.size() >= 2; }, 60s)) << "its status item";
    auto now = identity(program);
    EXPECT_EQ(now["version"], "9.0.0");
    EXPECT_EQ(now["development"], false);
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "share" / "ondrel" / "Info.json"))["CFBundleShortVersionString"], "9.0.0");
    EXPECT_TRUE(desktop.waitFor([&] { return !workFolderLeft(); })) << "the work folder is removed";
    EXPECT_FALSE(fs::exists(opened)) << "no release page after a success";
    for (pid_t pid : next) ::kill(pid, SIGTERM);
    EXPECT_TRUE(desktop.waitFor([&] { return processesOf(program).empty(); }));
}

TEST_F(UpdateInstallTest, AMeetingBeingRecordedIsAskedAboutAndEndedBeforeTheSwap) {
    // A sound server with speakers and a microphone, and a sign-in to a relay stand-in whose live plan is a
    // live-service stand-in that hears one turn on each leg that connects.
    desktop.useAudio("pulse");
    testing::RelayStandIn relay;
    testing::GeminiLiveStandIn live{"live-token"};
    relay.setLivePlan(live.url("/live"), "live-token", "live-token");
    const testing::LiveScript turn{testing::LiveStep::awaitSetup(), testing::LiveStep::text(testing::live::setupComplete()),
                                   testing::LiveStep::text(testing::live::inputTranscription("Hello everyone.")),
                                   testing::LiveStep::text(testing::live::outputTranscription("大家好。")),
                                   testing::LiveStep::text(testing::live::turnComplete())};
    live.enqueue(turn);
    live.enqueue(turn);
    const fs::path support = root / ".local" / "share" / "Ondrel";
    fs::create_directories(support);
    fs::permissions(support, fs::perms::owner_all);
    {
        std::ofstream auth(support / "ondrel-auth.json");
        auth << nlohmann::json{{"userId", "user-1"}, {"deviceSecret", "secret-1"}, {"relayBaseUrl", relay.url()}}.dump();
    }
    fs::permissions(support / "ondrel-auth.json", fs::perms::owner_read | fs::perms::owner_write);
    desktop.useRelay(relay.url());

    const fs::path folder = root / "apps" / "Ondrel", program = folder / "bin" / "ondrel";
    ASSERT_NO_FATAL_FAILURE(install(folder));
    publish(releaseArchive("9.0.0"));
    ASSERT_FALSE(HasFailure());
    // Started only now: a daemon with no client ends after 20 s, which the install and the release can take.
    platform::audio::testing::PulseDaemon sound;
    SKIP_WITHOUT_SOUND_SERVER(sound);
    ASSERT_TRUE(sound.ready()) << "no private pulseaudio";
    const pid_t old = desktop.start({}, program);
    ASSERT_GT(old, 0);
    // The notice comes before the meeting: none is shown while one runs.
    const auto notice = updateNotice();
    ASSERT_TRUE(notice);

    const auto channel = debug();
    ASSERT_TRUE(logHas("debug control ready"));
    ASSERT_FALSE(channel.send("start:user"));
    ASSERT_TRUE(desktop.waitFor([&] {
        auto all = records();
        return all.size() == 1 && all[0].contains("lines") && !all[0]["lines"].empty();
    })) << "a record with a line";
    EXPECT_FALSE(records()[0].contains("endedAt"));

    // The question comes first: while it shows, nothing is fetched and the record is still open.
    std::set<::Window> before;
    for (const auto& w : desktop.windows()) before.insert(w.id);
    click(*notice);
    ASSERT_TRUE(logHas("update: asking \"正在记录会议\""));
    std::optional<AppOnDesktop::XWindow> question;
    ASSERT_TRUE(desktop.waitFor([&] {
        for (const auto& w : desktop.windows())
            if (!w.overrideRedirect && !before.count(w.id)) question = w;
        return question.has_value();
    })) << "the question's window";
    for (const auto& request : feed.server.requests()) EXPECT_EQ(request.path.find("/download/"), std::string::npos) << request.path;
    EXPECT_FALSE(records()[0].contains("endedAt"));

    // Return answers its first button, "结束并更新" (no window manager gives the dialog the keyboard here). A
    // dialog mapped before GTK has focused its button drops the key, so the key goes again, to every untitled
    // new window (the dialog has no title), until the old copy ends.
    Display* x = desktop.display();
    std::optional<int> exited;
    for (int press = 0; press < 60 && !exited; ++press) {
        for (const auto& w : desktop.windows()) {
            if (w.overrideRedirect || before.count(w.id) || !w.title.empty()) continue;
            XSetInputFocus(x, w.id, RevertToParent, CurrentTime);
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Return), True, CurrentTime);
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Return), False, CurrentTime);
        }
        XFlush(x);
        exited = desktop.exitStatus(old, 2s);
    }

    // The old copy ends the meeting, saves its record and quits; only then does the swap start the new one.
    EXPECT_EQ(exited, 0);
    const auto ended = records();
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(ended[0].contains("lines") && !ended[0]["lines"].empty());
    EXPECT_EQ(ended[0]["lines"][0]["src"], "Hello everyone.");
    EXPECT_TRUE(ended[0].contains("endedAt")) << ended[0].dump();
    std::vector<pid_t> next;
    ASSERT_TRUE(desktop.waitFor([&] { return !(next = processesOf(program)).empty(); }, 60s)) << "the new copy did not start";
    EXPECT_TRUE(desktop.waitFor([&] { return desktop.watcher().registered.size() >= 2; }, 60s)) << "its status item";
    EXPECT_EQ(identity(program)["version"], "9.0.0");
    for (pid_t pid : next) ::kill(pid, SIGTERM);
    EXPECT_TRUE(desktop.waitFor([&] { return processesOf(program).empty(); }));
}

TEST_F(UpdateInstallTest, ACopyInASystemFolderOpensTheReleasePageWithTheReason) {
    // The Debian package's tree, owned by another user as a package's files are by root.
    const fs::path usr = root / "system" / "usr", program = usr / "bin" / "ondrel";
    ASSERT_NO_FATAL_FAILURE(install(usr));
    const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
    for (auto it = fs::recursive_directory_iterator(usr); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), owner, owner), 0);
    ASSERT_EQ(::lchown(usr.c_str(), owner, owner), 0);
    if (::geteuid() != 0) fs::permissions(usr, fs::perms::owner_read | fs::perms::owner_exec);
    publish("not fetched");

    const pid_t app = desktop.start({}, program);
    ASSERT_GT(app, 0);
    ASSERT_TRUE(clickUpdateNotice());
    EXPECT_TRUE(logHas("update install failed: 应用装在系统文件夹里，请用系统的软件包管理器更新"));
    EXPECT_TRUE(desktop.waitFor([&] { return readText(opened) == feed.url("/releases/v9.0.0") + "\n"; }))
        << "opened: " << readText(opened);
    EXPECT_FALSE(workFolderLeft());
    EXPECT_EQ(identity(program)["version"], identity(testing::buildDir() / "bin" / "ondrel")["version"]);
    ::kill(app, SIGTERM);
    EXPECT_EQ(desktop.exitStatus(app), 0);
}

TEST_F(UpdateInstallTest, ACopyWithoutAReleaseKeySaysItCannotCheckSignaturesAndOpensTheReleasePage) {
    const fs::path folder = root / "apps" / "Ondrel", program = folder / "bin" / "ondrel";
    ASSERT_NO_FATAL_FAILURE(install(folder, false));
    publish("not fetched");

    const pid_t app = desktop.start({}, program);
    ASSERT_GT(app, 0);
    ASSERT_TRUE(clickUpdateNotice());
    EXPECT_TRUE(logHas("update install failed: 这份应用无法核对更新包的签名，请从发布页下载新版本"));
    EXPECT_TRUE(desktop.waitFor([&] { return readText(opened) == feed.url("/releases/v9.0.0") + "\n"; }))
        << "opened: " << readText(opened);
    for (const auto& request : feed.server.requests()) EXPECT_EQ(request.path.find("/download/"), std::string::npos) << request.path;
    EXPECT_FALSE(workFolderLeft());
    ::kill(app, SIGTERM);
    EXPECT_EQ(desktop.exitStatus(app), 0);
}

}  // namespace
}  // namespace ondrel
