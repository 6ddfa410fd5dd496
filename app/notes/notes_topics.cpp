// Topic lists: cutting long meetings into parts, thinning and joining topics, folding live replies in, and
// keeping the earliest known times.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "app/notes/notes_engine.h"
#include "app/notes/notes_internal.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace {

namespace text = platform::text;

// A meeting is cut at most this many times; only absurd line times come near it.
constexpr double kMaxParts = 1000;

// One time per point (a short or absent list pads with no time).
std::vector<std::optional<double>> timesOf(const NoteTopic& t) {
    // The result has exactly one entry per point, so callers can index it by point; any times
    // beyond the last point are dropped.
    std::vector<std::optional<double>> out(t.points.size());
    if (t.pointTimes)
        for (std::size_t i = 0; i < out.size() && i < t.pointTimes->size(); ++i) out[i] = (*t.pointTimes)[i];
    return out;
}

// Stores the list only if at least one entry holds a time. An empty or wholly blank list leaves
// pointTimes absent, so untimed topics compare equal however they were built.
void setTimes(NoteTopic& t, std::vector<std::optional<double>> times) {
    bool any = std::any_of(times.begin(), times.end(), [](const auto& v) { return v.has_value(); });
    if (any) t.pointTimes = std::move(times);
    else t.pointTimes.reset();
}

// Compares bytes, so a multi-byte mark such as "）" works as `end`. The size test comes first
// because the subtraction would wrap on a shorter string.
bool endsWith(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Index of the neighbouring pair (k, k + 1) that covers the shortest time; `after(k)` is the start of what
// follows the pair. The earlier pair wins a tie.
template <class After>
std::size_t shortestPair(const std::vector<NoteTopic>& topics, std::size_t pairs, After after) {
    // Reads topics[0] to topics[pairs - 1], and `after` must answer for each of those indexes. The
    // callers pass at least one pair.
    std::size_t best = 0;
    double bestSpan = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
        double span = after(k) - topics[k].start;
        if (k == 0 || span < bestSpan) {
            best = k;
            bestSpan = span;
        }
    }
    return best;
}

// Needs k + 1 to be a valid index. The list shrinks by exactly one, which is what lets the loops
// that call this come to an end.
void joinAt(std::vector<NoteTopic>& topics, std::size_t k) {
    topics[k] = NotesEngine::joined(topics[k], topics[k + 1]);
    topics.erase(topics.begin() + long(k) + 1);
}

// A summary cut at its first sentence end after the 10th character, within 160 characters.
std::string shortened(const std::string& summary) {
    // Counting graphemes rather than bytes gives Chinese and Latin text the same limit and never
    // splits a character.
    auto chars = text::graphemes(summary);
    if (chars.size() <= 160) return summary;
    static const std::set<std::string> ends = {"。", "！", "？", "；", ".", "!", "?", ";"};
    std::string out;
    for (std::size_t i = 0; i < 160; ++i) {
        out += chars[i];
        // The index starts at 0, so a stop counts from the 11th character on. In "abcd.xxx…" the
        // stop at index 4 is passed over.
        if (i >= 10 && ends.count(chars[i])) return out;
    }
    return text::trimWhitespace(out) + "…";
}

}  // namespace

// Returns half-open index ranges that follow one another without gaps, so every line falls into
// exactly one part.
std::vector<NotesEngine::Range> NotesEngine::parts(const std::vector<TranscriptLine>& lines) {
    if (lines.empty()) return {};
    const double first = lines.front().t;
    const double span = lines.back().t - first;
    // 6000 s is exactly 100 minutes and stays whole. Writing the test as a negated "greater than"
    // also sends a NaN span down this path.
    if (!(span / 60 > 100)) return {{0, lines.size()}};
    // One part per started hour: 6030 s gives ceil(1.675) = 2 parts, and 7260 s gives ceil(2.02) =
    // 3.
    const double k = std::min(std::ceil(span / 60 / 60), kMaxParts);
    std::vector<std::size_t> cuts{0};
    for (double i = 1; i < k; ++i) {
        // Cuts aim at equal shares of the time. For 7260 s in 3 parts they fall at 2420 and 4840
        // s, each moved to the first line at or after it.
        double at = first + i * span / k;
        auto it = std::find_if(lines.begin(), lines.end(), [&](const TranscriptLine& l) { return l.t >= at; });
        std::size_t cut = std::size_t(it - lines.begin());
        // After a long silence several cuts can land on the same line. Taking only a cut beyond
        // the last one keeps every range non-empty.
        if (it != lines.end() && cut > cuts.back()) cuts.push_back(cut);
    }
    cuts.push_back(lines.size());
    std::vector<Range> out;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) out.emplace_back(cuts[i], cuts[i + 1]);
    return out;
}

