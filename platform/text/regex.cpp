/*
 * Compiles patterns with ICU and runs them on UTF-8 text. The search and match methods go through
 * Utf8Matcher, which reads the caller's bytes in place, while the replace methods convert to
 * UTF-16 and back and leave the whole job to ICU. Match state lives in the matcher, which each
 * call builds anew, and the compiled pattern is only read. A matcher that can't be set up counts
 * as no match, and a failed replacement returns the text unchanged.
 */
#include "platform/text/regex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "platform/text/icu_locale.h"

namespace ondrel::platform::text {

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// A matcher over the UTF-8 bytes themselves, so its indices are byte offsets.
class Utf8Matcher {
public:
    // The bytes are not copied, so text and pattern must outlive this object. On failure get()
    // gives null, and callers test it before use.
    Utf8Matcher(const icu::RegexPattern& pattern, std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) return;
        matcher_.reset(pattern.matcher(status));
        if (U_FAILURE(status) || !matcher_) {
            matcher_.reset();
            return;
        }
        matcher_->reset(text_);
    }
    ~Utf8Matcher() {
        // The matcher reads through text_, so it goes first; utext_close accepts the null left by
        // a failed open.
        matcher_.reset();
        utext_close(text_);
    }
    Utf8Matcher(const Utf8Matcher&) = delete;
    Utf8Matcher& operator=(const Utf8Matcher&) = delete;

    icu::RegexMatcher* get() const { return matcher_.get(); }

    // Meaningful only right after a successful find().
    Regex::Match current() const {
        UErrorCode status = U_ZERO_ERROR;
        Regex::Match match;
        match.range = {static_cast<std::size_t>(matcher_->start64(status)),
                       static_cast<std::size_t>(matcher_->end64(status))};
        for (int32_t g = 1; g <= matcher_->groupCount(); ++g) {
            int64_t begin = matcher_->start64(g, status);
            int64_t end = matcher_->end64(g, status);
            // A group that took no part has start -1, as group 2 does when (a)|(b) matches "a". It
            // still gets an empty slot, so group g stays at groups[g - 1].
            if (U_FAILURE(status) || begin < 0) {
                match.groups.emplace_back(std::nullopt);
                status = U_ZERO_ERROR;
            } else {
                match.groups.emplace_back(Regex::Range{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
            }
        }
        return match;
    }

private:
    UText* text_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace

std::optional<Regex> Regex::make(std::string_view pattern, Options options, std::string* error) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotAll) flags |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto impl = std::make_shared<Impl>();
    impl->pattern.reset(icu::RegexPattern::compile(unicode(pattern), flags, parseError, status));
    // error may be null and is written only on failure.
    if (U_FAILURE(status) || !impl->pattern) {
        if (error) *error = std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset);
        return std::nullopt;
    }
    return Regex(std::move(impl));
}

bool Regex::search(std::string_view text) const {
    Utf8Matcher m(*impl_->pattern, text);
    return m.get() && m.get()->find();
}

bool Regex::fullMatch(std::string_view text) const {
    Utf8Matcher m(*impl_->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    return m.get() && m.get()->matches(status) && U_SUCCESS(status);
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
    Utf8Matcher m(*impl_->pattern, text);
    if (!m.get() || !m.get()->find()) return std::nullopt;
    return m.current();
}

// find() goes on from the end of the last match and steps forward after an empty one, so the loop
// ends.
std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    std::vector<Match> out;
    Utf8Matcher m(*impl_->pattern, text);
    if (!m.get()) return out;
    while (m.get()->find()) out.push_back(m.current());
    return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    // Held in a named variable because the matcher refers to the string rather than copying it.
    icu::UnicodeString input = unicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return std::string(text);
    // ICU reads $1 in the replacement as group 1, and a backslash makes the next character
    // literal.
    icu::UnicodeString result = matcher->replaceAll(unicode(replacement), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string Regex::replaceFirst(std::string_view text, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    // As in replaceAll(), the input must outlive the matcher.
    icu::UnicodeString input = unicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString result = matcher->replaceFirst(unicode(replacement), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace ondrel::platform::text
