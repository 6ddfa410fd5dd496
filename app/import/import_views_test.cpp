/*
 * Renders the import strips and the drop overlay in an off-screen host and checks them by element
 * id, text and size. The fixture supplies an importer, a store and a scratch folder; its helpers
 * add records to the store, wrap a strip in a host or write real audio files. Some cases set the
 * importer's observable fields by hand to pin one state, while others run real jobs and read the
 * record back from the store first. A host keeps the session it was built with, so a changed
 * record needs a new host, whereas importer fields and files on disk are read again on each
 * render.
 */
#include "app/import/import_views.h"

#include "app/import/import_fixtures_test.h"
#include "app/live/palette.h"
#include "platform/text/localization.h"
#include "platform/ui/host.h"

namespace ondrel::import_test {
namespace {

namespace ui = platform::ui;
namespace audio = platform::audio;
using ui::Query;
using Phase = FileImporter::Phase;
using Job = FileImporter::Job;

class ImportViewsTest : public ImporterTest {
protected:
    // A record importing `file` (made when asked), in the store.
    Session importing(bool withFile) {
        // The path is the same whether or not the file gets written, so withFile = false gives a
        // record whose source does not exist.
        const fs::path file = dirs.root() / "talk.m4a";
        if (withFile) std::ofstream(file) << "x";
        return store->beginImport(file, mainLoop.loop().date(), 60);
    }
    // The session is captured by value, so the host shows the record as it was at this call. The
    // 500-point width matters: the bar check in the first test is computed from it.
    std::unique_ptr<ui::Host> strip(const Session& s) {
        return std::make_unique<ui::Host>([this, s] { return ui::View(ImportStatusStrip{*importer, s}); }, ui::Size{500, 120});
    }
    // Writes mono 48 kHz samples.
    fs::path recording(const std::string& name, audio::FileType type, const std::vector<float>& samples) {
        const fs::path path = dirs.root() / name;
        audio::FileSettings settings{type, 48000, 1, 64000, audio::CommonFormat::float32};
        auto file = audio::AudioFile::openForWriting(path, settings, audio::AudioFormat::float32Mono(48000));
        EXPECT_TRUE(file);
        // With no samples nothing is written, yet the file is still opened and closed. That is how
        // the silence test gets a recording with 0 frames.
        if (!samples.empty()) {
            EXPECT_TRUE(file->write(*audio::PCMBuffer::fromFloats(48000, samples)));
        }
        EXPECT_TRUE(file->close());
        return path;
    }
    std::optional<bool> silent(const fs::path& path) { return await(RecordingLanguageStrip::isSilent(path)); }
};

// Sets every importer field the strip reads, then checks the title, percentage and bar for that
// state. Percentages are cut, not rounded: 65 of 3700 seconds is 1.76 % and shows "1%", and 999 of
// 1000 shows "99%". In the translating phase the share comes from sentences instead of seconds: 20
// to translate with 12 left gives 8 / 20, so "40%".
TEST_F(ImportViewsTest, StatusStripByStatusAndPhase) {
    Session s = importing(true);
    importer->queue.set({});  // the record's own job is left to the cases
    struct Case {
        std::string what;
        bool current;       // the record's job runs
        int queuedBefore;   // jobs queued ahead of it (when not running)
        Phase phase;
        double heard, duration;
        int toTranslate, untranslated;
        std::string title;
        std::optional<std::string> percent;
        std::optional<double> bar;  // share of the track filled
    };
    const std::vector<Case> cases{
        {"first in the queue, nothing running", false, 0, Phase::preparing, 0, 0, 0, 0, "排队中", std::nullopt, std::nullopt},
        {"three ahead", false, 3, Phase::preparing, 0, 0, 0, 0, "排队中，前面还有 3 个文件", std::nullopt, std::nullopt},
        {"reading", true, 0, Phase::preparing, 0, 0, 0, 0, "正在读取文件…", std::nullopt, 0.0},
        {"transcribing", true, 0, Phase::transcribing, 65, 3700, 0, 0, "文字记录已转到 01:05 / 1:01:40", "1%", 65.0 / 3700},
        {"a whole-number part", true, 0, Phase::transcribing, 999, 1000, 0, 0, "文字记录已转到 16:39 / 16:40", "99%", 0.999},
        {"translating", true, 0, Phase::translating, 900, 1000, 20, 12, "还有 12 句在翻译", "40%", 0.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Job> queue;
        for (int i = 0; i < c.queuedBefore; ++i) queue.push_back({"other" + std::to_string(i), "/x.m4a", std::nullopt});
        // The record's job goes in behind the others, so queuedBefore is exactly the number of
        // files the title should count. A running job is held in `current` and must not be in the
        // queue as well.
        if (!c.current) queue.push_back({s.id, *s.sourcePath, std::nullopt});
        importer->current.set(c.current ? std::optional<Job>(Job{s.id, *s.sourcePath, std::nullopt}) : std::nullopt);
        importer->queue.set(queue);
        importer->phase.set(c.phase);
        importer->heard.set(c.heard);
        importer->duration.set(c.duration);
        importer->toTranslate.set(c.toTranslate);
        importer->untranslated.set(c.untranslated);
        auto host = strip(s);
        EXPECT_EQ(host->get(Query::id("strip.title")).text(), c.title);
        auto percent = host->find(Query::id("strip.percent"));
        EXPECT_EQ(percent ? std::optional<std::string>(percent->text()) : std::nullopt, c.percent);
        auto bar = host->find(Query::id("strip.bar"));
        // This has to be an ASSERT: the width check below dereferences the bar whenever the case
        // expects one.
        ASSERT_EQ(bool(bar), bool(c.bar));
        if (c.bar) {
            // The track is the 500-point host less 24 points. At 65 / 3700 the filled part is
            // about 8.36 points, and at 0.4 it is 190.4.
            EXPECT_NEAR(bar->frame().width, *c.bar * (500 - 24), 0.01);
        }
        EXPECT_FALSE(host->find(Query::id("strip.retry")));
    }
    // The loop left hand-made jobs in the importer; they are cleared so that nothing tries to
    // treat them as real work.
    importer->current.set(std::nullopt);
    importer->queue.set({});
}

// Follows one cancelled import while its source file is there, removed and put back. The retry
// button must come and go with the file, and tapping it must queue the same record again.
TEST_F(ImportViewsTest, UnfinishedOffersRetryOnlyWhileTheFileIsThere) {
    Session s = importing(true);
    importer->cancelAll();
    // Cancelling changes the stored record, so the local copy is read again before its status is
    // checked.
    s = record(s.id);
    ASSERT_EQ(importer->status(s), FileImporter::Status::unfinished());
    auto host = strip(s);
    EXPECT_EQ(host->get(Query::id("strip.title")).text(), "没转完");
    ASSERT_TRUE(host->find(Query::id("strip.retry")));
    fs::remove(*s.sourcePath);
    // Deleting a file changes no observable value, so the host has to be told to render again.
    host->invalidate();
    EXPECT_EQ(host->get(Query::id("strip.title")).text(), "没转完，原文件已不在原来的位置");
    EXPECT_FALSE(host->find(Query::id("strip.retry")));
    std::ofstream(*s.sourcePath) << "x";
    host->invalidate();
    host->get(Query::id("strip.retry")).get(Query::role("button")).tap();
    // After the tap the job may already be running or still be waiting, so both places are looked
    // at. The same lookup is used in the language test.
    std::optional<Job> job = importer->current.peek();
    if (!job && !importer->queue.peek().empty()) job = importer->queue.peek().front();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, s.id);
    EXPECT_FALSE(job->lang) << "no language passed";
}

// An import that stopped short says why under "没转完"; a cancelled one needs no reason. It is offered
// again unless it can only fail the same way (no audio can be read from the file).
TEST_F(ImportViewsTest, AnImportLeftUnfinishedSaysWhy) {
    hearScripted();
    importer->accepts = [](const fs::path&) { return true; };
    struct Case {
        const char* name;
        std::function<fs::path()> file;
        std::function<void()> arrange;
        std::optional<std::string> reason;
        bool retry;
    };
    const Case cases[] = {
        {"the custom service never hears audio", [&] { return recording("meeting.wav", audio::FileType::wav, std::vector<float>(48000, 0.1f)); },
         [&] { useProvider(AIProvider::Kind::custom, "k-custom"); }, "现在的 AI 服务听不了录音，换一个能听录音的服务再重新转写", true},
        {"no key", [&] { return recording("meeting.wav", audio::FileType::wav, std::vector<float>(48000, 0.1f)); }, [&] { useProvider(AIProvider::Kind::dora, std::nullopt); },
         "AI 服务的 key 还不能用，填好后再重新转写", true},
        {"an unreadable file", [&] {
             // The name says audio but the contents are plain text, so reading it fails. This is
             // the one case here that expects no retry button.
             std::ofstream(dirs.root() / "broken.m4a") << "Invalid data";
             return dirs.root() / "broken.m4a";
         },
         [&] { useProvider(AIProvider::Kind::dora, "k-dora"); }, "读不出这个文件里的声音，文件可能已损坏或不是录音", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider is set up before the file is added, because the import may start as soon as
        // it is queued.
        c.arrange();
        auto ids = add({c.file()});
        ASSERT_TRUE(finishAll());
        // The record is fetched again after the run, since the session state that the strip shows
        // was written by the finished job.
        auto host = strip(record(ids[0]));
        EXPECT_EQ(host->get(Query::id("strip.title")).text(), "没转完");
        auto reason = host->find(Query::id("strip.reason"));
        EXPECT_EQ(reason ? std::optional(reason->text()) : std::nullopt, c.reason);
        EXPECT_EQ(bool(host->find(Query::id("strip.retry"))), c.retry);
    }
    Session cancelled = importing(true);
    importer->cancelAll();
    EXPECT_FALSE(strip(record(cancelled.id))->find(Query::id("strip.reason")));
    // The stop reason is put in directly for the cancelled record, which had none a moment ago.
    // The count 2 must turn up in the sentence.
    FileImporter::Stop unheard{FileImporter::Stop::Kind::unheard, 2};
    importer->stops.modify([&](auto& all) { all[cancelled.id] = unheard; });
    EXPECT_EQ(strip(record(cancelled.id))->get(Query::id("strip.reason")).text(), "有 2 段没听到，转出的文字不全");
}

// A session that was never stored has no import status. The strip must then take no room at all:
// the stack is exactly as tall as the text below it.
TEST_F(ImportViewsTest, NoStatusNoStrip) {
    Session plain;
    plain.id = "not-importing";
    ui::Host host([this, plain] {
        return ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                          {ui::View(ImportStatusStrip{*importer, plain}), ui::Text("below").id("below")});
    });
    EXPECT_FALSE(host.find(Query::id("importStrip")));
    EXPECT_EQ(host.get(Query::id("below")).frame().height, host.get(Query::kind("VStack")).frame().height) << "no gap";
}

// The overlay lies above the drop target in the stack, so a drop reaches the target only if the
// overlay lets it through. The centre and two points 5 in from opposite corners are tried, as the
// veil covers the whole area.
TEST_F(ImportViewsTest, DropsPassThroughTheOverlay) {
    std::vector<std::string> dropped;
    ui::Host host(
        [&] {
            return ui::ZStack({ui::View(ui::Rectangle().fill(ui::Color::clear()))
                                   .dropDestination([&](const std::vector<std::string>& paths, ui::Point) {
                                       dropped = paths;
                                       return true;
                                   }),
                               ui::View(ImportDropOverlay{})});
        },
        {800, 500});
    EXPECT_TRUE(host.find(Query::text("松开，开始转写")));
    for (ui::Point at : {ui::Point{400, 250}, ui::Point{5, 5}, ui::Point{795, 495}}) {
        // Emptied each round, so paths left from the previous point cannot make this one pass.
        dropped.clear();
        EXPECT_TRUE(host.dropFiles({"/a.m4a", "/b.mov"}, at));
        EXPECT_EQ(dropped, (std::vector<std::string>{"/a.m4a", "/b.mov"}));
    }
}

// With Japanese and English preferred, those two lead the chips and the first is selected. The
// remaining languages sit in the menu; picking one there deselects the chips, renames the menu
// chip and is the language handed to the job.
TEST_F(ImportViewsTest, LanguageChipsMenuAndTranscribe) {
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"ja-JP", "en-US"});
    Session s = importing(true);
    importer->cancelAll();
    s = record(s.id);
    ui::Host host([this, s] { return ui::View(RecordingLanguageStrip{*importer, s}); }, {700, 140});
    auto chipNames = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (int i = 0; i < 4; ++i) {
            auto chip = host.find(Query::id("chip" + std::to_string(i)));
            if (chip) out.push_back({chip->text(), chip->get(Query::role("button")).hasTrait(ui::Trait::isSelected)});
        }
        return out;
    };
    const std::vector<std::pair<std::string, bool>> first{{"日本語", true}, {"English", false}, {"中文", false}, {"한국어", false}};
    EXPECT_EQ(chipNames(), first);
    std::vector<std::string> rest;
    for (const auto& l : RecordingLanguageStrip::likely(platform::text::preferredLanguages())) rest.push_back(l.name);
    // The first four languages are the chips checked above, so the menu's share starts at index 4.
    EXPECT_EQ(std::vector<std::string>(rest.begin() + 4, rest.end()),
              (std::vector<std::string>{"Español", "Français", "Deutsch", "Português"}));
    auto more = host.get(Query::id("chip.more"));
    EXPECT_EQ(more.text(), "其他语言…");
    more.get(Query::role("menu")).tap();
    ASSERT_TRUE(host.chooseMenuItem("Deutsch"));
    host.render();
    // Deutsch is not among the four chips, so none of them may stay selected.
    for (const auto& [name, on] : chipNames()) EXPECT_FALSE(on) << name;
    EXPECT_EQ(host.get(Query::id("chip.more")).text(), "Deutsch");
    EXPECT_EQ(*host.get(Query::id("chip.more")).find(Query::text("Deutsch"))->foreground(), Palette::ink);
    host.get(Query::id("strip.transcribe")).get(Query::role("button")).tap();
    std::optional<Job> job = importer->current.peek();
    if (!job && !importer->queue.peek().empty()) job = importer->queue.peek().front();
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->lang);
    EXPECT_EQ(job->lang->name, "Deutsch");
    // The override is global to the process; it is lifted so later tests see the real languages.
    platform::text::setPreferredLanguagesForTesting(std::nullopt);
}

