// What a long meeting keeps in memory. BM_LongMeetingHeap: a real AppModel on the simulated audio system and
// the virtual clock, signed in to a relay stand-in whose live-service stand-in answers both legs over
// loopback: the other side heard through the system audio, the user through the microphone, speaking on
// and the other side's voice translated, the subtitle bar shown and the other side recorded. 1,000 turns a
// side, one every 4 s, each with 600 ms of translated voice played. Counter "heapMBPer100Turns" is the growth
// of the heap in use (every arena and mapped block) per 100 turns after a warm-up of 100; "rssMBPer100Turns"
// the same for resident memory. Its anchor BM_LongMeetingLinesOnly: the same lines appended to a record of
// the store alone, measured the same way: what a meeting cannot help keeping.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "app/coordinator/app_model.h"
#include "app/live/overlay_controller.h"
#include "app/records/session_store.h"
#include "app/relay/relay_client.h"
#include "app/settings/debug_log.h"
#include "bench/process_usage.h"
#include "bench/app_folders.h"
#include "bench/simulated_app_model.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/ui/graphics.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/main_loop_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ondrel;
using namespace std::chrono_literals;
using ondrel::testing::LiveStep;

constexpr int kTurns = 1000;
constexpr int kWarmUp = 100;
constexpr int kFramesPerTurn = 40;  // 100 ms chunks: a turn every 4 s of steady speech
constexpr int kVoicePieces = 3;     // 600 ms of translated voice a turn, as the service sends it
constexpr std::size_t kVoicePiece = 4800;
constexpr int32_t kMeetingPid = 4242;

const fs::path& folder() { return ondrel::bench::appFolder("long-meeting"); }

// Bytes the allocator has handed out and not taken back, in every arena and mapped block.
double heapInUse() {
    const auto info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

std::string source(int side, int turn) {
    return (side ? "I would like to add one thing on point " : "Let us look at the figures for week ") +
           std::to_string(turn) + ", before we move on.";
}
std::string translation(int side, int turn) {
    return (side ? "我想就第 " : "我们先看第 ") + std::to_string(turn) + (side ? " 点补充一句，再继续。" : " 周的数字，再继续。");
}

// Both legs get the same kind of script: each turn waits for the leg's next 4 s of audio, then gives its
// transcription, its translation, 600 ms of translated voice and the turn's end.
ondrel::testing::LiveScript script(int side) {
    std::vector<int16_t> voice(kVoicePiece);
    for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 220 * double(i) / 24000));
    const auto audio = ondrel::testing::live::modelAudio(voice);
    ondrel::testing::LiveScript s{LiveStep::awaitSetup(), LiveStep::text(ondrel::testing::live::setupComplete())};
    for (int turn = 1; turn <= kTurns; ++turn) {
        s.push_back(LiveStep::awaitAudio(turn * kFramesPerTurn));
        s.push_back(LiveStep::text(ondrel::testing::live::inputTranscription(source(side, turn))));
        s.push_back(LiveStep::text(ondrel::testing::live::outputTranscription(translation(side, turn))));
        for (int i = 0; i < kVoicePieces; ++i) s.push_back(LiveStep::text(audio));
        s.push_back(LiveStep::text(ondrel::testing::live::turnComplete()));
    }
    return s;
}

float tone(uint64_t frame, double hz, double rate) {
    return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * double(frame) / rate));
}

// The live record's lines of each side.
std::pair<int, int> lineCounts(AppModel& model) {
    std::pair<int, int> n{0, 0};
    if (const auto* record = model.store()->find(model.store()->liveID.peek()))
        for (const auto& line : record->lines) (line.speaker == "me" ? n.second : n.first)++;
    return n;
}

