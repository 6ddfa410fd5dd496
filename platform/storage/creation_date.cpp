/*
 * Asks statx for a file's birth time and turns it into a runtime::Date of whole microseconds.
 */
#include "platform/storage/creation_date.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

namespace ondrel::platform::storage {

std::optional<runtime::Date> creationDate(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &st) != 0) return std::nullopt;
    // The call can succeed without supplying a birth time, so the returned mask decides.
    if (!(st.stx_mask & STATX_BTIME)) return std::nullopt;
    using namespace std::chrono;
    const auto since = seconds(st.stx_btime.tv_sec) + duration_cast<microseconds>(nanoseconds(st.stx_btime.tv_nsec));
    return runtime::Date(duration_cast<microseconds>(since));
}

}  // namespace ondrel::platform::storage
