#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/translation/on_device.h"

namespace ondrel::platform::translation {

// A scriptable engine of a system that translates on the device (tests).
class SimulatedEngine final : public Engine {
public:
    using LanguagePair = std::pair<std::string, std::string>;

    bool translatesOnDevice = true;
    bool offersDownloads = true;
    // Answers per pair, used in turn; the last one repeats. A pair with none is unsupported.
    std::map<LanguagePair, std::vector<Availability>> answers;
    // Translations per pair: the text is prefixed with the value; a pair without one fails.
    std::map<LanguagePair, std::string> translations;
    std::string failure = "the translation failed";
    std::optional<std::string> prepareFailure;

    // Every pair asked for, in order, for status, translation and preparation.
    std::vector<LanguagePair> asked;
    std::vector<LanguagePair> translated;
    std::vector<LanguagePair> prepared;

    bool translates() const override { return translatesOnDevice; }
    bool downloads() const override { return offersDownloads; }
    runtime::Task<Availability> status(std::string source, std::string target) override;
    runtime::Task<Outcome> translate(std::string text, std::string source, std::string target) override;
    runtime::Task<std::optional<std::string>> prepare(std::string source, std::string target) override;

private:
    std::map<LanguagePair, std::size_t> used_;
};

}  // namespace ondrel::platform::translation
