#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "app/records/session.h"

namespace ondrel {

// What a search of the records reads of one record's texts, made once as it is read: the bytes and byte pairs
// of its display title and its lines' sources and translations, each text whose folding only lowers its ASCII
// letters (most: English, Chinese) matched where it lies, the others kept folded. Made ahead of a search (on the
// store's own thread for the records read as the application starts), so that a letter only compares.
struct RecordDigest {
    // A text kept folded: which (0 the title, then each line's source and translation at 1 + 2 * line and
    // 2 + 2 * line) and where it ends in `folded`.
    struct Copy {
        uint32_t text;
        uint32_t end;
    };
    // Where a look through a record's lines is: the next line, and whether their texts so far follow one
    // another and where the last one ended; the bytes and byte pairs seen so far, a flag each (setting a flag
    // costs a store, setting a bit a load and a store that the next byte's often waits for), made bits at
    // the end.
    struct Walk {
        size_t next = 0;
        bool chained = false;
        const char* start = nullptr;
        const char* end = nullptr;
        std::array<uint8_t, 256> bytes{};
        std::array<uint8_t, 4096> pairs{};
    };

    // The folded bytes and (hashed) byte pairs within its texts.
    std::array<uint64_t, 4> bytes{};
    std::array<uint64_t, 64> pairs{};
    // Where its lines' texts (ids too) lie one after another, each ended by a NUL, when they do: the first
    // line's id on to the last line's last text. Read only while the record is as it was looked through, and
    // the run where it was (its texts keep the buffer).
    const char* run = nullptr;
    uint32_t runLength = 0;
    std::vector<uint32_t> spots;  // where in the run the texts matched in place start
    // The lines looked through (LineList::identity): a record replaced is looked through again.
    const void* lines = nullptr;
    size_t count = 0;
    std::string folded;        // the texts kept folded, one after another
    std::vector<Copy> copies;  // by text

    // `d` made of `s` in pieces: its title, then lines up to `until`, then the end.
    static Walk begin(const Session& s, RecordDigest& d) { return begin(s.displayTitle(), s.lines.texts(), d); }
    static void fold(const Session& s, RecordDigest& d, Walk& w, size_t until) { fold(s.lines.texts(), d, w, until); }
    static void end(RecordDigest& d, const Walk& w);
    // `d` made of `s` whole.
    static void make(const Session& s, RecordDigest& d) { make(s.displayTitle(), s.lines.texts(), d); }
    static std::shared_ptr<const RecordDigest> of(const Session& s) { return of(s.displayTitle(), s.lines.texts()); }
    // The same of a record's display title and lines' texts, where no record is at hand (another thread's).
    static Walk begin(std::string_view title, const LineList::Texts& lines, RecordDigest& d);
    static void fold(const LineList::Texts& lines, RecordDigest& d, Walk& w, size_t until);
    static void make(std::string_view title, const LineList::Texts& lines, RecordDigest& d);
    static std::shared_ptr<const RecordDigest> of(std::string_view title, const LineList::Texts& lines);

    // Whether its run still lies where it did in `s`: its first and last texts in their places.
    bool runHolds(const Session& s) const;
    // Whether it was made of `s`'s line list as it lies now.
    bool describes(const Session& s) const {
        return lines == s.lines.identity() && count == s.lines.size() && runHolds(s);
    }

    static uint32_t pairBit(uint8_t a, uint8_t b) { return ((uint32_t(a) << 8 | b) * 2654435761u) >> 20; }  // of 4096
    template <size_t N>
    static bool noted(const std::array<uint64_t, N>& bits, uint32_t bit) {
        return (bits[bit >> 6] >> (bit & 63)) & 1;
    }
};

}  // namespace ondrel
