#pragma once
// Test support of the importer: recordings made from espeak-ng speech in the formats users import, a
// record store, settings and an AI client talking to the AI stand-in over loopback, the hearing hook the
// coordinator installs (asking the stand-in, or answered by the test), and an on-device translator whose
// answers the test chooses.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/ai_test_fixture.h"
#include "app/import/file_importer.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/recognition.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "platform/audio/audio_file.h"
#include "platform/sound/sound_fixtures_test.h"
#include "platform/storage/defaults.h"
#include "platform/translation/simulated_engine.h"
#include "testing/support/run_program.h"

namespace ondrel::import_test {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
using Piece = Recognition::Piece;

using testing::runProgram;

// Three English sentences with a second of quiet before, between and after them, as a 16 kHz mono WAV,
// and what ffmpeg makes of it.
struct Recordings {
    fs::path folder;
    fs::path wav16k;
    std::vector<double> onsets;  // where each sentence starts, seconds
    double seconds = 0;

    explicit Recordings(fs::path where) : folder(std::move(where)) {
        namespace fixtures = platform::sound::fixtures;
        fs::create_directories(folder);
        const fixtures::Voice voices[] = {{"en-us", "Hello everyone, welcome to the meeting.", 175, 50},
                                          {"en-gb", "The numbers look better this week.", 170, 55},
                                          {"en-us+m7", "Thank you, see you on Friday.", 180, 40}};
        std::vector<float> samples(16000, 0.0f);
        int index = 0;
        for (const auto& voice : voices) {
            onsets.push_back(samples.size() / 16000.0);
            auto said = fixtures::speak(folder, voice, index++);
            samples.insert(samples.end(), said.begin(), said.end());
            samples.insert(samples.end(), 16000, 0.0f);
        }
        seconds = samples.size() / 16000.0;
        wav16k = folder / "speech.wav";
        const auto format = platform::audio::AudioFormat::float32Mono(16000);
        auto file = platform::audio::AudioFile::openForWriting(
            wav16k, {platform::audio::FileType::wav, 16000, 1, 0, platform::audio::CommonFormat::int16}, format);
        auto buffer = platform::audio::PCMBuffer::fromFloats(16000, samples);
        if (file && buffer) {
            file->write(*buffer);
            file->close();
        }
    }
    bool ok() const { return onsets.size() == 3 && fs::exists(wav16k) && seconds > 6; }

    // The speech through `ffmpeg` with the given output options, as `name`.
    fs::path convert(const std::string& name, std::vector<std::string> options) const {
        const fs::path out = folder / name;
        std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-i", wav16k.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out.string());
        return runProgram(args) ? out : fs::path();
    }
    fs::path wav48kStereo() const { return convert("speech48.wav", {"-ar", "48000", "-ac", "2"}); }
    fs::path m4a() const { return convert("speech.m4a", {"-ar", "48000", "-ac", "2", "-c:a", "aac", "-movflags", "+faststart"}); }
    fs::path mp3() const { return convert("speech.mp3", {"-ar", "44100", "-c:a", "libmp3lame"}); }
    // A small video with the speech as its sound track.
    fs::path mp4() const {
        const fs::path out = folder / "speech.mp4";
        return runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=5", "-i",
                           wav16k.string(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac", out.string()})
                   ? out
                   : fs::path();
    }
    // Two seconds of pictures without sound.
    fs::path silentVideo() const {
        const fs::path out = folder / "pictures.mp4";
        return runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=5", "-t", "2",
                           "-c:v", "mpeg4", out.string()})
                   ? out
                   : fs::path();
    }
};

