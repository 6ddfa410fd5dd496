#include "platform/text/containment.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <unicode/bytestream.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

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

// Which code points of the BMP fold to themselves, one block of 256 asked of ICU when first met. Case
// folding maps each code point on its own, so a text of such code points is its own folded form.
class Caseless {
public:
    explicit Caseless(uint32_t options) : options_(options) {}
    bool operator()(UChar32 c) {
        const size_t block = size_t(c) >> 8;
        if (!ready_[block].load(std::memory_order_acquire)) learn(block);
        return (bits_[block][size_t(c & 0xff) >> 6] >> (c & 63)) & 1;
    }

private:
    void learn(size_t block) {
        std::call_once(once_[block], [&] {
            for (UChar32 low = 0; low < 256; ++low) {
                const UChar one = UChar((block << 8) | size_t(low));
                UChar folded[4];
                UErrorCode error = U_ZERO_ERROR;
                const int32_t n = u_strFoldCase(folded, 4, &one, 1, options_, &error);
                if (U_SUCCESS(error) && n == 1 && folded[0] == one) bits_[block][size_t(low) >> 6] |= uint64_t(1) << (low & 63);
            }
            ready_[block].store(true, std::memory_order_release);
        });
    }

    uint32_t options_;
    std::array<std::atomic<bool>, 256> ready_{};
    std::array<std::once_flag, 256> once_;
    std::array<std::array<uint64_t, 4>, 256> bits_{};
};

Caseless& caseless(uint32_t options) {
    static Caseless plain(U_FOLD_CASE_DEFAULT), turkic(U_FOLD_CASE_EXCLUDE_SPECIAL_I);
    return options == U_FOLD_CASE_DEFAULT ? plain : turkic;
}

// Folds without ICU's conversions when every code point is ASCII or folds to itself (most texts: Chinese
// holds no case), so the folded text is as long as the text; false, with `out` as it was, when ICU must
// fold it.
bool appendFoldedQuickly(std::string& out, std::string_view text, uint32_t options) {
    const size_t start = out.size();
    out.resize(start + text.size());
    char* to = out.data() + start;
    Caseless& same = caseless(options);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            if (b == 'I' && options != U_FOLD_CASE_DEFAULT) {
                out.resize(start);
                return false;
            }
            to[i] = b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : char(b);
            ++i;
            continue;
        }
        const int32_t from = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Bad bytes read as U+FFFD and code points beyond the BMP are left to ICU.
        if (c < 0 || c > 0xffff || !same(c)) {
            out.resize(start);
            return false;
        }
        for (int32_t k = from; k < i; ++k) to[k] = char(bytes[k]);
    }
    return true;
}

void appendFolded(std::string& out, std::string_view text, uint32_t options) {
    // Plain ASCII folds to lower case but for the Turkic dotted and dotless i, which ICU folds.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && options == U_FOLD_CASE_DEFAULT) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        return;
    }
    if (appendFoldedQuickly(out, text, options)) return;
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
