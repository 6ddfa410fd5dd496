/*
 * Runs imports from start to end with scripted recognition answers and a scripted translator, then
 * checks records, statuses, log lines and published counters. The usual path is to set the
 * answers, add copies of a spoken recording, let the loop finish and compare; the ids in finished
 * tell completed jobs from those that stopped short. Sinks catch states that are gone by the end,
 * and held answers freeze a job in the middle of hearing so that a test can cancel it, remove its
 * record or leave a piece unanswered. The common recording is heard in three pieces, which
 * explains many of the expected counts.
 */
#include <gtest/gtest.h>

#include "app/import/import_fixtures_test.h"
#include "platform/storage/files.h"

namespace ondrel::import_test {
namespace {

using namespace std::chrono_literals;
using Phase = FileImporter::Phase;
using Status = FileImporter::Status;

// Takes the text first although the struct starts with the language, so that an English answer
// without a translation needs one argument.
CloudHeard said(std::string text, std::string lang = "en", std::optional<std::string> translation = std::nullopt) {
    return CloudHeard{std::move(lang), std::move(text), std::move(translation)};
}

class FileImporterTest : public ImporterTest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with missing
    // recordings.
    void SetUp() override { ASSERT_TRUE(recordings().ok()) << "espeak-ng speech could not be made"; }
    fs::path copy(const std::string& name) {
        const fs::path to = dirs.root() / name;
        // Overwriting lets a test ask for the same name twice, as a.wav is below, and lets loops
        // reuse one name.
        fs::copy_file(recordings().wav16k, to, fs::copy_options::overwrite_existing);
        return to;
    }
};

TEST_F(FileImporterTest, OnlyRecordingsAndVideosAreTakenByTheirExtension) {
    const fs::path text = dirs.root() / "notes.txt";
    std::ofstream(text) << "hello";
    // An empty list goes straight to next, which finds nothing queued, so the importer stays idle.
    EXPECT_TRUE(add({}).empty());
    EXPECT_TRUE(add({text, dirs.root() / "no-extension"}).empty());
    EXPECT_TRUE(store->sessions.peek().empty());
    EXPECT_FALSE(importer->busy());
    // Upper-case extensions count; a file named as audio is taken before anyone looks inside.
    const fs::path upper = copy("MEETING.WAV");
    const fs::path fake = dirs.root() / "fake.mp3";
    std::ofstream(fake) << "not audio";
    EXPECT_EQ(add({upper, fake}).size(), 2u);
}

TEST_F(FileImporterTest, ThreeFilesGetTheirRecordsBeforeTheFirstStartsThenQueueBehindIt) {
    hearScripted();
    const std::vector<fs::path> files{copy("a.wav"), copy("b.wav"), copy("a.wav")};
    std::vector<std::vector<std::optional<Status>>> seen;
    // Notes the status of every waiting job at each change of the queue. The expected third entry
    // shows that a sink gets changes only: were it also called with the starting value, that entry
    // would hold two jobs.
    auto watch = importer->queue.sink([&](const std::vector<FileImporter::Job>& jobs) {
        std::vector<std::optional<Status>> now;
        for (const auto& job : jobs) now.push_back(status(job.id));
        seen.push_back(now);
    });
    auto ids = add(files);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[2]);  // the same file twice: two records, two jobs
    ASSERT_GE(seen.size(), 3u);
    // After the third push nothing is running yet, so the places are plain indexes 0, 1 and 2.
    // This is the proof that all the records exist before the first job starts.
    EXPECT_EQ(seen[2], (std::vector<std::optional<Status>>{Status::queued(0), Status::queued(1), Status::queued(2)}));
    EXPECT_EQ(status(ids[0]), Status::running());
    // The second job is now at index 0 of the queue, and the running one adds 1.
    EXPECT_EQ(status(ids[1]), Status::queued(1));
    EXPECT_EQ(status(ids[2]), Status::queued(2));
    EXPECT_EQ(importer->phase.peek(), Phase::preparing);
    EXPECT_EQ(importer->progress(), 0);
    // The importer casts the length to a whole number, so the expected text cuts the fraction off
    // in the same way.
    EXPECT_TRUE(logged("import: queued " + ids[0] + " (" + std::to_string(static_cast<int>(recordings().seconds)) + " s)"));
    ASSERT_TRUE(finishAll());
    // Once a record is no longer importing and has no job, status is empty rather than some
    // finished kind.
    for (const auto& id : ids) EXPECT_FALSE(status(id)) << id;
    EXPECT_EQ(finished, ids);
}

