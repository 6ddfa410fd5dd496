#include "app/records/record_digest.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/text/containment.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define ONDREL_DIGEST_SIXTEENS 1
#endif

namespace ondrel {

namespace {

inline uint8_t lowered(char c) { return uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The last text of line `i` that is not empty (empty texts lie nowhere in particular).
std::string_view lastText(const LineList::Texts& lines, size_t i) {
    if (auto dst = lines.dst(i); dst && !dst->empty()) return *dst;
    if (auto src = lines.src(i); !src.empty()) return src;
    return lines.id(i);
}

}  // namespace

bool RecordDigest::runHolds(const Session& s) const {
    if (!run) return true;
    const LineList::Texts lines = s.lines.texts();
    if (lines.empty()) return false;
    const std::string_view last = lastText(lines, lines.size() - 1);
    return !last.empty() && lines.id(0).data() == run && last.data() + last.size() == run + runLength;
}

namespace {

// What noting a text told of it.
enum class Noted { inPlace, holdsNul, foldsOtherwise };

#ifdef ONDREL_DIGEST_SIXTEENS
constexpr bool bySixteens = true;  // texts longer than sixteen bytes read sixteen at a time
#else
constexpr bool bySixteens = false;
#endif

inline bool continues(uint8_t b) { return (b & 0xc0) == 0x80; }
// Whether `b` leads three bytes of U+4000 to U+9FFF (CJK ideographs, the hexagrams), none of which has a case.
inline bool leadsIdeograph(uint8_t b) { return uint8_t(b - 0xe4) <= 5; }

// Notes the bytes and byte pairs of `text`, its ASCII capitals lowered (a folded text has none), reading it
// once. Unless `lowers` (known to fold by lowering), the text is asked whether it does on the way: ASCII and
// ideographs are told where they lie (an ASCII letter always lowers where this is asked), and at any other
// byte the rest is asked of. A text that does not has only its start noted, which its folded form starts
// with.
Noted note(RecordDigest::Walk& w, std::string_view text, bool lowers) {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    if (n == 0) return Noted::inPlace;
    auto lowersFrom = [&](size_t i) {
        while (i > 0 && continues(t[i])) --i;  // back to where its code point starts
        return lowers = platform::text::foldsByLowering(text.substr(i));
    };
    // A first ideograph is told with the sixteen bytes after it.
    const bool ideographFirst = bySixteens && n > 16 && leadsIdeograph(t[0]) && continues(t[1]) && continues(t[2]);
    if (t[0] >= 0x80 && !lowers && !ideographFirst && !lowersFrom(0))
        return Noted::foldsOtherwise;
    uint8_t before = lowered(char(t[0]));
    bool nul = before == 0;
    w.bytes[before] = 1;
    size_t i = 1;
#ifdef ONDREL_DIGEST_SIXTEENS
    if (n > 16) {
        // Sixteen bytes at a time, their pairs hashed as pairBit does (the upper half of its 32-bit product
        // made of two 16-bit products); the last sixteen overlap those before. Each sixteen is read before the flags of the
        // last are set: read after them, it waited for the stores.
        const __m128i fromA = _mm_set1_epi8('A' - 1), pastZ = _mm_set1_epi8('Z' + 1), caseBit = _mm_set1_epi8(0x20);
        const __m128i lowFactor = _mm_set1_epi16(short(0x79b1)), highFactor = _mm_set1_epi16(short(0x9e37));
        auto read = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at)); };
        auto lowered16 = [&](__m128i v) {
            return _mm_or_si128(v, _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi8(v, fromA), _mm_cmplt_epi8(v, pastZ)), caseBit));
        };
        auto hashed = [&](__m128i pairs) {
            return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(pairs, lowFactor), _mm_mullo_epi16(pairs, highFactor)), 4);
        };
        // Whether the sixteen bytes at `at` (`v`, and `before` from the byte before them) are ASCII and whole
        // ideographs: each byte that continues one two at most after its lead, each lead followed by two.
        auto ideographs = [&](size_t at, __m128i v, __m128i before) {
            auto leads = [](__m128i v) {
                const __m128i past = _mm_sub_epi8(v, _mm_set1_epi8(char(0xe4)));
                return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(past, _mm_set1_epi8(5)), past)));
            };
            const unsigned lead = leads(v), leadBefore = leads(before);
            const unsigned follow = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(char(0xc0))), _mm_set1_epi8(char(0x80)))));
            const unsigned leadTwoBefore = (leadBefore << 1 | unsigned(at >= 2 && leadsIdeograph(t[at - 2]))) & 0xffff;
            if ((unsigned(_mm_movemask_epi8(v)) & ~(lead | follow)) || follow != (leadBefore | leadTwoBefore)) return false;
            // The last two leads' bytes after the sixteen.
            if ((lead & 0x4000) && !(at + 16 < n && continues(t[at + 16]))) return false;
            return !(lead & 0x8000) || (at + 17 < n && continues(t[at + 16]) && continues(t[at + 17]));
        };
        auto low64 = [](__m128i v) { return uint64_t(_mm_cvtsi128_si64(v)); };
        auto high64 = [](__m128i v) { return uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))); };
        __m128i zeros = _mm_setzero_si128();
        __m128i raw = read(1), rawBefore = read(0);
        for (size_t at = 1;;) {
            // `i` on: not yet told of.
            if (!lowers && _mm_movemask_epi8(raw) && !ideographs(at, raw, rawBefore) && !lowersFrom(i)) return Noted::foldsOtherwise;
            const __m128i b = lowered16(raw), a = lowered16(rawBefore);
            const bool last = at + 16 >= n;
            const size_t next = std::min(at + 16, n - 16);
            if (!last) raw = read(next), rawBefore = read(next - 1);
            zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(b, _mm_setzero_si128()));
            const __m128i low = hashed(_mm_unpacklo_epi8(b, a)), high = hashed(_mm_unpackhi_epi8(b, a));
            const uint64_t bytes[2] = {low64(b), high64(b)};
            const uint64_t pairs[4] = {low64(low), high64(low), low64(high), high64(high)};
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) w.bytes[uint8_t(bytes[k / 8] >> (8 * (k % 8)))] = 1;
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) w.pairs[uint16_t(pairs[k / 4] >> (16 * (k % 4)))] = 1;
            i = at + 16;
            if (last) break;
            at = next;
        }
        nul |= _mm_movemask_epi8(zeros) != 0;
    }
