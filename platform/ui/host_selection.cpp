/*
 * Keeps at most one text selection for the host, as a text's key with anchor and caret offsets
 * into the bytes of its shown text. A click becomes a selection in selectTextAt, setTextSelection
 * stores it and marks the affected texts for drawing, and copying cuts the range out of the text
 * found by its key.
 */
#include <algorithm>

#include "platform/text/tokenizer.h"
#include "platform/ui/host.h"
#include "platform/ui/host_tree.h"
#include "platform/ui/window.h"

namespace ondrel::platform::ui {

std::optional<std::pair<size_t, size_t>> Host::textSelectionOf(const std::string& key) const {
    if (!textSelection_ || textSelection_->key != key) return std::nullopt;
    // The caret may lie before the anchor: anchor 9 and caret 4 give the range 4 to 9.
    return std::pair{std::min(textSelection_->anchor, textSelection_->caret), std::max(textSelection_->anchor, textSelection_->caret)};
}

TextNode* Host::selectableText(const std::string& key) {
    TextNode* found = nullptr;
    if (root_)
        tree::walk(*root_, [&](Node& n) {
            if (auto* t = nodeAs<TextNode>(&n); t && !found && t->selectionKey == key) found = t;
        });
    return found;
}

// The selection is drawn on the laid-out text at once; builds after this one take it from the host.
void Host::setTextSelection(std::optional<TextSelection> s) {
    std::string old = textSelection_ ? textSelection_->key : std::string();
    textSelection_ = std::move(s);
    // The old text is visited too, since it has to lose its highlight when the selection moves to
    // another text or ends.
    for (const std::string& key : {old, textSelection_ ? textSelection_->key : std::string()}) {
        if (key.empty()) continue;
        if (TextNode* t = selectableText(key)) {
            t->selection = textSelectionOf(key);
            addDamage(t->frame);
        }
    }
    if (onAnimationFrame) onAnimationFrame();
}

bool Host::selectTextAt(Node* hit, Point p, int clickCount, bool extend) {
    auto* t = nodeAs<TextNode>(hit);
    if (!t || t->selectionKey.empty()) {
        if (textSelection_) setTextSelection(std::nullopt);
        return false;
    }
    size_t at = text::indexAt(t->metrics, t->style, t->wrapWidth(), {p.x - t->frame.x, p.y - t->frame.y});
    TextSelection s{t->selectionKey, at, at};
    // Extending moves only the caret; the anchor stays where the selection in this text began.
    if (extend && textSelection_ && textSelection_->key == t->selectionKey) s.anchor = textSelection_->anchor;
    std::string shown = t->shownText();
    if (clickCount == 2) {
        // The selection first runs from the click to the next character start, which stands when
        // no word is hit. A word from 3 to 5 replaces it for a click at 3 or 4, but not at 5.
        auto starts = platform::text::characterOffsets(shown);
        s.anchor = at;
        s.caret = *std::upper_bound(starts.begin(), starts.end(), std::min(at, shown.size() - (shown.empty() ? 0 : 1)));
        for (const auto& w : platform::text::wordTokens(shown))
            if (w.begin <= at && at < w.end) s = {t->selectionKey, w.begin, w.end};
    } else if (clickCount >= 3) {
        s = {t->selectionKey, 0, shown.size()};
    }
    setTextSelection(s);
    return true;
}

std::string Host::selectedText() {
    if (!textSelection_) return {};
    TextNode* t = selectableText(textSelection_->key);
    auto range = textSelectionOf(textSelection_->key);
    if (!t || !range) return {};
    std::string shown = t->shownText();
    // The text may have become shorter since it was selected, and substr throws on a start past
    // the end. A range of 8 to 12 in 10 bytes becomes 8 to 10.
    size_t from = std::min(range->first, shown.size()), to = std::min(range->second, shown.size());
    return shown.substr(from, to - from);
}

bool Host::copySelection() {
    std::string s = selectedText();
    if (s.empty()) return false;
    Pasteboard::setString(s);
    return true;
}

}  // namespace ondrel::platform::ui