TEST_F(FileImporterTest, FactsComeFromTheContainerElseTheFileElseNow) {
    const fs::path dated = recordings().convert("dated.m4a", {"-c:a", "aac", "-metadata", "creation_time=2024-05-01T10:20:30Z"});
    ASSERT_FALSE(dated.empty());
    using namespace std::chrono;
    // A date in 2030 differs from both the container's date and the file's birth time, so the
    // result shows which source was used.
    const auto now = platform::runtime::Date(sys_days{2030y / January / 1});
    auto facts = FileImporter::facts(dated, now);
    // AAC stores sound in whole frames, so the length may differ a little from the source's.
    EXPECT_NEAR(facts.duration, recordings().seconds, 0.1);
    EXPECT_EQ(facts.date, sys_days{2024y / May / 1} + 10h + 20min + 30s);
    // No creation date inside: the file's birth time, when the file system keeps one.
    facts = FileImporter::facts(recordings().wav16k, now);
    EXPECT_NE(facts.date, now);
    EXPECT_LT(facts.date, now);
    // A missing file has no length and neither kind of date, which leads through both fallbacks to
    // 0 and now.
    facts = FileImporter::facts(dirs.root() / "gone.wav", now);
    EXPECT_EQ(facts.duration, 0);
    EXPECT_EQ(facts.date, now);
}

TEST_F(FileImporterTest, AFileWithoutADurationGetsAOneSecondRecord) {
    const fs::path fake = dirs.root() / "fake.m4a";
    std::ofstream(fake) << "not audio";
    auto ids = add({fake});
    ASSERT_EQ(ids.size(), 1u);
    const Session made = record(ids[0]);
    ASSERT_TRUE(made.endedAt);
    // beginImport was given a length of 0, yet the record ends one second after it starts. The log
    // line below still says 0 s because it is written from the facts, not from the record.
    EXPECT_EQ(*made.endedAt - made.startedAt, std::chrono::seconds(1));
    EXPECT_TRUE(logged("import: queued " + ids[0] + " (0 s)"));
}

// Media files are outside input: each of these ends its own job with the unreadable-file line, leaves its
// record importing without lines, deletes the temporary file and lets the next job run.
struct BadFile {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    // Gives an empty path when the file could not be made, which the test asserts against before
    // it adds anything.
    std::function<fs::path(const Recordings&, const fs::path& folder)> make;
    // Null for a file that is bad from the start; otherwise it changes the file after add has read
    // its facts and before its job opens it.
    std::function<void(const fs::path&)> whileQueued;
    std::string description;  // how the logged description begins
};

class ImportBadFiles : public FileImporterTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ImportBadFiles, EndTheirJobAndTheNextOneRuns) {
    hearScripted();
    scripted.otherwise = said("Hello everyone, welcome to the meeting.");
    const fs::path bad = GetParam().make(recordings(), dirs.root());
    ASSERT_FALSE(bad.empty());
    // Replaces the lookup by extension, so each file reaches its job and fails there, not at the
    // door.
    importer->accepts = [](const fs::path&) { return true; };
    // The bad file waits behind a good one, then another good one waits behind it.
    auto ids = add({copy("before.wav"), bad, copy("after.wav")});
    ASSERT_EQ(ids.size(), 3u);
    // The job for the first file is the current one at this point, so the bad file is still
    // untouched in the queue.
    if (GetParam().whileQueued) GetParam().whileQueued(bad);
    ASSERT_TRUE(finishAll());
    EXPECT_TRUE(loggedPrefix("import: " + ids[1] + " can't read the file: " + GetParam().description))
        << ::testing::PrintToString(logLines());
    EXPECT_TRUE(record(ids[1]).lines.empty());
    EXPECT_EQ(status(ids[1]), Status::unfinished());
    // Comparing the whole map also proves that neither good file left a stop reason behind.
    EXPECT_EQ(importer->stops.peek(), (std::map<std::string, FileImporter::Stop>{{ids[1], {FileImporter::Stop::Kind::unreadable}}}));
    EXPECT_FALSE(fs::exists(FileImporter::temporaryFile(ids[1])));
    // The recording gives three pieces and each gets the same one-sentence answer, hence three
    // lines.
    EXPECT_EQ(record(ids[0]).lines.size(), 3u);
    EXPECT_EQ(record(ids[2]).lines.size(), 3u);
    EXPECT_EQ(finished, (std::vector<std::string>{ids[0], ids[2]}));
}

// The temporary stream closes at the end of its statement, so the text is on disk when the path is
// returned. An existing file is emptied first, which the replaced-while-queued case relies on.
fs::path writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

fs::path copyOf(const Recordings& r, const fs::path& to) {
    fs::copy_file(r.wav16k, to, fs::copy_options::overwrite_existing);
    return to;
}

fs::path halfOf(const fs::path& from, const fs::path& to) {
    auto bytes = platform::storage::readFile(from);
    // The empty path ends the test at its assertion on the made file.
    if (!bytes) return {};
    return writeText(to, bytes->substr(0, bytes->size() / 2));
}

