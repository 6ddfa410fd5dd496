#include "app/relay/gemini_spike.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/audio/cloud_hearing.h"
#include "app/relay/gemini_live_messages.h"
#include "app/settings/dev_build.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/temp_dir_fixture.h"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace ondrel {
namespace {

using ondrel::testing::GeminiLiveStandIn;
using ondrel::testing::LiveStep;
using ondrel::testing::RelayStandIn;
namespace live = ondrel::testing::live;

struct Outcome {
    // Stays -1 when the child did not start or did not exit normally.
    int status = -1;
    std::vector<std::string> lines;
};

// ONDREL_BUILD_DIR wins when set and leads to bin/ondrel below it; otherwise the program is
// expected next to the test executable.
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
    // Only standard output goes into the pipe; standard error stays the one of the test.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string program = ondrelProgram().string();
    std::vector<std::string> argStore = {program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // The pointers lead into the strings of argStore, so it must be complete before they are taken
    // and must not change until the spawn is done. The same holds for envStore and envp, and both
    // arrays need the closing null.
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra variables come first, so a lookup that takes the first match finds them before an
    // inherited one of the same name.
    std::vector<std::string> envStore = extraEnv;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copy of the write end, or read() would never report the end of
    // the output.
    close(pipeFds[1]);
    Outcome out;
    if (spawned != 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << program;
        return out;
    }
    // The output is read to its end before waitpid. The other way round, a child that fills the
    // pipe would block on writing and never exit.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    // A newline at the very end adds no empty entry, while empty lines in between are kept.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The order of the members matters: channelVariable is built from logChannel, and the paths need
// dirs, which the base class has already constructed.
class SpikeTest : public ondrel::testing::TempDirTest {
protected:
    RelayStandIn relay;
    // This is the second token given to setLivePlan in SetUp, the one the child must present for
    // the remote-to-user leg.
    GeminiLiveStandIn live{"token-down"};
    std::filesystem::path authFolder = dirs.root() / "auth";
    std::filesystem::path audioFile = dirs.root() / "speech.wav";
    // The program's log lies in /tmp under a channel's name: a channel of this test's own keeps parallel
    // runs apart, and the file goes with the test.
    std::string logChannel = "relay-test-" + dirs.root().filename().string();
    std::string channelVariable = "ONDREL_DEBUG_CHANNEL=" + logChannel;

    void TearDown() override {
        // Removes the log under both build kinds, so the test need not know which kind the child
        // is. The result is ignored, as at least one of the two may not exist.
        for (bool development : {true, false}) (void)platform::storage::removeItem(DevBuild::logPathFor(development, logChannel));
    }

    // Can be called again within a test to put back the plan, the credentials and the audio file.
    void SetUp() override {
        relay.setLivePlan(live.url("/live"), "token-up", "token-down");
        // The storage calls return a value that tests false on success, hence ASSERT_FALSE.
        ASSERT_FALSE(platform::storage::createPrivateFolder(authFolder));
        nlohmann::json stored = {{"userId", "user-1"}, {"deviceSecret", "secret-1"}, {"relayBaseUrl", relay.url()}};
        ASSERT_FALSE(platform::storage::writePrivateFile(authFolder / "ondrel-auth.json", stored.dump()));
        // 8000 samples at 16 kHz are half a second of a 440 Hz tone, which the child reports as
        // "audio 0.5 s".
        std::vector<int16_t> tone(8000);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
        auto wav = CloudHearing::wav(tone);
        ASSERT_FALSE(platform::storage::writeAtomically(audioFile, std::string(wav.begin(), wav.end())));
    }

    // Two utterances of varying loudness (0.45 s each, 0.75 s apart), as a speaker would make them.
    void writeSpeech() {
        std::vector<int16_t> samples;
        auto frames = [&](int n, bool loud) {
            for (int i = 0; i < n; ++i) {
                // The level changes with each frame and runs from 1600 to 8100 in steps of 650:
                // frames 0, 1, 2 and 3 give 1600, 4200, 6800 and 2250.
                auto level = static_cast<int16_t>(loud ? 1600 + 650 * ((i * 37) % 11) : 0);
                // 480 samples are 30 ms at 16 kHz, so 15 frames make 0.45 s. The sign flips with
                // every sample, so a loud frame swings around zero.
                for (int k = 0; k < 480; ++k) samples.push_back(k % 2 ? level : static_cast<int16_t>(-level));
            }
        };
        frames(15, true);
        frames(25, false);
        frames(15, true);
        auto wav = CloudHearing::wav(samples);
        ASSERT_FALSE(platform::storage::writeAtomically(audioFile, std::string(wav.begin(), wav.end())));
    }

    // The target goes directly after the file, the only place where the program looks for it.
    // Without one, "--auth-folder" stands there and the default zh-Hans applies.
    Outcome spike(std::vector<std::string> extra = {}, std::optional<std::string> target = std::nullopt) {
        std::vector<std::string> args = {"--gemini-spike", audioFile.string()};
        if (target) args.push_back(*target);
        args.insert(args.end(), {"--auth-folder", authFolder.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return runOndrel(args, {"ONDREL_API_BASE_URL=" + relay.url(), channelVariable});
    }
};

// The first line names the base address as given, without trailing slashes and with nothing added.
TEST_F(SpikeTest, FirstLineIsTheBaseAddressExactly) {
    for (const std::string path : {"", "/", "//", "/api", "/api/", "/api///"}) {
        // For "/api///" the last character that is no slash is at 3, so 4 characters stay: "/api".
        // For "", "/" and "//" the search gives npos, and npos + 1 wraps to 0, which leaves an
        // empty path.
        const std::string base = relay.url() + path.substr(0, path.find_last_not_of('/') + 1);
        SCOPED_TRACE(relay.url() + path);
        nlohmann::json stored = {{"userId", "user-1"}, {"deviceSecret", "secret-1"}, {"relayBaseUrl", base}};
        ASSERT_FALSE(platform::storage::writePrivateFile(authFolder / "ondrel-auth.json", stored.dump()));
        // The missing audio file ends the run with status 1 right after the relay line, before a
        // session is requested.
        auto out = runOndrel({"--gemini-spike", (dirs.root() / "missing.wav").string(), "--auth-folder", authFolder.string(),
                              "--relay-api", relay.url() + path},
                             {channelVariable});
        ASSERT_FALSE(out.lines.empty());
        EXPECT_EQ(out.lines[0], "relay " + base);
        EXPECT_EQ(out.status, 1);
    }
}

// The steps play one complete turn and then a transcript that no turn end follows, so one run
// shows both the turn and the "unfinished" output.
TEST_F(SpikeTest, TranslatedSpeechRunPrintsTurnsAndSucceeds) {
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(3),
                  LiveStep::text(live::inputTranscription(" Hello ")), LiveStep::text(live::outputTranscription("你好 ")),
                  LiveStep::text(live::modelAudio(std::vector<int16_t>(2400, 100))), LiveStep::text(live::turnComplete()),
                  LiveStep::awaitAudio(5), LiveStep::text(live::inputTranscription(" tail "))});
    auto out = spike();
    EXPECT_EQ(out.status, 0);
    ASSERT_GE(out.lines.size(), 11u);
    EXPECT_EQ(out.lines[0], "relay " + relay.url());
    EXPECT_EQ(out.lines[1], "audio 0.5 s");
    EXPECT_TRUE(out.lines[2].starts_with("minted live-model in ")) << out.lines[2];
    EXPECT_TRUE(out.lines[2].ends_with(" s, token expires ?")) << out.lines[2];
    EXPECT_TRUE(out.lines[3].starts_with("setup complete in ")) << out.lines[3];
    EXPECT_EQ(out.lines[4], "— turn 1");
    EXPECT_EQ(out.lines[5], "  src: Hello");
    EXPECT_EQ(out.lines[6], "  dst: 你好");
    // The unfinished text is printed in one call with two newlines inside, so it takes up three of
    // the eleven lines.
    EXPECT_EQ(out.lines[7], "— unfinished");
    // Unfinished text keeps its spaces, while the text of a completed turn is trimmed.
    EXPECT_EQ(out.lines[8], "  src:  tail ");
    EXPECT_EQ(out.lines[9], "  dst: ");
    // 8000 samples of tone and 64000 of silence make 72000, which is 45 chunks of 1600. The 2400
    // samples sent back are 0.1 s at 24 kHz.
    EXPECT_TRUE(out.lines[10].starts_with("sent 45 chunks, got 0.1 s of translated speech (first after ")) << out.lines[10];
    EXPECT_TRUE(out.lines[10].ends_with(" s), 1 turns")) << out.lines[10];
    auto session = nlohmann::json::parse(relay.requests("/api/desktop/translation-sessions").at(0).body);
    EXPECT_EQ(session["userLanguage"], "zh-Hans");
    EXPECT_EQ(session["remoteLanguage"], "en");
    // The child has exited, but its connection may not be fully read yet; the count of audio
    // chunks is final only once it has ended.
    ASSERT_TRUE(live.waitFor([](const std::vector<ondrel::testing::LiveConnection>& c) { return !c.empty() && c[0].ended; },
                             std::chrono::seconds(30)));
    EXPECT_EQ(live.connections().at(0).audio.size(), 45u);
}

// The connection drops after a transcript but before any turn or audio, so the pending text is
// still printed and the status is 1.
TEST_F(SpikeTest, LostLegStopsStreamingAndFails) {
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(2),
                  LiveStep::text(live::inputTranscription("half")), LiveStep::drop()});
    auto out = spike({}, "ja");
    EXPECT_EQ(out.status, 1);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "  src: half"), out.lines.end());
    // -1.00 is the program's mark for "no audio came", not a measured time.
    EXPECT_NE(out.lines.back().find("(first after -1.00 s), 0 turns, lost: websocket closed (code 1006"),
              std::string::npos)
        << out.lines.back();
    EXPECT_EQ(nlohmann::json::parse(relay.requests("/api/desktop/translation-sessions").at(0).body)["userLanguage"], "ja");
}

