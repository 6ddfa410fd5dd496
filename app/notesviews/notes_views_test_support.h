#pragma once

// Shared fixtures of the notes views tests.

#include <string>
#include <vector>

#include "app/records/meeting_notes.h"

namespace ondrel::notesviews_test {

inline NoteTopic topic(double start, std::string title, std::vector<std::string> points = {}) {
    NoteTopic t;
    t.start = start;
    t.title = std::move(title);
    t.points = std::move(points);
    return t;
}

}  // namespace ondrel::notesviews_test
