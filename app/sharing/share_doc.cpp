/*
 * Turns a recorded session into the document a share publishes, and that document into compact
 * JSON text. ShareProjection::doc does the selecting: it reads the session, leaves out or relabels
 * what the scope and the names flag exclude, rounds the times and fills a ShareDoc, which toJson
 * maps to keys and encode prints. The table of speaker names is built once and serves both the
 * transcript and the notes. Nothing is kept between calls.
 */
#include "app/sharing/share_doc.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "app/records/records_locale.h"
#include "app/records/speaker_labels.h"
#include "platform/storage/json_coding.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace {

using nlohmann::json;
namespace storage = platform::storage;

json itemJson(const ShareDoc::Item& item) {
    json o = {{"text", item.text}};
    storage::setOptional(o, "owner", item.owner);
    storage::setOptional(o, "t", item.t);
    return o;
}

std::optional<double> tenthOf(const std::optional<double>& t) {
    // Absence is passed through, so an item without a time does not come out as one at 0.
    if (!t) return std::nullopt;
    return ShareProjection::roundedTenth(*t);
}

// The first non-empty piece before a "-", lower-cased: "zh-Hans" gives "zh".
std::string baseLanguage(const std::string& code) {
    std::size_t start = 0;
    while (start < code.size()) {
        std::size_t end = code.find('-', start);
        if (end == std::string::npos) end = code.size();
        if (end > start) return platform::text::lowercased(std::string_view(code).substr(start, end - start));
        // Steps over an empty piece: for "-zh" the first dash is at 0 and the search goes on from
        // 1.
        start = end + 1;
    }
    // Reached for an empty code or one made of dashes alone, which comes back whole.
    return platform::text::lowercased(code);
}

}  // namespace

// The sheet's scope picker uses these strings as its values and shareScopeNamed reads them back,
// so the three must change together.
std::string_view rawValue(ShareScope scope) { return scope == ShareScope::full ? "full" : "notes"; }

std::optional<ShareScope> shareScopeNamed(std::string_view raw) {
    if (raw == "notes") return ShareScope::notes;
    if (raw == "full") return ShareScope::full;
    return std::nullopt;
}

json ShareDoc::toJson() const {
    json o = {{"v", v}, {"title", title}, {"startedAt", startedAt}, {"duration", duration}, {"langs", langs}};
    if (notes) {
        // The explicit arrays matter: a default json is null, and a section without entries would
        // print null instead of [].
        json topics = json::array(), conclusions = json::array(), todos = json::array(), terms = json::array();
        for (const auto& t : notes->topics)
            topics.push_back({{"start", t.start}, {"title", t.title}, {"summary", t.summary}, {"points", t.points}});
        for (const auto& i : notes->conclusions) conclusions.push_back(itemJson(i));
        for (const auto& i : notes->todos) todos.push_back(itemJson(i));
        for (const auto& t : notes->terms) terms.push_back({{"name", t.name}, {"note", t.note}});
        o["notes"] = {{"summary", notes->summary},
                      {"topics", std::move(topics)},
                      {"conclusions", std::move(conclusions)},
                      {"todos", std::move(todos)},
                      {"terms", std::move(terms)}};
    }
    json list = json::array();
    for (const auto& line : lines) {
        json l = {{"t", line.t}, {"who", line.who}, {"src", line.src}};
        storage::setOptional(l, "me", line.me);
        storage::setOptional(l, "dst", line.dst);
        list.push_back(std::move(l));
    }
    o["lines"] = std::move(list);
    return o;
}

// 7.95 becomes 79.5, then 80, then 8. A NaN passes through and makes encode return an empty
// string.
double ShareProjection::roundedTenth(double seconds) { return std::round(seconds * 10) / 10; }

ShareDoc ShareProjection::doc(const Session& session, ShareScope scope, bool names) {
    const std::map<std::string, int> numbers = SpeakerLabels::numbers(session.lines);
    // With names off the table is empty and label falls back to the number, as in "说话人 1" for a
    // named voice.
    const std::map<int, std::string> nameTable = names ? SpeakerLabels::names(session) : std::map<int, std::string>{};

    ShareDoc doc;
    if (scope == ShareScope::full) {
        for (const TranscriptLine& line : session.lines) {
            // The speaker numbers were taken from the unfiltered lines, so dropping a line here
            // renumbers nobody.
            if (line.src.empty()) continue;
            ShareDoc::Line out;
            out.t = roundedTenth(line.t);
            out.src = line.src;
            // A translation that is empty or repeats the source is left unset.
            if (line.dst && !line.dst->empty() && *line.dst != line.src) out.dst = line.dst;
            if (line.speaker == "me") {
                out.who = records_locale::localized("分享者");
                out.me = true;
            } else if (auto n = numbers.find(line.id); n != numbers.end()) {
                out.who = SpeakerLabels::label(n->second, nameTable);
            } else {
                out.who = records_locale::localized("对方");
            }
            doc.lines.push_back(std::move(out));
        }
    }

    if (session.notes && !(session.notes->summary.empty() && session.notes->topics.empty())) {
        const MeetingNotes notes = names ? SpeakerLabels::named(*session.notes, nameTable) : *session.notes;
        ShareDoc::Notes out;
        out.summary = notes.summary;
        for (const NoteTopic& t : notes.topics) out.topics.push_back({roundedTenth(t.start), t.title, t.summary, t.points});
        for (const NoteItem& i : notes.conclusions) out.conclusions.push_back({i.text, std::nullopt, tenthOf(i.t)});
        for (const NoteItem& i : notes.todos)
            out.todos.push_back({i.text, names ? i.owner : std::nullopt, tenthOf(i.t)});
        if (names)
            for (const NoteTerm& t : notes.terms) out.terms.push_back({t.name, t.note});
        doc.notes = std::move(out);
    }

    doc.title = session.displayTitle();
    doc.startedAt = storage::iso8601(session.startedAt);
    const Date end = session.endedAt.value_or(records_locale::now());
    const double seconds = std::chrono::duration<double>(end - session.startedAt).count();
    // 3600.5 seconds give 3601; an end before the start gives 0.
    doc.duration = std::max<std::int64_t>(0, std::llround(seconds));
    doc.langs = languages(session.lines);
    return doc;
}

std::vector<std::string> ShareProjection::languages(const std::vector<TranscriptLine>& lines) {
    struct Count {
        int n = 0;
        std::size_t first = 0;
    };
    std::map<std::string, Count> counts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TranscriptLine& line = lines[i];
        // This tests for presence, so an empty translation still counts towards its language pair.
        if (!line.dst || line.speaker == "me") continue;
        auto [it, fresh] = counts.try_emplace(baseLanguage(line.srcLang) + ">" + baseLanguage(line.dstLang));
        if (fresh) it->second.first = i;
        ++it->second.n;
    }
    const std::string* winner = nullptr;
    const Count* best = nullptr;
    for (const auto& [key, count] : counts) {
        if (!best || count.n > best->n || (count.n == best->n && count.first < best->first)) {
            winner = &key;
            best = &count;
        }
    }
    std::vector<std::string> out;
    if (!winner) return out;
    for (std::size_t start = 0; start <= winner->size();) {
        // Without a further ">" the end is the key's size, and the next start lies past it and
        // ends the loop. For ">zh" the empty half is skipped, leaving "zh".
        std::size_t end = std::min(winner->find('>', start), winner->size());
        if (end > start) out.push_back(winner->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string ShareProjection::encode(const ShareDoc& doc) {
    return storage::encodeJson(doc.toJson(), {.pretty = false, .escapeSlashes = false}).value_or("");
}

}  // namespace ondrel