void BM_LongMeetingHeap(benchmark::State& state) {
    for (auto _ : state) {
        ondrel::testing::ScopedMainLoop mainLoop;
        auto& loop = mainLoop.loop();
        auto system = std::make_shared<platform::audio::SimAudioSystem>(folder() / "root");
        if (!platform::audio::testing::installBuiltDriver(*system)) {
            state.SkipWithError("the driver bundle is not built beside the benchmark");
            return;
        }
        system->restartServer();
        const auto speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
        const auto mic = system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
        system->setDefaultOutput(speakers);
        system->setDefaultInput(mic);
        system->setInputSignal(mic, [](uint64_t frame, uint32_t) { return tone(frame, 300, 48000); });
        // The meeting application plays the other side on the speakers for as long as the meeting lasts.
        system->addProcess({kMeetingPid, "us.zoom.xos", true, {mic}});
        uint64_t played = 0;
        system->addSource(kMeetingPid, speakers, [&played](float* out, uint32_t frames, double rate) {
            for (uint32_t i = 0; i < frames; ++i) out[i] = tone(played++, 440, rate);
        });

        ondrel::testing::RelayStandIn relayServer;
        ondrel::testing::GeminiLiveStandIn live("t");
        live.setKeepsFrames(false);
        relayServer.setLivePlan(live.url("/live"), "t", "t");
        live.enqueue(script(0));
        live.enqueue(script(1));
        setenv("ONDREL_RELAY_BASE_URL", relayServer.url().c_str(), 1);

        auto defaults = std::make_shared<platform::storage::MemoryDefaults>();
        defaults->setBool("speakEnabled", true);
        defaults->setString("displayMode", "bar");
        defaults->setBool("ondrel.remoteVoice", true);
        bench::SimulatedAppModel m(folder() / "app", system, defaults);
        auto& model = *m.model;
        model.relay()->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        auto pumping = system->runOnClock(10ms, loop);

        auto& interp = model.interpreter();
        // The bar drawn at every step, as a desktop draws it at every change.
        std::unique_ptr<platform::ui::Bitmap> frame;
        auto drawBar = [&] {
            auto& panel = model.overlay().panel;
            if (!panel || !model.overlay().isShown()) return;
            const auto size = panel->frame().size();
            if (!frame || frame->width() != int(size.width) * 2 || frame->height() != int(size.height) * 2)
                frame = std::make_unique<platform::ui::Bitmap>(int(size.width) * 2, int(size.height) * 2);
            benchmark::DoNotOptimize(panel->host().redraw(*frame, 2));
        };
        auto step = [&] {
            loop.advance(100ms);
            interp.tapFeed().drain();
            interp.micFeed().drain();
            loop.runUntilIdle();
            drawBar();
            // The record's writer keeps up with the clock as it does with real time: saves queued faster
            // than they are written would each hold a copy of the record.
            model.store()->waitForSaves();
            system->clearPlayed();  // the simulation's own record of what played
        };
        auto waitIO = [&](const std::function<bool()>& done) { return ondrel::testing::runUntil(done, 30s); };
        model.start(true);
        if (!waitIO([&] { return interp.phase.peek().is(Interpreter::Phase::Kind::live); })) {
            state.SkipWithError("the meeting did not go live");
            return;
        }
        auto framesOf = [&](std::size_t connection) {
            const auto c = live.connections();
            return c.size() > connection ? c[connection].audioFrames : 0;
        };
        std::vector<double> heap, rss;
        for (int turn = 1; turn <= kTurns; ++turn) {
            for (int i = 0; i < 10 * kFramesPerTurn && (framesOf(0) < turn * kFramesPerTurn ||
                                                        framesOf(1) < turn * kFramesPerTurn);
                 ++i) {
                step();
            }
            if (!waitIO([&] {
                    const auto [them, me] = lineCounts(model);
                    return them >= turn && me >= turn;
                })) {
                const auto [them, me] = lineCounts(model);
                state.SkipWithError(("turn " + std::to_string(turn) + " did not arrive: lines " + std::to_string(them) +
                                     " and " + std::to_string(me) + ", frames " + std::to_string(framesOf(0)) + " and " +
                                     std::to_string(framesOf(1)))
                                        .c_str());
                return;
            }
            if (turn >= kWarmUp && turn % 100 == 0) {
                heap.push_back(heapInUse());
                rss.push_back(bench::residentBytes());
            }
        }
        const double spans = double(heap.size() - 1);
        state.counters["heapMBPer100Turns"] = (heap.back() - heap.front()) / spans / 1e6;
        state.counters["rssMBPer100Turns"] = (rss.back() - rss.front()) / spans / 1e6;
        state.counters["turns"] = kTurns;
        model.stop();
        pumping.cancel();
    }
}
BENCHMARK(BM_LongMeetingHeap)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The lines the meeting's record holds, one a side every 4 s of the clock, appended to a store of their own
// and saved as the meeting's are.
void BM_LongMeetingLinesOnly(benchmark::State& state) {
    for (auto _ : state) {
        ondrel::testing::ScopedMainLoop mainLoop;
        SessionStore store(folder() / "lines");
        store.begin();
        std::vector<double> heap;
        for (int turn = 1; turn <= kTurns; ++turn) {
            for (int side = 0; side < 2; ++side) {
                TranscriptLine line;
                line.id = (side ? "m" : "h") + std::to_string(2 * turn + side) + "-g";
                line.t = 4.0 * turn;
                line.speaker = side ? "me" : "them";
                line.src = source(side, turn);
                line.dst = translation(side, turn);
                line.srcLang = side ? "zh-Hans" : "en";
                line.dstLang = side ? "en" : "zh-Hans";
                store.append(line);
            }
            mainLoop.advance(4s);
            store.waitForSaves();
            if (turn >= kWarmUp && turn % 100 == 0) heap.push_back(heapInUse());
        }
        state.counters["heapMBPer100Turns"] = (heap.back() - heap.front()) / double(heap.size() - 1) / 1e6;
        store.end(std::nullopt, true);
    }
}
BENCHMARK(BM_LongMeetingLinesOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return ondrel::bench::runInAppFolder(argc, argv, folder()); }
