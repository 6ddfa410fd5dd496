#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::platform::text {

// Whether `text` holds `part` when letter case is ignored under a locale (the user's formats locale by
// default): letters are case-folded ("ß" holds "SS", in Turkish "İ" holds "i"), while character width and
// diacritics still count ("Ａ" is not "A", "é" is not "e"). An empty `part` is held by nothing, unlike
// `std::string::find`, so an empty search term matches no text.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part);
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part, std::string_view localeId);

// A text case-folded once under a locale's rules (the user's formats locale by default), for many
// containment tests: a search over many texts folds each one once instead of at every query.
// `a.contains(b)` answers as `localizedCaseInsensitiveContains` does, given both were folded for the same
// locale.
// `text` case-folded as FoldedText folds it (the user's formats locale), appended to `out` in UTF-8: many
// texts kept folded in one buffer. A folded part is held by a folded text exactly when its UTF-8 bytes are.
void appendCaseFolded(std::string& out, std::string_view text);
void appendCaseFolded(std::string& out, std::string_view text, std::string_view localeId);

// Whether case-folding `text` (as `appendCaseFolded` does) only lowers its ASCII letters, as it does ASCII and
// Chinese texts: such a text needs no folded copy, `loweredContains` matches it in place. False for some
// texts that fold so too (bad bytes, code points beyond the BMP).
bool foldsByLowering(std::string_view text);
bool foldsByLowering(std::string_view text, std::string_view localeId);
// Where `text`, its ASCII letters lowered, first holds `part` (folded: no ASCII capitals) from `from` on; npos
// when nowhere. An empty `part` is held by nothing.
size_t loweredFind(std::string_view text, std::string_view part, size_t from = 0);
inline bool loweredContains(std::string_view text, std::string_view part) { return loweredFind(text, part) != std::string_view::npos; }

class FoldedText {
public:
    FoldedText() = default;
    explicit FoldedText(std::string_view text);
    FoldedText(std::string_view text, std::string_view localeId);

    bool contains(const FoldedText& part) const;
    bool empty() const { return folded_.empty(); }
    bool operator==(const FoldedText&) const = default;

private:
    struct Options {
        uint32_t value;
    };
    FoldedText(std::string_view text, Options options);
    friend bool localizedCaseInsensitiveContains(std::string_view, std::string_view, std::string_view);

    std::u16string folded_;
};

}  // namespace ondrel::platform::text
