#pragma once
// libcurl, opened at the first call of one of its functions in this folder (platform/runtime/lazy_library.h):
// it pulls two dozen libraries into a process that loads it at start. Included only from .cpp files.

#include <curl/curl.h>

#include <type_traits>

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
    // Without the library a call fails as curl's own do: a null handle, or the error code of its kind.
    template <class R>
    static R failure() {
        if constexpr (std::is_void_v<R>) return;
        else if constexpr (std::is_same_v<R, const char*>) return "libcurl could not be loaded";
        else if constexpr (std::is_pointer_v<R>) return nullptr;
        else if constexpr (std::is_same_v<R, CURLcode>) return CURLE_FAILED_INIT;
        else if constexpr (std::is_same_v<R, CURLMcode>) return CURLM_INTERNAL_ERROR;
        else if constexpr (std::is_same_v<R, CURLUcode>) return CURLUE_OUT_OF_MEMORY;
    }
};

// The loaded table, null when libcurl or one of the functions is missing; the first call opens it.
const CurlLibrary* curlLibrary();

}  // namespace ondrel::platform::net::detail

namespace ondrel::platform::net {

#define ONDREL_CURL_CALL(name) ONDREL_LAZY_CALL(detail::CurlLibrary, detail::curlLibrary, name)
ONDREL_CURL_FUNCTIONS(ONDREL_CURL_CALL)
#undef ONDREL_CURL_CALL

}  // namespace ondrel::platform::net
