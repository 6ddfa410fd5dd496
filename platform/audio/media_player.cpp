/*
 * Plays a media file on the default output device, with seeking and pitch-preserving speed
 * changes. A decoder thread reads the file, stretches and converts it, and queues blocks in a
 * ring; the device's callback takes them out and moves the position on. Both sides and the
 * player's methods share an Engine under one mutex. Each seek, speed or output change raises a
 * generation number, and sound made for an older generation is dropped. Decoding waits until the
 * first start of the output has told the device's rate and channel count.
 */
#include "platform/audio/media_player.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/ffmpeg_library.h"
#include "platform/runtime/run_loop.h"

namespace ondrel::platform::audio {

namespace {

// Decoded sound kept ahead of the device: enough to ride out a slow decode, little enough that a seek
// or a speed change throws away almost nothing.
constexpr double kAheadSeconds = 0.4;
// At 48 kHz one read is about 85 ms, so the ring is topped up in steps well below kAheadSeconds.
constexpr uint32_t kReadFrames = 4096;

// Time stretching that keeps the pitch (libavfilter's atempo), planar float in and out.
class Tempo {
public:
    // Builds the chain abuffer, atempo, aformat, abuffersink. Any failing step returns null, and
    // the unique_ptr then frees whatever part of the graph exists. The aformat step holds the
    // output to planar float, which process() relies on when it reads the planes.
    static std::unique_ptr<Tempo> make(double tempo, int rate, int channels) {
        auto t = std::unique_ptr<Tempo>(new Tempo);
        t->channels_ = channels;
        t->graph_ = avfilter_graph_alloc();
        if (!t->graph_) return nullptr;
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, channels);
        char described[128] = {};
        av_channel_layout_describe(&layout, described, sizeof described);
        av_channel_layout_uninit(&layout);
        const std::string source = "sample_rate=" + std::to_string(rate) + ":sample_fmt=fltp:channel_layout=" + described +
                                   ":time_base=1/" + std::to_string(rate);
        // As a fraction of whole numbers: FFmpeg reads decimals by the process locale.
        const std::string tempoArgs = "tempo=" + std::to_string(std::lround(tempo * 1000)) + "/1000";
        AVFilterContext* stretch = nullptr;
        AVFilterContext* format = nullptr;
        if (avfilter_graph_create_filter(&t->src_, avfilter_get_by_name("abuffer"), "in", source.c_str(), nullptr, t->graph_) < 0 ||
            avfilter_graph_create_filter(&stretch, avfilter_get_by_name("atempo"), "tempo", tempoArgs.c_str(), nullptr, t->graph_) < 0 ||
            avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format", "sample_fmts=fltp", nullptr, t->graph_) < 0 ||
            avfilter_graph_create_filter(&t->sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, t->graph_) < 0 ||
            avfilter_link(t->src_, 0, stretch, 0) < 0 || avfilter_link(stretch, 0, format, 0) < 0 ||
            avfilter_link(format, 0, t->sink_, 0) < 0 || avfilter_graph_config(t->graph_, nullptr) < 0)
            return nullptr;
        t->frame_ = av_frame_alloc();
        if (!t->frame_) return nullptr;
        return t;
    }
    ~Tempo() {
        av_frame_free(&frame_);
        avfilter_graph_free(&graph_);
    }

