#include "app/import/file_importer.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/records/session_store.h"
#include "app/settings/debug_log.h"
#include "platform/translation/on_device.h"

namespace ondrel {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;

namespace {

constexpr int kSlots = 3;     // on-device translations at a time, over all jobs
constexpr int kAttempts = 3;  // per line
constexpr runtime::Duration kSlotPoll = 150ms;

runtime::Duration waitAfter(int attempt) { return attempt == 1 ? runtime::Duration(5s) : runtime::Duration(15s); }

}  // namespace

runtime::Future<void> FileImporter::translate(const TranscriptLine& line, const std::string& session) {
    auto [settled, future] = runtime::makePromise<void>();
    // A system that says it has no on-device translator never gets one: the line is not kept waiting
    // (three attempts, 35 s in a slot) for an answer that cannot come.
    if (!platform::translation::engine().translates()) {
        settled.resolve();
        return std::move(future);
    }
    untranslated.set(untranslated.peek() + 1);
    toTranslate.set(toTranslate.peek() + 1);
    runtime::spawn(translation(weak_from_this(), line, session, generation_, std::move(settled)));
    return std::move(future);
}

runtime::Task<void> FileImporter::translation(std::weak_ptr<FileImporter> weak, TranscriptLine line, std::string session,
                                              uint64_t job, runtime::Promise<void> settled) {
    // Each step looks the importer up again: once it is gone, the task does nothing more.
    while (true) {
        auto self = weak.lock();
        if (!self) co_return;
        if (self->inFlight_ < kSlots) {
            ++self->inFlight_;
            break;
        }
        self.reset();
        co_await runtime::sleepFor(kSlotPoll);
    }
    if (auto self = weak.lock(); !self) {
        co_return;
    } else if (!self->store_->session(session)) {
        self->settle(job);
        settled.resolve();
        co_return;
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::shared_ptr<TranslationService> translator;
        if (auto self = weak.lock()) translator = self->translator_;
        if (!translator) co_return;
        auto asking = translator->viaApple(line.src, line.srcLang, line.dstLang);  // made before the await (GCC 12)
        auto text = co_await std::move(asking);
        translator.reset();
        if (text) {
            auto self = weak.lock();
            if (!self) co_return;
            debugLog("translate via=apple kind=" + std::string(TranslationService::name(TranslationService::Kind::file)));
            self->store_->setTranslation(session, line.id, *text);
            self->settle(job);
            settled.resolve();
            co_return;
        }
        co_await runtime::sleepFor(waitAfter(attempt));
    }
    if (auto self = weak.lock()) self->settle(job);  // given up: the line keeps no translation
    settled.resolve();
}

void FileImporter::settle(uint64_t job) {
    --inFlight_;
    // An ended job's late translations leave the counters of the job that runs now alone.
    if (job == generation_) untranslated.set(untranslated.peek() - 1);
}

}  // namespace ondrel
