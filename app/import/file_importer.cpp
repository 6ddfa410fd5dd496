/*
 * Works off a queue of media files one at a time, each job filling one session record. Adding or
 * retrying appends a job and calls next, which starts it only when nothing is running; jobTask
 * awaits the run, clears current and calls next again until the queue is empty. Status, progress
 * and cancelling all read the published state that next resets, without locks.
 */
#include "app/import/file_importer.h"

#include <algorithm>
#include <cmath>

#include "app/audio/audio_router.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "platform/audio/media_info.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/content_types.h"
#include "platform/storage/creation_date.h"
#include "platform/storage/defaults.h"
#include "platform/storage/paths.h"
#include "platform/text/c_format.h"

namespace ondrel {

namespace fs = std::filesystem;
namespace runtime = platform::runtime;

ImportError ImportError::noSoundTrack() { return {importDomain, 1, "no sound track"}; }

// The import's own errors 2 and 3 carry no text of their own: the generic one, as the system words it.
ImportError ImportError::readerDidNotStart() {
    return {importDomain, 2, "The operation couldn’t be completed. (OndrelImport error 2.)"};
}

ImportError ImportError::readerFailed() {
    return {importDomain, 3, "The operation couldn’t be completed. (OndrelImport error 3.)"};
}

ImportError ImportError::media(std::string description) { return {"media", 0, std::move(description)}; }

// The object has to live in a shared_ptr: add calls shared_from_this, which throws otherwise, and
// jobTask does nothing when its weak pointer is empty.
std::shared_ptr<FileImporter> FileImporter::create(std::shared_ptr<SessionStore> store, AppSettings& settings,
                                                   std::shared_ptr<TranslationService> translator) {
    return std::make_shared<FileImporter>(std::move(store), settings, std::move(translator));
}

FileImporter::FileImporter(std::shared_ptr<SessionStore> store, AppSettings& settings,
                           std::shared_ptr<TranslationService> translator)
    : store_(std::move(store)),
      settings_(settings),
      translator_(std::move(translator)),
      factsQueue_(std::make_unique<runtime::SerialQueue>("app.ondrel.import.facts")),
      extractionQueue_(std::make_unique<runtime::SerialQueue>("app.ondrel.import.extraction")) {}

FileImporter::~FileImporter() = default;

// While translating, 10 started with 4 unsettled give (10 - 4) / 10 = 0.6, and a total of 0 counts
// as done instead of dividing by zero.
double FileImporter::progress() const {
    if (phase.peek() == Phase::translating) {
        const int total = toTranslate.peek();
        if (total < 1) return 1;
        return static_cast<double>(total - untranslated.peek()) / total;
    }
    const double length = duration.peek();
    // The negated comparison also catches a NaN length.
    if (!(length > 0)) return 0;
    return std::min(heard.peek() / length, 1.0);
}

std::optional<FileImporter::Status> FileImporter::status(const Session& session) const {
    const auto& running = current.peek();
    if (running && running->id == session.id) return Status::running();
    const auto& waiting = queue.peek();
    auto at = std::ranges::find(waiting, session.id, &Job::id);
    // With a job running, the second waiting job has index 1 and gets 1 + 1 = 2 ahead of it; with
    // none running it gets 1.
    if (at != waiting.end()) return Status::queued(static_cast<int>(at - waiting.begin()) + (running ? 1 : 0));
    if (session.importing.value_or(false)) return Status::unfinished();
    return std::nullopt;
}

bool FileImporter::isMediaFile(const fs::path& url) {
    std::string extension = url.extension().string();
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    // Lowers ASCII letters only, so the result does not depend on the locale: ".WAV" becomes
    // "wav".
    std::ranges::transform(extension, extension.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    const auto& types = platform::storage::ContentTypes::system();
    auto type = types.typeForExtension(extension);
    return type && types.isAudiovisual(*type);
}

FileImporter::Facts FileImporter::facts(const fs::path& url, Date now) {
    Facts facts;
    const double seconds = platform::audio::mediaDuration(url).value_or(0);
    // An absent, negative, infinite or NaN length becomes 0, the value for unknown.
    facts.duration = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    if (auto date = platform::audio::mediaCreationDate(url)) facts.date = *date;
    else facts.date = platform::storage::creationDate(url).value_or(now);
    return facts;
}

fs::path FileImporter::temporaryFile(const std::string& id) {
    return platform::storage::temporaryFolder() / ("ondrel-import-" + id + ".caf");
}

runtime::Task<std::vector<std::string>> FileImporter::add(std::vector<fs::path> urls) {
    // The coroutine's own reference keeps the importer alive across the awaits, whatever the
    // caller does with its pointer.
    auto self = shared_from_this();
    std::vector<std::string> ids;
    for (auto& url : urls) {
        if (!accepts || !accepts(url)) continue;
        const Date now = runtime::RunLoop::main().date();
        // Reading the container can take a while (a network folder); the extraction queue may be busy.
        auto read = [url, now] { return facts(url, now); };
        // Awaiting each file before taking the next keeps records, jobs and returned ids in the
        // order of the urls.
        const Facts found = co_await runtime::onQueue(*factsQueue_, std::move(read));
        const Session record = store_->beginImport(url, found.date, found.duration);
        queue.modify([&](std::vector<Job>& jobs) { jobs.push_back(Job{record.id, url, std::nullopt}); });
        ids.push_back(record.id);
        // The cap keeps the conversion to long long in range, as a larger double would make it
        // undefined.
        debugLog(platform::text::cFormat("import: queued %s (%lld s)", record.id.c_str(),
                                         static_cast<long long>(std::min(found.duration, 1e15))));
    }
    // Called after the loop, so from idle all the files are queued before the first starts, unless
    // another call starts the queue meanwhile.
    next();
    co_return ids;
}

void FileImporter::retry(const std::string& id, std::optional<Lang> lang) {
    const Session* record = store_->find(id);  // waits for a record not listed yet
    if (!record || !record->sourcePath) return;
    if (current.peek() && current.peek()->id == id) return;
    if (std::ranges::find(queue.peek(), id, &Job::id) != queue.peek().end()) return;
    // The path is copied out before restartImport works on the record that the pointer refers to.
    const fs::path url(*record->sourcePath);
    store_->restartImport(id);
    queue.modify([&](std::vector<Job>& jobs) { jobs.push_back(Job{id, url, std::move(lang)}); });
    next();
}

// A queued job is simply erased. A running one is only asked to stop: current stays set until
// jobTask regains control, so status still reports it as running.
void FileImporter::cancel(const std::string& id) {
    if (std::ranges::find(queue.peek(), id, &Job::id) != queue.peek().end())
        queue.modify([&](std::vector<Job>& jobs) { std::erase_if(jobs, [&](const Job& job) { return job.id == id; }); });
    if (!current.peek() || current.peek()->id != id) return;
    task_.cancel();
    if (analyzer_) runtime::spawn([stream = analyzer_]() -> Task<void> { co_await stream->cancel(); });
}

void FileImporter::cancelAll() {
    // The ids are collected first because cancel changes the queue this loop would be walking.
    // With the waiting jobs gone, the end of the running one finds nothing to start.
    std::vector<std::string> ids;
    for (const auto& job : queue.peek()) ids.push_back(job.id);
    if (current.peek()) ids.push_back(current.peek()->id);
    for (const auto& id : ids) cancel(id);
}

void FileImporter::next() {
    if (current.peek() || queue.peek().empty()) return;
    Job job = queue.peek().front();
    queue.modify([](std::vector<Job>& jobs) { jobs.erase(jobs.begin()); });
    current.set(job);
    if (stops.peek().contains(job.id)) stops.modify([&](auto& all) { all.erase(job.id); });
    phase.set(Phase::preparing);
    heard.set(0);
    duration.set(0);
    untranslated.set(0);
    toTranslate.set(0);
    ++generation_;
    // The task gets a weak pointer because the importer holds its handle in task_; between runs it
    // does not keep the importer alive.
    task_ = runtime::spawn(jobTask(weak_from_this(), std::move(job)));
}

runtime::Task<void> FileImporter::jobTask(std::weak_ptr<FileImporter> weak, Job job) {
    if (auto self = weak.lock()) {
        const std::string id = job.id;
        try {
            co_await self->run(std::move(job));  // the run keeps the importer alive
        } catch (const std::exception& error) {
            debugLog("import: " + id + " failed: " + error.what());  // the queue goes on all the same
            // A failure is recorded against this job alone, and control falls through to the block
            // that starts the next one.
            self->stopped(id, {Stop::Kind::failed});
        }
    }
    if (auto self = weak.lock()) {
        // Has to come before next, which returns at once while current holds a value.
        self->current.set(std::nullopt);
        self->analyzer_.reset();
        self->next();
    }
}

void FileImporter::stopped(const std::string& id, Stop stop) {
    stops.modify([&](auto& all) { all[id] = stop; });
}

Lang FileImporter::lastLanguage() const {
    const auto& rows = sourceLanguages();
    if (auto last = settings_.defaults().string("lastDetected")) {
        // A stored locale that is no longer among the rows falls back to English, just like a
        // missing one.
        auto row = std::ranges::find(rows, *last, &Lang::locale);
        if (row != rows.end()) return *row;
    }
    return Lang{"English", "en-US", "en"};
}

}  // namespace ondrel
