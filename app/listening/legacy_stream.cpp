/*
 * Feeds audio to a recogniser line by line and turns its answers into pieces on a results channel.
 * append measures loudness and either keeps a buffer as pre-roll, holds it, or feeds the open
 * line; begin and end bracket one request, deliver takes its answers and close publishes the final
 * text. A line stays in lines_ after end until its final, an error or a timer closes it, so
 * several can be pending. mutex_ guards the stream's state, and where the Gate lock is needed too,
 * mutex_ is taken first.
 */
#include "app/listening/legacy_stream.h"

#include <cmath>

#include "app/listening/recognition.h"
#include "app/settings/debug_log.h"
#include "platform/text/c_format.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace runtime = platform::runtime;
namespace text = platform::text;

std::mutex& LegacyStream::Gate::lock() {
    static std::mutex m;
    return m;
}

LegacyStream::Gate::Values& LegacyStream::Gate::values() {
    static Values v;
    return v;
}

LegacyStream::Gate::Values LegacyStream::Gate::read() {
    std::lock_guard lock(Gate::lock());
    return values();
}

std::shared_ptr<LegacyStream> LegacyStream::create(std::string_view locale, bool drafts, Role role,
                                                   std::shared_ptr<SpeechRecognizer> recognizer) {
    if (!recognizer) recognizer = SpeechRecognizer::forLocale(locale);
    if (!recognizer) return nullptr;
    return std::shared_ptr<LegacyStream>(new LegacyStream(std::move(recognizer), drafts, role));
}

LegacyStream::LegacyStream(std::shared_ptr<SpeechRecognizer> recognizer, bool drafts, Role role)
    : recognizer_(std::move(recognizer)), format_(recognizer_->format()), drafts_(drafts), role_(role),
      loop_(runtime::RunLoop::main()) {
    // spoke_ remembers that this stream was counted, so stopSpeaking gives the count back exactly
    // once.
    if (role_ == Role::speak) {
        spoke_ = true;
        std::lock_guard lock(Gate::lock());
        ++Gate::values().speakers;
    }
}

// Gives back the gate counts of a stream dropped before it was done. Weak pointers in timers and
// result handlers no longer lock by now, so none can re-enter.
LegacyStream::~LegacyStream() {
    std::lock_guard lock(mutex_);
    stopSpeaking();
    releaseLines();
}

void LegacyStream::append(PCMBufferPtr buffer) {
    if (!buffer || buffer->frameLength() == 0) return;
    const float* samples = buffer->floatChannelData(0);
    if (!samples || buffer->format().sampleRate() <= 0) return;
    // Loudness is the root mean square of the first channel; stride steps over the other channels
    // of interleaved audio. A steady 0.2 gives 0.2, well above kLoud at 0.01.
    double sum = 0;
    const uint32_t stride = buffer->stride();
    for (uint32_t i = 0; i < buffer->frameLength(); ++i) sum += double(samples[i * stride]) * samples[i * stride];
    const bool loud = std::sqrt(sum / buffer->frameLength()) >= kLoud;
    const double seconds = buffer->frameLength() / buffer->format().sampleRate();

    std::lock_guard lock(mutex_);
    if (finished_) return;
    bool busy = false;
    {
        std::lock_guard gate(Gate::lock());
        if (role_ == Role::listen && Gate::values().speakers >= 1) {
            // Push-to-talk has the recogniser: keep the newest 12 s for the next line.
            end();
            hold(buffer, seconds, loud);
            // Dropping old buffers leaves fed_ alone, so fed_ - recentSeconds_ is still the start
            // of the oldest one kept: 21 s fed with 12 s held gives 9 s. The last buffer stays
            // however long it is.
            while (recent_.size() > 1 && recentSeconds_ > kHoldLimit) {
                recentSeconds_ -= recent_.front().seconds;
                recent_.pop_front();
            }
            return;
        }
        if (!current_ && role_ == Role::listen) busy = Gate::values().backgroundLines > 0;
    }
    if (current_) return feedOpenLine(buffer, seconds, loud);
    if (!loud && !holding_) return keepAsPreRoll(buffer, seconds);
    // Older lines still await their finals, or background work runs: hold the audio, up to 12 s.
    if (recentSeconds_ < kHoldLimit && (!lines_.empty() || busy)) {
        if (busy) {
            std::lock_guard gate(Gate::lock());
            Gate::values().meetingWaiting = true;
        }
        return hold(buffer, seconds, loud);
    }
    // Only quiet was held, so there is no speech to open a line for; clearing holding_ lets
    // keepAsPreRoll trim the held audio back to 0.3 s.
    if (!loud && (!holding_ || !heldVoice_)) {
        holding_ = false;
        return keepAsPreRoll(buffer, seconds);
    }
    // Saved because begin clears heardVoice_. Without it, a line whose speech was all in the held
    // audio would not end on the quiet after it.
    const bool hadVoice = heldVoice_;
    holding_ = false;
    heldVoice_ = false;
    begin(fed_ - recentSeconds_);
    for (auto& held : recent_) lines_.at(*current_).request->append(held.buffer);
    recent_.clear();
    recentSeconds_ = 0;
    if (hadVoice) heardVoice_ = true;
    feedOpenLine(buffer, seconds, loud);
}