// Goes through the exits of the program in the order it reaches them, each run getting one step
// further than the one before.
TEST_F(SpikeTest, EarlyFailuresReportOneLine) {
    EXPECT_EQ(runOndrel({"--gemini-spike"}, {}).status, 2);
    EXPECT_TRUE(runOndrel({"--gemini-spike"}, {}).lines.empty());

    // The auth folder does not exist, so no credentials are found and this must be the only line.
    auto notSigned = runOndrel({"--gemini-spike", audioFile.string(), "--auth-folder", (dirs.root() / "none").string()},
                               {"ONDREL_API_BASE_URL=" + relay.url(), channelVariable});
    EXPECT_EQ(notSigned.status, 1);
    EXPECT_EQ(notSigned.lines, std::vector<std::string>{"not signed in to " + relay.url()});

    std::filesystem::remove(audioFile);
    auto unreadable = spike();
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(unreadable.lines.back().starts_with("cannot read " + audioFile.string() + ": "));

    // Writes the audio file again, which the step above removed.
    SetUp();
    // The queued 503 serves one request; the next run gets a normal plan again and so reaches the
    // connect step.
    relay.enqueue("POST", "/api/desktop/translation-sessions", ondrel::testing::RelayReply::json(503, ""));
    auto mint = spike();
    EXPECT_EQ(mint.status, 1);
    EXPECT_EQ(mint.lines.back(), "mint failed: 翻译服务暂不可用");

    live.setToken("other");
    auto refused = spike();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines.back(), "connect failed: 翻译服务断开了（code 0）");

    // The wrong live token plays no part here: a plan without transcriber and caption model ends
    // the run before it connects.
    auto noCaptions = spike({"--captions"});
    EXPECT_EQ(noCaptions.status, 1);
    EXPECT_EQ(noCaptions.lines.back(), "the relay offers no captions");
}

