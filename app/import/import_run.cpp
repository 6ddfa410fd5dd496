#include <algorithm>
#include <exception>

#include "app/ai/rivo_zuvizo.h"
#include "app/audio/pcm_converter.h"
#include "app/import/file_importer.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/listening/heard_text.h"
#include "app/listening/recognition.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/weak_hook.h"
#include "platform/storage/files.h"
#include "platform/text/c_format.h"
#include "platform/text/unicode.h"
#include "platform/translation/on_device.h"

namespace ondrel {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;
using namespace std::chrono_literals;

namespace {

// Deletes the temporary audio at every way out of a run; a failure to delete is ignored.
struct TemporaryFile {
    fs::path path;
    ~TemporaryFile() { (void)platform::storage::removeItem(path); }
};

bool hasLetter(std::string_view text) {
    for (char32_t c : platform::text::toCodepoints(text))
        if (platform::text::isLetter(c)) return true;
    return false;
}

// Reads the stream's pieces in order and hands the final ones to `line`; settles `ended` at the end.
runtime::Task<void> consume(runtime::Channel<Recognition::Piece> results,
                            std::function<void(const Recognition::Piece&)> line, runtime::Promise<void> ended) {
    try {
        while (auto piece = co_await results.next())
            if (piece->isFinal) line(*piece);
    } catch (const std::exception& error) {
        debugLog(std::string("import: recognizer error ") + error.what());
    } catch (...) {
        debugLog("import: recognizer error");
    }
    ended.resolve();
}

}  // namespace

// What one run knows between its steps; shared with the consumer of the stream's pieces.
struct FileImporter::Run {
    std::string id;
    runtime::MonoTime start{};
    std::optional<Lang> stated;  // the language the user or the import setting named
    Lang working;                // the stated one, else the last detected one, else English
    std::string workingTarget;
    std::string statedTarget;
    int lines = 0;
    std::vector<runtime::Future<void>> translations;  // in start order
};

runtime::Task<void> FileImporter::run(Job job) {
    auto self = shared_from_this();  // the importer lives while the run is under way
    auto state = std::make_shared<Run>();
    state->id = job.id;
    state->start = runtime::RunLoop::main().now();
    const TemporaryFile temporary{temporaryFile(job.id)};

    // Only the extraction leaves the main thread; a cancellation waits for it to end.
    auto extract = [url = job.url, path = temporary.path] { return extractAudio(url, path); };
    const Extraction extraction = co_await runtime::onQueue(*extractionQueue_, std::move(extract));
    if (extraction.error) {
        debugLog("import: " + job.id + " can't read the file: " + extraction.error->description);
        stopped(job.id, {Stop::Kind::unreadable});
        co_return;
    }
    duration.set(extraction.seconds);
    if (runtime::isCancelled() || !store_->session(job.id)) co_return;

    state->stated = job.lang;
    if (!state->stated) {
        const auto& rows = sourceLanguages();
        auto row = std::ranges::find(rows, settings_.importLanguage.peek(), &Lang::locale);
        if (row != rows.end()) state->stated = *row;
    }
    state->working = state->stated.value_or(lastLanguage());
    if (runtime::isCancelled()) co_return;

    state->workingTarget = settings_.resolvedTarget(state->working.code);
    debugLog("import: " + job.id + " " + state->working.locale + " → " + state->workingTarget);

    const auto& dora = translator_->dora;
    const bool keyed = dora && dora->key() && !dora->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid);
    // A service hears a recording itself or through the transcription model its check heard a second with.
    const auto config = keyed ? dora->config() : AIConfig{};
    if (!keyed || !(config.provider.hearsAudio || config.transcribes())) {
        debugLog("import: " + job.id + " needs a Dora key");
        stopped(job.id, {keyed ? Stop::Kind::cannotHear : Stop::Kind::noKey});
        co_return;
    }
    hearFailures = 0;
    // What the pieces are heard towards: with no language stated, the working language's target, as the
    // coordinator's hearing asks for a piece without a hint.
    state->statedTarget = settings_.resolvedTarget(state->stated.value_or(state->working).code);
    if (runtime::isCancelled()) co_return;
    phase.set(Phase::transcribing);

    auto line = runtime::weakHook(weak_from_this(), [state](FileImporter& importer, const Recognition::Piece& piece) {
        importer.makeLines(*state, piece);
    });
    std::optional<std::string> locale;
    if (state->stated) locale = state->stated->locale;
    // Arguments made before the await: temporaries inside a co_await expression are not safe with GCC 12.
    auto hearing = transcribeLegacy(temporary.path, std::move(locale), job.id, std::move(line));
    auto failure = co_await std::move(hearing);
    if (failure) {
        debugLog("import: " + job.id + " failed: " + failure->description);
        stopped(job.id, {Stop::Kind::failed});
        co_return;
    }
    co_await finishHearing(*state);
}

