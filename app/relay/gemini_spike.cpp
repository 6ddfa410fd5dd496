/*
 * Plays one audio file through the translation service and prints progress to standard output.
 * GeminiSpike::run parses the arguments, checks the sign-in, loads the samples and asks the relay
 * for a plan, then hands over to one of three coroutines: translated speech, captions from a live
 * leg, or captions from the relay's transcriber. Each sets its hooks before streaming, sends the
 * samples in 100 ms chunks with silence appended, waits a bounded time for late results, prints a
 * summary and turns its counts into the exit status. Hooks and coroutine share one struct of
 * counters through a shared_ptr.
 */
#include "app/relay/gemini_spike.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "app/audio/pcm_resampler.h"
#include "app/listening/caption_tracker.h"
#include "app/relay/gemini_live_leg.h"
#include "app/relay/relay_client.h"
#include "app/relay/zuzi_caption_leg.h"
#include "app/settings/debug_log.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using platform::text::interpolate;

namespace {

// Flushes after each line, so a reader on a pipe gets it at once and not when the stdio buffer
// fills.
void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The start must come from the main run loop's clock, because the end is read from it.
double secondsSince(runtime::MonoTime start) {
    return std::chrono::duration<double>(runtime::RunLoop::main().now() - start).count();
}


// The other side's leg of the plan: translated speech, or captions only.
GeminiLiveLeg::Plan remoteLegPlan(const RelayClient::TranslationPlan& plan, const std::string& model, bool captions) {
    GeminiLiveLeg::Plan leg;
    leg.leg = GeminiLiveLeg::Leg::remoteToUser;
    leg.wsURL = plan.wsURL;
    // The caller picks the model: plan.model for speech, the plan's captionModel for captions.
    leg.model = model;
    leg.targetLanguageCode = plan.remoteToUser.targetLanguageCode;
    leg.ephemeralToken = plan.remoteToUser.ephemeralToken;
    leg.expiresAt = plan.remoteToUser.expiresAt;
    // A leg delivers either audio or captions: captions true gives wantsAudio false, and the
    // reverse.
    leg.wantsAudio = !captions;
    leg.captions = captions;
    return leg;
}

// Connects the leg; on failure prints the "connect failed" line, closes the leg and answers false.
runtime::Task<bool> connectOrSay(GeminiLiveLeg& leg) {
    // The message is copied out of the handler, because e no longer exists once the catch block
    // ends.
    std::optional<std::string> failure;
    try {
        co_await leg.connect();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure) co_return true;
    say("connect failed: " + *failure);
    leg.close();
    co_return false;
}

// Streams the samples into a speech leg and reports what the hooks gathered. Returns 0 when at
// least one turn completed and some audio came back, otherwise 1.
runtime::Task<int> translatedSpeech(std::vector<float> samples, RelayClient::TranslationPlan plan) {
    auto leg = GeminiLiveLeg::make(remoteLegPlan(plan, plan.model, false));

    struct Run {
        std::string source, translation;
        long audioSamples = 0;
        std::optional<runtime::MonoTime> firstAudio;
        int turns = 0;
        std::optional<std::string> lost;
    };
    // Each hook holds its own reference, so the counters stay valid for as long as a hook can
    // still be called.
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
        say("  src: " + platform::text::trimWhitespace(run->source));
        say("  dst: " + platform::text::trimWhitespace(run->translation));
        // Empty strings mean that no turn is open; the wait after streaming relies on this.
        run->source.clear();
        run->translation.clear();
    };
    leg->onLost = [run](const std::string& reason) { run->lost = reason; };

    auto connectStart = runtime::RunLoop::main().now();
    // connectOrSay has already closed the leg on failure, so only the status is left to return.
    if (!co_await connectOrSay(*leg)) co_return 1;
    say(platform::text::cFormat("setup complete in %.2f s", secondsSince(connectStart)));
    auto sentStart = runtime::RunLoop::main().now();

    // 64000 zeros are 4 s at 16 kHz, a pause after the last spoken words while the stream goes on.
    samples.insert(samples.end(), 64000, 0.0f);
    // 1600 samples are 100 ms, so one chunk per 100 ms sleep keeps to real time. Hooks can run
    // during the sleep, which is why run->lost is tested again before each chunk.
    for (std::size_t at = 0; at < samples.size() && !run->lost; at += 1600) {
        std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
        leg->push(std::span<const float>(samples.data() + at, n));
        co_await runtime::sleepFor(100ms);
    }
    // Allows up to 6 s (60 checks of 100 ms) for an open turn to complete. Checks that find no
    // pending text, or a lost leg, do not sleep.
    for (int check = 0; check < 60; ++check) {
        if (run->lost || (run->source.empty() && run->translation.empty())) continue;
        co_await runtime::sleepFor(100ms);
    }
    if (!run->source.empty() || !run->translation.empty())
        say("— unfinished\n  src: " + run->source + "\n  dst: " + run->translation);
    // -1 marks a run without audio and prints as "-1.00 s".
    double firstAfter =
        run->firstAudio ? std::chrono::duration<double>(*run->firstAudio - sentStart).count() : -1.0;
    // Translated speech is counted at 24000 samples per second, not the 16000 of the input: 2400
    // samples print as 0.1 s. The temporary string behind c_str() lives until the whole statement
    // ends, so cFormat can read it.
    say(platform::text::cFormat("sent %d chunks, got %.1f s of translated speech (first after %.2f s), %d turns%s",
                                leg->sentChunks(), static_cast<double>(run->audioSamples) / 24000.0, firstAfter,
                                run->turns, run->lost ? (", lost: " + *run->lost).c_str() : ""));
    leg->close();
    co_return run->turns >= 1 && run->audioSamples > 0 ? 0 : 1;
}

