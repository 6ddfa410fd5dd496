#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/audio/audio_router.h"
#include "app/listening/speech_recognizer.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "platform/runtime/timer.h"

namespace ondrel {

// The on-device recogniser: cuts the audio into lines (a line ends after 0.7 s of quiet once voice was
// heard, or after 45 s of audio), runs one recognition request per line, and delivers drafts and finals
// in line order. It takes part in the process-wide Gate between meeting listening, push-to-talk and
// background work. Nothing creates one on Linux (SpeechRecognizer::forLocale answers none).
class LegacyStream final : public RecognitionStream, public std::enable_shared_from_this<LegacyStream> {
public:
    enum class Role { listen, speak, background, other };

    // Process-wide arbitration, every value under one lock.
    struct Gate {
        struct Values {
            int liveLines = 0;        // lines open in streams that report drafts
            int speakers = 0;         // push-to-talk streams counted as speaking
            int backgroundLines = 0;  // lines open in background streams
            bool meetingWaiting = false;  // a listen stream holds audio back for background lines
            bool operator==(const Values&) const = default;
        };
        static Values read();

    private:
        friend class LegacyStream;
        static std::mutex& lock();
        static Values& values();
    };

    // None when the system has no recogniser for the locale. A speak stream counts itself as speaking
    // until it is done or released. Timers run on the loop the stream was made on.
    static std::shared_ptr<LegacyStream> create(std::string_view locale, bool drafts, Role role,
                                                std::shared_ptr<SpeechRecognizer> recognizer = nullptr);
    ~LegacyStream() override;
    LegacyStream(const LegacyStream&) = delete;
    LegacyStream& operator=(const LegacyStream&) = delete;

    AudioFormat format() const override { return format_; }
    platform::runtime::Channel<Recognition::Piece> results() const override { return results_; }
    void append(PCMBufferPtr buffer) override;
    // Ends the open line, so its final comes without waiting for quiet.
    platform::runtime::Task<void> finalize(double through) override;
    platform::runtime::Task<void> finish() override;
    platform::runtime::Task<void> cancel() override;

    static constexpr double kLoud = 0.01;
    static constexpr double kQuietEnd = 0.7;
    static constexpr double kLongestLine = 45;
    static constexpr double kPreRoll = 0.3;
    static constexpr double kHoldLimit = 12;

private:
    struct Line {
        std::unique_ptr<SpeechRecognizer::Request> request;
        double start = 0;
        std::string draft;
        std::optional<double> endAt;
    };
    struct Held {
        PCMBufferPtr buffer;
        double seconds;
    };

    LegacyStream(std::shared_ptr<SpeechRecognizer> recognizer, bool drafts, Role role);

    // All with the lock held.
    void begin(double at);
    void end();
    void feedOpenLine(const PCMBufferPtr& buffer, double seconds, bool loud);
    void keepAsPreRoll(const PCMBufferPtr& buffer, double seconds);
    void hold(const PCMBufferPtr& buffer, double seconds, bool loud);
    void deliver(int id, std::optional<SpeechRecognizer::Result> result, std::optional<SpeechRecognizer::Error> error);
    void close(int id, std::optional<std::string> text, std::optional<double> end, std::optional<double> confidence);
    void fail(std::exception_ptr error);
    void releaseLines();
    void stopSpeaking();
    void done();
    bool olderLineOpen(int id) const { return !lines_.empty() && lines_.begin()->first < id; }

    const std::shared_ptr<SpeechRecognizer> recognizer_;
    const AudioFormat format_;
    const bool drafts_;
    const Role role_;
    platform::runtime::Channel<Recognition::Piece> results_;
    platform::runtime::RunLoop& loop_;

    // A result handler may come back while the stream is inside the recogniser, so the lock is recursive.
    std::recursive_mutex mutex_;
    std::map<int, Line> lines_;
    std::map<int, platform::runtime::Timer> checks_;
    std::optional<int> current_;
    int nextID_ = 0;
    double fed_ = 0;
    double silence_ = 0;
    bool heardVoice_ = false;
    std::deque<Held> recent_;
    double recentSeconds_ = 0;
    bool holding_ = false;
    bool heldVoice_ = false;
    bool finished_ = false;
    std::optional<platform::runtime::Promise<void>> finishWaiter_;
    std::optional<std::pair<int, Recognition::Piece>> heldDraft_;
    bool spoke_ = false;
};

}  // namespace ondrel