// Compares whole lines, unlike hasEvent, which leaves out the elapsed time.
bool has(const Outcome& out, const std::string& line) {
    return std::find(out.lines.begin(), out.lines.end(), line) != out.lines.end();
}

// An event line: the elapsed time ("%5.1f s"), then the rest.
bool hasEvent(const Outcome& out, const std::string& rest) {
    static const std::regex elapsed("^ *[0-9]+\\.[0-9] s");
    for (const auto& line : out.lines) {
        std::smatch m;
        // The time varies from run to run, so only the part after the match is compared, and it
        // must be equal to its last character. The rest starts with the two spaces that follow the
        // time.
        if (std::regex_search(line, m, elapsed) && line.substr(m.length()) == rest) return true;
    }
    return false;
}

// Joins the output into one text for failure messages.
std::string dump(const Outcome& out) {
    std::string all;
    for (const auto& l : out.lines) all += l + "\n";
    return all;
}

TEST_F(SpikeTest, TranscriberCaptionsAreHeardAndTranslated) {
    writeSpeech();
    // Offers a caption model as well as the transcriber, to show which of the two is used.
    relay.setCaptions("cap-model", "/api/desktop/zuzi", "zuzi-asr");
    relay.enqueue("POST", "/api/desktop/zuzi",
                  ondrel::testing::RelayReply::json(200, R"({"heard":true,"original":" hello ","language":"en"})"));
    auto out = spike({"--captions"});
    EXPECT_EQ(out.status, 0) << dump(out);
    EXPECT_TRUE(has(out, "captions by zuzi-asr through /api/desktop/zuzi → zh-Hans")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  relay heard en without a translation, translating here")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #1 heard   hello")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #1 caption 译：hello")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #2 heard   hello there")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #2 caption 你好")) << dump(out);
    EXPECT_EQ(out.lines.back(), "2 lines, 2 translated, 0 failed; zuzi 2 sent, 2 heard, 0 failed, 0 dropped");
    auto pieces = relay.requests("/api/desktop/zuzi");
    // writeSpeech holds two utterances with a pause between them, and each one must arrive as a
    // piece of its own.
    ASSERT_EQ(pieces.size(), 2u);
    auto body = nlohmann::json::parse(pieces[0].body);
    EXPECT_EQ(body["targetLanguage"], "zh-Hans");
    EXPECT_EQ(body["languageHint"], "en");
    EXPECT_TRUE(body["audio"].get<std::string>().starts_with("UklGR"));  // "RIFF"
    EXPECT_TRUE(live.connections().empty());  // the transcriber wins over the caption model
}

