#include "platform/text/containment.h"

#include <algorithm>

#include <unicode/bytestream.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text/icu_locale.h"
#include "platform/text/locale_info.h"

namespace ondrel::platform::text {

namespace {

// Case folding is the same everywhere but for the dotted and dotless i of Turkish and Azeri.
uint32_t foldOptions(std::string_view localeId) {
    const std::string language = icuLocale(localeId).getLanguage();
    return language == "tr" || language == "az" ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
}

uint32_t systemFoldOptions() {
    static const uint32_t options = foldOptions(systemLocale());
    return options;
}

}  // namespace

FoldedText::FoldedText(std::string_view text, Options options) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase(options.value);
    folded_.assign(u.getBuffer(), u.getBuffer() + u.length());
}

FoldedText::FoldedText(std::string_view text) : FoldedText(text, Options{systemFoldOptions()}) {}

FoldedText::FoldedText(std::string_view text, std::string_view localeId) : FoldedText(text, Options{foldOptions(localeId)}) {}

namespace {

void appendFolded(std::string& out, std::string_view text, uint32_t options) {
    // Plain ASCII folds to lower case but for the Turkic dotted and dotless i, which ICU folds.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && options == U_FOLD_CASE_DEFAULT) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        return;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase(options);
    icu::StringByteSink<std::string> sink(&out);
    u.toUTF8(sink);
}

}  // namespace

void appendCaseFolded(std::string& out, std::string_view text) { appendFolded(out, text, systemFoldOptions()); }

void appendCaseFolded(std::string& out, std::string_view text, std::string_view localeId) {
    appendFolded(out, text, foldOptions(localeId));
}

bool FoldedText::contains(const FoldedText& part) const {
    return !part.folded_.empty() && std::u16string_view(folded_).find(part.folded_) != std::u16string_view::npos;
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part, std::string_view localeId) {
    if (part.empty()) return false;
    const FoldedText::Options options{foldOptions(localeId)};
    return FoldedText(text, options).contains(FoldedText(part, options));
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part) {
    if (part.empty()) return false;
    return FoldedText(text).contains(FoldedText(part));
}

}  // namespace ondrel::platform::text
