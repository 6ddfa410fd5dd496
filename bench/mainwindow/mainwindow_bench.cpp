// The main window over a fixture support folder (1,000 records over a year, the newest a 2,000-line meeting
// with two speakers heard through both places, an imported and a recording-only record), 1220 x 740 points,
// drawn as a desktop backend draws it (a render when something changed, then a redraw of the damaged area
// into a kept bitmap at scale 2):
//   BM_OpenWindow            build, layout and the first frame
//   BM_ScrollTranscript      the transcript a screen (600 pt) at a time to its end; frame times
//   BM_SearchKeystroke       one more letter typed into the search: until the list shows the result
//   BM_LiveLineWhileSearching a line appended to the live record while a query is set: until the frame
//   BM_WindowAndSearchAtScale 5,000 records of 200 lines loaded from their files: the memory after the first
//                            frame and a search, and each letter's frame
//   BM_FirstLetterCold       the first letter typed into a new window over those records, at once and later
//   BM_LiveLineAtScale/<records> a live line appended with the window open, at 500 and 20,000 records
//   BM_OpenHugeRecord        a record of 10^6 lines loaded and drawn
// median_ms and p99_ms are over the frames measured.
#include <benchmark/benchmark.h>
#include "bench/process_usage.h"
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/mainwindow/fixture_store.h"
#include "app/mainwindow/main_window_view.h"
#include "app/records/session_store.h"
#include "bench/simulated_app_model.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/storage/files.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace ui = ondrel::platform::ui;
using namespace ondrel;
using Clock = std::chrono::steady_clock;
const ui::Size kWindow{1220, 740};

// Removed as the program exits: made before the model that writes into it, so destroyed after it.
fs::path folder() {
    static const bench::TempFolder made{"ondrel-bench-main"};
    return made.path;
}

// The folder, with the records and settings of the user below it: the user's data in `data`.
fs::path supportFolder(const fs::path& data) {
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder() / "cache").c_str(), 1);
    return folder();
}

// The coordinator on simulated desktop services over the fixture store, written once per process; or over
// the user's data in `data`, as it holds it.
struct Model {
    explicit Model(const std::optional<fs::path>& data = std::nullopt) : app{supportFolder(data.value_or(folder() / "data")), audio()} {
        if (!data && model->store()->sessions.peek().empty())
            for (const auto& s : mainwindow_fixture::fixtureRecords(loop.loop().date(), folder().string())) model->store()->adopt(s);
    }
    static std::shared_ptr<platform::audio::SimAudioSystem> audio() {
        return std::make_shared<platform::audio::SimAudioSystem>(folder() / "root");
    }
    ondrel::testing::ScopedMainLoop loop;
    bench::SimulatedAppModel app;
    std::shared_ptr<AppModel>& model = app.model;
};

struct Screen {
    std::shared_ptr<MainWindowState> state;
    ui::Host host;
    std::unique_ptr<ui::Bitmap> backing;
    explicit Screen(AppModel& model)
        : state(std::make_shared<MainWindowState>(model, model.store())),
          host([&model, s = state] { return ui::View(MainWindowView::make(model, s)); }, kWindow) {}
    void frame() {
        host.render();
        if (!backing) backing = host.snapshot(2);
        else host.redraw(*backing, 2);
    }
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    state.counters["frames"] = double(ms.size());
}

void BM_OpenWindow(benchmark::State& state) {
    Model m;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Screen screen(*m.model);
        screen.frame();
        ms.push_back(since(t0));
    }
    report(state, ms);
}
BENCHMARK(BM_OpenWindow)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ScrollTranscript(benchmark::State& state) {
    Model m;
    std::vector<double> ms;
    for (auto _ : state) {
        Screen screen(*m.model);
        screen.frame();
        for (int step = 0; step < 2000; ++step) {
            const auto t0 = Clock::now();
            if (!screen.host.scrollAt({800, 400}, 600)) break;
            screen.frame();
            ms.push_back(since(t0));
        }
    }
    report(state, ms);
}
BENCHMARK(BM_ScrollTranscript)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SearchKeystroke(benchmark::State& state) {
    Model m;
    Screen screen(*m.model);
    screen.frame();
    const std::string word = "budget review";
    std::vector<double> ms;
    size_t n = 0;
    for (auto _ : state) {
        screen.state->query.set(word.substr(0, n % word.size()));
        screen.frame();
        const auto t0 = Clock::now();
        screen.state->query.set(word.substr(0, n % word.size() + 1));
        screen.frame();
        ms.push_back(since(t0));
        ++n;
    }
    report(state, ms);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_LiveLineWhileSearching(benchmark::State& state) {
    Model m;
    auto& store = *m.model->store();
    store.begin();
    Screen screen(*m.model);
    screen.state->query.set("launch");
    screen.frame();
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        TranscriptLine l = mainwindow_fixture::fixtureLine(n, 1, false);
        l.id = "live-" + std::to_string(n++);
        const auto t0 = Clock::now();
        store.append(l);
        screen.frame();
        ms.push_back(since(t0));
    }
    report(state, ms);
    m.model->stop();
}
BENCHMARK(BM_LiveLineWhileSearching)->Unit(benchmark::kMillisecond)->Iterations(40);