void LegacyStream::hold(const PCMBufferPtr& buffer, double seconds, bool loud) {
    recent_.push_back({buffer, seconds});
    recentSeconds_ += seconds;
    fed_ += seconds;
    holding_ = true;
    if (loud) heldVoice_ = true;
}

void LegacyStream::feedOpenLine(const PCMBufferPtr& buffer, double seconds, bool loud) {
    Line& line = lines_.at(*current_);
    line.request->append(buffer);
    fed_ += seconds;
    if (loud) {
        silence_ = 0;
        heardVoice_ = true;
    } else {
        silence_ += seconds;
    }
    // Quiet does not end a line before voice was heard. The 45 s count from line.start, so
    // pre-roll and held audio are part of them.
    if ((silence_ >= kQuietEnd && heardVoice_) || fed_ - line.start >= kLongestLine) end();
}

void LegacyStream::keepAsPreRoll(const PCMBufferPtr& buffer, double seconds) {
    recent_.push_back({buffer, seconds});
    recentSeconds_ += seconds;
    // Three 0.1 s buffers add up to slightly more than 0.3 in floating point, so two may remain.
    while (!holding_ && recentSeconds_ > kPreRoll && recent_.size() > 1) {
        recentSeconds_ -= recent_.front().seconds;
        recent_.pop_front();
    }
    fed_ += seconds;
}

// Ids only grow and lines_ is sorted by id, so its first entry is the oldest open line, which
// olderLineOpen relies on. The gate counts raised here are lowered in close or releaseLines.
void LegacyStream::begin(double at) {
    const int id = nextID_++;
    Line line;
    line.start = at >= 0 ? at : 0;
    {
        std::lock_guard gate(Gate::lock());
        auto& g = Gate::values();
        if (drafts_) ++g.liveLines;
        if (role_ == Role::listen) g.meetingWaiting = false;
        if (role_ == Role::background) ++g.backgroundLines;
    }
    current_ = id;
    silence_ = 0;
    heardVoice_ = false;
    auto& stored = lines_.emplace(id, std::move(line)).first->second;
    stored.request = recognizer_->start(drafts_, [weak = weak_from_this(), id](auto result, auto error) {
        if (auto self = weak.lock()) self->deliver(id, std::move(result), std::move(error));
    });
}

// Ends the audio of the open line but leaves it in lines_ to wait for its final. endAt leaves out
// the trailing quiet: 2.7 s fed with 0.7 s of quiet gives 2.0 s.
void LegacyStream::end() {
    if (!current_) return;
    const int id = *current_;
    current_.reset();
    Line& line = lines_.at(id);
    line.endAt = fed_ - silence_;
    line.request->endAudio();
    silence_ = 0;
    // A request that never gives its final is closed with its last draft.
    const auto delay = std::chrono::duration_cast<runtime::Duration>(
        std::chrono::duration<double>((fed_ - line.start) * 2 + 10));
    // For 2.7 s of audio the delay is 15.4 s. The line may close before this task runs, so it is
    // looked up again; otherwise a timer would be left for a line that is gone.
    loop_.post([weak = weak_from_this(), id, delay, &loop = loop_] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (!self->lines_.count(id)) return;
        self->checks_[id] = runtime::Timer::after(delay, [weak, id] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->close(id, std::nullopt, std::nullopt, std::nullopt);
            }
        }, loop);
    });
}

void LegacyStream::deliver(int id, std::optional<SpeechRecognizer::Result> result,
                           std::optional<SpeechRecognizer::Error> error) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(id);
    if (it == lines_.end()) return;
    Line& line = it->second;
    if (result) {
        if (result->isFinal) {
            std::optional<double> end;
            if (!result->segments.empty())
                end = line.start + result->segments.back().timestamp + result->segments.back().duration;
            double weighted = 0;
            std::size_t chars = 0;
            // Weights each segment by its characters and skips those without confidence: 5
            // characters at 0.9 and 6 at 0.6 give 8.1 / 11, about 0.74.
            for (const auto& s : result->segments) {
                if (s.confidence <= 0) continue;
                const std::size_t n = text::graphemes(s.substring).size();
                weighted += s.confidence * static_cast<double>(n);
                chars += n;
            }
            std::optional<double> confidence;
            if (chars > 0) confidence = weighted / static_cast<double>(chars);
            return close(id, result->text, end, confidence);
        }
        line.draft = result->text;
        // One draft is held at a time while an older line is open; a newer one replaces it.
        Recognition::Piece draft{line.draft, false, line.start, fed_, std::nullopt, std::nullopt, std::nullopt};
        if (olderLineOpen(id))
            heldDraft_ = std::make_pair(id, std::move(draft));
        else
            results_.yield(std::move(draft));
        return;
    }
    if (!error) return;
    // This error ends the whole stream; the others below close just this line.
    if (error->domain == "kLSRErrorDomain" && error->code == 201) {
        debugLog("legacy recognizer: Siri and Dictation are off");
        return fail(std::make_exception_ptr(Recognition::dictationOff()));
    }
    if (!(error->domain == "kAFAssistantErrorDomain" && (error->code == 1110 || error->code == 216)))
        debugLog("legacy recognizer line " + std::to_string(id) + ": " + error->domain + " " +
                 std::to_string(error->code) + " " + error->description);
    close(id, std::nullopt, std::nullopt, std::nullopt);
}

