// The notes window's derived values: status text, search, catch-up counts and the notes' progress.
#include <algorithm>
#include <cmath>

#include "app/coordinator/app_model.h"
#include "app/notes/notes_engine.h"
#include "app/noteswindow/notes_window_view.h"
#include "app/records/session_store.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "app/settings/language.h"
#include "app/settings/localization.h"
#include "platform/text/containment.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"

namespace ondrel {

using platform::text::localized;
using platform::text::localizedCaseInsensitiveContains;

namespace {

// Spaces and tabs off both ends (line breaks stay).
std::string trimSpacesAndTabs(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    // For a string of only blanks, find_first_not_of gives npos, and substr(npos) would throw, so
    // that case returns empty here.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Terms alone do not count as notes: until there is a summary or a topic, notesPane() keeps its
// placeholders and endedText() does not announce finished notes.
bool NotesWindowView::hasNotes(const MeetingNotes& n) { return !n.summary.empty() || !n.topics.empty(); }

NotesWindowView::View NotesWindowView::styled(const std::string& text, double size, platform::ui::Color color,
                                              platform::ui::FontWeight weight) {
    return platform::ui::Text(text).font(platform::ui::Font::system(size, weight)).foregroundColor(color);
}

// ---- over plain values ----------------------------------------------------------------------------------

std::string NotesWindowView::statusLine(const Status& s) {
    if (s.live) {
        // The wording turns on whether a sentence has been heard yet, and the count is added only
        // above zero, so a fresh meeting shows just its clock.
        std::string out = localized(s.heard != 0 ? "正在记录 · " : "正在听 · ") + TranscriptExport::clock(s.elapsed);
        if (s.heard > 0) out += " · " + localized("%lld 句", s.heard);
        return out;
    }
    std::string out = s.shownHeader ? localized("已结束 · ") + *s.shownHeader : localized("没有在记录");
    // The age is left off while an update runs, since it would describe notes that are about to be
    // replaced.
    if (s.updatedAt && !s.updating) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(s.now - *s.updatedAt).count();
        out += " · ";
        // Ages are whole seconds: 9 still reads as just updated, 10 to 59 are given in seconds,
        // and 119 gives 119 / 60 = 1 minute. A negative age, from an update stamped later than the
        // window's last clock tick, also lands in this first branch.
        if (age <= 9) out += localized("刚刚更新");
        else if (age < 60) out += localized("%lld 秒前更新", age);
        else out += localized("%lld 分钟前更新", age / 60);
    }
    return out;
}

// Collects the titles and point texts dated strictly earlier than `before`, which added() later
// treats as already seen. Passing INFINITY takes in everything with a finite time. Titles and
// points share one set and are matched by their exact text.
std::set<std::string> NotesWindowView::items(const MeetingNotes& notes, double before) {
    std::set<std::string> out;
    for (const NoteTopic& topic : notes.topics) {
        if (topic.start < before) out.insert(topic.title);
        for (size_t i = 0; i < topic.points.size(); ++i) {
            double t = topic.start;
            // A point without a time of its own, or past the end of a shorter pointTimes, takes
            // the start of its topic. With a topic at 100, point times of none and 250, and
            // `before` at 200, the title and the first point go in and the second stays out.
            if (topic.pointTimes && i < topic.pointTimes->size() && (*topic.pointTimes)[i]) t = *(*topic.pointTimes)[i];
            if (t < before) out.insert(topic.points[i]);
        }
    }
    return out;
}

// `covered` is a count of lines, so a value of 3 refers to lines[2]. A count below 1 or beyond the
// lines at hand gives 0, which callers read as nothing covered.
double NotesWindowView::lastCovered(const MeetingNotes& notes, const std::vector<TranscriptLine>& lines) {
    const int64_t c = notes.covered;
    if (c < 1 || int64_t(lines.size()) < c) return 0;
    return lines[size_t(c - 1)].t;
}

// The trimmed query comes first, followed by every form of each glossary term it touches, so a
// search for one spelling also finds the lines where the term was heard differently. A blank query
// gives no terms and therefore no matches.
std::vector<std::string> NotesWindowView::searchTerms(const std::string& query, const std::vector<NoteTerm>& terms) {
    const std::string q = trimSpacesAndTabs(query);
    if (q.empty()) return {};
    std::vector<std::string> out{q};
    auto add = [&out](const std::string& t) {
        // Duplicates are dropped by exact text, so forms that differ only in case both stay.
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    for (const NoteTerm& term : terms) {
        std::vector<const std::string*> group{&term.name};
        for (const auto& h : term.heard) group.push_back(&h);
        // An empty member contains nothing and is contained in nothing, so it widens no query.
        const bool related = std::any_of(group.begin(), group.end(), [&](const std::string* g) {
            // Containment is tried both ways: the query "kube" reaches the term "Kubernetes", and
            // so does the longer query "Kubernetes cluster". One related form brings in the whole
            // group.
            return localizedCaseInsensitiveContains(*g, q) || localizedCaseInsensitiveContains(q, *g);
        });
        if (!related) continue;
        for (const std::string* g : group)
            if (!g->empty()) add(*g);
    }
    return out;
}

// Returns line ids in transcript order, each line once however many terms hit it. currentIndex()
// and stepMatch() count positions in this list, so its order must stay stable.
std::vector<std::string> NotesWindowView::matches(const std::vector<std::string>& terms,
                                                  const std::vector<TranscriptLine>& lines) {
    std::vector<std::string> out;
    if (terms.empty()) return out;
    for (const TranscriptLine& line : lines) {
        const std::string dst = line.dst.value_or("");
        const bool hit = std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
            return localizedCaseInsensitiveContains(line.src, t) || localizedCaseInsensitiveContains(dst, t);
        });
        if (hit) out.push_back(line.id);
    }
    return out;
}

int NotesWindowView::currentIndex(int matchIndex, size_t count) {
    if (count == 0) return 0;
    // The stored index may come from a longer result list: 7 with 3 matches becomes 2. The empty
    // case has to return earlier because clamp needs its upper bound to be no less than its lower
    // one. That 0 is not a valid position, so callers check for matches first.
    return std::clamp(matchIndex, 0, int(count) - 1);
}

// Counts the lines the notes have not reached, but reports them only once the gap is at least 120
// seconds. If the last covered line is at 300, an elapsed time of 400 gives 0, while 430 with 40
// lines and 31 covered gives 9.
int NotesWindowView::behind(bool live, const std::vector<TranscriptLine>* lines, const MeetingNotes& notes, double elapsed) {
    if (!live || !lines) return 0;
    const double covered = lastCovered(notes, *lines);
    if (covered <= 0 || elapsed - covered < 120) return 0;
    return std::max<int64_t>(0, int64_t(lines->size()) - notes.covered);
}

std::string NotesWindowView::span(double elapsed, double collapsedAt) {
    const double d = elapsed - collapsedAt;
    // Non-finite differences become 0 before the cast, which would be undefined for them, and
    // negative ones are raised to 0. A difference of 59.9 reads as 59 seconds, 150 as 2 minutes.
    const int64_t s = std::isfinite(d) ? std::max<int64_t>(0, int64_t(std::trunc(d))) : 0;
    return s <= 59 ? localized("%lld 秒", s) : localized("%lld 分钟", s / 60);
}

// Compares the notes with the texts seen at the last baseline. Matching is by text, so a point
// that was reworded since then counts as new.
std::vector<std::pair<NoteTopic, std::vector<std::string>>> NotesWindowView::added(const MeetingNotes& notes,
                                                                                   const std::set<std::string>& seen) {
    std::vector<std::pair<NoteTopic, std::vector<std::string>>> out;
    for (const NoteTopic& topic : notes.topics) {
        std::vector<std::string> fresh;
        for (const auto& p : topic.points)
            if (!seen.count(p)) fresh.push_back(p);
        // A known topic is dropped only when it has no fresh points. A new topic stays even with
        // no points, paired with an empty list.
        if (seen.count(topic.title) && fresh.empty()) continue;
        out.emplace_back(topic, std::move(fresh));
    }
    return out;
}

// `seen` must be the set that was given to added(). A known topic listed only for its fresh points
// adds to the points, not the topics: a new topic with two points and an old one with one give {1,
// 3}.
std::pair<int, int> NotesWindowView::addedCount(const std::vector<std::pair<NoteTopic, std::vector<std::string>>>& added,
                                                const std::set<std::string>& seen) {
    int topics = 0, points = 0;
    for (const auto& [topic, pts] : added) {
        if (!seen.count(topic.title)) ++topics;
        points += int(pts.size());
    }
    return {topics, points};
}

// Parts that are zero are skipped, so {0, 0} would leave just the prefix; card() asks for this
// label only when the sum is at least 1.
std::string NotesWindowView::addedLabel(std::pair<int, int> count, bool chinese) {
    std::vector<std::string> parts;
    if (count.first >= 1) parts.push_back(localized("%lld 个议题", count.first));
    if (count.second > 0) parts.push_back(localized("%lld 条要点", count.second));
    std::string out = localized("收起后新增 ");
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? (chinese ? "、" : ", ") : "") + parts[i];
    return out;
}

