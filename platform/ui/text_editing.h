#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ondrel::platform::ui {

// The editing state of one text field: its text, the caret and selection (byte offsets that always sit
// on character boundaries), the input method's uncommitted text and the undo history.
class TextEditing {
public:
    explicit TextEditing(std::string text = {});

    const std::string& text() const { return text_; }
    // Replaces everything (the bound value changed from outside): caret at the end, history dropped.
    void reset(std::string text);

    size_t caret() const { return caret_; }
    size_t anchor() const { return anchor_; }
    bool hasSelection() const { return caret_ != anchor_; }
    size_t selectionStart() const { return caret_ < anchor_ ? caret_ : anchor_; }
    size_t selectionEnd() const { return caret_ < anchor_ ? anchor_ : caret_; }
    std::string selectedText() const;

    // Typing: replaces the selection; runs of typing undo as one step.
    void insert(const std::string& s);
    // Backspace / forward delete: the selection, else one character.
    bool deleteBackward();
    bool deleteForward();
    // Caret moves by character (a Chinese character, an emoji with its modifiers, a letter with its
    // accents); `extend` grows the selection instead of dropping it.
    void moveLeft(bool extend = false);
    void moveRight(bool extend = false);
    void moveToStart(bool extend = false);
    void moveToEnd(bool extend = false);
    void selectAll();
    // Selects [from, to) after snapping both ends to character boundaries; the caret goes to `to`.
    void select(size_t from, size_t to);
    // The word around `at` (or the character there when it is not in a word).
    void selectWord(size_t at);

    bool undo();
    bool redo();
    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }

    // Input-method composition: the uncommitted text shown at the caret (and where its own cursor is,
    // in bytes), replaced by `commit`, which inserts the final text as typing does.
    void setPreedit(std::string s, size_t cursor);
    void commit(const std::string& s);
    const std::string& preedit() const { return preedit_; }
    size_t preeditCursor() const { return preeditCursor_; }
    // The text as shown: the preedit placed at the caret, in place of the selection.
    std::string displayText() const;
    // Where the caret is drawn in `displayText()`.
    size_t displayCaret() const;

private:
    struct Snapshot {
        std::string text;
        size_t caret, anchor;
    };
    void remember(bool typing);
    bool restore(std::vector<Snapshot>& from, std::vector<Snapshot>& to);
    void replaceSelection(const std::string& s);
    size_t snap(size_t at) const;
    size_t previousBoundary(size_t at) const;
    size_t nextBoundary(size_t at) const;
    void refreshBoundaries();

    std::string text_;
    size_t caret_ = 0, anchor_ = 0;
    std::string preedit_;
    size_t preeditCursor_ = 0;
    std::vector<size_t> bounds_;  // character starts, then text_.size()
    std::vector<Snapshot> undo_, redo_;
    bool typing_ = false;  // the last change was typing at the caret (the next one joins its step)
};

}  // namespace ondrel::platform::ui
