#pragma once

#include <string_view>

#include "platform/text/localization.h"
#include "platform/ui/view.h"

namespace ondrel::platform::ui {

// A text looked up in the localisation table (the key is the Chinese source text), with %@ / %lld filled.
template <class... Args>
View LocalizedText(std::string_view key, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) return Text(::ondrel::platform::text::localized(key));
    else return Text(::ondrel::platform::text::localized(key, args...));
}

}  // namespace ondrel::platform::ui