void LegacyStream::close(int id, std::optional<std::string> given, std::optional<double> end,
                         std::optional<double> confidence) {
    auto it = lines_.find(id);
    if (it == lines_.end()) return;
    // Taken out of lines_ before cancel, so an answer that cancelling sets off finds no line and
    // cannot close it twice.
    Line line = std::move(it->second);
    lines_.erase(it);
    checks_.erase(id);
    {
        std::lock_guard gate(Gate::lock());
        if (drafts_) --Gate::values().liveLines;
        if (role_ == Role::background) --Gate::values().backgroundLines;
    }
    if (drafts_) {
        const std::string& counted = given ? *given : line.draft;
        debugLog(text::cFormat("legacy line %d: %.1f–%.1f s, %s, %d chars", id, line.start, line.endAt.value_or(fed_),
                               given ? "final" : "draft", static_cast<int>(text::graphemes(counted).size())));
    }
    if (current_ == id) current_.reset();
    if (line.request) line.request->cancel();
    const std::string said = text::trimWhitespaceAndNewlines(given ? *given : line.draft);
    if (!said.empty())
        results_.yield({said, true, line.start, std::max(line.start, end ? *end : line.endAt.value_or(fed_)),
                        confidence, std::nullopt, std::nullopt});
    // The held draft goes out once no older line is open. If its own line has closed meanwhile it
    // is dropped, since it would come after its final.
    if (heldDraft_ && !olderLineOpen(heldDraft_->first)) {
        auto held = std::move(*heldDraft_);
        heldDraft_.reset();
        if (lines_.count(held.first)) results_.yield(std::move(held.second));
    }
    if (finished_ && lines_.empty()) done();
}

void LegacyStream::done() {
    stopSpeaking();
    results_.finish();
    if (finishWaiter_) {
        finishWaiter_->resolve();
        finishWaiter_.reset();
    }
}

void LegacyStream::stopSpeaking() {
    if (!spoke_) return;
    spoke_ = false;
    std::lock_guard gate(Gate::lock());
    --Gate::values().speakers;
}

void LegacyStream::releaseLines() {
    {
        std::lock_guard gate(Gate::lock());
        auto& g = Gate::values();
        const int n = static_cast<int>(lines_.size());
        if (drafts_) g.liveLines -= n;
        if (role_ == Role::listen) g.meetingWaiting = false;
        if (role_ == Role::background) g.backgroundLines -= n;
    }
    for (auto& [id, line] : lines_)
        if (line.request) line.request->cancel();
    lines_.clear();
    checks_.clear();
    current_.reset();
}

// finished_ makes append refuse audio from here on. With the lines gone no close will call done,
// so a waiting finish is released here.
void LegacyStream::fail(std::exception_ptr error) {
    finished_ = true;
    stopSpeaking();
    releaseLines();
    results_.finish(std::move(error));
    if (finishWaiter_) {
        finishWaiter_->resolve();
        finishWaiter_.reset();
    }
}

runtime::Task<void> LegacyStream::finalize(double) {
    std::lock_guard lock(mutex_);
    end();
    co_return;
}

runtime::Task<void> LegacyStream::finish() {
    std::optional<runtime::Future<void>> wait;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        // Held audio has no line yet, so it gets one here; otherwise speech waiting behind another
        // line would be lost.
        if (!current_ && holding_ && !recent_.empty()) {
            holding_ = false;
            begin(fed_ - recentSeconds_);
            for (auto& held : recent_) lines_.at(*current_).request->append(held.buffer);
            recent_.clear();
            recentSeconds_ = 0;
        }
        end();
        if (lines_.empty()) {
            done();
        } else {
            auto [promise, future] = runtime::makePromise<void>();
            finishWaiter_ = promise;
            wait.emplace(std::move(future));
        }
    }
    // The lock is released before this wait, because deliver and the timer need it to close the
    // last line and resolve the promise.
    if (wait) {
        try {
            co_await *wait;
        } catch (const runtime::BrokenPromise&) {
        }
    }
}

runtime::Task<void> LegacyStream::cancel() {
    std::lock_guard lock(mutex_);
    fail(nullptr);
    co_return;
}

}  // namespace ondrel
