#pragma once

// What every notes request sends, and how its failure shows; shared by the passes and the long path.

#include <string>

#include "app/ai/rivo_zuvizo.h"
#include "app/notes/notes_engine.h"

namespace ondrel {

// Notes priority, a JSON reply of at most 6000 tokens, 90 s; `patient` for final passes only.
RivoZuvizo::ChatRequest notesRequest(std::string content, std::string instruction, bool patient);

// The state a failed pass ends in, with its log line where it has one.
NotesEngine::State failureState(const AIError& error);

}  // namespace ondrel