runtime::Task<std::optional<ImportError>> FileImporter::transcribeLegacy(fs::path file, std::optional<std::string> locale,
                                                                          std::string session,
                                                                          std::function<void(const Recognition::Piece&)> line) {
    std::string error;
    auto reader = platform::audio::AudioFileReader::open(file, &error);
    if (!reader) co_return ImportError::media(error);

    auto stream = Recognition::cloudStream(locale);
    // Pieces the stream gives up on at its finish bound were not heard, like failed requests.
    stream->onUnanswered = runtime::weakHook(weak_from_this(), [](FileImporter& importer, int count) {
        importer.hearFailures += count;
    });
    analyzer_ = stream;
    auto [ended, consumed] = runtime::makePromise<void>();
    runtime::spawn(consume(stream->results(), std::move(line), std::move(ended)));

    const double rate = reader->processingFormat().sampleRate();
    const auto chunk = static_cast<uint32_t>(rate / 10);
    PCMConverter converter;
    double fed = 0;
    while (!runtime::isCancelled()) {
        if (!store_->session(session)) break;
        // A read error ends the feeding as the end of the file does; what was fed is still heard.
        auto buffer = reader->read(chunk);
        if (!buffer || buffer->frameLength() == 0) break;
        if (auto converted = converter.convert(buffer, stream->format())) stream->append(converted);
        const double seconds = buffer->frameLength() / rate;
        // Trails the audio fed by 10 s (what the service has had time to answer), never going back.
        heard.set(std::max(heard.peek(), fed + seconds - 10));
        while (stream->backlog() > 2 && !runtime::isCancelled()) co_await runtime::sleepFor(50ms);
        if (runtime::isCancelled()) break;
        fed += seconds;
    }
    if (runtime::isCancelled()) {
        co_await stream->cancel();
    } else {
        if (auto tail = converter.finish()) stream->append(tail);
        co_await stream->finish();
    }
    co_await consumed;
    co_return std::nullopt;
}

void FileImporter::makeLines(Run& run, const Recognition::Piece& piece) {
    auto said = sentences(words(piece), piece.start);
    const auto& rows = sourceLanguages();
    const bool known = piece.language && std::ranges::find(rows, *piece.language, &Lang::code) != rows.end();
    const std::string source = known ? *piece.language : run.working.code;
    const std::string target = piece.language ? settings_.resolvedTarget(source) : run.workingTarget;
    // The piece's own translation fits a piece heard towards the stated target. Split into sentences, each
    // is translated again on the device; where there is no on-device translator that would leave them all
    // untranslated, so such a piece stays one line with the translation it came with.
    std::optional<std::string> translation;
    if (piece.translation && target == run.statedTarget && source != target) {
        if (said.size() == 1) {
            translation = piece.translation;
        } else if (said.size() > 1 && !platform::translation::engine().translates()) {
            translation = piece.translation;
            said = {Sentence{piece.text, said.front().t}};
        }
    }
    for (const auto& sentence : said) {
        std::string text = HeardText::clean(sentence.text);
        if (!hasLetter(text)) continue;
        TranscriptLine made;
        made.id = "f" + std::to_string(++run.lines);
        made.t = std::max(sentence.t, 0.0);
        made.speaker = "them";
        made.dst = source == target ? std::optional(text) : translation;
        made.src = std::move(text);
        made.srcLang = source;
        made.dstLang = target;
        store_->append(made, run.id);
        if (!made.dst) run.translations.push_back(translate(made, run.id));
    }
}

runtime::Task<void> FileImporter::finishHearing(Run& run) {
    if (runtime::isCancelled() || !store_->session(run.id)) co_return;
    if (hearFailures > 0) {
        debugLog(platform::text::cFormat("import: %s %d stretches not heard, left unfinished", run.id.c_str(), hearFailures));
        stopped(run.id, {Stop::Kind::unheard, hearFailures});
        co_return;  // its translations go on by themselves
    }
    heard.set(duration.peek());
    phase.set(Phase::translating);
    // In start order: the wait lasts as long as the slowest. A cancellation does not interrupt it.
    for (auto& translation : run.translations) {
        try {
            co_await translation;
        } catch (const runtime::BrokenPromise&) {
            // A translation whose task could not go on counts as settled.
        }
    }
    store_->finishImport(run.id);
    const double took = std::chrono::duration<double>(runtime::RunLoop::main().now() - run.start).count();
    debugLog(platform::text::cFormat("import: %s done, %d lines from %.0f s of audio in %.0f s", run.id.c_str(), run.lines,
                                     duration.peek(), took));
    if (onFinished) onFinished(run.id);
}

}  // namespace ondrel