// The on-device translator: answers what `answer` gives (nothing by default) and counts the calls and how
// many run at once. The importer asks it only while the platform reports a translator (the fixture's
// simulated one; `translatesOnDevice` false answers as Linux does).
class ScriptedTranslation : public TranslationService {
public:
    explicit ScriptedTranslation(std::shared_ptr<RivoZuvizo> dora) : TranslationService(std::move(dora)) {}
    std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string&) {
        return std::optional<std::string>();
    };
    // How long each call takes on the run loop's clock.
    runtime::Duration delay{0};
    int calls = 0;
    int running = 0;
    int mostAtOnce = 0;
    std::vector<std::string> texts;

    Task<std::optional<std::string>> viaApple(std::string text, std::string, std::string) override {
        ++calls;
        mostAtOnce = std::max(mostAtOnce, ++running);
        texts.push_back(text);
        if (delay.count() > 0) co_await runtime::sleepFor(delay);
        --running;
        co_return answer(text);
    }
};

// A hearing hook whose answers the test gives, piece by piece: immediately from `replies` (in order;
// then `otherwise`), or held until the test answers when `hold` is set. A reply of
// "fail" is a failed request, counted as the coordinator's hook counts it.
struct ScriptedHearing {
    struct Call {
        std::optional<std::string> locale;
        double seconds = 0;
    };
    std::vector<std::optional<CloudHeard>> replies;
    std::optional<CloudHeard> otherwise;  // the answer once `replies` have run out
    std::vector<bool> failures;  // by call index
    bool hold = false;
    std::vector<Call> calls;
    std::vector<runtime::Promise<std::optional<CloudHeard>>> held;
    std::weak_ptr<FileImporter> importer;

    Recognition::CloudHear hook() {
        return [this](std::vector<uint8_t>, double seconds,
                      std::optional<std::string> locale) -> runtime::Task<std::optional<CloudHeard>> {
            return answer(this, seconds, std::move(locale));
        };
    }
    static runtime::Task<std::optional<CloudHeard>> answer(ScriptedHearing* self, double seconds,
                                                           std::optional<std::string> locale) {
        const std::size_t index = self->calls.size();
        self->calls.push_back({locale, seconds});
        if (index < self->failures.size() && self->failures[index]) {
            debugLog("import: hear failed: scripted");
            if (auto importer = self->importer.lock()) ++importer->hearFailures;
            co_return std::nullopt;
        }
        if (self->hold) {
            auto [promise, future] = runtime::makePromise<std::optional<CloudHeard>>();
            self->held.push_back(promise);
            co_return co_await future;
        }
        co_return index < self->replies.size() ? self->replies[index] : self->otherwise;
    }
};

// The hearing hook as the coordinator builds it: one chat request with the piece's audio to the AI
// service, towards the target of the hinted language (none: of the language an import is worked in), its
// three-line reply read; a failed request is logged and counted in the importer's hearFailures.
inline runtime::Task<std::optional<CloudHeard>> hearThroughService(std::shared_ptr<RivoZuvizo> dora,
                                                                   std::weak_ptr<FileImporter> importer,
                                                                   const AppSettings& settings, std::vector<uint8_t> wav,
                                                                   double seconds, std::optional<std::string> locale) {
    std::optional<std::string> hint;
    if (locale) {
        const auto& rows = sourceLanguages();
        auto row = std::ranges::find(rows, *locale, &Lang::locale);
        if (row != rows.end()) hint = row->code;
    }
    std::optional<std::string> towards = hint;
    if (auto owner = importer.lock(); owner && !towards) towards = owner->lastLanguage().code;
    const std::string target = settings.resolvedTarget(towards);
    RivoZuvizo::ChatRequest request;
    request.content = CloudHearing::prompt(target, hint, {});
    request.instruction = CloudHearing::instruction(target);
    request.audio = std::string(wav.begin(), wav.end());
    request.priority = RivoZuvizo::Priority::translate;
    auto reply = co_await dora->chat(std::move(request));
    if (!reply) {
        debugLog("import: hear failed: " + reply.error().description);
        if (auto owner = importer.lock()) ++owner->hearFailures;
        co_return std::nullopt;
    }
    co_return CloudHearing::parse(*reply, target, hint, seconds);
}