// The refusal must end the run early and give status 1, even though no single translation failed.
TEST_F(SpikeTest, TranscriberSwitchedOffByTheRelayFails) {
    writeSpeech();
    relay.setCaptions(std::nullopt, "/api/desktop/zuzi");
    relay.enqueue("POST", "/api/desktop/zuzi",
                  ondrel::testing::RelayReply::json(403, R"({"reason":"transcriber_not_enabled"})"));
    auto out = spike({"--captions"});
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(has(out, "captions by zuzi through /api/desktop/zuzi → zh-Hans")) << dump(out);
    EXPECT_TRUE(has(out, "  zuzi captions: stopping: transcriberNotEnabled")) << dump(out);
    EXPECT_EQ(out.lines.back(),
              "0 lines, 0 translated, 0 failed; zuzi 0 sent, 0 heard, 0 failed, 0 dropped; DISABLED by the relay");
    // One request for two utterances: after the refusal the second is not sent any more.
    EXPECT_EQ(relay.requests("/api/desktop/zuzi").size(), 1u);
}

TEST_F(SpikeTest, CaptionModelCaptionsAreTranslatedThroughTheRelay) {
    writeSpeech();
    relay.setCaptions("cap-model", std::nullopt);
    // The replies are used in order: the first for "hello", the second for "same".
    relay.enqueue("POST", "/api/desktop/caption-translations",
                  ondrel::testing::RelayReply::json(200, R"({"translation":" 你好 "})"));
    relay.enqueue("POST", "/api/desktop/caption-translations",
                  ondrel::testing::RelayReply::json(200, R"({"translation":"Same!"})"));
    // The second transcript is held back until the child has ended its stream once, which ties
    // each line to its own utterance.
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(2),
                  LiveStep::text(live::interimInputTranscription("hel")), LiveStep::text(live::inputTranscription("hello")),
                  LiveStep::awaitStreamEnds(1), LiveStep::text(live::inputTranscription("same"))});
    auto out = spike({"--captions"}, "zh-Hans");
    EXPECT_EQ(out.status, 0) << dump(out);
    EXPECT_TRUE(has(out, "captions on cap-model → zh-Hans")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #1 final   hello")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #1 caption 你好")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #2 final   same")) << dump(out);
    // The answer "Same!" for "same" reaches the program as an empty translation, which it prints
    // as already in the target language and counts as translated.
    EXPECT_TRUE(hasEvent(out, "  #2 caption (already in zh-Hans)")) << dump(out);
    EXPECT_EQ(out.lines.back(), "2 lines (1 interim updates, 2 ended here), 2 translated, 0 failed");
    // The stand-in may still be reading the last frames the process sent.
    ASSERT_TRUE(live.waitFor([](const std::vector<ondrel::testing::LiveConnection>& c) { return c.size() == 1 && c[0].ended; },
                             std::chrono::seconds(30)));
    auto c = live.connections();
    // Compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(*c[0].setup), nlohmann::json::parse(gemini::captionSetup("cap-model")));
    EXPECT_EQ(c[0].streamEnds, 2);
    auto asks = relay.requests("/api/desktop/caption-translations");
    ASSERT_EQ(asks.size(), 2u);
    auto second = nlohmann::json::parse(asks[1].body);
    EXPECT_EQ(second["text"], "same");
    EXPECT_EQ(second["targetLanguage"], "zh-Hans");
    // The request for the second line carries the first one as context.
    ASSERT_EQ(second["context"].size(), 1u);
    EXPECT_EQ(second["context"][0]["source"], "hello");
}

