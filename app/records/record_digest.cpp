#include "app/records/record_digest.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/text/containment.h"

namespace ondrel {

namespace {

inline uint8_t lowered(char c) { return uint8_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The last text of a line that is not empty (empty texts lie nowhere in particular).
const SharedText* lastText(const TranscriptLine& l) {
    if (l.dst && !l.dst->empty()) return &*l.dst;
    if (!l.src.empty()) return &l.src;
    return l.id.empty() ? nullptr : &l.id;
}

}  // namespace

bool RecordDigest::runHolds(const Session& s) const {
    if (!run) return true;
    const SharedText* last = s.lines.empty() ? nullptr : lastText(s.lines.back());
    return last && s.lines.front().id.data() == run && last->data() + last->size() == run + runLength;
}

namespace {

constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;

// The bytes of `word`, ASCII capitals lowered.
inline uint64_t loweredWord(uint64_t word) {
    const uint64_t low = word & ~high;
    const uint64_t fromA = low + ones * (0x80 - 'A'), pastZ = low + ones * (0x80 - 'Z' - 1);
    return word | (((fromA ^ pastZ) & ~word & high) >> 2);
}

// Whether `text` holds a NUL, told on the way.
template <bool lower>
bool noteAll(RecordDigest::Walk& w, std::string_view text) {
    if (text.empty()) return false;
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    uint8_t before = lower ? lowered(char(t[0])) : t[0];
    bool nul = before == 0;
    uint64_t zeros = 0;  // the high bit of a byte of a word that was 0, among others set
    w.bytes[before] = 1;
    auto add = [&](uint8_t b) {
        w.bytes[b] = 1;
        w.pairs[RecordDigest::pairBit(before, b)] = 1;
        before = b;
    };
    // Eight bytes a load: a load of one byte at a time waits, as often as not, for the flags' stores. Each
    // byte's own and its pair's shifts by constants (a shift by a count in a register costs three).
    size_t i = 1;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, t + i, 8);
        if (lower) word = loweredWord(word);
        zeros |= (word - ones) & ~word & high;
        const uint64_t previous = word << 8 | before;  // byte k: the one before byte k of `word`
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const uint8_t b = uint8_t(word >> (8 * k));
            w.bytes[b] = 1;
            w.pairs[RecordDigest::pairBit(uint8_t(previous >> (8 * k)), b)] = 1;
        }
        before = uint8_t(word >> 56);
    }
    for (; i < n; ++i) {
        nul |= t[i] == 0;
        add(lower ? lowered(char(t[i])) : t[i]);
    }
    return nul || zeros != 0;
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

RecordDigest::Walk RecordDigest::begin(std::string_view title, std::span<const TranscriptLine> lines, RecordDigest& r) {
    r.folded.clear();
    r.copies.clear();
    r.spots.clear();
    r.spots.reserve(2 * lines.size());  // a source and a translation a line at most: no regrowth
    r.bytes = {};
    r.pairs = {};
    r.run = nullptr;
    r.runLength = 0;
    Walk w;
    w.chained = !lines.empty() && !lines.front().id.empty();
    w.start = w.chained ? lines.front().id.data() : nullptr;
    // The title is made at each call: kept folded.
    const size_t from = r.folded.size();
    platform::text::appendCaseFolded(r.folded, title);
    noteAll<false>(w, std::string_view(r.folded).substr(from));
    r.copies.push_back({0, uint32_t(r.folded.size())});
    return w;
}

void RecordDigest::fold(std::span<const TranscriptLine> lines, RecordDigest& r, Walk& w, size_t until) {
    auto follow = [&w](const SharedText& t) {
        if (!w.chained || t.empty()) return;
        if (w.end && t.data() != w.end + 1) w.chained = false;
        w.end = t.data() + t.size();
    };
    auto add = [&](uint32_t text, std::string_view raw) {
        const bool lowers = platform::text::foldsByLowering(raw);
        // Its folded bytes are its bytes lowered: noted as they lie.
        if (lowers && !noteAll<true>(w, raw)) {
            if (w.chained && !raw.empty()) r.spots.push_back(uint32_t(raw.data() - w.start));
            return;
        }
        // A text holding a NUL is kept folded (in the run a NUL ends a text), noted once.
        const size_t from = r.folded.size();
        platform::text::appendCaseFolded(r.folded, raw);
        if (!lowers) noteAll<false>(w, std::string_view(r.folded).substr(from));
        r.copies.push_back({text, uint32_t(r.folded.size())});
    };
    for (size_t& i = w.next; i < std::min(until, lines.size()); ++i) {
        const auto& l = lines[i];
        follow(l.id);
        follow(l.src);
        add(uint32_t(1 + 2 * i), l.src);
        if (l.dst) {
            follow(*l.dst);
            add(uint32_t(2 + 2 * i), *l.dst);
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

void RecordDigest::make(std::string_view title, std::span<const TranscriptLine> lines, RecordDigest& r) {
    Walk w = begin(title, lines, r);
    fold(lines, r, w, lines.size());
    end(r, w);
    r.lines = lines.data();
    r.count = lines.size();
}

std::shared_ptr<const RecordDigest> RecordDigest::of(std::string_view title, std::span<const TranscriptLine> lines) {
    auto d = std::make_shared<RecordDigest>();
    make(title, lines, *d);
    return d;
}

}  // namespace ondrel
