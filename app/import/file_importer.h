#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/language.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"

namespace ondrel {

class AppSettings;
class RecognitionStream;
class SessionStore;
class TranslationService;
struct Session;
struct TranscriptLine;

namespace platform::runtime {
class SerialQueue;
}
namespace Recognition {
struct Piece;
}

// Why the audio of a file could not be extracted: the import's own errors (domain "OndrelImport") or
// those of the media layer, passed through with their description.
struct ImportError {
    static constexpr const char* importDomain = "OndrelImport";

    std::string domain;
    int code = 0;
    std::string description;

    static ImportError noSoundTrack();       // 1: the file has no audio track
    static ImportError readerDidNotStart();  // 2: the track could not be read at all
    static ImportError readerFailed();       // 3: reading broke off before the end of the track
    static ImportError media(std::string description);
    bool operator==(const ImportError&) const = default;
};

// The import queue: turns recordings and videos into meeting records, one job at a time (audio
// extraction, hearing through the cloud recognition stream, sentence cutting, translation, finishing the
// record). Main thread only; always held by shared_ptr (create).
class FileImporter : public std::enable_shared_from_this<FileImporter> {
public:
    using Date = platform::runtime::Date;
    template <class T>
    using Task = platform::runtime::Task<T>;

    struct Job {
        std::string id;  // the record the job fills
        std::filesystem::path url;
        std::optional<Lang> lang;  // the spoken language the user chose; none for an added file
        bool operator==(const Job&) const = default;
    };

    // `downloading` and `detecting` exist for the views; no job sets them.
    enum class Phase { preparing, transcribing, translating, downloading, detecting };

    struct Status {
        enum class Kind { queued, running, unfinished };
        Kind kind = Kind::unfinished;
        int ahead = 0;  // queued: the jobs before it, the running one included
        static Status queued(int ahead) { return {Kind::queued, ahead}; }
        static Status running() { return {Kind::running, 0}; }
        static Status unfinished() { return {Kind::unfinished, 0}; }
        bool operator==(const Status&) const = default;
    };

    // Why a job ended and left its record importing (a cancelled job gives none).
    struct Stop {
        enum class Kind { noKey, cannotHear, unreadable, failed, unheard };
        Kind kind = Kind::failed;
        int unheard = 0;  // pieces not heard
        bool operator==(const Stop&) const = default;
    };

    // The length and recording date of a file.
    struct Facts {
        double duration = 0;
        Date date{};
    };
    // What the extraction wrote: seconds of 16 kHz mono audio, or why it could not.
    struct Extraction {
        double seconds = 0;
        std::optional<ImportError> error;
    };
    // A stretch of a recognised piece ending at a sentence mark, with the time it starts.
    struct Chunk {
        std::string text;
        std::optional<double> time;
        bool operator==(const Chunk&) const = default;
    };
    struct Sentence {
        std::string text;
        double t = 0;
        bool operator==(const Sentence&) const = default;
    };

    static std::shared_ptr<FileImporter> create(std::shared_ptr<SessionStore> store, AppSettings& settings,
                                                std::shared_ptr<TranslationService> translator);
    FileImporter(std::shared_ptr<SessionStore> store, AppSettings& settings,
                 std::shared_ptr<TranslationService> translator);
    ~FileImporter();
    FileImporter(const FileImporter&) = delete;
    FileImporter& operator=(const FileImporter&) = delete;

    platform::runtime::Published<std::vector<Job>> queue;
    platform::runtime::Published<std::optional<Job>> current;
    platform::runtime::Published<Phase> phase{Phase::preparing};
    platform::runtime::Published<double> heard{0};     // seconds of the current file heard so far
    platform::runtime::Published<double> duration{0};  // seconds of its extracted audio; 0 until extracted
    platform::runtime::Published<int> toTranslate{0};   // translations started for the current job
    platform::runtime::Published<int> untranslated{0};  // of those, not yet settled
    // By record id: why its last job stopped short, until the record is queued again. Not kept across runs
    // of the application.
    platform::runtime::Published<std::map<std::string, Stop>> stops;

