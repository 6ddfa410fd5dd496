#include "app/relay/gemini_spike.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "app/audio/pcm_resampler.h"
#include "app/relay/gemini_live_leg.h"
#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"

namespace ondrel {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using platform::text::interpolate;

namespace {

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double secondsSince(runtime::MonoTime start) {
    return std::chrono::duration<double>(runtime::RunLoop::main().now() - start).count();
}

std::string trimBlanks(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string format(const char* f, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, f, value);
    return buffer;
}

runtime::Task<int> translatedSpeech(std::vector<float> samples, RelayClient::TranslationPlan plan) {
    GeminiLiveLeg::Plan legPlan;
    legPlan.leg = GeminiLiveLeg::Leg::remoteToUser;
    legPlan.wsURL = plan.wsURL;
    legPlan.model = plan.model;
    legPlan.targetLanguageCode = plan.remoteToUser.targetLanguageCode;
    legPlan.ephemeralToken = plan.remoteToUser.ephemeralToken;
    legPlan.expiresAt = plan.remoteToUser.expiresAt;
    legPlan.wantsAudio = true;
    legPlan.captions = false;
    auto leg = GeminiLiveLeg::make(legPlan);

    struct Run {
        std::string source, translation;
        long audioSamples = 0;
        std::optional<runtime::MonoTime> firstAudio;
        int turns = 0;
        std::optional<std::string> lost;
    };
    auto run = std::make_shared<Run>();
    leg->onTranscript = [run](GeminiLiveLeg::TextKind kind, const std::string& text, bool) {
        (kind == GeminiLiveLeg::TextKind::source ? run->source : run->translation) += text;
    };
    leg->onAudio = [run](std::vector<float> s) {
        run->audioSamples += static_cast<long>(s.size());
        if (!run->firstAudio) run->firstAudio = runtime::RunLoop::main().now();
    };
    leg->onTurnComplete = [run] {
        ++run->turns;
        say("— turn " + std::to_string(run->turns));
        say("  src: " + trimBlanks(run->source));
        say("  dst: " + trimBlanks(run->translation));
        run->source.clear();
        run->translation.clear();
    };
    leg->onLost = [run](const std::string& reason) { run->lost = reason; };

    auto connectStart = runtime::RunLoop::main().now();
    std::optional<std::string> failure;
    try {
        co_await leg->connect();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        say("connect failed: " + *failure);
        leg->close();
        co_return 1;
    }
    say(format("setup complete in %.2f s", secondsSince(connectStart)));
    auto sentStart = runtime::RunLoop::main().now();

    samples.insert(samples.end(), 64000, 0.0f);
    for (std::size_t at = 0; at < samples.size() && !run->lost; at += 1600) {
        std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
        leg->push(std::span<const float>(samples.data() + at, n));
        co_await runtime::sleepFor(100ms);
    }
    for (int check = 0; check < 60; ++check) {
        if (run->lost || (run->source.empty() && run->translation.empty())) continue;
        co_await runtime::sleepFor(100ms);
    }
    if (!run->source.empty() || !run->translation.empty())
        say("— unfinished\n  src: " + run->source + "\n  dst: " + run->translation);
    double firstAfter =
        run->firstAudio ? std::chrono::duration<double>(*run->firstAudio - sentStart).count() : -1.0;
    char line[512];
    std::snprintf(line, sizeof line, "sent %d chunks, got %.1f s of translated speech (first after %.2f s), %d turns%s",
                  leg->sentChunks(), static_cast<double>(run->audioSamples) / 24000.0, firstAfter, run->turns,
                  run->lost ? (", lost: " + *run->lost).c_str() : "");
    say(line);
    leg->close();
    co_return run->turns >= 1 && run->audioSamples > 0 ? 0 : 1;
}

}  // namespace

std::vector<float> GeminiSpike::load(const std::filesystem::path& file) {
    std::string error;
    auto reader = platform::audio::AudioFileReader::open(file, &error);
    if (!reader) throw std::runtime_error(error.empty() ? "cannot open the file" : error);
    auto buffer = reader->readAll();
    if (!buffer) return {};
    PCMResampler resampler(16000);
    return resampler.convert(buffer);
}

runtime::Task<int> GeminiSpike::run(std::vector<std::string> args) {
    auto spike = std::find(args.begin(), args.end(), "--gemini-spike");
    if (spike == args.end() || spike + 1 == args.end()) co_return 2;
    std::filesystem::path file = *(spike + 1);
    std::string target = "zh-Hans";
    if (spike + 2 != args.end() && !(spike + 2)->starts_with("--")) target = *(spike + 2);
    bool captions = std::find(args.begin(), args.end(), "--captions") != args.end();

    auto relay = RelayClient::make();
    auto folder = std::find(args.begin(), args.end(), "--auth-folder");
    if (folder != args.end() && folder + 1 != args.end()) {
        relay->folderOverride = std::filesystem::path(*(folder + 1));
        relay->restore();
    }
    if (!relay->signedIn()) {
        say("not signed in to " + relay->baseURL().absoluteString());
        co_return 1;
    }
    say("relay " + relay->baseURL().absoluteString());

    std::vector<float> samples;
    try {
        samples = load(file);
    } catch (const std::exception& e) {
        say("cannot read " + file.string() + ": " + e.what());
        co_return 1;
    }
    say(format("audio %.1f s", static_cast<double>(samples.size()) / 16000.0));

    auto mintStart = runtime::RunLoop::main().now();
    std::optional<RelayClient::TranslationPlan> plan;
    std::optional<std::string> failure;
    try {
        plan = co_await relay->createTranslationSession(target, "en");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!plan) {
        say("mint failed: " + failure.value_or(""));
        co_return 1;
    }
    std::string expires = "?";
    if (plan->remoteToUser.expiresAt)
        expires = debugLogTimestamp(std::chrono::time_point_cast<std::chrono::microseconds>(*plan->remoteToUser.expiresAt));
    say(interpolate("minted %@ in %.2f s, token expires %@", {plan->model, secondsSince(mintStart), expires}));

    if (captions) {
        // The caption paths need the caption tracker and segmenter of the listening engine.
        if (!plan->captionTranscriber && !plan->captionModel) {
            say("the relay offers no captions");
            co_return 1;
        }
        say("caption paths are not available in this build");
        co_return 1;
    }
    co_return co_await translatedSpeech(std::move(samples), *plan);
}

}  // namespace ondrel
