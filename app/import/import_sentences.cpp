/*
 * Turns one recognized piece of speech into timed sentences. words() cuts the text after each end
 * mark and estimates when each chunk began; sentences() then joins chunks until the result has
 * enough letters to stand alone. Nothing is kept between calls.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "app/audio/audio_router.h"
#include "app/import/file_importer.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace text = platform::text;

namespace {

bool isSentenceMark(std::string_view c) {
    return c == "。" || c == "！" || c == "？" || c == "!" || c == "?" || c == ".";
}

// Four bytes hold the longest UTF-8 code point, so the character's first code point is whole and
// decides. Chinese characters count as letters.
bool isLetter(std::string_view c) {
    auto scalars = text::toCodepoints(c.substr(0, std::min<std::size_t>(c.size(), 4)));
    return !scalars.empty() && text::isLetter(scalars.front());
}

std::size_t letterCount(std::string_view s) {
    return static_cast<std::size_t>(std::ranges::count_if(text::graphemes(s), [](const std::string& c) { return isLetter(c); }));
}

bool blankOrTabOnly(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::vector<FileImporter::Chunk> FileImporter::words(const Recognition::Piece& piece) {
    const auto characters = text::graphemes(piece.text);
    // Characters are taken as evenly spoken: "Hi. Go." from 0 to 7 s gives 1 s each, so " Go."
    // starts at 3. The minimum of 1 avoids dividing by zero on empty text.
    const double perCharacter = (piece.end - piece.start) / static_cast<double>(std::max<std::size_t>(characters.size(), 1));
    std::vector<Chunk> chunks;
    std::string chunk;
    std::size_t first = 0;  // characters before the chunk being collected
    for (std::size_t i = 0; i < characters.size(); ++i) {
        chunk += characters[i];
        if (!isSentenceMark(characters[i])) continue;
        chunks.push_back({std::move(chunk), piece.start + static_cast<double>(first) * perCharacter});
        chunk.clear();
        first = i + 1;
    }
    if (!chunk.empty()) chunks.push_back({std::move(chunk), piece.start + static_cast<double>(first) * perCharacter});
    return chunks;
}

std::vector<FileImporter::Sentence> FileImporter::sentences(const std::vector<Chunk>& chunks, double start) {
    std::vector<Sentence> out;
    std::string sentence;
    std::optional<double> time;
    auto emit = [&](std::string text) {
        const double t = time ? *time : out.empty() ? start : out.back().t;
        out.push_back({std::move(text), t});
        sentence.clear();
        time.reset();
    };
    for (const auto& chunk : chunks) {
        sentence += chunk.text;
        // A blank chunk sets no time, so the sentence starts with its first chunk that has
        // content.
        if (!time && !blankOrTabOnly(chunk.text)) time = chunk.time;
        std::string trimmed = text::trimWhitespaceAndNewlines(sentence);
        const auto characters = text::graphemes(trimmed);
        if (!characters.empty() && isSentenceMark(characters.back()) && letterCount(trimmed) >= 8) emit(std::move(trimmed));
    }
    // The tail goes out however short, unless it is only whitespace.
    if (std::string rest = text::trimWhitespaceAndNewlines(sentence); !rest.empty()) emit(std::move(rest));
    return out;
}

}  // namespace ondrel
