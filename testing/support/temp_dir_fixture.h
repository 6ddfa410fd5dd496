#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::testing {

// Creates a fresh folder and points XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR into it (data/, config/,
// tmp/) for its lifetime; restores the variables and removes the folder after.
class ScopedTempDirs {
public:
    ScopedTempDirs();
    ~ScopedTempDirs();
    ScopedTempDirs(const ScopedTempDirs&) = delete;
    ScopedTempDirs& operator=(const ScopedTempDirs&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path dataHome() const { return root_ / "data"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture: every test gets its own temporary XDG folders.
class TempDirTest : public ::testing::Test {
protected:
    ScopedTempDirs dirs;
};

}  // namespace ondrel::testing