    // Stretches `in` (planar float); appends what comes out to `out` (one vector per channel).
    bool process(const PCMBuffer& in, std::vector<std::vector<float>>& out) {
        AVFrame* f = av_frame_alloc();
        if (!f) return false;
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = static_cast<int>(in.format().sampleRate());
        av_channel_layout_default(&f->ch_layout, channels_);
        f->nb_samples = static_cast<int>(in.frameLength());
        // The source's time base is 1/rate, so timestamps count frames: after one buffer of 4096
        // frames the next gets 4096.
        f->pts = pts_;
        pts_ += in.frameLength();
        bool ok = av_frame_get_buffer(f, 0) >= 0;
        for (int c = 0; ok && c < channels_; ++c)
            std::copy_n(in.floatChannelData(static_cast<uint32_t>(c)), in.frameLength(), reinterpret_cast<float*>(f->extended_data[c]));
        // On success the filter takes over the frame's buffers, and the free below releases only
        // the empty frame. On failure it releases the samples too.
        ok = ok && av_buffersrc_add_frame(src_, f) >= 0;
        av_frame_free(&f);
        // Sized even if the filter gives nothing yet, so the caller finds empty planes rather than
        // none.
        out.resize(static_cast<size_t>(channels_));
        // Drains whatever is ready. The filter may hold input back, so one call can yield no
        // frames or more than one buffer's worth.
        while (ok && av_buffersink_get_frame(sink_, frame_) >= 0) {
            for (int c = 0; c < channels_; ++c) {
                const auto* data = reinterpret_cast<const float*>(frame_->extended_data[c]);
                out[static_cast<size_t>(c)].insert(out[static_cast<size_t>(c)].end(), data, data + frame_->nb_samples);
            }
            av_frame_unref(frame_);
        }
        return ok;
    }

private:
    Tempo() = default;
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* src_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFrame* frame_ = nullptr;
    int channels_ = 1;
    int64_t pts_ = 0;
};

}  // namespace

// State shared by the decoder thread in run(), the device callback in pull() and the player's
// methods. Everything that changes after construction is guarded by `m`, apart from `owner`'s use
// on the main thread. The player holds it by shared_ptr and the callback by weak_ptr, so a late
// callback finds it gone instead of dangling.
struct MediaPlayer::Engine {
    std::filesystem::path file;
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;

    // What the decoder is asked for: a generation per seek, speed or output change.
    uint64_t gen = 0;
    // File time in seconds, like `position` and `endTime`; only frame counts are in the device's
    // rate.
    double startAt = 0;
    float tempo = 1;
    double outRate = 48000;
    uint32_t outChannels = 2;
    bool configured = false;  // the output's format is known

    // What it made for the generation `ringGen`: device-format interleaved blocks, each with the file
    // time of its first frame.
    struct Block {
        std::vector<float> samples;
        double start = 0;
        double tempo = 1;
        size_t used = 0;  // samples already played
    };
    std::deque<Block> ring;
    size_t ringFrames = 0;
    // Matches no request at first, so pull() plays silence and ready() says no until the decoder
    // has taken up a generation.
    uint64_t ringGen = UINT64_MAX;
    bool ended = false;  // the decoder reached the end for `ringGen`
    double endTime = 0;

    // Playback, written by the output side.
    bool playing = false;
    double position = 0;
    std::optional<double> duration;
    bool failed = false;
    MediaPlayer* owner = nullptr;  // main thread only
    runtime::RunLoop* loop = nullptr;
    std::thread decoder;

    // Call with `m` held. A failure or the end of the file counts as ready, so a waiter is not
    // left waiting for sound that will not come. Otherwise 0.2 s at 48000 needs 9600 frames, and 0
    // s still needs some. Keep `seconds` within kAheadSeconds, because the decoder stops filling
    // around there.
    bool ready(double seconds) const {
        return failed || (ringGen == gen && (ended || (ringFrames > 0 && ringFrames >= seconds * outRate)));
    }

    // Call with `m` held. The old ring stays until the decoder takes up the new generation;
    // meanwhile ringGen differs from gen and pull() leaves it alone. The position jumps at once,
    // so currentTime() shows the target before any sound of it exists.
    void restart(double at) {
        ++gen;
        startAt = at;
        position = at;
        cv.notify_all();
    }

