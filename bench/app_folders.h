#pragma once
// A benchmark program's own support, settings and log folders, so a run never touches the user's.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/settings/debug_log.h"

namespace ondrel::bench {

// A temporary folder named after the program, made at the first call.
inline const std::filesystem::path& appFolder(const char* program) {
    static const std::filesystem::path made = [program] {
        std::string pattern = (std::filesystem::temp_directory_path() / ("ondrel-bench-" + std::string(program) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return made;
}

// Runs the benchmarks with the app's folders and log in `folder` and no outside service's address from the
// environment, then removes the folder.
inline int runInAppFolder(int argc, char** argv, const std::filesystem::path& folder) {
    benchmark::Initialize(&argc, argv);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    unsetenv("ONDREL_API_BASE_URL");
    setDebugLogPathOverride((folder / "debug.log").string());
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

}  // namespace ondrel::bench