// A chat completion whose content is the hearing reply's three lines.
inline testing::ScriptedReply heardReply(const std::string& lang, const std::string& original,
                                         const std::string& translation) {
    nlohmann::json body = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", "LANG: " + lang + "\nORIGINAL: " + original +
                                                                           "\nTRANSLATION: " + translation}}},
                      {"finish_reason", "stop"}}}}};
    return testing::ScriptedReply::json(200, body.dump());
}

// An importer over a record store in the test's folders, settings in memory (translation target
// "zh-CN", so English is translated and Chinese is not), and an AI client with a key at the stand-in.
class ImporterTest : public testing::AIClientTest {
protected:
    ImporterTest() {
        settings.target.set("zh-CN");
        platform::translation::setEngine(onDevice);
        translator = std::make_shared<ScriptedTranslation>(client);
        importer = FileImporter::create(store, settings, translator);
        importer->onFinished = [this](const std::string& id) { finished.push_back(id); };
        scripted.importer = importer;
    }
    ~ImporterTest() override {
        for (auto& promise : scripted.held) promise.resolve(std::nullopt);
        if (importer) importer->cancelAll();
        drive([&] { return !importer || !importer->busy(); }, 200);
        Recognition::cloudHear = {};
        importer.reset();
        mainLoop.runUntilIdle();
        platform::translation::setEngine(nullptr);
    }

    const Recordings& recordings() {
        if (!recordings_) recordings_.emplace(dirs.root() / "recordings");
        return *recordings_;
    }

    // The coordinator's hook, asking the stand-in.
    void hearThroughStandIn() {
        Recognition::cloudHear = [this](std::vector<uint8_t> wav, double seconds, std::optional<std::string> locale) {
            return hearThroughService(client, importer, settings, std::move(wav), seconds,
                                      std::move(locale));
        };
    }
    void hearScripted() { Recognition::cloudHear = scripted.hook(); }
    // The stand-in answers hearing requests with these replies in turn, then with nothing heard.
    void scriptService(std::vector<testing::ScriptedReply> replies) {
        for (auto& reply : replies) server.enqueue("POST", "/v1/chat/completions", std::move(reply));
        server.setDefault("POST", "/v1/chat/completions", heardReply("en", "NONE", "NONE"));
    }

    std::vector<std::string> add(std::vector<fs::path> files) {
        auto ids = await(importer->add(std::move(files)));
        return ids ? *ids : std::vector<std::string>{};
    }
    // Runs the loop until no job is left (virtual time moves while no request is open).
    bool finishAll(int rounds = 20000) {
        return drive([&] { return !importer->busy(); }, rounds);
    }
    Session record(const std::string& id) const { return store->session(id).value_or(Session{}); }
    std::optional<FileImporter::Status> status(const std::string& id) const {
        auto found = store->session(id);
        return found ? importer->status(*found) : std::nullopt;
    }
    bool logged(const std::string& line) const {
        const auto lines = logLines();
        return std::ranges::find(lines, line) != lines.end();
    }
    runtime::MonoTime now() { return mainLoop.loop().now(); }
    bool loggedPrefix(const std::string& prefix) const {
        return std::ranges::any_of(logLines(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> texts(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& line : record(id).lines) out.push_back(line.src);
        return out;
    }

    std::shared_ptr<platform::storage::MemoryDefaults> defaults = std::make_shared<platform::storage::MemoryDefaults>();
    AppSettings settings{*defaults, false, [] { return std::vector<std::string>{"zh-CN"}; }};
    std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dirs.root() / "Sessions");
    std::shared_ptr<platform::translation::SimulatedEngine> onDevice = std::make_shared<platform::translation::SimulatedEngine>();
    std::shared_ptr<ScriptedTranslation> translator;
    std::shared_ptr<FileImporter> importer;
    ScriptedHearing scripted;
    std::vector<std::string> finished;

private:
    std::optional<Recordings> recordings_;
};

}  // namespace ondrel::import_test
