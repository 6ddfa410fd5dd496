/*
 * Runs one recognition step per candidate language side by side and returns the answers sorted by
 * score. The spawned tasks share one Ranking: each adds its answer if it has one and counts itself
 * off, and the last resolves the promise that rank awaits. No lock guards the Ranking, so the
 * tasks must run on one loop.
 */
#include "app/listening/language_detector.h"

#include <algorithm>
#include <memory>

namespace ondrel::LanguageDetector {

namespace runtime = platform::runtime;

namespace {

runtime::Task<std::optional<Candidate>> noCandidate(std::vector<PCMBufferPtr>, Lang) { co_return std::nullopt; }

struct Ranking {
    std::vector<Candidate> finished;
    std::size_t left = 0;
    std::optional<runtime::Promise<void>> done;
};

}  // namespace

runtime::Task<std::vector<Candidate>> rank(std::vector<PCMBufferPtr> buffers, std::vector<Lang> candidates, Step step) {
    // With no task to count down, the promise below would never be resolved.
    if (candidates.empty()) co_return {};
    if (!step) step = noCandidate;
    auto ranking = std::make_shared<Ranking>();
    ranking->left = candidates.size();
    auto [promise, future] = runtime::makePromise<void>();
    ranking->done = promise;
    for (auto& lang : candidates) {
        // The state comes in as parameters, which the coroutine frame keeps; captures would die
        // with the temporary lambda.
        runtime::spawn([](Step step, std::vector<PCMBufferPtr> buffers, Lang lang,
                          std::shared_ptr<Ranking> ranking) -> runtime::Task<void> {
            std::optional<Candidate> answer;
            try {
                answer = co_await step(std::move(buffers), std::move(lang));
            } catch (...) {
                // A failed step is a language that produced no result.
            }
            if (answer) ranking->finished.push_back(std::move(*answer));
            if (--ranking->left == 0) ranking->done->resolve();
        }(step, buffers, std::move(lang), ranking));
    }
    try {
        co_await future;
    } catch (const runtime::BrokenPromise&) {
        co_return {};  // the loop went away under the steps
    }
    auto out = std::move(ranking->finished);
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    co_return out;
}

}  // namespace ondrel::LanguageDetector