    // One output cycle: `frames` frames of `channels` interleaved channels.
    void pull(float* out, uint32_t frames, uint32_t channels, const std::weak_ptr<Engine>& self) {
        // Silence comes first, so each early return and a ring that runs dry leave a clean gap
        // rather than old memory.
        std::fill_n(out, static_cast<size_t>(frames) * channels, 0.f);
        bool finished = false;
        {
            std::lock_guard lock(m);
            if (!playing || ringGen != gen) return;
            uint32_t filled = 0;
            // Device channels beyond the ring's stay silent, and ring channels the device lacks
            // are skipped.
            const uint32_t have = std::min(channels, outChannels);
            while (filled < frames && !ring.empty()) {
                Block& b = ring.front();
                const size_t left = (b.samples.size() - b.used) / outChannels;
                const size_t n = std::min<size_t>(left, frames - filled);
                for (size_t i = 0; i < n; ++i)
                    for (uint32_t c = 0; c < have; ++c)
                        out[(filled + i) * channels + c] = b.samples[b.used + i * outChannels + c];
                b.used += n * outChannels;
                filled += static_cast<uint32_t>(n);
                ringFrames -= n;
                // Each played frame covers `tempo` frames' worth of file time: 4800 frames of a
                // block that starts at 10 s, at tempo 1.5 and 48000 Hz, give 10.15 s.
                position = b.start + static_cast<double>(b.used / outChannels) * b.tempo / outRate;
                if (b.used >= b.samples.size()) ring.pop_front();
            }
            // An empty ring alone is only an underrun, and playback goes on when blocks arrive.
            // Together with `ended` it is the end. Clearing `playing` makes later cycles return
            // early, so the stop is posted once.
            if (ring.empty() && ended) {
                playing = false;
                position = std::max(position, endTime);
                finished = true;
            }
        }
        // Wakes the decoder, which may have been waiting for the ring to drop below its mark.
        cv.notify_all();
        // The stop goes to the loop because deviceStop() waits for running callbacks, and calling
        // it from this one would wait on itself. The weak pointer and the `owner` check cover a
        // player destroyed before the task runs.
        if (finished && loop)
            loop->post([self] {
                if (auto e = self.lock(); e && e->owner) e->owner->stopOutput();
            });
    }

