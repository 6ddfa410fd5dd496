#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/records/session.h"
#include "platform/ui/view.h"

namespace ondrel {

// Cuts a run of transcript lines into speaker paragraphs and joins their texts.
struct TranscriptParagraphs {
    using Paragraph = std::vector<TranscriptLine>;
    // Consecutive lines of one speaker heard through one place, within 30 s of the paragraph's first line,
    // until the paragraph is full; every line once, in order.
    static std::vector<Paragraph> group(const std::vector<TranscriptLine>& lines, const std::map<std::string, int>& speakers);
    // 80 letters of Chinese or Japanese text, else 40 words.
    static bool isFull(const Paragraph& paragraph);
    // The parts trimmed and joined, with a space between them except after ideographs and Chinese
    // punctuation.
    static std::string join(const std::vector<std::string>& parts);
};

// When the user last turned the scroll wheel anywhere in the application, so that a list tells the user's
// scrolling from the program's.
struct UserScroll {
    // Installs the application's local monitor of scroll-wheel events once; later calls do nothing.
    static void install();
    static platform::ui::Date last();
    // Tests start each on a clock of their own: a turn noted by an earlier one is forgotten.
    static void resetForTesting();
};

}  // namespace ondrel
