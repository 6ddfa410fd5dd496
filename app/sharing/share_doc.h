#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records/session.h"

namespace ondrel {

// What a share contains: the notes only, or the notes and the transcript.
enum class ShareScope { notes, full };

std::string_view rawValue(ShareScope scope);  // "notes", "full"
std::optional<ShareScope> shareScopeNamed(std::string_view raw);

// The self-contained document a share publishes (format version 1). Times are seconds from the meeting's
// start rounded to one decimal; absent optionals are left out of the JSON, never null.
struct ShareDoc {
    struct Topic {
        double start = 0;
        std::string title;
        std::string summary;
        std::vector<std::string> points;
        bool operator==(const Topic&) const = default;
    };
    struct Item {
        std::string text;
        std::optional<std::string> owner;
        std::optional<double> t;
        bool operator==(const Item&) const = default;
    };
    struct Term {
        std::string name;
        std::string note;
        bool operator==(const Term&) const = default;
    };
    struct Notes {
        std::string summary;
        std::vector<Topic> topics;
        std::vector<Item> conclusions;
        std::vector<Item> todos;
        std::vector<Term> terms;
        bool operator==(const Notes&) const = default;
    };
    struct Line {
        double t = 0;
        std::string who;
        std::optional<bool> me;
        std::string src;
        std::optional<std::string> dst;
        bool operator==(const Line&) const = default;
    };

    std::int64_t v = 1;
    std::string title;
    std::string startedAt;  // ISO 8601, UTC, whole seconds
    std::int64_t duration = 0;
    std::vector<std::string> langs;
    std::optional<Notes> notes;
    std::vector<Line> lines;

    bool operator==(const ShareDoc&) const = default;
    nlohmann::json toJson() const;
};

// The one builder of the share document from a record.
struct ShareProjection {
    // Never fails; reads the clock only when the record has no end.
    static ShareDoc doc(const Session& session, ShareScope scope, bool names);
    // The record's main language pair (source, then target) from the other side's translated lines.
    static std::vector<std::string> languages(const std::vector<TranscriptLine>& lines);
    // Compact JSON with sorted keys and "/" unescaped: the same document always gives the same bytes.
    // Empty when the document holds a number that is not finite.
    static std::string encode(const ShareDoc& doc);
    // Halves away from zero: 12.25 gives 12.3, -0.25 gives -0.3.
    static double roundedTenth(double seconds);
};

}  // namespace ondrel