// ---- at scale: the store of a long-time user, loaded from its files --------------------------------------

using ondrel::bench::residentBytes;

// `records` meetings of `lines` lines, an hour apart, the newest now, written as their files; their JSON bytes.
size_t writeStore(const fs::path& root, Date now, int records, int lines) {
    size_t bytes = 0;
    for (int n = 0; n < records; ++n) {
        Session s;
        s.id = "bench-" + std::to_string(n);
        s.startedAt = now - std::chrono::hours(n + 1);
        s.endedAt = s.startedAt + std::chrono::minutes(50);
        s.title = "会议 " + std::to_string(n);
        for (int i = 0; i < lines; ++i) s.lines.push_back(mainwindow_fixture::fixtureLine(i + n, 1 + i % 2, false));
        const auto text = *encodeSession(s);
        bytes += text.size();
        fs::create_directories(root / s.id);
        (void)platform::storage::writeAtomically(root / s.id / "session.json", text);
    }
    return bytes;
}

// The model's store holding the records of `root`, loaded by a store of its own as the application's is: the
// reading begun ahead, the newest listed, the others read to the end.
void loadInto(AppModel& model, const fs::path& root) {
    std::vector<Session> list;
    {
        SessionStore::startReading(root);
        SessionStore loaded(root);
        loaded.finishReading();
        loaded.sessions.modify([&](std::vector<Session>& v) { list = std::move(v); });
    }
    model.store()->sessions.set(std::move(list));
    malloc_trim(0);
}

constexpr int kScaleRecords = 5000, kScaleLines = 200;

