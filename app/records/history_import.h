#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/records/session.h"

namespace ondrel {

namespace platform::storage {
class Defaults;
}
class SessionStore;

// The one-time take-over of the previous generation's call history ("history-export.json").
struct HistoryImport {
  static constexpr const char* importedAtKey = "historyImportedAt";

  // Imports the file when it is new or changed since the last import; the number of records added.
  static int run(SessionStore& into, const std::filesystem::path& file, platform::storage::Defaults& defaults);
  // The calls of the file as records, in file order; empty when the file cannot be read.
  static std::vector<Session> sessions(std::string_view data);
  // Like sessions(), but nothing when the file cannot be decoded at all.
  static std::optional<std::vector<Session>> decode(std::string_view data);
  // "history-export.json" in the application's (release) support folder.
  static std::filesystem::path defaultFile();
};

}  // namespace ondrel
