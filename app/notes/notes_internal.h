#pragma once

// Shared by the notes engine's sources: what every notes request sends, how its failure shows, line times.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/rivo_zuvizo.h"
#include "app/notes/notes_engine.h"

namespace ondrel {

// Notes priority, a JSON reply of at most 6000 tokens, 90 s; `patient` for final passes only.
RivoZuvizo::ChatRequest notesRequest(std::string content, std::string instruction, bool patient);

// The state a failed pass ends in, with its log line where it has one.
NotesEngine::State failureState(const AIError& error);

// The `t` of every line, in order: what evidence ids turn into.
std::vector<double> lineTimes(const std::vector<TranscriptLine>& lines);

// The earlier of two optional times; either when the other is absent.
inline std::optional<double> earlier(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace ondrel