    void run() {
        std::string error;
        auto reader = AudioFileReader::open(file, &error);
        {
            std::lock_guard lock(m);
            // The thread lives on without a reader, so later seeks still get their generation
            // answered with `ended`.
            if (!reader) {
                failed = true;
                ended = true;
            } else if (const double d = reader->durationEstimated() ? 0 : reader->duration(); std::isfinite(d) && d > 0) {
                duration = d;
            }
        }
        if (reader && reader->durationEstimated()) {
            // A raw stream's length guessed from its bit rate can be far off: count its packets instead.
            const double measured = reader->measureDuration();
            // Measured without the lock, so the player's methods and the callback are not held up
            // meanwhile.
            std::lock_guard lock(m);
            if (measured > 0) duration = measured;
        }
        cv.notify_all();
        uint64_t mine = UINT64_MAX;
        double start = 0, rate = 48000;
        float stretch = 1;
        uint32_t channels = 2;
        uint64_t produced = 0;
        // Nothing more to read for this generation. A new generation clears it, which lets a seek
        // after the end decode again.
        bool done = false;
        std::unique_ptr<Tempo> tempoFilter;
        std::unique_ptr<AudioConverter> converter;
        while (true) {
            std::unique_lock lock(m);
            // Sleeps until there is a new generation or less than the wanted lead, 19200 frames at
            // 48000 Hz. Nothing is decoded before `configured`, since blocks are made in the
            // device's format.
            cv.wait(lock, [&] {
                return quit || (configured && (gen != mine || (!done && ringFrames < kAheadSeconds * outRate)));
            });
            if (quit) return;
            // Takes the whole request over under one lock, so start, tempo and format belong
            // together. Setting ringGen along with the cleared ring lets pull() play again without
            // ever seeing old blocks under the new number.
            if (gen != mine) {
                mine = gen;
                start = startAt;
                stretch = tempo;
                rate = outRate;
                channels = outChannels;
                ring.clear();
                ringFrames = 0;
                ringGen = mine;
                ended = false;
                endTime = start;
                produced = 0;
                done = !reader;
                // Seeking and building the filters happen unlocked, so the device callback does
                // not wait for them.
                lock.unlock();
                if (reader) {
                    // Both keep samples from before the seek, so each generation starts with new
                    // ones.
                    tempoFilter.reset();
                    converter.reset();
                    const AudioFormat& in = reader->processingFormat();
                    if (!reader->seek(start)) done = true;
                    if (stretch != 1) tempoFilter = Tempo::make(stretch, static_cast<int>(in.sampleRate()), static_cast<int>(in.channelCount()));
                    converter = AudioConverter::create(in, AudioFormat(CommonFormat::float32, rate, channels, true));
                    if (!converter || (stretch != 1 && !tempoFilter)) done = true;
                }
                if (done) {
                    std::lock_guard again(m);
                    // A newer request may have come in during the seek; the next pass handles it
                    // and decides on the end itself.
                    if (mine == gen) ended = true;
                    cv.notify_all();
                }
                continue;
            }
            lock.unlock();
            // Converted frames join the ring as one block; false when a seek or a new file overtook them.
            auto emit = [&](const PCMBuffer& converted) {
                const uint32_t n = converted.frameLength();
                if (n == 0) return true;
                const float* data = converted.floatChannelData(0);
                // `produced` counts output frames since the seek, so the file time scales by the
                // tempo: start 30, 48000 frames made at 48000 Hz and tempo 2 give 32 s.
                Block block{std::vector<float>(data, data + static_cast<size_t>(n) * channels),
                            start + static_cast<double>(produced) * stretch / rate, stretch};
                produced += n;
                std::lock_guard again(m);
                // Checked under the same lock as the push, so no block of an older generation
                // enters the ring.
                if (mine != gen) return false;
                ring.push_back(std::move(block));
                ringFrames += n;
                cv.notify_all();
                return true;
            };
            auto buffer = reader->read(kReadFrames);
            if (!buffer) {
                // The resampler's delay holds the file's last moments.
                if (const uint32_t tail = converter->endStream()) {
                    auto converted = PCMBuffer::make(converter->outputFormat(), tail);
                    converter->convert(*PCMBuffer::make(converter->inputFormat(), 1), *converted);
                    // Overtaken by a restart: go back and take up the new request rather than mark
                    // this one as ended.
                    if (!emit(*converted)) continue;
                }
                // Reached at the end of the file and on a read error alike; only reader->failed()
                // tells them apart.
                std::lock_guard again(m);
                done = true;
                if (reader->failed()) failed = true;
                if (mine == gen) {
                    ended = true;
                    // The end is where the produced sound stops, not where the container says. It
                    // also serves as the duration when none was known.
                    endTime = start + static_cast<double>(produced) * stretch / rate;
                    if (!duration && endTime > 0) duration = endTime;
                }
                cv.notify_all();
                continue;
            }
            PCMBuffer::Ptr source = buffer;
            if (tempoFilter) {
                std::vector<std::vector<float>> planes;
                if (!tempoFilter->process(*buffer, planes)) continue;
                const uint32_t n = planes.empty() ? 0 : static_cast<uint32_t>(planes[0].size());
                // The stretch filter is still gathering input; read on until it gives something.
                if (n == 0) continue;
                source = PCMBuffer::make(buffer->format(), n);
                for (uint32_t c = 0; c < planes.size(); ++c) std::copy_n(planes[c].data(), n, source->floatChannelData(c));
                source->setFrameLength(n);
            }
            const double ratio = rate / source->format().sampleRate();
            // Room for the resampled length plus 1024 frames of slack: 4096 frames from 44100 to
            // 48000 Hz make 4459, so 5483 are reserved.
            auto converted = PCMBuffer::make(converter->outputFormat(),
                                             static_cast<uint32_t>(std::ceil(source->frameLength() * ratio)) + 1024);
            converter->convert(*source, *converted);
            // The result can be ignored here, since the wait above sees a changed generation by
            // itself.
            emit(*converted);
        }
    }
};

