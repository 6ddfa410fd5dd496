/*
 * Loads libzip on first use and hands out its function table.
 */
#include "platform/storage/zip_library.h"

namespace ondrel::platform::storage::detail {

const ZipLibrary* zipLibrary() { ONDREL_LAZY_TABLE(ZipLibrary, ONDREL_ZIP_FUNCTIONS, "libzip.so.4"); }

}  // namespace ondrel::platform::storage::detail