// A lost leg and a failed translation in one run: both must show in the summary, and the line
// counts as failed, not as open.
TEST_F(SpikeTest, CaptionModelCountsFailedTranslationsAndALostLeg) {
    writeSpeech();
    relay.setCaptions("cap-model", std::nullopt);
    // Two error replies for a single line, because the translation is tried twice before the line
    // counts as failed.
    for (int i = 0; i < 2; ++i)
        relay.enqueue("POST", "/api/desktop/caption-translations", ondrel::testing::RelayReply::json(500, ""));
    live.enqueue({LiveStep::awaitSetup(), LiveStep::text(live::setupComplete()), LiveStep::awaitAudio(1),
                  LiveStep::text(live::inputTranscription("hello")), LiveStep::drop()});
    auto out = spike({"--captions"});
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(hasEvent(out, "  #1 final   hello")) << dump(out);
    EXPECT_TRUE(hasEvent(out, "  #1 caption FAILED")) << dump(out);
    EXPECT_EQ(std::count(out.lines.begin(), out.lines.end(), "  caption translation failed: Relay request failed (500)"), 2);
    // Only the beginning is compared, since the number of stream ends that follows depends on how
    // far the audio got before the drop.
    EXPECT_TRUE(out.lines.back().starts_with("1 lines (0 interim updates, ")) << out.lines.back();
    EXPECT_NE(out.lines.back().find("), 0 translated, 1 failed, lost: websocket closed (code 1006"), std::string::npos)
        << out.lines.back();

    // A refused connection must end the caption path with the same message as the speech path.
    live.setToken("other");
    auto refused = spike({"--captions"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.lines.back(), "connect failed: 翻译服务断开了（code 0）");
}

}  // namespace
}  // namespace ondrel