// The descriptions are compared as beginnings: rows ending in "cannot open: " leave the reason
// open, while the others fix it. The cut file expects the error for reading that broke off, so it
// has to open first and fail later.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportBadFiles,
    ::testing::Values(
        BadFile{"TextUnderAMediaName", [](const Recordings&, const fs::path& folder) { return writeText(folder / "text.mp3", "hello there"); },
                nullptr, "cannot open: "},
        BadFile{"ZeroLength", [](const Recordings&, const fs::path& folder) { return writeText(folder / "empty.m4a", ""); }, nullptr,
                "cannot open: Invalid data found when processing input"},
        BadFile{"CutOffInTheMiddle",
                [](const Recordings& r, const fs::path& folder) { return halfOf(r.m4a(), folder / "cut.m4a"); }, nullptr,
                ImportError::readerFailed().description},
        BadFile{"VideoWithoutSound", [](const Recordings& r, const fs::path&) { return r.silentVideo(); }, nullptr,
                "no sound track"},
        BadFile{"RemovedWhileQueued", [](const Recordings& r, const fs::path& folder) { return copyOf(r, folder / "removed.wav"); },
                [](const fs::path& file) { fs::remove(file); }, "cannot open: No such file or directory"},
        BadFile{"ReplacedWhileQueued", [](const Recordings& r, const fs::path& folder) { return copyOf(r, folder / "replaced.wav"); },
                [](const fs::path& file) { writeText(file, "now a text"); }, "cannot open: "}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return info.param.name; });

// Damaged packets inside a file are skipped: the job hears the rest and finishes its record.
TEST_F(FileImporterTest, ACorruptStretchInTheMiddleIsSkippedAndTheRestHeard) {
    hearScripted();
    scripted.otherwise = said("Hello everyone, welcome to the meeting.");
    auto bytes = platform::storage::readFile(recordings().m4a());
    ASSERT_TRUE(bytes);
    // Overwrites 4000 bytes from the middle on, so the file has to be at least 8000 bytes long.
    // The multiplier is odd, so the low byte takes 256 different values before it repeats, and the
    // damage is the same in every run.
    for (std::size_t i = bytes->size() / 2; i < bytes->size() / 2 + 4000; ++i) (*bytes)[i] = static_cast<char>((i * 7919) & 0xFF);
    auto ids = add({writeText(dirs.root() / "damaged.m4a", *bytes)});
    ASSERT_TRUE(finishAll());
    EXPECT_FALSE(record(ids[0]).lines.empty());
    EXPECT_EQ(finished, ids);
    // The damage may cost less than one second of the extracted sound.
    EXPECT_GT(importer->duration.peek(), recordings().seconds - 1);
}

TEST_F(FileImporterTest, ExtractionMakesA16kMonoFloatFileAsLongAsItSays) {
    const fs::path source = recordings().wav48kStereo();
    const fs::path out = dirs.root() / "out.caf";
    // The destination already exists with other content, so the extraction has to replace it
    // instead of failing or appending.
    writeText(out, "an older file in the way");
    const auto extraction = FileImporter::extractAudio(source, out);
    ASSERT_FALSE(extraction.error) << extraction.error->description;
    auto reader = platform::audio::AudioFileReader::open(out);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->processingFormat(), platform::audio::AudioFormat::float32Mono(16000));
    auto all = reader->readAll();
    // Ties the reported seconds to the frames really written: 40000 frames at 16 kHz have to be
    // reported as 2.5 s.
    EXPECT_DOUBLE_EQ(all->frameLength() / 16000.0, extraction.seconds);
    // Going from 48 kHz to 16 kHz can move the end slightly; 0.05 s allows for 800 frames.
    EXPECT_NEAR(extraction.seconds, recordings().seconds, 0.05);
    // The speech is still there: its loudest sample as loud as the source's.
    float peak = 0;
    for (float v : all->channelSamples()) peak = std::max(peak, std::abs(v));
    // A silent file of the right length and format would pass the checks above but not this one.
    EXPECT_GT(peak, 0.1f);
    // Equality covers domain, code and description, so a media layer error with a similar text
    // would not match.
    EXPECT_EQ(FileImporter::extractAudio(recordings().silentVideo(), out).error, ImportError::noSoundTrack());
    // A link planted at the temporary name is replaced, never written through.
    const fs::path victim = writeText(dirs.root() / "victim.txt", "keep me");
    // create_symlink fails when the name is taken, so the earlier output has to go first.
    fs::remove(out);
    fs::create_symlink(victim, out);
    ASSERT_FALSE(FileImporter::extractAudio(recordings().wav16k, out).error);
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(platform::storage::readFile(victim), "keep me");
}

// Three reasons for having no usable service have to stop the job before any audio is sent. They
// share one log line, so only the recorded stop kind tells a missing or invalid key from a service
// that cannot hear.
TEST_F(FileImporterTest, NoUsableAIServiceEndsBeforeHearing) {
    hearScripted();
    using Stop = FileImporter::Stop;
    const struct {
        const char* name;
        std::function<void()> arrange;
        Stop::Kind stop;
    } cases[] = {
        {"no key", [&] { AIKey::cache("dora", std::nullopt); }, Stop::Kind::noKey},
        {"invalid key", [&] { client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::invalid)); }, Stop::Kind::noKey},
        {"cannot hear audio", [&] { config.provider.hearsAudio = false; }, Stop::Kind::cannotHear},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a working provider, key and key state back before each case breaks one of them;
        // otherwise the previous case would still decide the result.
        useProvider(AIProvider::Kind::dora, "k-dora");
        client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::ok));
        c.arrange();
        auto ids = add({copy("meeting.wav")});
        ASSERT_TRUE(finishAll());
        EXPECT_TRUE(logged("import: " + ids[0] + " needs a Dora key"));
        // No recognition call was made, so the job ended before hearing began.
        EXPECT_TRUE(scripted.calls.empty());
        EXPECT_EQ(status(ids[0]), Status::unfinished());
        EXPECT_EQ(importer->stops.peek().at(ids[0]).kind, c.stop) << "the strip says why";
    }
}

