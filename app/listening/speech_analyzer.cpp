/*
 * Connects a speech analyser's result channel to the channels that the rest of the program reads.
 * Analyzer and RecordTrack each spawn a reader task in their constructor; it forwards results
 * until the input channel ends or throws, closes the output with any error, and then marks itself
 * done. finish relies on that order: it ends the input, lets the analyser settle, and waits for
 * the reader. cancel ends the input too but skips the wait.
 */
#include "app/listening/speech_analyzer.h"

#include <cmath>

#include "app/settings/debug_log.h"

namespace ondrel {

namespace runtime = platform::runtime;

std::shared_ptr<SpeechAnalyzer> SpeechAnalyzer::forLocale(std::string_view) { return nullptr; }

namespace {

// Rethrowing is the way to reach the exception behind the pointer. The pointer must not be null,
// which the caller checks first.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The input ends, the analyser settles everything (a failure is only logged), then the reader drains.
runtime::Task<void> finishAnalyzer(SpeechAnalyzer& analyzer, std::string_view prefix, Completion readerDone) {
    analyzer.finishInput();
    // C++ forbids co_await inside a catch handler, so the error is kept here and the wait for the
    // reader happens after it, whether or not settling failed.
    std::exception_ptr failed;
    try {
        co_await analyzer.finalizeAndFinishThroughEndOfInput();
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) debugLog(std::string(prefix) + describe(failed));
    co_await readerDone.wait();
}

}  // namespace

Analyzer::Analyzer(std::shared_ptr<SpeechAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {
    // The channels and the completion are parameters, not captures: a coroutine copies its
    // parameters into its frame, while captures would die with the temporary lambda. The task
    // starts in the constructor body because readerDone_ is declared after reader_ and is not
    // built before then.
    reader_ = runtime::spawn([](runtime::Channel<SpeechAnalyzer::Result> in, runtime::Channel<Recognition::Piece> out,
                                Completion done) -> runtime::Task<void> {
        std::exception_ptr error;
        try {
            while (auto r = co_await in.next())
                out.yield({r->text, r->isFinal, r->start, r->end, std::nullopt, std::nullopt, std::nullopt});
        } catch (...) {
            error = std::current_exception();
        }
        out.finish(error);
        done.complete();
    }(analyzer_->results(), results_, readerDone_));
}

// The reader may be waiting on an analyser that never ends its results: cancelling it lets go of both.
Analyzer::~Analyzer() {
    reader_.cancel();
    results_.finish();
}

runtime::Task<void> Analyzer::finalize(double through) {
    // Rounds to whole milliseconds: 1.23456 becomes 1.235.
    co_await analyzer_->finalize(std::round(through * 1000) / 1000);
}

runtime::Task<void> Analyzer::finish() { co_await finishAnalyzer(*analyzer_, "analyzer finish: ", readerDone_); }

runtime::Task<void> Analyzer::cancel() {
    analyzer_->finishInput();
    co_await analyzer_->cancelAndFinishNow();
}

RecordTrack::RecordTrack(std::shared_ptr<SpeechAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {
    reader_ = runtime::spawn([](runtime::Channel<SpeechAnalyzer::Result> in, runtime::Channel<Sentences> out,
                                Completion done) -> runtime::Task<void> {
        std::exception_ptr error;
        Sentences so;
        try {
            while (auto r = co_await in.next()) {
                // Drafts are dropped here, unlike in Analyzer, which passes them on.
                if (!r->isFinal) continue;
                so.runs.push_back({r->text, r->start, r->end});
                // The maximum keeps `through` from moving back: after a result ending at 3.0, one
                // ending at 2.5 leaves it at 3.0.
                so.through = std::max(so.through, r->end);
                // Each yield carries the whole list so far, so a reader needs only the newest
                // value.
                out.yield(so);
            }
        } catch (...) {
            error = std::current_exception();
        }
        out.finish(error);
        done.complete();
    }(analyzer_->results(), sentences_, readerDone_));
}

RecordTrack::~RecordTrack() {
    reader_.cancel();
    sentences_.finish();
}

runtime::Task<void> RecordTrack::finish() { co_await finishAnalyzer(*analyzer_, "record track finish: ", readerDone_); }

runtime::Task<void> RecordTrack::cancel() {
    analyzer_->finishInput();
    co_await analyzer_->cancelAndFinishNow();
}

}  // namespace ondrel
