// Reading the model's notes reply leniently: what cannot be used is dropped, never thrown.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "app/notes/notes_engine.h"
#include "app/notes/notes_internal.h"
#include "platform/storage/json_coding.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace {

using nlohmann::json;
namespace text = platform::text;

// Gives null for a missing key, which str, num, lineNumbers and objects all accept, so calls can
// be nested without checks. The pointer leads into `object` and is valid only while that lives.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Missing, of another type and blank all come out as the empty string, so callers need one test
// for "nothing usable".
std::string str(const json* v) {
    if (!v || !v->is_string()) return {};
    return text::trimWhitespaceAndNewlines(v->get_ref<const std::string&>());
}

// A number, or a text that is wholly one. Infinities and NaN count as nothing: they could not be saved.
std::optional<double> num(const json* v) {
    if (!v) return std::nullopt;
    double d;
    if (v->is_number()) {
        d = v->get<double>();
    } else if (v->is_string()) {
        std::string_view s = v->get_ref<const std::string&>();
        // from_chars takes no leading plus, so it is removed here. The second sign check keeps
        // "+-5" from then being read as -5.
        if (!s.empty() && s.front() == '+') {
            s.remove_prefix(1);
            if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
        }
        // from_chars skips no blanks: " 95" fails at once, and "95 " stops before the end, which
        // the second condition rejects.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars also reads the words "inf" and "nan", so a successful parse is not yet a finite
    // number.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The valid line numbers an "evidence" value names.
std::set<std::size_t> lineNumbers(const json* v, std::size_t count) {
    // A set counts a repeated line once and keeps the numbers ascending, so evidence() can take
    // the first as the lowest.
    std::set<std::size_t> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v) {
        if (!e.is_string()) continue;
        const std::string& s = e.get_ref<const std::string&>();
        auto cps = text::toCodepoints(s);
        auto first = std::find_if(cps.begin(), cps.end(), text::isDecimalDigit);
        if (first == cps.end()) continue;
        std::string digits = text::fromCodepoints(std::u32string_view(&*first, std::size_t(cps.end() - first)));
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        // Line numbers start at 1. This range check is what makes the index n - 1 into the times
        // valid.
        if (n >= 1 && n <= count) out.insert(n);
    }
    return out;
}

// `t` is the time of the lowest line named, empty if there is none; `support` counts the distinct
// valid lines.
struct Evidence {
    std::optional<double> t;
    int64_t support = 0;
};

Evidence evidence(const json* v, const std::vector<double>& times) {
    auto ids = lineNumbers(v, times.size());
    Evidence e;
    e.support = int64_t(ids.size());
    if (!ids.empty()) e.t = times[*ids.begin() - 1];
    return e;
}

// The elements of an array made only of objects; anything else reads as an empty list.
std::vector<const json*> objects(const json* v) {
    std::vector<const json*> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v) {
        // Also discards the objects gathered so far: one string among them empties the list.
        if (!e.is_object()) return {};
        out.push_back(&e);
    }
    return out;
}

std::vector<NoteItem> items(const json& root, const char* key, const std::vector<double>& times) {
    std::vector<NoteItem> out;
    for (const json* o : objects(member(root, key))) {
        NoteItem item;
        item.text = str(member(*o, "text"));
        if (item.text.empty()) continue;
        std::string owner = str(member(*o, "owner"));
        // Owner stays unset for null, blank or a non-string, so a set owner is never empty.
        if (!owner.empty()) item.owner = owner;
        auto e = evidence(member(*o, "evidence"), times);
        item.support = e.support;
        item.t = e.t;
        out.push_back(std::move(item));
    }
    return out;
}

// Needs a title; every other field may be missing. The start is the earliest time found in the
// evidence of the topic and its points, then the reply's own "start", then `startedAt`.
std::optional<NoteTopic> topic(const json& o, const std::vector<double>& times, double startedAt) {
    NoteTopic t;
    t.title = str(member(o, "title"));
    if (t.title.empty()) return std::nullopt;

    const json* fishbone = member(o, "fishbone");
    if (fishbone && fishbone->is_object()) {
        Fishbone f;
        for (const json* b : objects(member(*fishbone, "branches"))) {
            FishboneBranch branch;
            branch.label = str(member(*b, "label"));
            if (branch.label.empty()) continue;
            branch.detail = str(member(*b, "detail"));
            auto e = evidence(member(*b, "evidence"), times);
            // A time from cited lines goes before the "t" the model wrote itself.
            branch.t = e.t ? e.t : num(member(*b, "t"));
            branch.support = e.support;
            f.branches.push_back(std::move(branch));
        }
        // Counts only branches with a label; with fewer than two the diagram is dropped and the
        // topic stays.
        if (f.branches.size() >= 2) {
            f.question = str(member(*fishbone, "question"));
            t.fishbone = std::move(f);
        }
    }

    std::vector<std::optional<double>> pointTimes;
    const json* points = member(o, "points");
    if (points && points->is_array()) {
        for (const auto& p : *points) {
            std::string text;
            std::optional<double> at;
            if (p.is_object()) {
                text = str(member(p, "text"));
                at = evidence(member(p, "evidence"), times).t;
            } else if (p.is_string()) {
                text = str(&p);
            }
            // Skipping before both pushes keeps points and pointTimes the same length, with an
            // empty time for a point without evidence.
            if (text.empty()) continue;
            t.points.push_back(std::move(text));
            pointTimes.push_back(at);
        }
    }
    std::optional<double> start = evidence(member(o, "evidence"), times).t;
    bool timed = false;
    for (const auto& at : pointTimes) {
        start = earlier(start, at);
        timed = timed || at.has_value();
    }
    // Stored only if at least one point has a time; otherwise the field stays unset instead of
    // holding a list of blanks.
    if (timed) t.pointTimes = std::move(pointTimes);
    if (!start) start = num(member(o, "start"));
    t.start = start.value_or(startedAt);
    t.summary = str(member(o, "summary"));
    return t;
}

