#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::platform::text {

// printf-style formatting in the C locale: '.' is the decimal mark whatever setlocale chose. For machine
// formats (logs, standard output, protocol fields).
[[gnu::format(printf, 1, 2)]] std::string cFormat(const char* format, ...);

// A decimal number written in the C form ("12", "-0.5", "1e3"), the whole text and nothing else; nullopt
// for other text, hex forms, "inf" and "nan".
std::optional<double> parseDecimal(std::string_view text);

// The C locale for the current thread while it lives, for C library calls that read the locale (strptime
// month and day names, strtod). Cheap: it switches a thread-local pointer.
class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    void* previous_;
};

}  // namespace ondrel::platform::text
