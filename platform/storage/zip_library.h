#pragma once
// libzip, opened at the first archive read or written (platform/runtime/lazy_library.h): exports and updates
// need it, a start does not. A file that calls it writes ONDREL_ZIP_FUNCTIONS(ONDREL_ZIP_CALL) in its own
// namespace; its calls then read as plain libzip calls. Included only from .cpp files.

#include <zip.h>

#include <type_traits>

#include "platform/runtime/lazy_library.h"

#define ONDREL_ZIP_FUNCTIONS(X)                                                                                \
    X(zip_close) X(zip_discard) X(zip_error_fini) X(zip_error_init) X(zip_error_strerror) X(zip_fclose)        \
    X(zip_file_add) X(zip_file_get_external_attributes) X(zip_fopen_index) X(zip_fread) X(zip_get_num_entries) \
    X(zip_open) X(zip_open_from_source) X(zip_source_buffer) X(zip_source_buffer_create) X(zip_source_close)   \
    X(zip_source_error) X(zip_source_free) X(zip_source_keep) X(zip_source_open) X(zip_source_read)            \
    X(zip_source_seek) X(zip_source_tell) X(zip_stat_index) X(zip_stat_init) X(zip_strerror)

namespace ondrel::platform::storage::detail {

// Without the library nothing opens: a null archive or source, a negative result.
struct ZipLibrary {
    ONDREL_ZIP_FUNCTIONS(ONDREL_LAZY_MEMBER)
    template <class R>
    static R failure() {
        if constexpr (std::is_void_v<R>) return;
        else if constexpr (std::is_same_v<R, const char*>) return "the archive library is missing";
        else if constexpr (std::is_pointer_v<R>) return nullptr;
        else return R(-1);
    }
};

// The loaded table, null when the library or one of the functions is missing; the first call opens it.
const ZipLibrary* zipLibrary();

}  // namespace ondrel::platform::storage::detail

#define ONDREL_ZIP_CALL(name)                                                                                  \
    ONDREL_LAZY_CALL(::ondrel::platform::storage::detail::ZipLibrary, ::ondrel::platform::storage::detail::zipLibrary, name)
