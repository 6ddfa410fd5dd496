/*
 * Edits a UTF-8 string through a caret and an anchor, with the selection between them. Edits first
 * save the old state with remember(), then go through replaceSelection(), which rebuilds the
 * character boundaries that caret moves and snapping rely on. Undo and redo pass whole snapshots
 * between two stacks. The input method's preedit stays outside the text and the history until
 * commit() inserts it.
 */
#include "platform/ui/text_editing.h"

#include <algorithm>

#include "platform/text/tokenizer.h"
#include "platform/text/unicode.h"

namespace ondrel::platform::ui {

namespace {
constexpr size_t kUndoDepth = 100;

// Invalid bytes would throw the character scan off: they are shown as U+FFFD and edited as such.
std::string valid(std::string s) {
    return platform::text::isValidUtf8(s) ? s : platform::text::fromCodepoints(platform::text::toCodepoints(s));
}
}  // namespace

TextEditing::TextEditing(std::string text) { reset(std::move(text)); }

void TextEditing::reset(std::string text) {
    text_ = valid(std::move(text));
    refreshBoundaries();
    caret_ = anchor_ = text_.size();
    preedit_.clear();
    preeditCursor_ = 0;
    undo_.clear();
    redo_.clear();
    typing_ = false;
}

void TextEditing::refreshBoundaries() { bounds_ = platform::text::characterOffsets(text_); }

// Rounds down to a boundary: with boundaries 0, 1, 3, offset 2 becomes 1. The list must begin with
// 0, even for an empty text, because the entry before the match is read unconditionally.
size_t TextEditing::snap(size_t at) const {
    at = std::min(at, text_.size());
    auto it = std::upper_bound(bounds_.begin(), bounds_.end(), at);
    return *(it - 1);
}

size_t TextEditing::previousBoundary(size_t at) const {
    auto it = std::lower_bound(bounds_.begin(), bounds_.end(), at);
    return it == bounds_.begin() ? 0 : *(it - 1);
}

size_t TextEditing::nextBoundary(size_t at) const {
    auto it = std::upper_bound(bounds_.begin(), bounds_.end(), at);
    return it == bounds_.end() ? text_.size() : *it;
}

std::string TextEditing::selectedText() const { return text_.substr(selectionStart(), selectionEnd() - selectionStart()); }

// Must run before the text changes, as it saves the current state. Typing "abc" saves one
// snapshot, before the "a", so one undo removes all three letters. Beyond kUndoDepth the oldest
// step is lost.
void TextEditing::remember(bool typing) {
    redo_.clear();
    if (typing && typing_) return;  // the step of the typing run already holds the state before it
    undo_.push_back({text_, caret_, anchor_});
    if (undo_.size() > kUndoDepth) undo_.erase(undo_.begin());
    typing_ = typing;
}

void TextEditing::replaceSelection(const std::string& s) {
    size_t from = selectionStart();
    text_.replace(from, selectionEnd() - from, s);
    refreshBoundaries();
    // The inserted text may join the character after it, which leaves its end inside a character;
    // the caret then goes to that character's start.
    caret_ = anchor_ = snap(from + s.size());
}

void TextEditing::insert(const std::string& raw) {
    std::string s = valid(raw);
    // An empty string still deletes a selection.
    if (s.empty() && !hasSelection()) return;
    // Typing over a selection is a step of its own, and the next insert starts another.
    remember(!hasSelection());
    replaceSelection(s);
}

bool TextEditing::deleteBackward() {
    if (!hasSelection()) {
        if (caret_ == 0) return false;
        // Selects the character before the caret, so that replaceSelection() below removes it.
        anchor_ = previousBoundary(caret_);
    }
    remember(false);
    replaceSelection("");
    return true;
}

bool TextEditing::deleteForward() {
    if (!hasSelection()) {
        if (caret_ == text_.size()) return false;
        anchor_ = nextBoundary(caret_);
    }
    remember(false);
    replaceSelection("");
    return true;
}

void TextEditing::moveLeft(bool extend) {
    typing_ = false;
    // Dropping a selection only takes the caret to its edge, not one character further.
    if (!extend && hasSelection()) caret_ = selectionStart();
    else caret_ = previousBoundary(caret_);
    if (!extend) anchor_ = caret_;
}

void TextEditing::moveRight(bool extend) {
    typing_ = false;
    if (!extend && hasSelection()) caret_ = selectionEnd();
    else caret_ = nextBoundary(caret_);
    if (!extend) anchor_ = caret_;
}

void TextEditing::moveToStart(bool extend) {
    typing_ = false;
    caret_ = 0;
    if (!extend) anchor_ = caret_;
}

void TextEditing::moveToEnd(bool extend) {
    typing_ = false;
    caret_ = text_.size();
    if (!extend) anchor_ = caret_;
}

void TextEditing::selectAll() { select(0, text_.size()); }

void TextEditing::select(size_t from, size_t to) {
    typing_ = false;
    anchor_ = snap(from);
    caret_ = snap(to);
}

void TextEditing::selectWord(size_t at) {
    at = snap(at);
    for (const auto& w : platform::text::wordTokens(text_))
        if (w.begin <= at && at < w.end) return select(w.begin, w.end);
    // At the end of the text both ends are equal and nothing is selected.
    select(at, nextBoundary(at));
}

// Undo and redo: the newest snapshot of `from` becomes the state, the state goes onto `to`.
bool TextEditing::restore(std::vector<Snapshot>& from, std::vector<Snapshot>& to) {
    if (from.empty()) return false;
    to.push_back({text_, caret_, anchor_});
    Snapshot s = std::move(from.back());
    from.pop_back();
    text_ = std::move(s.text);
    refreshBoundaries();
    // No snapping needed: these offsets were saved together with this very text.
    caret_ = s.caret;
    anchor_ = s.anchor;
    typing_ = false;
    return true;
}

bool TextEditing::undo() { return restore(undo_, redo_); }

bool TextEditing::redo() { return restore(redo_, undo_); }

void TextEditing::setPreedit(std::string s, size_t cursor) {
    preedit_ = valid(std::move(s));
    // Clamped to the repaired string, whose length may differ from the one passed in.
    preeditCursor_ = std::min(cursor, preedit_.size());
}

void TextEditing::commit(const std::string& s) {
    preedit_.clear();
    preeditCursor_ = 0;
    insert(s);
}

std::string TextEditing::displayText() const {
    if (preedit_.empty()) return text_;
    std::string shown = text_;
    shown.replace(selectionStart(), selectionEnd() - selectionStart(), preedit_);
    return shown;
}

// With "ab", the caret at 1 and preedit "xy" with its cursor at 2, the text shown is "axyb" and
// the caret is at 3.
size_t TextEditing::displayCaret() const { return preedit_.empty() ? caret_ : selectionStart() + preeditCursor_; }

}  // namespace ondrel::platform::ui
