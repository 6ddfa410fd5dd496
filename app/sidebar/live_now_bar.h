#pragma once

#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class Interpreter;

// What each side is saying now, with its running translation, under the live record's transcript.
// Absent when nothing is being said.
struct LiveNowBar {
    AppModel& model;
    Interpreter& interpreter;

    struct Row {
        std::string who, src, dst;
        bool mine = false;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows() const;
    // A language notice is pending (only outside interpreting).
    bool notices() const;
    platform::ui::View body() const;
};

}  // namespace ondrel
