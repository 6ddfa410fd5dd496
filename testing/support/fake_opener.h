#pragma once
// A stand-in for the desktop's xdg-open, first on PATH while it lives: a shell script that notes the
// argument it was given and exits with the code it was made with (0 opened; 3, as xdg-open says when it
// finds no program for it).

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testing/support/file_wait.h"
#include "testing/support/scoped_env.h"

namespace ondrel::testing {

class FakeOpener {
public:
    FakeOpener(const std::filesystem::path& folder, int exitCode) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        const auto script = folder_ / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << noted().string() << ".part'\nmv '" << noted().string()
                              << ".part' '" << noted().string() << "'\nexit " << exitCode << "\n";
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        path_.emplace("PATH", (folder_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    }

    // What it was last asked to open, once it was.
    std::optional<std::string> opened() const {
        std::ifstream in(noted());
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits until it was asked (false when it was not in time).
    bool waitOpened() const {
        return waitForFile(noted(), [this] { return opened().has_value(); }, std::chrono::seconds(20));
    }

private:
    std::filesystem::path noted() const { return folder_ / "opened"; }
    std::filesystem::path folder_;
    std::optional<ScopedEnv> path_;
};

}  // namespace ondrel::testing