    // Pieces whose hearing failed in the current run; the coordinator's hearing hook raises it.
    int hearFailures = 0;
    // Called with the record id when a job has finished its record.
    std::function<void(const std::string&)> onFinished;
    // Whether add() takes a file: by its name extension's content type (audio, movie or audiovisual
    // content) unless the coordinator installs its own lookup.
    std::function<bool(const std::filesystem::path&)> accepts = isMediaFile;

    bool busy() const { return current.peek().has_value(); }
    // 0 to 1: while translating the share of settled translations, else heard ÷ duration.
    double progress() const;
    std::optional<Status> status(const Session& session) const;

    // Makes an importing record and a queued job for every accepted file, in order, then starts the
    // queue. Returns the new record ids.
    Task<std::vector<std::string>> add(std::vector<std::filesystem::path> urls);
    // Queues a fresh import of the record's source file in `lang`; nothing for an unknown, running or
    // queued record or one without a source path.
    void retry(const std::string& id, std::optional<Lang> lang);
    // Stops the record's job, queued or running. The record keeps what was heard and stays importing.
    void cancel(const std::string& id);
    // Cancels the queued jobs in queue order, then the running one.
    void cancelAll();

    // The file's name extension names an audio, movie or audiovisual type (shared-mime-info).
    static bool isMediaFile(const std::filesystem::path& url);
    // Duration (0 when unknown) and date: the container's creation date, else the file's birth time,
    // else `now`. Reads the file; any thread.
    static Facts facts(const std::filesystem::path& url, Date now);
    // "ondrel-import-<id>.caf" in the temporary folder.
    static std::filesystem::path temporaryFile(const std::string& id);
    // Streams the first audio track of `source` into `destination` as a CAF file of 32-bit float,
    // 16 kHz, mono. Blocks; any thread.
    static Extraction extractAudio(const std::filesystem::path& source, const std::filesystem::path& destination);
    // The piece's text cut after each sentence mark, each chunk timed by its share of the characters.
    static std::vector<Chunk> words(const Recognition::Piece& piece);
    // Chunks joined into sentences of at least 8 letters (the rest of a piece whatever its length).
    static std::vector<Sentence> sentences(const std::vector<Chunk>& chunks, double start);
    // The language an import that states none is worked in: the last detected one, else English.
    Lang lastLanguage() const;

private:
    struct Run;

    void next();
    static Task<void> jobTask(std::weak_ptr<FileImporter> weak, Job job);
    Task<void> run(Job job);
    Task<std::optional<ImportError>> transcribeLegacy(std::filesystem::path file, std::optional<std::string> locale,
                                                      std::string session,
                                                      std::function<void(const Recognition::Piece&)> line);
    void makeLines(Run& run, const Recognition::Piece& piece);
    Task<void> finishHearing(Run& run);
    // Starts the translation of one line; the future settles when the line's translation has.
    platform::runtime::Future<void> translate(const TranscriptLine& line, const std::string& session);
    static Task<void> translation(std::weak_ptr<FileImporter> weak, TranscriptLine line, std::string session,
                                  uint64_t job, platform::runtime::Promise<void> settled);
    void settle(uint64_t job);
    void stopped(const std::string& id, Stop stop);

    std::shared_ptr<SessionStore> store_;
    AppSettings& settings_;
    std::shared_ptr<TranslationService> translator_;
    platform::runtime::TaskHandle task_;
    std::shared_ptr<RecognitionStream> analyzer_;
    int inFlight_ = 0;
    // Counts the jobs started; a translation changes the counters only of the job it was started for.
    uint64_t generation_ = 0;
    std::unique_ptr<platform::runtime::SerialQueue> factsQueue_;
    std::unique_ptr<platform::runtime::SerialQueue> extractionQueue_;
};

}  // namespace ondrel
