/*
 * Keeps the editing state of the focused text field and carries edits between it and the control.
 * An edit renders first, finds the focused field, brings the shared editor up to date with the
 * field's value, changes the editing state and ends in applyEdit, which hands new text to the
 * field's setter and renders again. The host has one editor, tied to a field's identity, so a
 * field with another identity starts afresh. Because rendering may replace nodes, a field pointer
 * has to be fetched again after an edit.
 */
#include <algorithm>

#include "platform/text/tokenizer.h"
#include "platform/text/unicode.h"
#include "platform/ui/host.h"
#include "platform/ui/host_tree.h"
#include "platform/ui/window.h"

namespace ondrel::platform::ui {

namespace {
// Lowers a single ASCII letter, so "Z" typed with shift still matches "z"; longer key strings pass
// through unchanged.
std::string lowered(const std::string& key) {
    return key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z' ? std::string(1, char(key[0] - 'A' + 'a')) : key;
}

// A field holds one line of printable text: line breaks and tabs become spaces; other control characters
// and the function keys' private characters (a key's code, not a letter) are left out.
std::string fieldText(const std::string& s) {
    std::u32string kept;
    for (char32_t c : platform::text::toCodepoints(s)) {
        // Tested before the control range, which would otherwise drop a tab: "a\tb" becomes "a b",
        // while "a\x07b" becomes "ab".
        if (platform::text::isNewline(c) || c == U'\t') kept += U' ';
        else if (c >= 0x20 && (c < 0x7f || c > 0x9f) && (c < 0xf700 || c > 0xf7ff)) kept += c;
    }
    return platform::text::fromCodepoints(kept);
}

// Gives the first text node in walk order that carries a caret, or null when the field has none.
TextNode* caretNode(Node& field) {
    TextNode* found = nullptr;
    tree::walk(field, [&](Node& n) {
        if (auto* t = nodeAs<TextNode>(&n); t && t->caret && !found) found = t;
    });
    return found;
}
}  // namespace

// Compares the field's value with the last one seen or sent. If a field sent "abc" and its owner
// stored "ABC", the next call finds the difference and resets. The result points into editor_, so
// it must not outlive that editor.
const TextEditing* Host::editingFor(const std::string& identity, const std::string& value) {
    if (!focused_ || *focused_ != identity) return nullptr;
    if (!editor_ || editor_->identity != identity) editor_ = Editor{identity, TextEditing(value), value};
    else if (value != editor_->lastValue) {
        // Changed from outside the field: editing starts over on the new text.
        editor_->editing.reset(value);
        // Without this the next call would see the same difference and reset again, losing the
        // edits in between.
        editor_->lastValue = value;
    }
    return &editor_->editing;
}

ControlNode* Host::focusedField() {
    auto* f = nodeAs<ControlNode>(focusedNode());
    return f && f->setTextValue && !f->disabled ? f : nullptr;
}

// Shared first step of the editing calls: the render makes the lookup use the current tree. Both
// the result and field are null when no enabled text field has the focus.
TextEditing* Host::editing(ControlNode*& field) {
    render();
    field = focusedField();
    if (!field) return nullptr;
    editingFor(field->identity, field->textValue());
    return &editor_->editing;
}

const TextEditing* Host::focusedEditing() {
    ControlNode* f = nullptr;
    return editing(f);
}

void Host::applyEdit(ControlNode& field) {
    NodePtr keep = root_;
    Editor& e = *editor_;
    // Done even when the text is unchanged, since the caret, selection or composition may have
    // changed on its own.
    invalidator_->invalidate(field.identity);
    if (e.editing.text() != e.lastValue) {
        // Recorded before the setter runs, so a render caused by the setter does not take the
        // field's own edit for an outside change.
        e.lastValue = e.editing.text();
        auto set = field.setTextValue;
        std::string text = e.lastValue;
        runHandler([&] { set(text); });
    }
    restartCaretBlink();
    render();
    if (onTextInputChange) onTextInputChange();
}

void Host::restartCaretBlink() {
    caretShown_ = true;
    if (!focused_) {
        caretTimer_.cancel();
        return;
    }
    caretTimer_ = runtime::Timer::every(kCaretBlink, [this] { blinkCaret(); });
}

// Only the caret's pixels change: the field's text node draws it or not, and nothing is built again.
void Host::blinkCaret() {
    ControlNode* f = focusedField();
    TextNode* t = f ? caretNode(*f) : nullptr;
    // With no caret left to draw, the timer stops itself and the flag returns to shown, so the
    // next caret starts visible.
    if (!t) {
        caretTimer_.cancel();
        caretShown_ = true;
        return;
    }
    caretShown_ = !caretShown_;
    t->caret->shown = caretShown_;
    if (auto r = caretRect()) addDamage(r->insetBy(-1, -1));
    if (onAnimationFrame) onAnimationFrame();
}

bool Host::editKey(const std::string& key, KeyModifiers mods) {
    ControlNode* f = nullptr;
    TextEditing* e = editing(f);
    // Without a field, copy still works on text selected outside fields; other keys are left to
    // the caller.
    if (!e) return (mods.command || mods.control) && lowered(key) == "c" && copySelection();
    NodePtr keep = root_;
    bool primary = mods.command || mods.control;
    bool shift = mods.shift;
    std::string k = lowered(key);
    if (key == Key::backspace) e->deleteBackward();
    else if (key == Key::forwardDelete) e->deleteForward();
    else if (key == Key::leftArrow) primary ? e->moveToStart(shift) : e->moveLeft(shift);
    else if (key == Key::rightArrow) primary ? e->moveToEnd(shift) : e->moveRight(shift);
    else if (key == Key::home || key == Key::upArrow) e->moveToStart(shift);
    else if (key == Key::end || key == Key::downArrow) e->moveToEnd(shift);
    else if (!primary) return false;
    else if (k == "a") e->selectAll();
    else if (k == "c" || k == "x") {
        // What a secure field holds never reaches the pasteboard.
        if (f->secure || !e->hasSelection()) return true;
        Pasteboard::setString(e->selectedText());
        if (k == "x") e->deleteBackward();
    } else if (k == "v") {
        std::string pasted = fieldText(Pasteboard::string());
        // An empty paste still consumes the key but leaves the selection alone.
        if (pasted.empty()) return true;
        e->insert(pasted);
    } else if (k == "z") shift ? e->redo() : e->undo();
    else return false;
    applyEdit(*f);
    return true;
}

void Host::setPreedit(std::string text, size_t cursor) {
    ControlNode* f = nullptr;
    TextEditing* e = editing(f);
    if (!e) return;
    e->setPreedit(std::move(text), cursor);
    applyEdit(*f);
}

void Host::commitText(const std::string& text) {
    ControlNode* f = nullptr;
    TextEditing* e = editing(f);
    if (!e) return;
    e->commit(fieldText(text));
    applyEdit(*f);
}

std::optional<Rect> Host::caretRect() {
    render();
    ControlNode* f = focusedField();
    TextNode* t = f ? caretNode(*f) : nullptr;
    if (!t) return std::nullopt;
    const double width = t->wrapWidth();
    Rect c = text::caretRect(t->metrics, t->style, width, t->caret->index);
    // Horizontal scrolling shifts the text inside its frame: frame x 100, scroll 30 and caret x 50
    // give 120.
    return Rect{t->frame.x - t->scrollX + c.x, t->frame.y + c.y, 1, c.height};
}

// A click (or a drag) in the focused field puts the caret under the pointer.
void Host::placeCaret(ControlNode& field, Point p, bool extend) {
    TextNode* t = caretNode(field);
    if (!t || !editor_) return;
    TextEditing& e = editor_->editing;
    const double width = t->wrapWidth();
    size_t shown = text::indexAt(t->metrics, t->style, width, {p.x - t->frame.x + t->scrollX, p.y - t->frame.y});
    size_t at = shown;
    if (field.secure) {
        // Bullets are three bytes each: the n-th bullet stands for the n-th character.
        auto starts = platform::text::characterOffsets(e.text());
        // Index 6 divides to 2 and picks the third entry; an index past the end is held to the
        // last entry.
        at = starts[std::min(shown / 3, starts.size() - 1)];
    }
    // The node may show something although the field is empty, so the hit index cannot be used as
    // a text position.
    if (e.text().empty()) at = 0;
    e.select(extend ? e.anchor() : at, at);
    applyEdit(field);
}

// Works from the caret, so placeCaret has to run first. In a secure field a double click just
// places the caret.
void Host::selectWordAtCaret(ControlNode& field) {
    if (!editor_ || field.secure) return;
    editor_->editing.selectWord(editor_->editing.caret());
    applyEdit(field);
}

}  // namespace ondrel::platform::ui
