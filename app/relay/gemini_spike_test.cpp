#include "app/relay/gemini_spike.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/audio/cloud_hearing.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/temp_dir_fixture.h"

extern char** environ;

namespace ondrel {
namespace {

using ondrel::testing::GeminiLiveStandIn;
using ondrel::testing::LiveStep;
using ondrel::testing::RelayStandIn;
namespace live = ondrel::testing::live;

struct Outcome {
    int status = -1;
    std::vector<std::string> lines;
};

std::filesystem::path ondrelProgram() {
    if (const char* dir = std::getenv("ONDREL_BUILD_DIR")) return std::filesystem::path(dir) / "bin" / "ondrel";
    return platform::storage::executablePath().parent_path() / "ondrel";
}

// Runs the ondrel executable and collects its standard output lines.
Outcome runOndrel(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = ondrelProgram().string();
    std::vector<std::string> argStore = {program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = extraEnv;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    Outcome out;
    if (spawned != 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << program;
        return out;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class SpikeTest : public ondrel::testing::TempDirTest {
protected:
    RelayStandIn relay;
    GeminiLiveStandIn live{"token-down"};
    std::filesystem::path authFolder = dirs.root() / "auth";
    std::filesystem::path audioFile = dirs.root() / "speech.wav";

    void SetUp() override {
        relay.setLivePlan(live.url("/live"), "token-up", "token-down");
        ASSERT_FALSE(platform::storage::createPrivateFolder(authFolder));
        nlohmann::json stored = {{"userId", "user-1"}, {"deviceSecret", "secret-1"}, {"relayBaseUrl", relay.url()}};
        ASSERT_FALSE(platform::storage::writePrivateFile(authFolder / "ondrel-auth.json", stored.dump()));
        std::vector<int16_t> tone(8000);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
        auto wav = CloudHearing::wav(tone);
        ASSERT_FALSE(platform::storage::writeAtomically(audioFile, std::string(wav.begin(), wav.end())));
    }

    Outcome spike(std::vector<std::string> extra = {}, std::optional<std::string> target = std::nullopt) {
        std::vector<std::string> args = {"--gemini-spike", audioFile.string()};
        if (target) args.push_back(*target);
        args.insert(args.end(), {"--auth-folder", authFolder.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return runOndrel(args, {"ONDREL_API_BASE_URL=" + relay.url(), "ONDREL_DEBUG_CHANNEL=relay-test"});
    }
};

TEST_F(SpikeTest, TranslatedSpeechRunPrintsTurnsAndSucceeds) {
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(3),
                  LiveStep::text(live::inputTranscription(" Hello ")), LiveStep::text(live::outputTranscription("你好 ")),
                  LiveStep::text(live::modelAudio(std::vector<int16_t>(2400, 100))), LiveStep::text(live::turnComplete()),
                  LiveStep::awaitAudio(5), LiveStep::text(live::inputTranscription(" tail "))});
    auto out = spike();
    EXPECT_EQ(out.status, 0);
    ASSERT_GE(out.lines.size(), 11u);
    EXPECT_EQ(out.lines[0], "relay " + relay.url() + "/");
    EXPECT_EQ(out.lines[1], "audio 0.5 s");
    EXPECT_TRUE(out.lines[2].starts_with("minted live-model in ")) << out.lines[2];
    EXPECT_TRUE(out.lines[2].ends_with(" s, token expires ?")) << out.lines[2];
    EXPECT_TRUE(out.lines[3].starts_with("setup complete in ")) << out.lines[3];
    EXPECT_EQ(out.lines[4], "— turn 1");
    EXPECT_EQ(out.lines[5], "  src: Hello");
    EXPECT_EQ(out.lines[6], "  dst: 你好");
    EXPECT_EQ(out.lines[7], "— unfinished");
    EXPECT_EQ(out.lines[8], "  src:  tail ");
    EXPECT_EQ(out.lines[9], "  dst: ");
    EXPECT_TRUE(out.lines[10].starts_with("sent 45 chunks, got 0.1 s of translated speech (first after ")) << out.lines[10];
    EXPECT_TRUE(out.lines[10].ends_with(" s), 1 turns")) << out.lines[10];
    auto session = nlohmann::json::parse(relay.requests("/api/desktop/translation-sessions").at(0).body);
    EXPECT_EQ(session["userLanguage"], "zh-Hans");
    EXPECT_EQ(session["remoteLanguage"], "en");
    EXPECT_EQ(live.connections().at(0).audio.size(), 45u);
}

TEST_F(SpikeTest, LostLegStopsStreamingAndFails) {
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(2),
                  LiveStep::text(live::inputTranscription("half")), LiveStep::drop()});
    auto out = spike({}, "ja");
    EXPECT_EQ(out.status, 1);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "  src: half"), out.lines.end());
    EXPECT_NE(out.lines.back().find("(first after -1.00 s), 0 turns, lost: websocket closed (code 1006"),
              std::string::npos)
        << out.lines.back();
    EXPECT_EQ(nlohmann::json::parse(relay.requests("/api/desktop/translation-sessions").at(0).body)["userLanguage"], "ja");
}

TEST_F(SpikeTest, EarlyFailuresReportOneLine) {
    EXPECT_EQ(runOndrel({"--gemini-spike"}, {}).status, 2);
    EXPECT_TRUE(runOndrel({"--gemini-spike"}, {}).lines.empty());

    auto notSigned = runOndrel({"--gemini-spike", audioFile.string(), "--auth-folder", (dirs.root() / "none").string()},
                               {"ONDREL_API_BASE_URL=" + relay.url(), "ONDREL_DEBUG_CHANNEL=relay-test"});
    EXPECT_EQ(notSigned.status, 1);
    EXPECT_EQ(notSigned.lines, std::vector<std::string>{"not signed in to " + relay.url() + "/"});

    std::filesystem::remove(audioFile);
    auto unreadable = spike();
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(unreadable.lines.back().starts_with("cannot read " + audioFile.string() + ": "));

    SetUp();
    relay.enqueue("POST", "/api/desktop/translation-sessions", ondrel::testing::RelayReply::json(503, ""));
    auto mint = spike();
    EXPECT_EQ(mint.status, 1);
    EXPECT_EQ(mint.lines.back(), "mint failed: 翻译服务暂不可用");

    live.setToken("other");
    auto refused = spike();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines.back(), "connect failed: 翻译服务断开了（code 0）");

    auto noCaptions = spike({"--captions"});
    EXPECT_EQ(noCaptions.status, 1);
    EXPECT_EQ(noCaptions.lines.back(), "the relay offers no captions");
}

}  // namespace
}  // namespace ondrel