// Drops one trailing bracketed remark, so titles that differ only in it count as the same subject
// in thinned().
std::string NotesEngine::subject(std::string_view title) {
    std::string t = text::trimWhitespace(title);
    if (!endsWith(t, "）") && !endsWith(t, ")")) return t;
    std::size_t closing = endsWith(t, ")") ? 1 : std::string_view("）").size();
    std::string_view head = std::string_view(t).substr(0, t.size() - closing);
    std::size_t ascii = head.rfind('(');
    std::size_t wide = head.rfind("（");
    // npos is the largest value, so std::max may be used only when both kinds of bracket were
    // found.
    std::size_t open = ascii == std::string::npos ? wide
                       : wide == std::string::npos ? ascii
                                                   : std::max(ascii, wide);
    // A title that is nothing but a bracket, such as "(草稿)", is returned whole instead of becoming
    // empty.
    if (open == std::string::npos || open == 0) return t;
    return text::trimWhitespace(head.substr(0, open));
}

// `a` must be the earlier topic, since its start becomes the start of the result.
NoteTopic NotesEngine::joined(const NoteTopic& a, const NoteTopic& b) {
    NoteTopic out;
    out.start = a.start;
    out.title = a.title + " / " + b.title;
    bool closed = a.summary.empty() || endsWith(a.summary, "。") || endsWith(a.summary, "！") ||
                  endsWith(a.summary, "？") || endsWith(a.summary, "；");
    out.summary = a.summary + (closed ? "" : " ") + b.summary;
    const std::size_t na = a.points.size(), nb = b.points.size();
    // At most four points survive, and each side may use what the other leaves free. With 4 and 1
    // points, p = min(3, 4) = 3 and q = 1; with 3 and 3, both are 2.
    const std::size_t p = nb < 3 ? std::min(4 - nb, na) : std::min(na, std::size_t(2));
    const std::size_t q = std::min(4 - p, nb);
    auto ta = timesOf(a), tb = timesOf(b);
    std::vector<std::optional<double>> times;
    for (std::size_t i = 0; i < p; ++i) {
        out.points.push_back(a.points[i]);
        times.push_back(ta[i]);
    }
    for (std::size_t i = 0; i < q; ++i) {
        out.points.push_back(b.points[i]);
        times.push_back(tb[i]);
    }
    setTimes(out, std::move(times));
    out.fishbone = a.fishbone ? a.fishbone : b.fishbone;
    return out;
}

// Each round joins one neighbouring pair, looking for equal subjects before it looks at time. A
// cap of zero or less counts as 1.
std::vector<NoteTopic> NotesEngine::thinned(std::vector<NoteTopic> topics, int cap, double end) {
    const std::size_t limit = cap > 0 ? std::size_t(cap) : 1;
    while (topics.size() > limit) {
        std::optional<std::size_t> same;
        for (std::size_t k = 0; k + 1 < topics.size() && !same; ++k)
            if (subject(topics[k].title) == subject(topics[k + 1].title)) same = k;
        if (same) {
            // joinAt overwrites this slot, so the first topic's title and summary are saved before
            // it and put back after. Only points, times and fishbone come from the join.
            std::string title = topics[*same].title, summary = topics[*same].summary;
            joinAt(topics, *same);
            topics[*same].title = std::move(title);
            topics[*same].summary = std::move(summary);
            continue;
        }
        // The limit is at least 1, so two or more topics remain here and there is a pair to
        // choose. `end` closes the last pair.
        std::size_t k = shortestPair(topics, topics.size() - 1, [&](std::size_t j) {
            return j + 2 < topics.size() ? topics[j + 2].start : end;
        });
        joinAt(topics, k);
    }
    return topics;
}

