#pragma once

#include <string>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;

// The language page: the route card of heard, subtitled, noted and spoken languages, and the rows that
// choose each. No state of its own. Main thread only.
struct LanguageSettings {
    using View = platform::ui::View;

    AppModel& model;
    AppSettings& settings;

    View body() const;
    // The route card in a Chinese interface (two lines) or another (three).
    View route(bool chinese) const;
    View group(const std::string& title, View content) const;

    std::string heardNow() const;
    std::string heardValue() const;
    std::string heardDetail() const;
    std::string subtitleLanguage() const;
    std::string notesNow() const;
    std::string sourceTitle() const;
    std::string targetDetail() const;
    std::string targetValue() const;
};

}  // namespace ondrel
