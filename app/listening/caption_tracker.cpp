/*
 * Caption text is trimmed on the way in and leaves as events that carry a line id. Running text
 * holds one id in current_ until its line finishes; the finished line then joins a bounded
 * history, and a spawned coroutine translates it with the entries before it as context. That
 * coroutine keeps only a weak reference while it waits and hands its result back by id, so
 * translations may arrive in any order, and one that arrives after closing or destruction is
 * dropped.
 */
#include "app/listening/caption_tracker.h"

#include <limits>
#include <stdexcept>

#include "platform/text/unicode.h"

namespace ondrel {

namespace runtime = platform::runtime;
namespace text = platform::text;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t kHistory = 12;
constexpr std::size_t kContext = 6;

// Reduces text to lower-case code points without blanks or punctuation, so "Hello there!" and
// "hellothere" give the same result.
std::u32string normalised(const std::string& s) {
    std::u32string out;
    for (char32_t c : text::toCodepoints(text::lowercased(s)))
        if (!text::isWhitespaceOrNewline(c) && !text::isPunctuation(c)) out.push_back(c);
    return out;
}
}  // namespace

std::shared_ptr<CaptionTracker> CaptionTracker::make(Translate translate) {
    return std::shared_ptr<CaptionTracker>(new CaptionTracker(std::move(translate)));
}

int CaptionTracker::nextId() {
    // Tested before the increment, because overflowing a signed int is undefined. The first id
    // handed out is 1.
    if (seq_ == std::numeric_limits<int>::max()) throw std::overflow_error("caption line ids ran out");
    return ++seq_;
}

void CaptionTracker::emit(const Event& event) {
    if (onEvent) onEvent(event);
}

void CaptionTracker::remember(Entry entry) {
    history_.push_back(std::move(entry));
    while (history_.size() > kHistory) history_.pop_front();
}

void CaptionTracker::setTranslation(int id, const std::optional<std::string>& translation) {
    // An entry that has already dropped out of the history matches nothing here; its translation
    // event is still emitted by the caller.
    for (auto& entry : history_)
        if (entry.id == id) entry.translation = translation;
}

bool CaptionTracker::sameText(const std::string& a, const std::string& b) {
    auto na = normalised(a);
    // Without the empty check, two texts of punctuation alone, such as "!!!" and "?", would count
    // as equal.
    return !na.empty() && na == normalised(b);
}

void CaptionTracker::interim(const std::string& raw) {
    std::string t = text::trimWhitespaceAndNewlines(raw);
    if (closed_ || t.empty()) return;
    // The first running text takes a new id and later ones reuse it. Blank text has returned by
    // now, so it uses up no id.
    int id = current_ ? *current_ : nextId();
    current_ = id;
    emit(Event::source(id, t, false));
}

void CaptionTracker::final(const std::string& raw) {
    std::string t = text::trimWhitespaceAndNewlines(raw);
    if (closed_ || t.empty()) return;
    int id = current_ ? *current_ : nextId();
    current_.reset();
    emit(Event::source(id, t, true));
    Context context;
    // With 9 entries, from is 3 and entries 3 to 8 are taken. This runs before remember, so a line
    // is not part of its own context.
    std::size_t from = history_.size() > kContext ? history_.size() - kContext : 0;
    for (std::size_t i = from; i < history_.size(); ++i)
        context.push_back({{"source", history_[i].source}, {"translation", history_[i].translation.value_or("")}});
    remember({id, t, std::nullopt});
    runtime::spawn(translateLine(weak_from_this(), id, t, std::move(context)));
}

void CaptionTracker::line(const std::string& rawSource, const std::optional<std::string>& rawTranslation) {
    std::string source = text::trimWhitespaceAndNewlines(rawSource);
    if (closed_ || source.empty()) return;
    std::string translation = rawTranslation ? text::trimWhitespaceAndNewlines(*rawTranslation) : std::string();
    // Drops any open line, so the final call below takes a fresh id instead of finishing that
    // line.
    current_.reset();
    if (translation.empty()) {
        final(source);
        return;
    }
    int id = nextId();
    emit(Event::source(id, source, true));
    if (sameText(translation, source)) translation.clear();
    remember({id, source, translation.empty() ? std::nullopt : std::optional(translation)});
    emit(Event::translation(id, translation));
}

runtime::Task<void> CaptionTracker::translateLine(std::weak_ptr<CaptionTracker> weak, int id, std::string line,
                                                  Context context) {
    for (int attempt = 1;; ++attempt) {
        // Copied out so that the strong reference ends with this block and is not held across the
        // co_await.
        Translate translate;
        {
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            translate = self->translate_;
        }
        std::optional<std::string> result;
        std::string failure;
        try {
            result = co_await translate(line, context);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        auto self = weak.lock();
        if (result) {
            if (!self || self->closed_) co_return;
            std::string t = text::trimWhitespaceAndNewlines(*result);
            if (sameText(t, line)) t.clear();
            self->setTranslation(id, t.empty() ? std::nullopt : std::optional(t));
            self->emit(Event::translation(id, t));
            co_return;
        }
        if (self && self->onLog) self->onLog("caption translation failed: " + failure);
        if (attempt >= 2) {
            if (!self || self->closed_) co_return;
            self->setTranslation(id, std::nullopt);
            self->emit(Event::translation(id, std::nullopt));
            co_return;
        }
        // Released before the pause, so that waiting does not keep the tracker alive; the next
        // pass locks it again and stops if it is gone or closed.
        self.reset();
        // A cancelled wait counts as waited.
        (void)co_await runtime::sleepFor(300ms);
    }
}

}  // namespace ondrel