bool NotesWindowView::partialShown(bool live, const std::string& liveSource, const std::vector<TranscriptLine>& lines) {
    if (!live) return false;
    const std::string p = platform::text::trimWhitespaceAndNewlines(liveSource);
    const auto cps = platform::text::toCodepoints(p);
    // Text made only of punctuation or symbols does not earn a row.
    const bool substantive = std::any_of(cps.begin(), cps.end(), [](char32_t c) {
        return platform::text::isLetter(c) || platform::text::isDecimalDigit(c);
    });
    if (!substantive) return false;
    if (lines.empty()) return true;
    const std::string& last = lines.back().src;
    // If either text contains the other, the partial repeats a line already in the list, and
    // showing it would double the words. With "hello there" as the last line, a partial "hello" is
    // hidden.
    return last.find(p) == std::string::npos && p.find(last) == std::string::npos;
}

// ---- over the observed objects ---------------------------------------------------------------------------

std::optional<Session> NotesWindowView::shown() const {
    (void)store.sessions.get();  // observed: a new line redraws at once, not at the next tick
    // A live meeting takes precedence over the session the notes engine is showing.
    if (auto live = store.liveID.get()) return store.session(live);
    return store.session(engine.shownID());
}

bool NotesWindowView::live() const { return store.liveID.get().has_value(); }

