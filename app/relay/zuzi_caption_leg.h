#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/listening/cloud_segmenter.h"
#include "app/relay/relay_client.h"
#include "platform/runtime/task.h"

namespace ondrel {

// The relay's caption transcriber as a leg: cuts the other side's audio into speech pieces and sends them,
// one at a time and in order, to the transcriber; what was heard comes back as caption lines. When the
// transcriber falls behind, the oldest waiting pieces are dropped. Main thread only.
class ZuziCaptionLeg : public std::enable_shared_from_this<ZuziCaptionLeg> {
public:
    using Transcribe = std::function<platform::runtime::Task<std::optional<RelayClient::CaptionTranscription>>(
        std::vector<uint8_t> wav)>;

    static std::shared_ptr<ZuziCaptionLeg> make(Transcribe transcribe);

    std::function<void(const std::string& original, const std::optional<std::string>& translation,
                       const std::optional<std::string>& language)>
        onLine;
    // The relay refused the transcriber for this user; the leg has closed itself.
    std::function<void()> onDisabled;
    std::function<void(const std::string&)> onLog;

    // 16 kHz mono samples.
    void push(std::span<const float> samples);
    // Ends the piece still being collected (its trailing quiet cut to 150 ms) and queues it.
    void flush();
    // Takes no more audio; a request already with the transcriber completes and its result is dropped.
    void close();

    std::string stats() const;
    bool isClosed() const { return closed_; }
    bool isSending() const { return sending_; }
    std::size_t waiting() const { return queue_.size(); }
    int sent() const { return sent_; }
    int heard() const { return heard_; }
    int dropped() const { return dropped_; }
    int failed() const { return failed_; }

    static constexpr std::size_t kMaxWaiting = 6;

private:
    explicit ZuziCaptionLeg(Transcribe transcribe) : transcribe_(std::move(transcribe)) {}
    void enqueue(CloudSegmenter::Piece piece);
    void sendNext();
    void log(const std::function<std::string()>& message);
    void stop(const char* why);
    static platform::runtime::Task<void> request(std::weak_ptr<ZuziCaptionLeg> weak, std::vector<uint8_t> wav,
                                                 std::size_t samples);

    Transcribe transcribe_;
    CloudSegmenter segmenter_;
    std::deque<CloudSegmenter::Piece> queue_;
    bool sending_ = false;
    bool closed_ = false;
    int sent_ = 0;
    int heard_ = 0;
    int dropped_ = 0;
    int failed_ = 0;
};

}  // namespace ondrel
