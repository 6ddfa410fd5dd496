#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/audio_router.h"
#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/cloud_stream.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/task.h"

namespace ondrel {

// Application-wide recognition state and the factories of cloud streams. (Recognition::Piece lives with
// the stream protocol in app/audio/audio_router.h.)
namespace Recognition {

// One sentence of a whole-recording pass, seconds on the pass's audio clock.
struct Run {
    std::string text;
    double start = 0;
    double end = 0;
    bool operator==(const Run&) const = default;
};

// The hearing hook: WAV bytes of one speech piece (16 kHz mono 16-bit), its seconds, the recognition
// locale hint. Runs on the main loop, never throws, answers nil when nothing usable came back.
using CloudHear = std::function<platform::runtime::Task<std::optional<CloudHeard>>(
    std::vector<uint8_t>, double, std::optional<std::string>)>;

// Installed once by the coordinator while it starts; empty until then. Main thread.
extern CloudHear cloudHear;
// Whether the effective AI configuration offers transcription; written by the coordinator. Main thread.
extern bool serverPreferred;

// An error of the speech layer: a domain, a code and the localised description (what()).
struct SpeechError : std::runtime_error {
    SpeechError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain(std::move(domain)), code(code) {}
    std::string domain;
    int code;
};
// The error an on-device recogniser ends with when dictation is switched off ("OndrelSpeech", 3).
const SpeechError& dictationOff();

// Development switches. In a development build their first values come from the environment
// (ONDREL_RECOGNIZER exactly "legacy" or "cloud", ONDREL_RECORD_TRACK exactly "off"); otherwise false.
// No recogniser choice reads them: every configuration recognises through cloud streams.
struct DevelopmentFlags {
    bool forceLegacy = false;
    bool forceCloud = false;
    bool recordTrackOff = false;

    static DevelopmentFlags read(bool development, const char* recognizer, const char* recordTrack);
    // The debug channel's "recognizer" and "recordTrack" commands.
    void recognizerCommand(std::string_view value);
    void recordTrackCommand(std::string_view value);
};
// Worked out on first use (thread-safe), then writable. Main thread.
DevelopmentFlags& developmentFlags();

// The recognition locales treated as installed: every source language's locale (eight). Does not wait.
std::set<std::string> installedLocales();

// The cloud stream of file import and of the speak engine's preparation: it hears each piece through
// cloudHear with the language, or hears nothing while no hook is installed.
std::shared_ptr<CloudStream> cloudStream(std::optional<std::string> language);
// The push-to-talk recogniser: a cloud stream over `format` that cuts and classifies but never hears, so
// it delivers no piece. `locale` and `drafts` are not used.
std::shared_ptr<RecognitionStream> startNow(std::string_view locale, bool drafts, AudioFormat format);

}  // namespace Recognition

// A whole-record recognition pass: the sentences so far and the audio time up to which they are settled.
class RecordHearing {
public:
    struct Sentences {
        std::vector<Recognition::Run> runs;
        double through = 0;
    };
    virtual ~RecordHearing() = default;
    virtual platform::runtime::Channel<Sentences> sentences() const = 0;
    virtual void append(PCMBufferPtr buffer) = 0;
    virtual platform::runtime::Task<void> finish() = 0;
    virtual platform::runtime::Task<void> cancel() = 0;
};

}  // namespace ondrel
