#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/ui/view.h"

namespace ondrel {

// Which numbered voice spoke a line or a paragraph: a question and one chip per voice; a click hands the
// voice to the host and does nothing else.
struct LineSpeakerPicker {
    std::map<int64_t, int> voices;  // voice index to speaker number; every key is offered
    std::optional<int64_t> current;
    std::vector<int64_t> nearby;    // offered first, in this order
    bool several = false;
    std::function<void(int64_t)> pick;

    // The voices in chip order: the nearby ones in their order, then the rest by speaker number.
    std::vector<int64_t> order() const;
    platform::ui::View body() const;
};

}  // namespace ondrel