// A custom service is heard through its transcription model when it has one, as a meeting hears it.
TEST_F(FileImporterTest, ACustomServiceThatTranscribesIsHeardAndOneThatCannotStops) {
    hearScripted();
    scripted.otherwise = said("Hello everyone, welcome to the meeting.");
    for (bool transcribes : {true, false}) {
        SCOPED_TRACE(transcribes ? "with a transcription model" : "without one");
        useProvider(AIProvider::Kind::custom, "k-custom");
        // Off in both rounds, so the transcription model and its base address alone decide whether
        // the file is heard.
        config.provider.hearsAudio = false;
        if (transcribes) {
            config.hearModel = "whisper-1";
            config.hearBase = config.base;
        }
        client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::ok));
        // Checks the setup itself: a model left over from the first round would make the second
        // one meaningless.
        ASSERT_EQ(config.transcribes(), transcribes);
        // The calls of the first round would otherwise count as calls of the second.
        scripted.calls.clear();
        auto ids = add({copy("meeting.wav")});
        ASSERT_TRUE(finishAll());
        EXPECT_EQ(importer->stops.peek().contains(ids[0]), !transcribes);
        EXPECT_EQ(scripted.calls.empty(), !transcribes);
        if (transcribes) EXPECT_FALSE(record(ids[0]).lines.empty());
        else EXPECT_EQ(importer->stops.peek().at(ids[0]).kind, FileImporter::Stop::Kind::cannotHear);
    }
}

TEST_F(FileImporterTest, PieceRulesLanguagesAndTranslations) {
    hearScripted();
    // The prefix marks a translation made by the translator, so each line's dst shows whether it
    // came from there or from the service.
    translator->answer = [](const std::string& text) { return std::optional<std::string>("译：" + text); };
    scripted.replies = {
        // Only digits, then only punctuation: no line.
        said("2024. 12."),
        // Italian is none of the recognition languages: recorded as the working language, English.
        said("Il progetto è quasi finito, grazie.", "it", "项目快完成了，谢谢。"),
        // Two sentences with a translation: dropped, each translated on its own.
        said("I agree with that plan. Let us go now.", "en", "我同意。走吧。"),
    };
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    const Session done = record(ids[0]);
    // The three answers give 0, 1 and 2 lines. The first line is still called f1, so a piece
    // without a line uses up no number.
    ASSERT_EQ(done.lines.size(), 3u) << ::testing::PrintToString(texts(ids[0]));
    EXPECT_EQ(done.lines[0].id, "f1");
    EXPECT_EQ(done.lines[0].srcLang, "en");
    EXPECT_EQ(done.lines[0].dstLang, "zh-CN");
    EXPECT_EQ(done.lines[0].dst, "项目快完成了，谢谢。");  // one sentence towards the stated target: kept
    EXPECT_EQ(done.lines[1].dst, "译：I agree with that plan.");
    EXPECT_EQ(done.lines[2].dst, "译：Let us go now.");
    // The Italian text is absent here because its service translation was kept, while both
    // sentences of the split piece were sent, in order.
    EXPECT_EQ(translator->texts, (std::vector<std::string>{"I agree with that plan.", "Let us go now."}));
    EXPECT_TRUE(logged("translate via=apple kind=file"));
    // The flag is optional and has to be empty, which is stricter than holding false.
    EXPECT_FALSE(done.importing);
    // With import language "auto" and nothing detected before: no language hint.
    ASSERT_FALSE(scripted.calls.empty());
    EXPECT_EQ(scripted.calls[0].locale, std::nullopt);
}

