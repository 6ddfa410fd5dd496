#pragma once
// libcurl, opened at the first call of one of its functions in this folder (platform/runtime/lazy_library.h):
// it pulls two dozen libraries into a process that loads it at start. Included only from .cpp files.

#include <curl/curl.h>

#include <cstdlib>

#include "platform/runtime/lazy_library.h"

#define ONDREL_CURL_FUNCTIONS(X)                                                                                \
    X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_strerror)     \
    X(curl_free) X(curl_global_init) X(curl_multi_add_handle) X(curl_multi_cleanup) X(curl_multi_info_read)   \
    X(curl_multi_init) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_remove_handle)                   \
    X(curl_multi_wakeup) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup)          \
    X(curl_url_get) X(curl_url_set)

namespace ondrel::platform::net::detail {

struct CurlLibrary {
    ONDREL_CURL_FUNCTIONS(ONDREL_LAZY_MEMBER)
    // Never called: without libcurl the process ends at the first call (curlLibrary()).
    template <class R>
    [[noreturn]] static R failure() {
        std::abort();
    }
};

// The loaded table; the first call opens it. Without libcurl no address parses and nothing can be sent,
// so the process ends there as the loader ended it at start when the executable named libcurl: the loader's
// message on standard error, status 127.
const CurlLibrary* curlLibrary();

}  // namespace ondrel::platform::net::detail

namespace ondrel::platform::net {

#define ONDREL_CURL_CALL(name) ONDREL_LAZY_CALL(detail::CurlLibrary, detail::curlLibrary, name)
ONDREL_CURL_FUNCTIONS(ONDREL_CURL_CALL)
#undef ONDREL_CURL_CALL

}  // namespace ondrel::platform::net
