/*
 * Lets a test put a ListenEngine into a chosen state by hand and read back what it did. make()
 * builds one over the fixture's settings and simulated network path and wires its hooks to
 * members; run() then marks it running with a fake recogniser, without going through start(). From
 * there a test feeds pieces and moves the virtual clock, which fires the engine's timers. Status,
 * subtitle, final and translation hooks share one list, so their relative order can be compared,
 * while timings, state changes and words are kept apart.
 */
#pragma once
// Test support of the listening engine: an engine on a virtual-clock loop with the AI stand-in, a
// recording translation service, a recognizer fake and the hooks written down in order.

#include <gtest/gtest.h>

#include "app/ai/ai_test_fixture.h"
#include "app/listening/completion.h"
#include "app/listening/listen_engine.h"
#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"
#include "platform/text/c_format.h"

namespace ondrel::listening_test {

namespace runtime = platform::runtime;

// A translation service that answers from the test's script at once and records every call with its time.
struct RecordingTranslation final : TranslationService {
    using TranslationService::TranslationService;
    // The time is the main loop's date, so tests can check when a translation was asked for, not
    // just that it was.
    struct Call {
        std::string text, source, target;
        Kind kind;
        runtime::Date at;
    };
    std::vector<Call> calls;
    // None: every provider failed (one failed attempt in the trace).
    std::function<std::optional<std::string>(const std::string&)> reply = [](const std::string& text) {
        // The brackets tell a translation from its source: "hello" becomes "<hello>".
        return "<" + text + ">";
    };
    Task<std::optional<std::string>> translate(std::string text, std::string source, std::string target, Kind kind,
                                               Trace trace) override {
        // Recorded before the reply is asked for, so a call that fails is listed too.
        calls.push_back({text, source, target, kind, runtime::RunLoop::main().date()});
        auto answer = reply(text);
        // One attempt is traced per call, with an error only when the reply is empty; the trace
        // itself may be null.
        if (trace) trace->attempts.push_back({"apple", 0.25, answer ? std::nullopt : std::optional<std::string>("failed")});
        co_return answer;
    }
};

// A recognizer that records its settle requests.
struct FakeRecognizer final : RecognitionStream {
    runtime::Channel<Recognition::Piece> out;
    // The requested end times in call order, including requests that then throw.
    std::vector<double> finalized;
    // Makes finalize throw after noting its time, which leads makeCut into its failure branch and
    // the log line "cut: finalize failed no line open".
    bool failFinalize = false;
    AudioFormat format() const override { return AudioFormat::float32Mono(16000); }
    runtime::Channel<Recognition::Piece> results() const override { return out; }
    // Audio is dropped, so no text ever comes from it.
    void append(PCMBufferPtr) override {}
    runtime::Task<void> finalize(double through) override {
        finalized.push_back(through);
        if (failFinalize) throw std::runtime_error("no line open");
        co_return;
    }
    runtime::Task<void> finish() override {
        out.finish();
        co_return;
    }
    runtime::Task<void> cancel() override {
        out.finish();
        co_return;
    }
};

// These four pick by position, so reordering sourceLanguages() changes which language the tests
// get.
inline const Lang& english() { return sourceLanguages()[0]; }
inline const Lang& japanese() { return sourceLanguages()[1]; }
inline const Lang& chinese() { return sourceLanguages()[2]; }
inline const Lang& german() { return sourceLanguages()[6]; }

// Confidence is the last parameter here but comes before language and translation in the piece, so
// the order differs on purpose between the two lists.
inline Recognition::Piece finalPiece(std::string text, double start, double end,
                                     std::optional<std::string> language = std::nullopt,
                                     std::optional<std::string> translation = std::nullopt,
                                     std::optional<double> confidence = std::nullopt) {
    return {std::move(text), true, start, end, confidence, std::move(language), std::move(translation)};
}
// Drafts start at 0 on the audio clock; only the end varies.
inline Recognition::Piece draftPiece(std::string text, double end) {
    return {std::move(text), false, 0, end, std::nullopt, std::nullopt, std::nullopt};
}

class ListenEngineTest : public ondrel::testing::AIClientTest {
protected:
    ListenEngineTest() {
        settings.target.set("zh-CN");
        service = std::make_shared<RecordingTranslation>(client);
    }
    // The hooks hold a bare pointer to the fixture. Stopping the engines and draining the loop
    // here lets queued work finish while the members still exist.
    ~ListenEngineTest() override {
        for (auto& e : engines) e->stop();
        mainLoop.runUntilIdle();
    }

    // An engine with every hook writing into `events`.
    std::shared_ptr<ListenEngine> make(ListenEngine::Role role = ListenEngine::Role::main, bool withTranslator = true) {
        // Without a translator the engine's pointer is left as created, for tests of that case.
        auto e = ListenEngine::create(settings, role, path);
        if (withTranslator) e->translator = service;
        e->systemLanguages = [this] { return systemLanguages; };
        e->onStatus = [this](const std::string& s) { events.push_back("status " + s); };
        e->onStateChange = [this] { ++stateChanges; };
        e->onSubtitle = [this](const std::string& s, const std::string& t) { events.push_back("subtitle " + s + " | " + t); };
        e->onFinal = [this](const Segment& s, double d) {
            finals.push_back(s);
            // The duration is rounded to one decimal: id 3, "hi" and 1.24 give "final 3 hi 1.2".
            events.push_back("final " + std::to_string(s.id) + " " + s.text + platform::text::cFormat(" %.1f", d));
        };
        e->onTranslated = [this](int id, const std::string& t) { events.push_back("translated " + std::to_string(id) + " " + t); };
        e->onTiming = [this](const SentenceTiming& t) { timings.push_back(t); };
        e->onWords = [this] { ++words; };
        engines.push_back(e);
        return e;
    }
    // Marks the engine running on `lang` with a fake recogniser attached to its router.
    std::shared_ptr<FakeRecognizer> run(ListenEngine& e, const Lang& lang = english()) {
        // The caller gets the fake back to inspect its settle requests; the engine and its router
        // use the same object.
        auto fake = std::make_shared<FakeRecognizer>();
        e.isRunning = true;
        e.activeLang = lang;
        e.recognizer = fake;
        e.router().attach(fake, 0);
        return fake;
    }
    void advance(runtime::Duration d) { mainLoop.advance(d); }
    bool runUntil(const std::function<bool()>& done) { return mainLoop.loop().runUntil(done, std::chrono::seconds(10)); }
    void fixed(const Lang& lang) { settings.sourceMode.set(SourceMode::fixed(lang)); }
    // Compares whole lines, so a part of a line doesn't match.
    bool logged(const std::string& line) const {
        const auto lines = logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> loggedFrom(std::size_t from) const {
        auto lines = logLines();
        // A start past the end is clamped and gives an empty list.
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
    }

    platform::storage::MemoryDefaults defaults;
    // Settings and engines read this through callbacks, so a test can change it after they are
    // built.
    std::vector<std::string> systemLanguages{"en-US"};
    AppSettings settings{defaults, false, [this] { return systemLanguages; }};
    std::shared_ptr<RecordingTranslation> service;
    std::shared_ptr<platform::net::SimulatedPath> path = std::make_shared<platform::net::SimulatedPath>(true);
    // Declared after settings, so these references are released before the settings the engines
    // refer to.
    std::vector<std::shared_ptr<ListenEngine>> engines;
    std::vector<std::string> events;
    std::vector<Segment> finals;
    std::vector<SentenceTiming> timings;
    int stateChanges = 0;
    int words = 0;
};

}  // namespace ondrel::listening_test