// A piece of several sentences heard with its translation: split and translated again on the device where
// there is a translator; kept whole with the service's translation where there is none.
TEST_F(FileImporterTest, APieceOfSeveralSentencesKeepsItsTranslationWholeWithoutAnOnDeviceTranslator) {
    struct Case {
        const char* name;
        bool onDevice;
        std::vector<std::pair<std::string, std::optional<std::string>>> lines;
    };
    const Case cases[] = {
        {"an on-device translator", true,
         {{"I agree with that plan.", "译：I agree with that plan."}, {"Let us go now.", "译：Let us go now."}}},
        {"none", false, {{"I agree with that plan. Let us go now.", "我同意这个计划。我们走吧。"}}},
    };
    translator->answer = [](const std::string& text) { return std::optional<std::string>("译：" + text); };
    hearScripted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before add, since the flag decides while the lines are made whether the first piece
        // is split. With a translator the two answers give 2 + 2 lines, without one 1 + 2.
        onDevice->translatesOnDevice = c.onDevice;
        scripted.calls.clear();
        scripted.replies = {said("I agree with that plan. Let us go now.", "en", "我同意这个计划。我们走吧。"),
                            // Without a translation of its own there is nothing to keep whole.
                            said("Fine by me. See you then.", "en")};
        auto ids = add({copy("plan.wav")});
        ASSERT_TRUE(finishAll());
        const Session done = record(ids[0]);
        std::vector<std::pair<std::string, std::optional<std::string>>> lines;
        for (const auto& line : done.lines) lines.emplace_back(line.src, line.dst);
        auto expected = c.lines;
        // The second answer came without a translation, so it is split in both cases; without a
        // translator its lines simply have no dst.
        expected.emplace_back("Fine by me.", c.onDevice ? std::optional<std::string>("译：Fine by me.") : std::nullopt);
        expected.emplace_back("See you then.", c.onDevice ? std::optional<std::string>("译：See you then.") : std::nullopt);
        EXPECT_EQ(lines, expected);
        EXPECT_FALSE(done.importing);
    }
}

TEST_F(FileImporterTest, TheImportSettingStatesTheLanguageElseTheLastDetectedOneIsWorkedIn) {
    hearScripted();
    scripted.otherwise = said("Il progetto è quasi finito, grazie.", "it");
    // The stored locale becomes the working language. Italian is not a recognition language, so
    // the line is recorded under the working one, "ja", although nobody stated Japanese.
    defaults->setString("lastDetected", "ja-JP");
    auto ids = add({copy("a.wav")});
    ASSERT_TRUE(finishAll());
    EXPECT_TRUE(logged("import: " + ids[0] + " ja-JP → zh-CN"));
    EXPECT_EQ(scripted.calls.at(0).locale, std::nullopt);  // worked in, not stated: no hint
    EXPECT_EQ(record(ids[0]).lines.at(0).srcLang, "ja");

    // A stated language does two things that a remembered one does not: it goes out with the
    // request as a hint, and it takes precedence over lastDetected, still set to ja-JP here.
    settings.importLanguage.set("fr-FR");
    scripted.calls.clear();
    ids = add({copy("b.wav")});
    ASSERT_TRUE(finishAll());
    EXPECT_TRUE(logged("import: " + ids[0] + " fr-FR → zh-CN"));
    EXPECT_EQ(scripted.calls.at(0).locale, "fr-FR");
    EXPECT_EQ(record(ids[0]).lines.at(0).srcLang, "fr");
}

TEST_F(FileImporterTest, TenLinesAreTranslatedThreeAtATimeAndCountedDown) {
    hearScripted();
    translator->answer = [](const std::string& text) { return std::optional<std::string>("译：" + text); };
    // Without a delay each translation could settle before the next starts, and the limit of three
    // at once would not show.
    translator->delay = 1s;
    std::string ten;
    // Each sentence has well over the 8 letters a line needs, so none is joined to its neighbour
    // and ten lines result.
    for (int i = 1; i <= 10; ++i) ten += "This is sentence number " + std::to_string(i) + ". ";
    scripted.replies = {said(ten)};
    std::vector<int> untranslated;
    auto watch = importer->untranslated.sink([&](int n) { untranslated.push_back(n); });
    std::vector<double> progress;
    auto watchPhase = importer->phase.sink([&](Phase) { progress.push_back(importer->progress()); });
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(record(ids[0]).lines.size(), 10u);
    EXPECT_EQ(importer->toTranslate.peek(), 10);
    EXPECT_EQ(translator->mostAtOnce, 3);
    ASSERT_FALSE(untranslated.empty());
    // The counter climbs to 10 as the lines are made and comes back to 0, while toTranslate keeps
    // its 10 as the total for the progress.
    EXPECT_EQ(*std::ranges::max_element(untranslated), 10);
    EXPECT_EQ(untranslated.back(), 0);
    EXPECT_TRUE(std::ranges::all_of(untranslated, [](int n) { return n >= 0; }));
    EXPECT_EQ(finished, ids);
    for (const auto& line : record(ids[0]).lines) EXPECT_EQ(line.dst, "译：" + line.src);
    // preparing (0), transcribing (0: nothing heard yet), translating (none settled yet).
    EXPECT_EQ(progress, (std::vector<double>{0, 0, 0}));
}

