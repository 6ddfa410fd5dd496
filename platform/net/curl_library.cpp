#include "platform/net/curl_library.h"

namespace ondrel::platform::net::detail {

const CurlLibrary* curlLibrary() {
    static const CurlLibrary* loaded = []() -> const CurlLibrary* {
        static CurlLibrary table;
        // Its one ABI since 2006.
        runtime::SharedLibraries libraries({"libcurl.so.4"});
        bool ok = libraries.opened();
        ONDREL_CURL_FUNCTIONS(ONDREL_LAZY_RESOLVE)
        if (ok) return &table;
        libraries.drop();
        return nullptr;
    }();
    return loaded;
}

}  // namespace ondrel::platform::net::detail
