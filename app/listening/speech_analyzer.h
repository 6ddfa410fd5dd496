#pragma once

#include <memory>
#include <string_view>

#include "app/audio/audio_router.h"
#include "app/listening/completion.h"
#include "app/listening/recognition.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/task.h"

namespace ondrel {

// The newer on-device speech analyser the Analyzer stream and the record track are written against: audio
// goes into an input sequence, results come out of another. Linux has none (`forLocale` answers none).
class SpeechAnalyzer {
public:
    struct Result {
        std::string text;
        bool isFinal = false;
        double start = 0;
        double end = 0;
    };
    virtual ~SpeechAnalyzer() = default;
    virtual AudioFormat format() const = 0;
    // The input sequence: one buffer per call, then its end.
    virtual void input(PCMBufferPtr buffer) = 0;
    virtual void finishInput() = 0;
    // Settles everything up to `through` (seconds, kept to milliseconds); may throw.
    virtual platform::runtime::Task<void> finalize(double through) = 0;
    // Settles and finishes through the end of the input; may throw.
    virtual platform::runtime::Task<void> finalizeAndFinishThroughEndOfInput() = 0;
    virtual platform::runtime::Task<void> cancelAndFinishNow() = 0;
    // Ends after the analyser finished or was cancelled.
    virtual platform::runtime::Channel<Result> results() const = 0;

    static std::shared_ptr<SpeechAnalyzer> forLocale(std::string_view locale);
};

// A recognition stream over the speech analyser: every analyser result becomes a piece.
class Analyzer final : public RecognitionStream {
public:
    explicit Analyzer(std::shared_ptr<SpeechAnalyzer> analyzer);
    ~Analyzer() override;
    AudioFormat format() const override { return analyzer_->format(); }
    platform::runtime::Channel<Recognition::Piece> results() const override { return results_; }
    void append(PCMBufferPtr buffer) override { analyzer_->input(std::move(buffer)); }
    platform::runtime::Task<void> finalize(double through) override;
    // Finishes the input, lets the analyser settle (a failure there is logged), then waits for the reader.
    platform::runtime::Task<void> finish() override;
    // Does not wait for the reader.
    platform::runtime::Task<void> cancel() override;

private:
    std::shared_ptr<SpeechAnalyzer> analyzer_;
    platform::runtime::Channel<Recognition::Piece> results_;
    platform::runtime::TaskHandle reader_;
    Completion readerDone_;
};

// The whole-record pass over the speech analyser: its final results are the record's sentences, settled
// through the end of the newest one.
class RecordTrack final : public RecordHearing {
public:
    explicit RecordTrack(std::shared_ptr<SpeechAnalyzer> analyzer);
    ~RecordTrack() override;
    platform::runtime::Channel<Sentences> sentences() const override { return sentences_; }
    void append(PCMBufferPtr buffer) override { analyzer_->input(std::move(buffer)); }
    platform::runtime::Task<void> finish() override;
    platform::runtime::Task<void> cancel() override;

private:
    std::shared_ptr<SpeechAnalyzer> analyzer_;
    platform::runtime::Channel<Sentences> sentences_;
    platform::runtime::TaskHandle reader_;
    Completion readerDone_;
};

}  // namespace ondrel