// Where the platform says there is no on-device translator (as on Linux), no line waits for one.
TEST_F(FileImporterTest, WithoutAnOnDeviceTranslatorNoLineWaitsForOne) {
    onDevice->translatesOnDevice = false;
    hearScripted();
    std::string many;
    for (int i = 1; i <= 60; ++i) many += "This is sentence number " + std::to_string(i) + ". ";
    scripted.replies = {said(many)};
    // A line that waits for a translation counts as untranslated until it settles.
    int mostWaiting = 0;
    // Keeps the highest value, since a final 0 alone would not rule out lines that waited in
    // between.
    auto watch = importer->untranslated.sink([&](int n) { mostWaiting = std::max(mostWaiting, n); });
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(record(ids[0]).lines.size(), 60u);
    EXPECT_EQ(translator->calls, 0);
    // Nothing was started, so the lines are left without a dst instead of being counted as failed
    // attempts.
    EXPECT_EQ(importer->toTranslate.peek(), 0);
    EXPECT_EQ(mostWaiting, 0) << "no line waited for attempts";
    EXPECT_EQ(finished, ids);
    for (const auto& line : record(ids[0]).lines) EXPECT_EQ(line.dst, std::nullopt);
}

// A job that ends short says why until its record is queued again.
TEST_F(FileImporterTest, AStopIsForgottenWhenTheRecordIsQueuedAgain) {
    hearScripted();
    scripted.replies = {said("Hello everyone, welcome to the meeting.")};
    // Takes hearing away so that the first run stops with a reason; useProvider below makes the
    // service usable again for the retry.
    config.provider.hearsAudio = false;
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    ASSERT_TRUE(importer->stops.peek().contains(ids[0]));
    useProvider(AIProvider::Kind::dora, "k-dora");
    importer->retry(ids[0], std::nullopt);
    // Holds without driving the loop: nothing else is running, so retry reaches next in the same
    // call, and next erases the reason as it starts the job.
    EXPECT_FALSE(importer->stops.peek().contains(ids[0]));
    ASSERT_TRUE(finishAll());
    EXPECT_FALSE(importer->stops.peek().contains(ids[0]));
    // The id appears once, because the first run stopped before it could finish the record.
    EXPECT_EQ(finished, ids);
}

TEST_F(FileImporterTest, WithNothingToTranslateProgressIsOneAndTheRecordFinishesAtOnce) {
    hearScripted();
    // The text is already in the target language, so the line takes its own text as dst and the
    // translator is not called.
    scripted.replies = {said("谢谢大家，我们星期五见。", "zh-CN")};
    std::vector<double> progress;
    auto watchPhase = importer->phase.sink([&](Phase p) {
        if (p == Phase::translating) progress.push_back(importer->progress());
    });
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    // With a total of 0, progress answers 1 instead of dividing by it.
    EXPECT_EQ(progress, std::vector<double>{1});
    EXPECT_EQ(importer->toTranslate.peek(), 0);
    EXPECT_EQ(translator->calls, 0);
    EXPECT_EQ(record(ids[0]).lines.at(0).dst, "谢谢大家，我们星期五见。");
    EXPECT_EQ(finished, ids);
}

TEST_F(FileImporterTest, OneFailedPieceLeavesTheRecordUnfinishedWithItsLines) {
    hearThroughStandIn();
    // One reply for each of the three pieces. The server error in the middle may cost its own
    // piece only: the lines on either side stay, and one stretch is counted as not heard.
    scriptService({heardReply("en", "Hello everyone, welcome to the meeting.", "大家好，欢迎参加会议。"),
                   testing::ScriptedReply::json(500, R"({"error":{"message":"overloaded"}})"),
                   heardReply("zh-CN", "谢谢大家，我们星期五见。", "")});
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(texts(ids[0]), (std::vector<std::string>{"Hello everyone, welcome to the meeting.", "谢谢大家，我们星期五见。"}));
    EXPECT_TRUE(loggedPrefix("import: hear failed: "));
    EXPECT_TRUE(logged("import: " + ids[0] + " 1 stretches not heard, left unfinished"));
    EXPECT_EQ(status(ids[0]), Status::unfinished());
    // A record with an unheard stretch is not reported as finished, so it can be retried.
    EXPECT_TRUE(finished.empty());
}