// Unlike thinned(), this folds from the tail and keeps all points, with no limit of four. The
// receiving topic keeps its own title, summary and start.
std::vector<NoteTopic> NotesEngine::capped(std::vector<NoteTopic> topics, int cap) {
    const std::size_t limit = cap > 0 ? std::size_t(cap) : 1;
    while (topics.size() > limit) {
        NoteTopic later = std::move(topics.back());
        topics.pop_back();
        NoteTopic& kept = topics.back();
        // Read the times before adding points: timesOf pads to the current point count, so reading
        // them afterwards would push the later topic's times out of line.
        auto times = timesOf(kept);
        auto laterTimes = timesOf(later);
        kept.points.insert(kept.points.end(), later.points.begin(), later.points.end());
        times.insert(times.end(), laterTimes.begin(), laterTimes.end());
        setTimes(kept, std::move(times));
    }
    return topics;
}

// The first `frozen` topics are settled and the fresh ones replace everything after them. Returned
// topics with a settled title are ignored.
std::vector<NoteTopic> NotesEngine::merge(const std::vector<NoteTopic>& current, std::size_t frozen,
                                          const std::vector<NoteTopic>& returned) {
    std::vector<NoteTopic> kept(current.begin(), current.begin() + long(std::min(frozen, current.size())));
    std::set<std::string> settled;
    for (const auto& t : kept) settled.insert(t.title);
    std::vector<NoteTopic> fresh;
    for (const auto& t : returned)
        if (!settled.count(t.title)) fresh.push_back(t);
    if (!kept.empty()) {
        // Room for the unsettled topics plus one new one: 10 current with 8 settled gives 3. Any
        // surplus is dropped from the front, keeping the latest.
        std::size_t room = current.size() - kept.size() + 1;
        if (fresh.size() > room) fresh.erase(fresh.begin(), fresh.end() - long(room));
    }
    // With nothing new, the unsettled topics must stay too, so the whole current list is returned.
    if (fresh.empty()) return current;
    for (auto& t : fresh) t.summary = shortened(t.summary);
    // Eleven leaves a place for a settled topic, so the joining below can always get down to
    // twelve.
    fresh = capped(std::move(fresh), kept.empty() ? 12 : 11);
    while (kept.size() >= 2 && kept.size() + fresh.size() >= 13) {
        std::size_t k = shortestPair(kept, kept.size() - 1, [&](std::size_t j) {
            return j + 2 < kept.size() ? kept[j + 2].start : fresh.front().start;
        });
        joinAt(kept, k);
    }
    kept.insert(kept.end(), fresh.begin(), fresh.end());
    return capped(std::move(kept), 12);
}

void NotesEngine::carryTimes(const MeetingNotes& from, MeetingNotes& into) {
    // Points are matched by exact text. If a text occurs twice in `from`, the later timed one
    // overwrites the earlier.
    std::map<std::string, double> pointTimes;
    for (const auto& t : from.topics) {
        auto times = timesOf(t);
        for (std::size_t i = 0; i < t.points.size(); ++i)
            if (times[i]) pointTimes[t.points[i]] = *times[i];
    }
    for (auto& t : into.topics) {
        auto times = timesOf(t);
        std::optional<double> first;
        for (std::size_t i = 0; i < t.points.size(); ++i) {
            auto known = pointTimes.find(t.points[i]);
            if (known != pointTimes.end()) times[i] = earlier(times[i], known->second);
            first = earlier(first, times[i]);
        }
        setTimes(t, std::move(times));
        // The start only ever moves back, to the earliest point time. A topic whose points all
        // come later keeps its start.
        if (first && *first < t.start) t.start = *first;
    }
    std::map<std::string, double> itemTimes;
    for (const auto* list : {&from.conclusions, &from.todos})
        for (const auto& item : *list)
            if (item.t) itemTimes.emplace(item.text, *item.t);
    for (auto* list : {&into.conclusions, &into.todos})
        for (auto& item : *list) {
            auto known = itemTimes.find(item.text);
            if (known != itemTimes.end()) item.t = earlier(item.t, known->second);
        }
}

}  // namespace ondrel