// After the window's first frame and a search of a few letters: the resident memory of the whole process
// over the records' JSON bytes, and each letter's time to its frame. The first letter comes once the loop
// has run what the window posted (it folds the records' texts in steps meanwhile, as while a user moves to
// the search field, a few milliseconds a step): index_ms is how long the loop took to run them all.
// first_letter_cold_ms is a letter typed into a second window at once after its first frame.
void BM_WindowAndSearchAtScale(benchmark::State& state) {
    for (auto _ : state) {
        const bench::TempFolder records{"ondrel-bench-main-store"};
        Model m;
        const size_t bytes = writeStore(records.path, m.loop.loop().date(), kScaleRecords, kScaleLines);
        loadInto(*m.model, records.path);
        Screen screen(*m.model);
        screen.frame();
        const auto settling = Clock::now();
        m.loop.runUntilIdle();
        const double indexMs = since(settling);
        const std::string word = "budget";
        std::vector<double> letters;
        for (size_t n = 1; n <= word.size(); ++n) {
            const auto t0 = Clock::now();
            screen.state->query.set(word.substr(0, n));
            screen.frame();
            letters.push_back(since(t0));
        }
        malloc_trim(0);
        state.counters["residentOverJson"] = residentBytes() / double(bytes);
        state.counters["first_letter_ms"] = letters.front();
        state.counters["later_letters_max_ms"] = *std::max_element(letters.begin() + 1, letters.end());
        state.counters["jsonMB"] = double(bytes) / 1e6;
        state.counters["indexMB"] = double(screen.state->search.bytes()) / 1e6;
        state.counters["index_ms"] = indexMs;
        Screen cold(*m.model);
        cold.frame();
        const auto t0 = Clock::now();
        cold.state->query.set(word.substr(0, 1));
        cold.frame();
        state.counters["first_letter_cold_ms"] = since(t0);
    }
}
BENCHMARK(BM_WindowAndSearchAtScale)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The first letters typed as the application starts over 5,000 records of 200 lines: the reading begun, the
// model made (its store lists the newest records), the window drawn at once and its search field clicked,
// then a letter at once or after the loop ran for a while, and the letters of a word after it, while the
// store is still reading the older records; each moment a new start. first_letter_max_ms is the slowest
// letter of every start, from the letter to its frame; letters_while_reading how many of them came before
// the store listed every record; rest_listed_ms the most main-thread CPU from the rest listed to the loop
// idle, with the frame (the listing, and the search's steps through the records it brought, which the
// application's loop runs as turns of their own).
void BM_FirstLetterCold(benchmark::State& state) {
    const bench::TempFolder data{"ondrel-bench-main-cold"};
    {
        // The store's folder under that data folder, as the model's store finds it.
        Model m(data.path);
        writeStore(m.model->store()->root(), m.loop.loop().date(), kScaleRecords, kScaleLines);
    }
    // A letter most records hold, one none holds, and the first character of a Chinese word; each begins
    // a word typed on.
    const std::string words[] = {"budget", "jq", "预算"};
    const int waitedMs[] = {0, 50, 100, 200, 400};
    double slowest = 0, atOnce = 0, rest = 0;
    int whileReading = 0;
    for (auto _ : state) {
        for (const int waited : waitedMs)
            for (const std::string& word : words) {
                SessionStore::startReading(SessionStore::defaultRoot());
                Model m(data.path);
                auto& listed = m.model->store()->sessions;
                Screen screen(*m.model);
                screen.frame();
                // The search field clicked: its text field shows before a letter can be typed into it.
                screen.state->startSearch();
                screen.frame();
                // The loop run for a while, as between a user's keys: what it runs once the rest is listed is
                // timed with its frame, in the main thread's CPU time (its waits left out).
                auto runFor = [&](std::chrono::milliseconds d) {
                    const auto until = Clock::now() + d;
                    size_t before = listed.peek().size();
                    double from = threadCpuMs();
                    m.loop.loop().runUntil([&] {
                        if (listed.peek().size() != before) {
                            screen.frame();
                            rest = std::max(rest, threadCpuMs() - from);
                            before = listed.peek().size();
                        }
                        from = threadCpuMs();
                        return Clock::now() >= until;
                    }, d + std::chrono::milliseconds(1));
                };
                runFor(std::chrono::milliseconds(waited));
                // One character at a time: a Chinese one is typed whole.
                bool first = true;
                for (size_t end = 0; end < word.size();) {
                    const uint8_t lead = uint8_t(word[end]);
                    end += lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
                    const std::string typed = word.substr(0, end);
                    whileReading += listed.peek().size() < size_t(kScaleRecords);
                    const auto t0 = Clock::now();
                    screen.state->query.set(typed);
                    screen.frame();
                    const double ms = since(t0);
                    slowest = std::max(slowest, ms);
                    if (!waited && first) atOnce = std::max(atOnce, ms);
                    first = false;
                    // The next letter a short while after, as typed.
                    runFor(std::chrono::milliseconds(30));
                }
                const auto limit = Clock::now() + std::chrono::seconds(60);
                while (listed.peek().size() < size_t(kScaleRecords) && Clock::now() < limit) runFor(std::chrono::milliseconds(10));
                if (listed.peek().size() != size_t(kScaleRecords)) state.SkipWithError("the store did not list every record");
            }
    }
    state.counters["first_letter_max_ms"] = slowest;
    state.counters["first_letter_at_once_ms"] = atOnce;
    state.counters["letters_while_reading"] = whileReading;
    state.counters["rest_listed_ms"] = rest;
}
BENCHMARK(BM_FirstLetterCold)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The anchor of the first letter: grep looking, letter case ignored, for the same letter in the same records'
// files once they are in the page cache (the records' JSON, their texts and more).
void BM_GrepFirstLetterAnchor(benchmark::State& state) {
    const bench::TempFolder records{"ondrel-bench-main-grep"};
    Model m;
    writeStore(records.path, m.loop.loop().date(), kScaleRecords, kScaleLines);
    const std::string command = "grep -r -i -F -l j " + records.path.string() + " > /dev/null";
    (void)std::system(command.c_str());
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        (void)std::system(command.c_str());
        best = std::min(best, since(t0));
    }
    state.counters["first_letter_max_ms"] = best;
}
BENCHMARK(BM_GrepFirstLetterAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A live line appended with the main window open (the live record shown, no query): until its frame, with
// 500 and 20,000 records in the store (of 20 lines: the list's share is what grows).
void BM_LiveLineAtScale(benchmark::State& state) {
    const bench::TempFolder records{"ondrel-bench-main-live"};
    Model m;
    writeStore(records.path, m.loop.loop().date(), int(state.range(0)), 20);
    loadInto(*m.model, records.path);
    auto& store = *m.model->store();
    store.begin();
    Screen screen(*m.model);
    screen.frame();
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        TranscriptLine l = mainwindow_fixture::fixtureLine(n, 1, false);
        l.id = "live-" + std::to_string(n++);
        const auto t0 = Clock::now();
        store.append(l);
        screen.frame();
        ms.push_back(since(t0));
        // Lines of a meeting come apart: the transcript's scroll to the new line ends before the next one.
        state.PauseTiming();
        m.loop.advance(std::chrono::seconds(1));
        screen.frame();
        state.ResumeTiming();
    }
    report(state, ms);
    m.model->stop();
}
BENCHMARK(BM_LiveLineAtScale)->Arg(500)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// A record of 10^6 lines opened: from selecting it to the window drawn, and the memory it took over its JSON
// bytes (loaded as at start-up).
void BM_OpenHugeRecord(benchmark::State& state) {
    for (auto _ : state) {
        const bench::TempFolder records{"ondrel-bench-main-huge"};
        Model m;
        size_t bytes = writeStore(records.path, m.loop.loop().date(), 1, 1'000'000);
        malloc_trim(0);
        const double before = residentBytes();
        const auto t0 = Clock::now();
        loadInto(*m.model, records.path);
        Screen screen(*m.model);
        screen.state->selection.set("bench-0");
        screen.frame();
        state.counters["drawn_s"] = since(t0) / 1000;
        state.counters["memoryOverJson"] = (residentBytes() - before) / double(bytes);
    }
}
BENCHMARK(BM_OpenHugeRecord)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
