#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/interned_string.h"
#include "app/records/line_list.h"
#include "app/records/meeting_notes.h"
#include "app/records/shared_text.h"

namespace ondrel {

struct VoiceGuess {
  std::string name;
  std::string evidence;
  bool operator==(const VoiceGuess&) const = default;
};

using VoiceNames = std::map<std::string, std::string>;
using VoiceGuesses = std::map<std::string, VoiceGuess>;

struct RecordDigest;
// What a record's texts give a search (RecordDigest), made once the record is listed and dropped by every change
// of it in the store; not part of the record, so records compare without it, and set on a listed record (main
// thread) without changing it.
struct DigestSlot {
  mutable std::shared_ptr<const RecordDigest> made;
  // The store's own thread is making it: a search leaves it to that thread. A copy of the record is not
  // the one being looked through.
  mutable bool coming = false;

  DigestSlot() = default;
  DigestSlot(const DigestSlot& other) : made(other.made) {}
  DigestSlot(DigestSlot&&) noexcept = default;
  DigestSlot& operator=(const DigestSlot& other) {
    made = other.made;
    coming = false;
    return *this;
  }
  DigestSlot& operator=(DigestSlot&&) noexcept = default;
  bool operator==(const DigestSlot&) const { return true; }
};

struct Session {
  std::string id;
  std::string title;
  Date startedAt{};
  std::optional<Date> endedAt;
  LineList lines;
  bool hasAudio = false;
  std::optional<MeetingNotes> notes;
  std::optional<bool> renamed;
  std::optional<VoiceNames> voiceNames;
  std::optional<VoiceGuesses> voiceGuesses;
  std::optional<std::string> sourceFile;
  std::optional<std::string> sourcePath;
  std::optional<bool> importing;
  std::optional<bool> room;
  DigestSlot digest;

  bool operator==(const Session&) const = default;

  // "会议 " and the start as "M月d日 HH:mm" in the user's time zone, in every interface language.
  static std::string defaultTitle(Date date);
  // The title lists, headers and exports show.
  std::string displayTitle() const;
};

// The key of a voice in `voiceNames` and `voiceGuesses`.
std::string voiceKey(int64_t voice);

// The "session.json" text; nothing when the record holds a non-finite number.
std::optional<std::string> encodeSession(const Session& session);
// Nothing when the text is not a valid record.
std::optional<Session> decodeSession(std::string_view json);

// The file name without its last extension ("a.b.mp3" gives "a.b").
std::string removingPathExtension(std::string_view name);

}  // namespace ondrel
