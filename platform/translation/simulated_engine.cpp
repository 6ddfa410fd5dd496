/*
 * Plays back scripted results instead of translating: each call first records its language pair,
 * then looks up what to answer. Tests fill the public maps beforehand and read the recorded pairs
 * afterwards.
 */
#include "platform/translation/simulated_engine.h"

namespace ondrel::platform::translation {

runtime::Task<Availability> SimulatedEngine::status(std::string source, std::string target) {
    LanguagePair pair{std::move(source), std::move(target)};
    asked.push_back(pair);
    auto found = answers.find(pair);
    if (found == answers.end() || found->second.empty()) co_return Availability::unsupported;
    // Counts the answers given per pair, starting at 0. With {supported, installed} the calls use
    // indices 0, 1, 1 and so on; the empty check above keeps size() - 1 from wrapping.
    auto& next = used_[pair];
    auto answer = found->second[std::min(next, found->second.size() - 1)];
    ++next;
    co_return answer;
}

runtime::Task<Outcome> SimulatedEngine::translate(std::string text, std::string source, std::string target) {
    LanguagePair pair{std::move(source), std::move(target)};
    translated.push_back(pair);
    auto found = translations.find(pair);
    if (found == translations.end()) co_return Outcome{std::nullopt, failure};
    co_return Outcome{found->second + text, {}};
}

runtime::Task<std::optional<std::string>> SimulatedEngine::prepare(std::string source, std::string target) {
    prepared.emplace_back(std::move(source), std::move(target));
    co_return prepareFailure;
}

}  // namespace ondrel::platform::translation
