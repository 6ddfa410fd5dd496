#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

// Gives finished lines a better text from a slower second pass over the same audio: the second pass's
// unsegmented text is cut into pieces that match the first-pass lines by aligning it character by
// character with their texts, each cut moved to a nearby punctuation mark or word edge.
// "Characters" are user-perceived characters (grapheme clusters).
struct RecordRefiner {
    struct Line {
        int id = 0;
        double start = 0;
        double end = 0;
        std::string text;
    };

    std::vector<Line> lines;   // not yet settled, oldest first
    std::string pending;       // second-pass text not yet given to a line; starts where lines[0] starts
    double heardThrough = 0;   // audio time up to which `pending` is complete

    // Settles the lines the second pass has heard through (all of them when `final`), takes their new
    // texts off the front of `pending` and answers (id, text) in line order.
    std::vector<std::pair<int, std::string>> settle(bool final);

    // For each old text, where it ends in `characters` (the new text).
    static std::vector<int> split(const std::vector<std::string>& characters, const std::vector<std::string>& texts,
                                  bool freeTail);
    // Character offsets where words begin or end, with 0 and the count.
    static std::set<int> wordStarts(const std::vector<std::string>& characters);
};

}  // namespace ondrel