int NotesWindowView::heard() const {
    auto s = shown();
    return s ? int(s->lines.size()) : 0;
}

// Gives 0 outside a live meeting, so values built on it must allow for the clock falling back to 0
// when recording ends. It uses the window's ticking time, so it moves with the redraws.
double NotesWindowView::elapsed() const {
    if (!live()) return 0;
    auto start = store.liveStart();
    if (!start) return 0;
    return std::chrono::duration<double>(state->now.get() - *start).count();
}

std::set<std::string> NotesWindowView::items(double before) const { return items(engine.notes.get(), before); }

double NotesWindowView::lastCovered() const {
    auto s = shown();
    return s ? lastCovered(engine.notes.get(), s->lines) : 0;
}

std::string NotesWindowView::statusLine() const {
    auto s = shown();
    Status st;
    st.live = live();
    st.heard = s ? int(s->lines.size()) : 0;
    st.elapsed = elapsed();
    if (s) st.shownHeader = TranscriptExport::header(*s);
    st.updatedAt = engine.notes.get().updatedAt;
    st.updating = engine.state.get() == NotesEngine::State::updating;
    st.now = state->now.get();
    return statusLine(st);
}

std::vector<std::string> NotesWindowView::searchTerms() const { return searchTerms(state->query.get(), engine.notes.get().terms); }

std::vector<std::string> NotesWindowView::matches() const {
    auto s = shown();
    return s ? matches(searchTerms(), s->lines) : std::vector<std::string>{};
}

int NotesWindowView::currentIndex() const { return currentIndex(state->matchIndex.get(), matches().size()); }

int NotesWindowView::behind() const {
    auto s = shown();
    // The pointer refers to the local session, which stays alive through the call; null stands for
    // no session and gives 0.
    return behind(live(), s ? &s->lines.read() : nullptr, engine.notes.get(), elapsed());
}

std::string NotesWindowView::span() const { return span(elapsed(), state->collapsedAt.get()); }

std::vector<std::pair<NoteTopic, std::vector<std::string>>> NotesWindowView::added() const {
    return added(engine.notes.get(), state->seenItems.get());
}