MediaPlayer::MediaPlayer(std::filesystem::path file) : MediaPlayer(std::move(file), AudioSystem::sharedPtr(), runtime::RunLoop::main()) {}

// The thread starts last, when the fields it reads are set. It gets a plain pointer, which holds
// because the destructor joins it before engine_ is released.
MediaPlayer::MediaPlayer(std::filesystem::path file, std::shared_ptr<AudioSystem> system, runtime::RunLoop& loop)
    : engine_(std::make_shared<Engine>()), system_(std::move(system)), loop_(loop) {
    engine_->file = std::move(file);
    engine_->owner = this;
    engine_->loop = &loop;
    engine_->decoder = std::thread([e = engine_.get()] { e->run(); });
}

// The order matters: the timers go first because they call into this object, then the output, so
// that no callback is left, then the decoder. The decoder looks at `quit` only between steps, so
// the join can last as long as the read or measurement under way.
MediaPlayer::~MediaPlayer() {
    observers_.clear();
    stopOutput();
    {
        std::lock_guard lock(engine_->m);
        engine_->quit = true;
        engine_->owner = nullptr;
    }
    engine_->cv.notify_all();
    engine_->decoder.join();
}

// Does nothing while running, so a changed default device is picked up at the next start after a
// stop.
void MediaPlayer::startOutput() {
    if (running_) return;
    AudioSystem& sys = *system_;
    UInt32 device = 0;
    readUInt32(sys, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDefaultOutputDevice), device);
    Float64 rate = 48000;
    // Written as !(rate > 0) so that NaN falls back to 48000 as well.
    if (readFloat64(sys, device, propertyAddress(kAudioDevicePropertyNominalSampleRate), rate) != 0 || !(rate > 0)) rate = 48000;
    uint32_t channels = 0;
    std::vector<uint8_t> bytes(256);
    UInt32 size = static_cast<UInt32>(bytes.size());
    if (sys.getPropertyData(device, propertyAddress(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput), 0,
                            nullptr, &size, bytes.data()) == 0) {
        const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
        for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    }
    // A failed query leaves 0, which becomes one channel.
    channels = std::clamp<uint32_t>(channels, 1, 8);
    {
        std::lock_guard lock(engine_->m);
        // Queued blocks are interleaved for one format, so a change means decoding again from the
        // current position. With the same format the ring is kept, and resuming after a pause goes
        // on from sound already made.
        if (!engine_->configured || engine_->outRate != rate || engine_->outChannels != channels) {
            engine_->outRate = rate;
            engine_->outChannels = channels;
            engine_->configured = true;
            engine_->restart(engine_->position);
        }
    }
    std::weak_ptr<Engine> weak = engine_;
    IOProcID proc = 0;
    if (device == 0 ||
        sys.createIOProc(device, Dispatch{&output_},
                         [weak](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* output,
                                const AudioTimeStamp*) {
                             auto e = weak.lock();
                             if (!e || !output || output->mNumberBuffers == 0 || !output->mBuffers[0].mData) return;
                             const UInt32 ch = std::max<UInt32>(1, output->mBuffers[0].mNumberChannels);
                             // Samples are 4-byte floats: 4096 bytes in 2 channels are 512 frames.
                             const UInt32 frames = output->mBuffers[0].mDataByteSize / 4 / ch;
                             e->pull(static_cast<float*>(output->mBuffers[0].mData), frames, ch, weak);
                         },
                         &proc) != 0) {
        // No output to play on: playback ends at once, as a player without a route does.
        std::lock_guard lock(engine_->m);
        engine_->playing = false;
        return;
    }
    if (sys.deviceStart(device, proc) != 0) {
        // The proc is registered but not recorded in proc_ yet, so stopOutput() would not remove
        // it.
        sys.destroyIOProc(device, proc);
        std::lock_guard lock(engine_->m);
        engine_->playing = false;
        return;
    }
    device_ = device;
    proc_ = proc;
    running_ = true;
}

