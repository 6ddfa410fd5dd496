#pragma once

#include <string>
#include <string_view>

namespace ondrel::platform::text {

// Whether `text` holds `part` when letter case is ignored under a locale (the user's formats locale by
// default): letters are case-folded ("ß" holds "SS", in Turkish "İ" holds "i"), while character width and
// diacritics still count ("Ａ" is not "A", "é" is not "e"). An empty `part` is held by nothing, unlike
// `std::string::find`, so an empty search term matches no text.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part);
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view part, std::string_view localeId);

}  // namespace ondrel::platform::text