std::pair<int, int> NotesWindowView::addedCount() const { return addedCount(added(), state->seenItems.get()); }

std::string NotesWindowView::addedLabel() const { return addedLabel(addedCount(), uiIsChinese()); }

bool NotesWindowView::partialShown() const {
    auto s = shown();
    return partialShown(live(), model.liveSource.get(), s ? s->lines.read() : std::vector<TranscriptLine>{});
}

// The engine's state is asked before the notes are: notes written during the meeting may already
// exist while the full version is still in progress, and they must not be announced as finished.
std::string NotesWindowView::endedText() const {
    auto s = shown();
    if (!s) return localized("现在没有在记录");
    switch (engine.state.get()) {
        case NotesEngine::State::updating: return localized("会议已结束，正在整理完整版纪要…");
        case NotesEngine::State::noKey: return localized("会议已结束，文字记录已保存");
        default: break;
    }
    if (hasNotes(engine.notes.get()))
        return localized("会议已结束，完整版纪要已整理好 · ") + targetName(model.notesLanguageCode(s->id));
    return localized("会议已结束，文字记录已保存");
}

// Offers the language the notes are not using now, as a choice key for storage and a language code
// for display. With "zh" as the user's language and "en" spoken, the choice "source" yields
// {"mine", "zh"} and any other yields {"source", "en"}. Nothing is offered when the meeting's
// language is unknown or equals the user's.
std::optional<std::pair<std::string, std::string>> NotesWindowView::otherNotesLanguage(const std::string& id) const {
    const auto meeting = model.meetingLanguage(id);
    const std::string mine = settings.myLanguage();
    if (!meeting || *meeting == mine) return std::nullopt;
    if (model.notesChoice(id) == "source") return std::pair<std::string, std::string>{"mine", mine};
    return std::pair<std::string, std::string>{"source", *meeting};
}

// ---- commands -------------------------------------------------------------------------------------------

void NotesWindowView::collapse() const {
    // The time and the seen items together form the baseline for added() and span(). Taking every
    // current item as seen means the card starts with nothing new.
    state->collapsedAt.set(elapsed());
    state->seenItems.set(items(INFINITY));
    state->catchUp.set(false);
    setWidth(320, 230);
}

void NotesWindowView::run(const Command& command) const {
    const double w = state->width.peek();
    switch (command.kind) {
        case Command::Kind::layout:
            switch (command.layout) {
                case Layout::card:
                    // A width below 360 counts as the card already; collapsing again would reset
                    // the baseline and lose what was added since.
                    if (w >= 360) collapse();
                    return;
                case Layout::sidebar: return setWidth(460, w < 360 ? std::optional<double>(760) : std::nullopt);
                case Layout::wide: return setWidth(820, w < 360 ? std::optional<double>(760) : std::nullopt);
            }
            return;
        case Command::Kind::catchUp:
            if (w >= 360) {
                // Coming from a wider layout there is no collapse to count from, so the baseline
                // is placed three minutes back: at 600 seconds it becomes 420. It is set before
                // items() reads it. From the card the existing baseline is kept.
                state->collapsedAt.set(std::max(0.0, elapsed() - 180));
                state->seenItems.set(items(state->collapsedAt.peek()));
            }
            state->catchUp.set(true);
            return setWidth(320, 420);
        case Command::Kind::search: {
            if (w < 360) setWidth(460, 760);
            state->tab.set("transcript");
            // The state owns the timer, so a strong pointer in its callback would make the two
            // hold each other.
            std::weak_ptr<NotesWindowState> weak = state;
            state->focusLater = platform::runtime::Timer::after(std::chrono::milliseconds(100), [weak] {
                if (auto s = weak.lock()) s->searchFocused.set(true);
            });
            return;
        }
    }
}

void NotesWindowView::stepMatch(int by) const {
    const int n = int(matches().size());
    if (n == 0) return;
    // Steps from the clamped position and wraps at both ends. The extra + n is needed because a
    // C++ remainder keeps the sign: from 0 back by one among 5 gives -1, then 4.
    state->matchIndex.set(((currentIndex() + by) % n + n) % n);
}

}  // namespace ondrel