std::optional<NoteTerm> term(const json& o) {
    NoteTerm t;
    t.name = str(member(o, "name"));
    if (t.name.empty()) return std::nullopt;
    const json* heard = member(o, "heard");
    if (heard && heard->is_array()) {
        for (const auto& h : *heard) {
            std::string form = str(&h);
            // A heard form equal to the name tells nothing about a mishearing, and non-strings
            // arrive here as empty.
            if (!form.empty() && form != t.name) t.heard.push_back(std::move(form));
        }
    }
    t.note = str(member(o, "note"));
    return t;
}

// Trims the quote marks a model puts around a title.
std::string unquoted(const std::string& title) {
    static const std::u32string quotes = U"\"“”「」《》";
    // Works on code points because the Chinese marks take several bytes in UTF-8. A title made
    // only of marks ends with a == b and comes out empty.
    auto cps = text::toCodepoints(title);
    std::size_t a = 0, b = cps.size();
    while (a < b && quotes.find(cps[a]) != std::u32string::npos) ++a;
    while (b > a && quotes.find(cps[b - 1]) != std::u32string::npos) --b;
    return text::fromCodepoints(std::u32string_view(cps).substr(a, b - a));
}

}  // namespace

// `times` holds the time of line n at index n - 1. Returns nothing if no JSON object can be read,
// or if it has neither a summary nor a usable topic.
std::optional<MeetingNotes> NotesEngine::parse(std::string_view reply, const std::vector<double>& times,
                                               double startedAt) {
    std::string_view span = reply;
    // First opening to last closing brace drops prose and code fences around the object. Without
    // such a pair the whole reply goes to the decoder.
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        span = reply.substr(open, close - open + 1);
    auto root = platform::storage::decodeJson(span);
    if (!root || !root->is_object()) return std::nullopt;

    MeetingNotes notes;
    notes.summary = str(member(*root, "summary"));
    std::string title = unquoted(str(member(*root, "title")));
    if (!title.empty()) notes.title = std::move(title);
    for (const json* o : objects(member(*root, "topics"))) {
        if (auto t = topic(*o, times, startedAt)) notes.topics.push_back(std::move(*t));
    }
    notes.conclusions = items(*root, "conclusions", times);
    notes.todos = items(*root, "todos", times);
    for (const json* o : objects(member(*root, "terms"))) {
        if (auto t = term(*o)) notes.terms.push_back(std::move(*t));
    }
    if (notes.terms.size() > 20) {
        // Ordering must come before the cut, since it decides which 20 terms survive.
        notes.terms = NoteTerm::ordered(notes.terms);
        notes.terms.resize(20);
    }
    if (notes.summary.empty() && notes.topics.empty()) return std::nullopt;
    return notes;
}

// Judges by the share of CJK letters in the summary and topic titles whether the notes are in the
// requested language; points, conclusions and to-dos are not looked at.
bool NotesEngine::written(const MeetingNotes& notes, std::string_view language) {
    std::string joined = notes.summary;
    for (const auto& t : notes.topics) joined += t.title;
    std::size_t letters = 0, cjk = 0;
    for (char32_t c : text::toCodepoints(joined)) {
        if (!text::isAlphabetic(c)) continue;
        ++letters;
        // The first range runs from kana through the unified ideographs, the second holds the
        // Hangul syllables.
        if ((c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) ++cjk;
    }
    // Without letters there is nothing to judge, and the notes pass for any language.
    if (letters == 0) return true;
    bool eastAsian = language.find("Chinese") != std::string_view::npos ||
                     language.find("Japanese") != std::string_view::npos ||
                     language.find("Korean") != std::string_view::npos;
    // East Asian notes need at least a fifth of CJK letters, others less than half. Of 50 letters,
    // 10 are enough for Chinese and 9 are not; for English 24 pass and 25 do not. Multiplying
    // avoids the rounding of a division.
    return eastAsian ? cjk * 5 >= letters : cjk * 2 < letters;
}

}  // namespace ondrel
