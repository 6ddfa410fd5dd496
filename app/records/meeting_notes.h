#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ondrel {

using Date = std::chrono::sys_time<std::chrono::microseconds>;

struct FishboneBranch {
  std::string label;
  std::string detail;
  std::optional<double> t;
  int64_t support = 0;

  std::string id() const { return label + detail; }
  bool operator==(const FishboneBranch&) const = default;
};

struct Fishbone {
  std::string question;
  std::vector<FishboneBranch> branches;
  bool operator==(const Fishbone&) const = default;
};

struct NoteTopic {
  double start = 0;
  std::string title;
  std::string summary;
  std::vector<std::string> points;
  std::optional<Fishbone> fishbone;
  // The inner optional is a gap that keeps its place in the list; the outer one tells whether
  // there is a list at all.
  std::optional<std::vector<std::optional<double>>> pointTimes;

  std::string id() const;
  bool operator==(const NoteTopic&) const = default;
};

struct NoteItem {
  std::string text;
  std::optional<std::string> owner;
  int64_t support = 0;
  std::optional<double> t;

  // Refers to the item's own text, so it is valid only while the item lives.
  const std::string& id() const { return text; }
  bool operator==(const NoteItem&) const = default;
};

struct NoteTerm {
  std::string name;
  std::string note;
  std::vector<std::string> heard;

  const std::string& id() const { return name; }
  bool operator==(const NoteTerm&) const = default;

  static const std::vector<std::string>& roles();
  // Terms with misheard forms first, each group in input order.
  static std::vector<NoteTerm> ordered(const std::vector<NoteTerm>& terms);
  // Names of the terms whose note names a person's role.
  static std::vector<std::string> people(const std::vector<NoteTerm>& terms);
};

struct MeetingNotes {
  std::optional<std::string> title;
  std::string summary;
  std::vector<NoteTopic> topics;
  std::vector<NoteItem> conclusions;
  std::vector<NoteItem> todos;
  std::vector<NoteTerm> terms;
  int64_t covered = 0;
  std::optional<Date> updatedAt;
  bool final = false;

  // Compares updatedAt and final too, so notes with the same content but another time are unequal.
  bool operator==(const MeetingNotes&) const = default;
};

// Stored JSON form, shared with the record file.
nlohmann::json notesToJson(const MeetingNotes& notes);
// Strict: a missing or mistyped required key gives nothing.
std::optional<MeetingNotes> notesFromJson(const nlohmann::json& json);

}  // namespace ondrel