// What a caption run counts, shared with the leg's and the tracker's hooks.
struct CaptionRun {
    runtime::MonoTime start = runtime::RunLoop::main().now();
    int lines = 0;
    int interim = 0;
    int translated = 0;
    int failed = 0;
    std::optional<std::string> lost;
    bool disabled = false;

    std::string elapsed() const { return platform::text::cFormat("%5.1f s", secondsSince(start)); }
    // Each final line ends as either translated or failed: with 2 lines, 1 translated and 0
    // failed, 1 < 2 means one is still open.
    bool translationsOutstanding() const { return translated + failed < lines; }
};

// Builds the tracker that both caption paths use: it asks the relay for translations and turns
// tracker events into counts and printed lines. The callbacks hold relay and run by shared_ptr.
// finalLabel carries its own spaces, as it is joined straight to the line number.
std::shared_ptr<CaptionTracker> captionTracker(const std::shared_ptr<CaptionRun>& run, std::string target,
                                               std::shared_ptr<RelayClient> relay, GeminiSpike::Say say,
                                               const char* finalLabel) {
    auto tracker = CaptionTracker::make([relay, target](std::string text, CaptionTracker::Context context) {
        return relay->translateCaption(std::move(text), target, std::move(context));
    });
    tracker->onLog = [say](const std::string& m) { say("  " + m); };
    tracker->onEvent = [run, target, say, finalLabel](const CaptionTracker::Event& e) {
        std::string head = run->elapsed() + "  #" + std::to_string(e.id);
        if (e.kind == CaptionTracker::Event::Kind::source) {
            if (!e.final) {
                // Interim versions of a line are counted for the summary but not printed.
                ++run->interim;
                return;
            }
            ++run->lines;
            say(head + finalLabel + *e.text);
        } else if (e.text) {
            // An empty text still counts as translated: it means that the line needs no
            // translation. A missing text means failure.
            ++run->translated;
            say(head + " caption " + (e.text->empty() ? "(already in " + target + ")" : *e.text));
        } else {
            ++run->failed;
            say(head + " caption FAILED");
        }
    };
    return tracker;
}

}  // namespace

// Needs a plan with a caption model. The leg recognises the speech, the tracker has each line
// translated, and the status is 0 only if there was a line and each one was translated.
runtime::Task<int> GeminiSpike::captions(std::vector<float> samples, RelayClient::TranslationPlan plan,
                                         std::string model, std::string target, std::shared_ptr<RelayClient> relay,
                                         Say say) {
    auto leg = GeminiLiveLeg::make(remoteLegPlan(plan, model, true));

    auto run = std::make_shared<CaptionRun>();
    auto tracker = captionTracker(run, target, relay, say, " final   ");
    // The leg's hook holds the tracker weakly, so it does not keep it alive and does nothing once
    // the tracker is gone.
    std::weak_ptr<CaptionTracker> weakTracker = tracker;
    leg->onCaption = [weakTracker](bool final, const std::string& text) {
        auto t = weakTracker.lock();
        if (!t) return;
        if (final) t->final(text);
        else t->interim(text);
    };
    leg->onLost = [run](const std::string& reason) { run->lost = reason; };

    if (!co_await connectOrSay(*leg)) {
        // connectOrSay closes only the leg, so the tracker has to be closed here.
        tracker->close();
        co_return 1;
    }
    say("captions on " + model + " → " + target);
    // Restarts the clock after connecting, so that elapsed times count from the start of the
    // audio.
    run->start = runtime::RunLoop::main().now();

    samples.insert(samples.end(), 64000, 0.0f);
    for (std::size_t at = 0; at < samples.size() && !run->lost; at += 1600) {
        leg->push(std::span<const float>(samples.data() + at, std::min<std::size_t>(1600, samples.size() - at)));
        co_await runtime::sleepFor(100ms);
    }
    // Waits up to 10 s for translations still open; a lost leg does not cut this short, since they
    // come from the relay.
    for (int check = 0; check < 100; ++check) {
        if (!run->translationsOutstanding()) continue;
        co_await runtime::sleepFor(100ms);
    }
    say(std::to_string(run->lines) + " lines (" + std::to_string(run->interim) + " interim updates, " +
        std::to_string(leg->streamEnds()) + " ended here), " + std::to_string(run->translated) + " translated, " +
        std::to_string(run->failed) + " failed" + (run->lost ? ", lost: " + *run->lost : ""));
    leg->close();
    tracker->close();
    co_return run->lines >= 1 && run->failed == 0 && run->translated == run->lines ? 0 : 1;
}

