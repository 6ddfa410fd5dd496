/*
 * Writes exported bytes to a file atomically and returns the error message, or nothing on success.
 */
#include "app/records/transcript_export.h"
#include "platform/storage/files.h"

namespace ondrel {

std::optional<std::string> TranscriptExport::write(const std::filesystem::path& file, const std::string& bytes) {
  if (auto error = platform::storage::writeAtomically(file, bytes)) return error->message();
  return std::nullopt;
}

}  // namespace ondrel
