#pragma once

#include <filesystem>
#include <system_error>

namespace ondrel::testing {

// The build tree the running test or benchmark program belongs to (programs land in <build>/bin/). Found
// from the executable rather than compiled in, so objects do not depend on where the tree lies and the
// compiler cache serves every clone.
inline std::filesystem::path buildDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

}  // namespace ondrel::testing