// Here no live leg is involved: the leg cuts out WAV pieces, the relay transcribes them, and the
// tracker translates lines that came back without a translation.
runtime::Task<int> GeminiSpike::zuziCaptions(std::vector<float> samples,
                                             RelayClient::TranslationPlan::CaptionTranscriber transcriber,
                                             std::string target, std::shared_ptr<RelayClient> relay, Say say) {
    std::string path = transcriber.path;
    auto leg = ZuziCaptionLeg::make([relay, path, target](std::vector<uint8_t> wav) {
        return relay->transcribeCaption(std::move(wav), path, target, std::string("en"));
    });
    auto run = std::make_shared<CaptionRun>();
    auto tracker = captionTracker(run, target, relay, say, " heard   ");
    std::weak_ptr<CaptionTracker> weakTracker = tracker;
    leg->onLine = [run, say, weakTracker](const std::string& text, const std::optional<std::string>& translation,
                                          const std::optional<std::string>& language) {
        // Only announces the gap; the line goes to the tracker either way, with or without its
        // translation.
        if (!translation)
            say(run->elapsed() + "  relay heard " + language.value_or("?") + " without a translation, translating here");
        if (auto t = weakTracker.lock()) t->line(text, translation);
    };
    leg->onLog = [say](const std::string& m) { say("  " + m); };
    leg->onDisabled = [run] { run->disabled = true; };

    say("captions by " + transcriber.model + " through " + transcriber.path + " → " + target);

    // 32000 zeros are 2 s of silence at 16 kHz.
    samples.insert(samples.end(), 32000, 0.0f);
    for (std::size_t at = 0; at < samples.size() && !run->disabled; at += 1600) {
        leg->push(std::span<const float>(samples.data() + at, std::min<std::size_t>(1600, samples.size() - at)));
        co_await runtime::sleepFor(100ms);
    }
    if (!leg->isClosed()) leg->flush();
    // Pieces come first, for up to 30 s, because a line is counted only when its piece is
    // answered. Checked earlier, translationsOutstanding() could be false while lines are still to
    // come.
    for (int check = 0; check < 300; ++check) {
        if (!leg->isSending() && leg->waiting() == 0) continue;
        co_await runtime::sleepFor(100ms);
    }
    for (int check = 0; check < 100; ++check) {
        if (!run->translationsOutstanding()) continue;
        co_await runtime::sleepFor(100ms);
    }
    say(std::to_string(run->lines) + " lines, " + std::to_string(run->translated) + " translated, " +
        std::to_string(run->failed) + " failed; " + leg->stats() + (run->disabled ? "; DISABLED by the relay" : ""));
    // The leg feeds the tracker, so it is closed first.
    leg->close();
    tracker->close();
    co_return run->lines >= 1 && run->failed == 0 && !run->disabled ? 0 : 1;
}

// Resamples whatever rate the file has to the 16 kHz that the chunk sizes and durations here
// assume. A null buffer gives an empty vector, and a run then streams only the silence.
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
    // Without a file after the flag it ends with 2 and prints nothing.
    if (spike == args.end() || spike + 1 == args.end()) co_return 2;
    std::filesystem::path file = *(spike + 1);
    std::string target = "zh-Hans";
    // The target is optional and counts only directly after the file; an argument starting with
    // "--" there leaves zh-Hans in place.
    if (spike + 2 != args.end() && !(spike + 2)->starts_with("--")) target = *(spike + 2);
    bool captions = std::find(args.begin(), args.end(), "--captions") != args.end();

    auto relay = RelayClient::make();
    auto folder = std::find(args.begin(), args.end(), "--auth-folder");
    if (folder != args.end() && folder + 1 != args.end()) {
        // The override must be set before restore(), which then loads the credentials from that
        // folder.
        relay->folderOverride = std::filesystem::path(*(folder + 1));
        relay->restore();
    }
    if (!relay->signedIn()) {
        say("not signed in to " + relay->baseURL().absoluteString());
        co_return 1;
    }
    say("relay " + relay->baseURL().absoluteString());

    // The file is read before the session is requested, so an unreadable one costs no session.
    std::vector<float> samples;
    try {
        samples = load(file);
    } catch (const std::exception& e) {
        say("cannot read " + file.string() + ": " + e.what());
        co_return 1;
    }
    say(platform::text::cFormat("audio %.1f s", static_cast<double>(samples.size()) / 16000.0));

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
        // The transcriber wins when the plan offers both it and a caption model.
        if (plan->captionTranscriber)
            co_return co_await zuziCaptions(std::move(samples), *plan->captionTranscriber, target, relay, say);
        // The qualified name is needed because the local bool captions hides the function.
        if (plan->captionModel)
            co_return co_await GeminiSpike::captions(std::move(samples), *plan, *plan->captionModel, target, relay, say);
        say("the relay offers no captions");
        co_return 1;
    }
    co_return co_await translatedSpeech(std::move(samples), *plan);
}

}  // namespace ondrel