TEST_F(FileImporterTest, RetryEmptiesTheRecordAndHearsItInTheChosenLanguage) {
    hearScripted();
    scripted.replies = {said("Hello everyone, welcome to the meeting.")};
    auto ids = add({copy("meeting.wav")});
    ASSERT_TRUE(finishAll());
    ASSERT_EQ(record(ids[0]).lines.size(), 1u);
    const Lang japanese{"日本語", "ja-JP", "ja"};
    // The store finds no such record, so retry returns before it queues anything.
    importer->retry("unknown", japanese);
    EXPECT_FALSE(importer->busy());

    const std::size_t before = scripted.calls.size();
    // Answers are picked by call number and the earlier calls stay in the list. If there were
    // three, positions 0 to 2 are filled with nothing and the Japanese answer lands at 3.
    scripted.replies.assign(before, std::nullopt);
    scripted.replies.push_back(said("こんにちは。会議へようこそ。", "ja"));
    importer->retry(ids[0], japanese);
    // The lines go as soon as retry is called, before anything is heard anew.
    EXPECT_TRUE(record(ids[0]).lines.empty());
    EXPECT_TRUE(record(ids[0]).importing.value_or(false));
    EXPECT_EQ(status(ids[0]), Status::running());
    // Running or queued already: nothing changes.
    importer->retry(ids[0], std::nullopt);
    EXPECT_TRUE(importer->queue.peek().empty());
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(importer->current.peek(), std::nullopt);
    EXPECT_TRUE(logged("import: " + ids[0] + " ja-JP → zh-CN"));
    ASSERT_GT(scripted.calls.size(), before);
    EXPECT_EQ(scripted.calls[0].locale, std::nullopt);
    // Only calls from the retry on carry the hint; the first run had no stated language.
    for (std::size_t i = before; i < scripted.calls.size(); ++i) EXPECT_EQ(scripted.calls[i].locale, "ja-JP");
    // The answer has two sentence marks, but the first part has 5 letters, short of the 8 a line
    // needs, so it is joined to the second.
    ASSERT_EQ(record(ids[0]).lines.size(), 1u);
    // Numbering starts again at f1 because the record was emptied.
    EXPECT_EQ(record(ids[0]).lines[0].id, "f1");
    EXPECT_EQ(record(ids[0]).lines[0].srcLang, "ja");
    EXPECT_EQ(finished, (std::vector<std::string>{ids[0], ids[0]}));
}

TEST_F(FileImporterTest, ACancelledQueuedJobIsUnfinishedAtOnce) {
    hearScripted();
    auto ids = add({copy("a.wav"), copy("b.wav")});
    importer->cancel(ids[1]);
    // The job is erased within the call, so status falls through to the record's importing flag.
    EXPECT_EQ(status(ids[1]), Status::unfinished());
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(finished, std::vector<std::string>{ids[0]});
    // The line written on queueing begins "import: queued", so this prefix would match only what a
    // started run writes about the record.
    EXPECT_FALSE(loggedPrefix("import: " + ids[1] + " "));
}

TEST_F(FileImporterTest, CancelDuringExtractionStopsOnceTheExtractionHasEnded) {
    hearScripted();
    auto ids = add({copy("a.wav"), copy("b.wav")});
    importer->cancel(ids[0]);  // its run is about to extract: the cancellation is seen after
    // Cancelling leaves current in place until the run returns.
    EXPECT_EQ(status(ids[0]), Status::running());
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(status(ids[0]), Status::unfinished());
    // The language line is written after the extraction, so its absence shows that the run ended
    // before hearing began.
    EXPECT_FALSE(loggedPrefix("import: " + ids[0] + " en-US"));
    EXPECT_FALSE(fs::exists(FileImporter::temporaryFile(ids[0])));
    EXPECT_EQ(finished, std::vector<std::string>{ids[1]});
}

TEST_F(FileImporterTest, CancelWhileFeedingKeepsWhatWasHeardAndStartsTheNextJob) {
    hearScripted();
    scripted.hold = true;
    auto ids = add({copy("a.wav"), copy("b.wav")});
    // The first piece was answered; the second is being heard.
    ASSERT_TRUE(drive([&] { return scripted.held.size() >= 2; }));
    EXPECT_EQ(importer->phase.peek(), Phase::transcribing);
    // Answers the first piece alone, so one line is in the record while the second piece is still
    // open when the cancel comes.
    scripted.held[0].resolve(said("Hello everyone, welcome to the meeting."));
    ASSERT_TRUE(drive([&] { return record(ids[0]).lines.size() == 1; }));
    importer->cancel(ids[0]);
    // From here on answers come at once, which lets the second file run to its end.
    scripted.hold = false;
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(texts(ids[0]), std::vector<std::string>{"Hello everyone, welcome to the meeting."});
    EXPECT_EQ(status(ids[0]), Status::unfinished());
    EXPECT_FALSE(fs::exists(FileImporter::temporaryFile(ids[0])));
    EXPECT_EQ(finished, std::vector<std::string>{ids[1]});
}

TEST_F(FileImporterTest, CancelWhileTranslatingDoesNotStopTheFinish) {
    hearScripted();
    scripted.replies = {said("Hello everyone, welcome to the meeting.")};
    auto ids = add({copy("a.wav")});
    // Hearing is over by this phase, so the cancel finds no stream work left to cut short.
    ASSERT_TRUE(drive([&] { return importer->phase.peek() == Phase::translating; }));
    importer->cancel(ids[0]);
    ASSERT_TRUE(finishAll());
    // The translator was given no answer, so the single line is tried three times and then given
    // up. The record finishes all the same.
    EXPECT_EQ(translator->calls, 3);
    EXPECT_EQ(finished, ids);
    EXPECT_FALSE(status(ids[0]));
}

