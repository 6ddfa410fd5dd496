#include "platform/text/containment.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// Whether the first six bytes of `word` (in memory order) are two code points of U+4000 to U+9FFF.
inline bool twoIdeographs(uint64_t word) {
    static_assert(std::endian::native == std::endian::little, "the first byte in memory is the word's low byte");
    auto lead = [](uint64_t b) { return uint8_t(uint8_t(b) - 0xe4) <= 5; };
    return (word & 0xc0c000c0c000) == 0x808000808000 && lead(word) && lead(word >> 24);
}

// Whether every code point of `text` is ASCII or folds to itself (most texts: Chinese holds no case), so
// that its folded form is the text with its ASCII letters lowered.
bool lowersOnly(std::string_view text, uint32_t options) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    const bool turkic = options != U_FOLD_CASE_DEFAULT;
    Caseless* same = nullptr;
    for (int32_t i = 0; i < length;) {
        // Eight ASCII bytes at a time, where no I can be a Turkic one.
        if (!turkic) {
            uint64_t word;
            for (; i + 8 <= length && (std::memcpy(&word, bytes + i, 8), (word & 0x8080808080808080) == 0); i += 8) {
            }
            if (i >= length) break;
        }
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            // The Turkic dotless i is the lower case of I.
            if (b == 'I' && turkic) return false;
            ++i;
            continue;
        }
        // Three bytes led by E4 to E9: a code point of U+4000 to U+9FFF (CJK ideographs, the hexagrams),
        // none of which has a case.
        if (b >= 0xe4 && b <= 0xe9 && i + 2 < length && (bytes[i + 1] & 0xc0) == 0x80 && (bytes[i + 2] & 0xc0) == 0x80) {
            i += 3;
            // Then two at a time while they follow (the ideographs of a Chinese text run on).
            for (uint64_t word; i + 8 <= length && (std::memcpy(&word, bytes + i, 8), twoIdeographs(word)); i += 6) {
            }
            continue;
        }
        if (!same) same = &caseless(options);
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Bad bytes read as U+FFFD and code points beyond the BMP are left to ICU.
        if (c < 0 || c > 0xffff || !(*same)(c)) return false;
    }
    return true;
}

inline char lowered(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

void appendFolded(std::string& out, std::string_view text, uint32_t options) {
    if (lowersOnly(text, options)) {
        const size_t start = out.size();
        out.resize(start + text.size());
        std::transform(text.begin(), text.end(), out.begin() + std::ptrdiff_t(start), lowered);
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

bool foldsByLowering(std::string_view text) { return lowersOnly(text, systemFoldOptions()); }

bool foldsByLowering(std::string_view text, std::string_view localeId) { return lowersOnly(text, foldOptions(localeId)); }

namespace {

// A folded part to look for in lowered text. A byte ORed with a mask equals the part's byte exactly when it
// is that byte in either case: 0x20 for a letter (whose capital differs by that bit alone), else 0.
struct Needle {
    std::string_view part;
    uint8_t first, firstMask, end, endMask;
    explicit Needle(std::string_view p)
        : part(p), first(uint8_t(p.front())), firstMask(letterMask(p.front())), end(uint8_t(p.back())), endMask(letterMask(p.back())) {}
    static uint8_t letterMask(char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }
    bool restAt(const uint8_t* t, size_t at) const {
        for (size_t k = 1; k < part.size(); ++k)
            if (lowered(char(t[at + k])) != part[k]) return false;
        return true;
    }
    bool at(const uint8_t* t, size_t at) const { return (t[at] | firstMask) == first && restAt(t, at); }
};

constexpr size_t kNone = std::string_view::npos;

#if defined(__x86_64__) || defined(__i386__)
#define ONDREL_WIDE_SCAN 1
// Thirty-two places at a time where the part's first and last bytes both lie; from `at` while a whole block
// of places fits before `last`, leaving `at` after the blocks looked at.
__attribute__((target("avx2"))) size_t wideScan(const uint8_t* t, size_t& at, size_t last, const Needle& needle) {
    const size_t n = needle.part.size();
    const __m256i first = _mm256_set1_epi8(char(needle.first)), firstMask = _mm256_set1_epi8(char(needle.firstMask));
    const __m256i end = _mm256_set1_epi8(char(needle.end)), endMask = _mm256_set1_epi8(char(needle.endMask));
    for (; at + 32 <= last + 1; at += 32) {
        const __m256i head = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + at)), firstMask);
        const __m256i tail = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + at + n - 1)), endMask);
        const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(tail, end));
        for (auto hits = unsigned(_mm256_movemask_epi8(both)); hits; hits &= hits - 1)
            if (needle.restAt(t, at + size_t(__builtin_ctz(hits)))) return at + size_t(__builtin_ctz(hits));
    }
    return kNone;
}
#endif

}  // namespace

size_t loweredFind(std::string_view text, std::string_view part, size_t from) {
    const size_t n = part.size();
    if (n == 0 || n > text.size() || from > text.size() - n) return kNone;
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const Needle needle(part);
    const size_t last = text.size() - n;  // the last place a match can start
    size_t at = from;
#ifdef ONDREL_WIDE_SCAN
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide)
        if (const size_t found = wideScan(t, at, last, needle); found != kNone) return found;
#endif
#ifdef __SSE2__
    {
        const __m128i first = _mm_set1_epi8(char(needle.first)), firstMask = _mm_set1_epi8(char(needle.firstMask));
        const __m128i end = _mm_set1_epi8(char(needle.end)), endMask = _mm_set1_epi8(char(needle.endMask));
        for (; at + 16 <= last + 1; at += 16) {
            const __m128i head = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at)), firstMask);
            const __m128i tail = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + n - 1)), endMask);
            const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, end));
            for (auto hits = unsigned(_mm_movemask_epi8(both)); hits; hits &= hits - 1)
                if (needle.restAt(t, at + size_t(__builtin_ctz(hits)))) return at + size_t(__builtin_ctz(hits));
        }
    }
#endif
    for (; at <= last; ++at)
        if (needle.at(t, at)) return at;
    return kNone;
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
