#include "app/records/record_digest.h"

#include <algorithm>
#include <string_view>

#include "platform/text/containment.h"

namespace ondrel {

namespace {

template <size_t N>
inline void note(std::array<uint64_t, N>& bits, uint32_t bit) { bits[bit >> 6] |= uint64_t(1) << (bit & 63); }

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

void noteAll(std::array<uint64_t, 4>& bytes, std::array<uint64_t, 64>& pairs, std::string_view folded, bool lower) {
    uint8_t before = 0;
    for (size_t i = 0; i < folded.size(); ++i) {
        const uint8_t b = lower ? lowered(folded[i]) : uint8_t(folded[i]);
        note(bytes, b);
        if (i) note(pairs, RecordDigest::pairBit(before, b));
        before = b;
    }
}

}  // namespace

RecordDigest::Walk RecordDigest::begin(const Session& s, RecordDigest& r) {
    r.folded.clear();
    r.copies.clear();
    r.spots.clear();
    r.bytes = {};
    r.pairs = {};
    r.run = nullptr;
    r.runLength = 0;
    Walk w;
    w.chained = !s.lines.empty() && !s.lines.front().id.empty();
    w.start = w.chained ? s.lines.front().id.data() : nullptr;
    // The title is made at each call: kept folded.
    const size_t from = r.folded.size();
    platform::text::appendCaseFolded(r.folded, s.displayTitle());
    noteAll(r.bytes, r.pairs, std::string_view(r.folded).substr(from), false);
    r.copies.push_back({0, uint32_t(r.folded.size())});
    return w;
}

void RecordDigest::fold(const Session& s, RecordDigest& r, Walk& w, size_t until) {
    auto follow = [&w](const SharedText& t) {
        if (!w.chained || t.empty()) return;
        if (w.end && t.data() != w.end + 1) w.chained = false;
        w.end = t.data() + t.size();
    };
    auto add = [&](uint32_t text, std::string_view raw) {
        // A text holding a NUL is kept folded: in the run a NUL ends a text.
        if (raw.find('\0') == std::string_view::npos && platform::text::foldsByLowering(raw)) {
            noteAll(r.bytes, r.pairs, raw, true);
            if (w.chained && !raw.empty()) r.spots.push_back(uint32_t(raw.data() - w.start));
            return;
        }
        const size_t from = r.folded.size();
        platform::text::appendCaseFolded(r.folded, raw);
        noteAll(r.bytes, r.pairs, std::string_view(r.folded).substr(from), false);
        r.copies.push_back({text, uint32_t(r.folded.size())});
    };
    for (size_t& i = w.next; i < std::min(until, s.lines.size()); ++i) {
        const auto& l = s.lines[i];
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

void RecordDigest::make(const Session& s, RecordDigest& r) {
    Walk w = begin(s, r);
    fold(s, r, w, s.lines.size());
    end(r, w);
    r.lines = s.lines.data();
    r.count = s.lines.size();
}

std::shared_ptr<const RecordDigest> RecordDigest::of(const Session& s) {
    auto d = std::make_shared<RecordDigest>();
    make(s, *d);
    return d;
}

}  // namespace ondrel
