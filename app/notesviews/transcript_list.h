#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "app/records/meeting_notes.h"
#include "app/records/session.h"
#include "platform/ui/text_layout.h"
#include "platform/ui/view.h"

namespace ondrel {

// One record's transcript as a scrolling list: topic headers, speaker paragraphs, the live partial row
// and, while live, following the newest line with a catch-up button once the user scrolled away.
struct TranscriptListView {
    struct Header {
        std::string title;
        double start = 0;
        bool gap = false;
        bool operator==(const Header&) const = default;
    };
    struct Paragraph {
        std::vector<TranscriptLine> lines;  // never empty
        bool label = false;
        bool operator==(const Paragraph&) const = default;
    };
    struct Item {
        std::variant<Header, Paragraph> value;
        std::string id() const;
        bool operator==(const Item&) const = default;
    };
    struct Group {
        std::string title;
        double start = 0;
        std::vector<TranscriptLine> lines;
    };

    std::vector<TranscriptLine> lines;
    std::vector<NoteTopic> topics;
    std::vector<std::string> terms;
    std::optional<std::string> currentMatch;
    bool bilingual = true;
    bool live = false;
    bool partialShown = false;
    std::optional<double> jumpTo;
    std::map<std::string, int> speakers;
    std::optional<platform::ui::Date> startedAt;
    bool identifying = false;
    std::map<int64_t, int> voices;
    std::optional<int64_t> marked;
    bool places = false;
    std::set<std::string> settling;
    std::function<void(const std::set<std::string>&, int64_t)> onAssign;
    platform::ui::View partial;

    // Equal over every input but `onAssign` and `partial`.
    bool operator==(const TranscriptListView& o) const;

    std::vector<Group> groups() const;
    std::vector<Item> items() const;
    std::string target(const TranscriptLine& line) const;

    // Of the paragraph rows.
    bool matches(const TranscriptLine& line) const;
    std::vector<platform::ui::TextRun> highlighted(const std::string& text, bool current) const;
    std::vector<int64_t> nearby(const std::vector<TranscriptLine>& paragraph) const;

    platform::ui::View body() const;

    // The view state (defined with the body).
    struct Private;
};

// Masks the top `height` points of the view into a fade from transparent.
platform::ui::View topFade(platform::ui::View v, double height);

}  // namespace ondrel