// Uses the device the output was started on, whatever the default is now. Do not call it with the
// engine's mutex held: deviceStop() waits for the callback, and the callback may be waiting for
// that mutex in pull().
void MediaPlayer::stopOutput() {
    if (!running_) return;
    running_ = false;
    system_->deviceStop(device_, proc_);  // returns once no call of the proc runs
    system_->destroyIOProc(device_, proc_);
}

void MediaPlayer::play(float rate) {
    // Zero, negative and NaN rates all pause.
    if (!(rate > 0)) {
        pause();
        return;
    }
    {
        std::lock_guard lock(engine_->m);
        // Queued sound is already stretched to the old tempo, so a new one restarts from the
        // current position. The tempo outlives a pause, and playing again at the same rate keeps
        // the ring.
        if (engine_->tempo != rate) {
            engine_->tempo = rate;
            engine_->restart(engine_->position);
        }
        if (engine_->ended && engine_->ringGen == engine_->gen && engine_->ring.empty() && engine_->position >= engine_->endTime)
            engine_->restart(engine_->position);  // at the end: nothing to play, it ends again at once
        // Set before the output starts, as startOutput() clears it again when there is no device
        // to play on.
        engine_->playing = true;
    }
    startOutput();
}

// The lock is released before stopOutput(), which waits for the callback. Ring and position stay
// for the next play().
void MediaPlayer::pause() {
    {
        std::lock_guard lock(engine_->m);
        engine_->playing = false;
    }
    stopOutput();
}

// Gives 0 when paused, ended or failed, otherwise the requested speed, even while the ring is
// still filling.
float MediaPlayer::rate() const {
    std::lock_guard lock(engine_->m);
    return engine_->playing && !engine_->failed ? engine_->tempo : 0.f;
}

// Ignores NaN and infinity and lifts negative times to 0. Playback state is left as it is: a
// playing player is silent until the decoder has sound from the new place.
void MediaPlayer::seek(double seconds) {
    if (!std::isfinite(seconds)) return;
    std::lock_guard lock(engine_->m);
    engine_->restart(std::max(0.0, seconds));
}

double MediaPlayer::currentTime() const {
    std::lock_guard lock(engine_->m);
    return engine_->position;
}

std::optional<double> MediaPlayer::duration() const {
    std::lock_guard lock(engine_->m);
    return engine_->duration;
}

bool MediaPlayer::failed() const {
    std::lock_guard lock(engine_->m);
    return engine_->failed;
}

bool MediaPlayer::ready(double seconds) const {
    std::lock_guard lock(engine_->m);
    return engine_->ready(seconds);
}

// Returns false when the limit passes first. The wait releases the mutex, so the decoder can go
// on. Until startOutput() has set the format nothing is decoded, and only a failed open ends the
// wait early.
bool MediaPlayer::waitUntilReady(double seconds, std::chrono::milliseconds limit) const {
    std::unique_lock lock(engine_->m);
    return engine_->cv.wait_for(lock, limit, [&] { return engine_->ready(seconds); });
}

// The timer runs on the player's loop and reads the position at each tick. It captures `this`, so
// it must not outlive the player; the destructor clears observers_ first for that reason.
MediaPlayer::Token MediaPlayer::addPeriodicTimeObserver(runtime::Duration interval, std::function<void(double)> block) {
    const Token token = nextToken_++;
    observers_.emplace(token, runtime::Timer::every(interval, [this, block] { block(currentTime()); }, loop_));
    return token;
}

// An unknown or already removed token is simply ignored.
void MediaPlayer::removeTimeObserver(Token token) { observers_.erase(token); }

}  // namespace ondrel::platform::audio
