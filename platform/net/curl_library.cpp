/*
 * Opens libcurl and fills its function table once, under the static's one-time initialisation, or
 * ends the process with a message.
 */
#include "platform/net/curl_library.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ondrel::platform::net::detail {

const CurlLibrary* curlLibrary() {
    static const CurlLibrary* loaded = []() -> const CurlLibrary* {
        static CurlLibrary table;
        // Its one ABI since 2006.
        runtime::SharedLibraries libraries({"libcurl.so.4"});
        bool ok = libraries.opened();
        ONDREL_CURL_FUNCTIONS(ONDREL_LAZY_RESOLVE)
        if (ok) return &table;
        const std::string problem = libraries.opened() ? "libcurl.so.4: a function is missing" : libraries.problem();
        std::fprintf(stderr, "%s: error while loading shared libraries: %s\n",
                     program_invocation_short_name, problem.c_str());
        // Leaves without running exit handlers or static destructors; the message is already out
        // because standard error is unbuffered.
        std::_Exit(127);
    }();
    return loaded;
}

}  // namespace ondrel::platform::net::detail