TEST_F(FileImporterTest, CancelAllEmptiesTheQueueThenStopsTheRunningJob) {
    hearScripted();
    scripted.hold = true;
    auto ids = add({copy("a.wav"), copy("b.wav"), copy("c.wav")});
    ASSERT_TRUE(drive([&] { return !scripted.held.empty(); }));
    bool queueEmptyWhenStopped = false;
    // Looks at the queue at the moment the running job is cleared. A job still waiting there would
    // be started next, after everything was meant to stop.
    auto watch = importer->current.sink([&](const std::optional<FileImporter::Job>& job) {
        if (!job) queueEmptyWhenStopped = importer->queue.peek().empty();
    });
    importer->cancelAll();
    EXPECT_TRUE(importer->queue.peek().empty());
    ASSERT_TRUE(finishAll());
    EXPECT_TRUE(queueEmptyWhenStopped);
    // The two waiting records and the running one end alike: still importing and without a job.
    for (const auto& id : ids) EXPECT_EQ(status(id), Status::unfinished()) << id;
    EXPECT_TRUE(finished.empty());
}

// A piece the stream gives up on at its finish bound counts like a failed request.
TEST_F(FileImporterTest, APieceNeverAnsweredCountsAsNotHeard) {
    hearScripted();
    scripted.hold = true;
    auto ids = add({copy("a.wav")});
    // All three pieces are open. The first and last are answered below and the middle one is left,
    // so the gap lies between two heard lines.
    ASSERT_TRUE(drive([&] { return scripted.held.size() >= 3; }));
    scripted.held[0].resolve(said("Hello everyone, welcome to the meeting."));
    scripted.held[2].resolve(said("Thank you, see you on Friday."));
    ASSERT_TRUE(finishAll());  // virtual time runs past the stream's bound
    EXPECT_EQ(texts(ids[0]), (std::vector<std::string>{"Hello everyone, welcome to the meeting.", "Thank you, see you on Friday."}));
    // The silent piece is counted in the same way as a refused request: 1 of 3.
    EXPECT_TRUE(logged("import: " + ids[0] + " 1 stretches not heard, left unfinished"));
    EXPECT_EQ(status(ids[0]), Status::unfinished());
    EXPECT_TRUE(finished.empty());
}

TEST_F(FileImporterTest, ARecordRemovedWhileHeardStopsItsRunQuietly) {
    hearScripted();
    scripted.hold = true;
    auto ids = add({copy("a.wav"), copy("b.wav")});
    ASSERT_TRUE(drive([&] { return !scripted.held.empty(); }));
    // The record goes while its first piece is being heard, so the answer resolved next has no
    // record to be written to.
    store->remove(ids[0]);
    scripted.held[0].resolve(said("Hello everyone, welcome to the meeting."));
    scripted.hold = false;
    ASSERT_TRUE(finishAll());
    EXPECT_FALSE(store->session(ids[0]));
    EXPECT_FALSE(loggedPrefix("import: " + ids[0] + " done"));
    EXPECT_FALSE(fs::exists(FileImporter::temporaryFile(ids[0])));
    // The removed record is not reported as finished, and its end still lets the second job run.
    EXPECT_EQ(finished, std::vector<std::string>{ids[1]});
}

// An ended job's translations settle while the next job runs: they do not move its counters.
TEST_F(FileImporterTest, AnEndedJobsLateTranslationsLeaveTheNextJobsProgressAlone) {
    hearScripted();
    scripted.replies = {said("The first meeting starts now. We have two points today.")};
    // Matched to the calls by position: the first is answered, the second fails.
    scripted.failures = {false, true};  // the first file leaves a stretch unheard
    auto first = add({copy("a.wav")});
    ASSERT_TRUE(drive([&] { return logged("import: " + first[0] + " 1 stretches not heard, left unfinished"); }));
    // A job with unheard stretches ends without waiting for its translations, so two are still
    // open after it is over.
    EXPECT_EQ(importer->untranslated.peek(), 2);  // its two translations are still trying
    scripted.replies.clear();
    scripted.failures.clear();
    // Keeps the second job in its hearing phase, where its own translation counters have to stay
    // at 0.
    scripted.hold = true;
    std::vector<int> seen;
    // Installed after the first job ended, so the list holds only what is published from the
    // second job's start on.
    auto watch = importer->untranslated.sink([&](int n) { seen.push_back(n); });
    auto second = add({copy("b.wav")});
    // Two lines with three attempts each make 6 calls.
    ASSERT_TRUE(drive([&] { return translator->calls == 6; }, 5000));  // the first job's attempts are done
    // Moves time on past the sixth call, so that its outcome too is in before the counters are
    // read.
    mainLoop.advance(16s);
    EXPECT_EQ(importer->untranslated.peek(), 0);
    EXPECT_EQ(importer->toTranslate.peek(), 0);
    // The second job set the counter to 0, so a late settlement counted against it would show up
    // as -1.
    EXPECT_TRUE(std::ranges::all_of(seen, [](int n) { return n == 0; })) << ::testing::PrintToString(seen);
    // Repeats the importer's own formula for a job that is not translating, with 0 while no length
    // is known.
    EXPECT_EQ(importer->progress(), importer->duration.peek() > 0 ? importer->heard.peek() / importer->duration.peek() : 0);
    EXPECT_EQ(status(second[0]), Status::running());
}

}  // namespace
}  // namespace ondrel::import_test
