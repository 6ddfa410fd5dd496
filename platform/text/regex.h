#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::text {

// A compiled ICU regular expression over UTF-8 text. Offsets are byte offsets into the text given.
// Compile once and share: matching is safe from any thread.
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool multiline = false;  // ^ and $ at line breaks
        bool dotAll = false;     // . matches line breaks too
    };

    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    struct Match {
        Range range;
        std::vector<std::optional<Range>> groups;  // capture groups 1..n; nothing for a group that took no part
    };

    // Nothing when the pattern does not compile (`error` says why).
    static std::optional<Regex> make(std::string_view pattern, Options options, std::string* error = nullptr);
    static std::optional<Regex> make(std::string_view pattern) { return make(pattern, Options{}); }

    // The pattern is found somewhere in the text.
    bool search(std::string_view text) const;
    // The whole text matches.
    bool fullMatch(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    // Every match, left to right, not overlapping.
    std::vector<Match> allMatches(std::string_view text) const;
    // Replaces every match; in the replacement "$1" is the first group and "\$" a dollar sign.
    std::string replaceAll(std::string_view text, std::string_view replacement) const;
    std::string replaceFirst(std::string_view text, std::string_view replacement) const;

    // The text of a range of the text it came from.
    static std::string_view slice(std::string_view text, Range range) {
        return text.substr(range.begin, range.end - range.begin);
    }

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace ondrel::platform::text
