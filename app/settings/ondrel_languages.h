#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

// One language of live interpreting. `code` is also its identity in lists.
struct OndrelLanguage {
    std::string code;
    std::string label;  // the language's own name
    std::string short_; // compact label ("EN", "中文")
    std::string flag;

    const std::string& id() const { return code; }
    bool operator==(const OndrelLanguage&) const = default;
};

// The 79 interpreting languages, in picker order.
const std::vector<OndrelLanguage>& ondrelLanguages();

struct OndrelLanguages {
    // The row whose code equals `code` exactly (case-sensitive), or nullptr.
    static const OndrelLanguage* named(std::string_view code);
    // The table code that best fits a locale identifier ("pt_br" -> "pt-BR", "zh-Hans-HK" -> "zh-Hant").
    static std::optional<std::string> code(std::string_view localeIdentifier);
};

}  // namespace ondrel

template <>
struct std::hash<ondrel::OndrelLanguage> {
    size_t operator()(const ondrel::OndrelLanguage& l) const noexcept;
};
