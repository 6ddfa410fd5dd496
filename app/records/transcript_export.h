#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/records/session.h"

namespace ondrel {

// The bytes of a Word document, or why it could not be made.
struct DocxResult {
  std::optional<std::string> data;
  std::string error;
};

// Turns a record into text, subtitles and a Word document.
struct TranscriptExport {
  // Mirrors the setting that numbers the other side's voices; false at start.
  static inline std::atomic<bool> voices{false};

  static std::string clock(double seconds);
  static std::string header(const Session& session);
  static std::string speakerName(const TranscriptLine& line, const std::map<std::string, int>& numbers,
                                 const std::map<int, std::string>& names);
  static std::string notesMarkdown(const std::optional<MeetingNotes>& notes);
  static std::string markdown(const Session& session);
  static std::string srt(const Session& session);
  static DocxResult docx(const Session& session);

  // "00:00:01,500": the SubRip time stamp.
  static std::string srtStamp(double seconds);

  // Writes an export through a temporary file and a rename; the error text, or nothing on success.
  static std::optional<std::string> write(const std::filesystem::path& file, const std::string& bytes);
};

}  // namespace ondrel
