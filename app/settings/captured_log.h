#pragma once
// Test helper: the diagnostic log of one test, in a file of its own.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/settings/debug_log.h"

namespace ondrel {

// Sends the diagnostic log to `path` for its lifetime, so no test writes into the real log.
class CapturedLog {
public:
  explicit CapturedLog(std::filesystem::path path) : path_(std::move(path)) { setDebugLogPathOverride(path_.string()); }
  ~CapturedLog() { setDebugLogPathOverride(std::nullopt); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
  std::filesystem::path path_;
};

}  // namespace ondrel