#endif
    for (; i < n; ++i) {
        if (t[i] >= 0x80 && !lowers && !lowersFrom(i)) return Noted::foldsOtherwise;
        const uint8_t b = lowered(char(t[i]));
        nul |= b == 0;
        w.bytes[b] = 1;
        w.pairs[RecordDigest::pairBit(before, b)] = 1;
        before = b;
    }
    return nul ? Noted::holdsNul : Noted::inPlace;
}

// The flags of `flags` as bits, added to `bits`.
template <size_t N>
void addFlags(std::array<uint64_t, N>& bits, const std::array<uint8_t, N * 64>& flags) {
    // Eight flags (each 0 or 1) at a time: the product gathers byte k's low bit at bit 56 + k.
    for (size_t word = 0; word < N; ++word) {
        uint64_t made = 0;
        for (size_t part = 0; part < 8; ++part) {
            uint64_t eight;
            std::memcpy(&eight, flags.data() + word * 64 + part * 8, 8);
            made |= ((eight * 0x0102040810204080) >> 56) << (part * 8);
        }
        bits[word] |= made;
    }
}

}  // namespace

RecordDigest::Walk RecordDigest::begin(std::string_view title, const LineList::Texts& lines, RecordDigest& r) {
    r.folded.clear();
    r.copies.clear();
    r.spots.clear();
    r.spots.reserve(2 * lines.size());  // a source and a translation a line at most: no regrowth
    r.bytes = {};
    r.pairs = {};
    r.run = nullptr;
    r.runLength = 0;
    Walk w;
    w.chained = !lines.empty() && !lines.id(0).empty();
    w.start = w.chained ? lines.id(0).data() : nullptr;
    // The title is made at each call: kept folded.
    const size_t from = r.folded.size();
    platform::text::appendCaseFolded(r.folded, title);
    note(w, std::string_view(r.folded).substr(from), true);
    r.copies.push_back({0, uint32_t(r.folded.size())});
    return w;
}

void RecordDigest::fold(const LineList::Texts& lines, RecordDigest& r, Walk& w, size_t until) {
    auto follow = [&w](std::string_view t) {
        if (!w.chained || t.empty()) return;
        if (w.end && t.data() != w.end + 1) w.chained = false;
        w.end = t.data() + t.size();
    };
    // Folding lowers every ASCII letter, but where I folds to a dotless i (Turkish, Azeri).
    static const bool asciiLowers = platform::text::foldsByLowering("I");
    auto add = [&](uint32_t text, std::string_view raw) {
        Noted noted = Noted::foldsOtherwise;
        if (asciiLowers) noted = note(w, raw, false);
        else if (platform::text::foldsByLowering(raw)) noted = note(w, raw, true);
        // Its folded bytes are its bytes lowered: noted as they lie.
        if (noted == Noted::inPlace) {
            if (w.chained && !raw.empty()) r.spots.push_back(uint32_t(raw.data() - w.start));
            return;
        }
        // A text holding a NUL is kept folded (in the run a NUL ends a text), noted once.
        const size_t from = r.folded.size();
        platform::text::appendCaseFolded(r.folded, raw);
        if (noted == Noted::foldsOtherwise) note(w, std::string_view(r.folded).substr(from), true);
        r.copies.push_back({text, uint32_t(r.folded.size())});
    };
    for (size_t& i = w.next; i < std::min(until, lines.size()); ++i) {
        follow(lines.id(i));
        const std::string_view src = lines.src(i);  // where a text lies is asked once
        follow(src);
        add(uint32_t(1 + 2 * i), src);
        if (const auto dst = lines.dst(i)) {
            follow(*dst);
            add(uint32_t(2 + 2 * i), *dst);
        }
    }
}

void RecordDigest::end(RecordDigest& r, const Walk& w) {
    addFlags(r.bytes, w.bytes);
    addFlags(r.pairs, w.pairs);
    if (w.chained && w.end && size_t(w.end - w.start) < UINT32_MAX) {
        r.run = w.start;
        r.runLength = uint32_t(w.end - w.start);
    } else {
        r.run = nullptr;
        r.runLength = 0;
        r.spots.clear();
    }
    r.folded.shrink_to_fit();
    r.copies.shrink_to_fit();
    r.spots.shrink_to_fit();
}

void RecordDigest::make(std::string_view title, const LineList::Texts& lines, RecordDigest& r) {
    Walk w = begin(title, lines, r);
    fold(lines, r, w, lines.size());
    end(r, w);
    r.lines = lines.identity();
    r.count = lines.size();
}

std::shared_ptr<const RecordDigest> RecordDigest::of(std::string_view title, const LineList::Texts& lines) {
    auto d = std::make_shared<RecordDigest>();
    make(title, lines, *d);
    return d;
}

}  // namespace ondrel