TEST_F(ImportViewsTest, SilenceOfARecording) {
    // One second at exactly 0.001 with a single sample replaced. The limit itself still counts as
    // silent, so -0.001 passes and -0.0011 does not; the negative values check that magnitude is
    // compared. The louder sample sits at 47000 of 48000, so a reader that stops early would miss
    // it.
    auto with = [](float value, size_t at) {
        std::vector<float> x(48000, 0.001f);
        x[at] = value;
        return x;
    };
    struct Case {
        std::string what;
        std::function<fs::path()> make;
        bool silent;
    };
    const std::vector<Case> cases{
        {"float WAV of zeros", [&] { return recording("zero.wav", audio::FileType::wav, std::vector<float>(96000, 0.f)); }, true},
        {"float WAV at 0.001 throughout", [&] { return recording("low.wav", audio::FileType::wav, with(-0.001f, 0)); }, true},
        {"one sample of 0.0011", [&] { return recording("blip.wav", audio::FileType::wav, with(-0.0011f, 47000)); }, false},
        {"0 frames", [&] { return recording("empty.wav", audio::FileType::wav, {}); }, false},
        {"AAC of zeros", [&] { return recording("zero.m4a", audio::FileType::m4aAAC, std::vector<float>(96000, 0.f)); }, true},
        {"AAC with a tone", [&] {
             // The first second is zeros and the tone lasts 4000 samples from the start of the
             // second one, so the answer depends on reading past the silent beginning.
             std::vector<float> x(96000, 0.f);
             for (size_t i = 48000; i < 52000; ++i) x[i] = 0.3f * std::sin(float(i) * 0.1f);
             return recording("tone.m4a", audio::FileType::m4aAAC, x);
         }, false},
        {".aac beside a missing .m4a", [&] {
             // Only the .aac is written while the .m4a path is returned, which exercises the
             // fallback to the other extension.
             recording("only.aac", audio::FileType::adtsAAC, std::vector<float>(96000, 0.f));
             return dirs.root() / "only.m4a";
         }, true},
        {"nothing there", [&] { return dirs.root() / "gone.m4a"; }, false},
        {"not audio", [&] {
             std::ofstream(dirs.root() / "text.wav") << "hello";
             return dirs.root() / "text.wav";
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(silent(c.make()), std::optional<bool>(c.silent));
    }
}

TEST_F(ImportViewsTest, SilentRecordingShowsTheNotice) {
    Session s = importing(false);
    importer->cancelAll();
    s = record(s.id);
    // Only this local copy points at the silent file; the strip reads the path from the session it
    // is given, not from the store.
    s.sourcePath = recording("meeting.m4a", audio::FileType::m4aAAC, std::vector<float>(48000, 0.f)).string();
    ui::Host host([this, s] { return ui::View(RecordingLanguageStrip{*importer, s}); }, {700, 140});
    // The controls are there at first because silence is worked out on another thread. The loop
    // below keeps rendering until the answer has replaced them with the notice.
    EXPECT_TRUE(host.find(Query::id("strip.transcribe")));
    ASSERT_TRUE(testing::runUntil([&] {
        host.render();
        return host.find(Query::text("这场会议没有听到声音")).has_value();
    }));
    EXPECT_FALSE(host.find(Query::role("button"))) << "no controls";
}

}  // namespace
}  // namespace ondrel::import_test
