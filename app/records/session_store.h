#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/records/audio_finisher.h"
#include "app/records/session.h"
#include "platform/runtime/published.h"
#include "platform/runtime/timer.h"

namespace ondrel::platform::runtime {
class SerialQueue;
}

namespace ondrel {

// The one store of meeting records: loads them at creation, keeps the live record, saves each record to
// its own folder at once or after a short debounce (written in the background), and finishes recordings
// in the background. Main thread only.
class SessionStore {
 public:
  // The speaker state of one record, taken before a speaker edit so that it can be undone.
  struct VoiceSnapshot {
    std::map<std::string, std::optional<int64_t>> voices;  // line id -> voice
    std::optional<VoiceNames> names;
    std::optional<VoiceGuesses> guesses;
    bool operator==(const VoiceSnapshot&) const = default;
  };

  static constexpr std::chrono::milliseconds saveDelay{1500};

  // Without a folder the store uses "Sessions" in the application's support folder.
  explicit SessionStore(std::optional<std::filesystem::path> root = std::nullopt,
                        std::shared_ptr<AudioFinisher> finisher = nullptr);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  // Begins reading the records of `root` (the default folder when none) on threads of their own; the
  // next store made for that folder takes what they read instead of reading again, so the reading
  // overlaps what its caller does meanwhile. A store made for another folder reads its own.
  // A store that takes such a reading lists the newest records once they are read, and the others when
  // they are: a lookup of a record not listed yet, and this, list every record first, reading on the
  // calling thread what the reading's own threads have not read yet.
  static void startReading(std::optional<std::filesystem::path> root = std::nullopt);
  void finishReading();
  // The records not listed yet are wanted soon, though not on the calling thread: the reading's threads read
  // them at the priority of other work, and they are listed as the reading ends, on the main loop.
  void readRestSoon();
  // Blocks until the store's own thread has made what it makes of the listed records for a search (they are
  // handed in on the main loop after, each hand-in counted by `digestsMade`).
  void awaitDigests();
  // Runs on the reading's own threads before each record they read whole, with its folder's name; a call
  // under way ends before a new hook (or none) is set.
  static void setBeforeThreadReadForTesting(std::function<void(const std::string&)> hook);
  class Reading;
  struct ReadEntry;
  class Digesting;
  SessionStore& operator=(const SessionStore&) = delete;

  platform::runtime::Published<std::vector<Session>> sessions;
  platform::runtime::Published<std::optional<std::string>> liveID;
  platform::runtime::Published<std::optional<std::string>> audioFinished;
  platform::runtime::Published<uint64_t> digestsMade;

  const std::filesystem::path& root() const { return root_; }
  static std::filesystem::path defaultRoot();

  std::optional<Session> session(const std::optional<std::string>& id) const;
  // `session` without the copy: valid until `sessions` next changes.
  const Session* find(const std::optional<std::string>& id) const;
  // A number that changes whenever the record of that id changes, so that what a view derives from a
  // record can be kept while it stays the same.
  uint64_t revision(const std::string& id) const;
  std::optional<Date> liveStart() const;

  // Live record.
  Session begin();
  void append(const TranscriptLine& line);
  void markLiveInRoom();
  void end(std::optional<Date> at, bool heardSpeech);
  // Writes the record before it returns.
  void saveNow(const std::string& id);
  // Blocks until the debounced saves already due are on disk.
  void waitForSaves();
  void finishAudio(const std::string& id, std::optional<double> until);

  // Line edits; the forms without a record id act on the live record. Debounced.
  void setVoice(const std::string& lineID, int64_t voice);
  void setTranslation(const std::string& lineID, const std::string& text);
  void setSource(const std::string& lineID, const std::string& text);
  void setTranslation(const std::string& in, const std::string& lineID, const std::string& text);
  void setSource(const std::string& in, const std::string& lineID, const std::string& text);

  // Speaker edits, saved at once.
  void setVoiceName(const std::string& id, int64_t voice, const std::optional<std::string>& name);
  void mergeVoice(const std::string& id, int64_t from, int64_t into);
  void setLineVoices(const std::string& id, const std::set<std::string>& lines, int64_t voice);
  std::optional<VoiceSnapshot> voiceSnapshot(const std::string& id) const;
  void restore(const std::string& id, const VoiceSnapshot& snapshot);
  // Puts back `before` only where the record still holds `after` (the state right after the edit): a
  // line's voice, or one entry of the names or guesses, that changed since is left as it is.
  void restore(const std::string& id, const VoiceSnapshot& before, const VoiceSnapshot& after);
  void setVoiceGuesses(const std::string& id, const std::map<int64_t, VoiceGuess>& guesses,
                       const std::map<int64_t, std::string>& refuted);

  // Debounced for the live record, else at once.
  void setNotes(const std::string& id, const MeetingNotes& notes);
  void rename(const std::string& id, const std::string& title);
  // Removes a record that is not live, with its folder.
  void remove(const std::string& id);

  // Imported records.
  Session beginImport(const std::filesystem::path& file, Date recordedAt, double duration);
  void append(const TranscriptLine& line, const std::string& to);
  void finishImport(const std::string& id);
  void restartImport(const std::string& id);
  bool adopt(const Session& session);

  // Whether a text can name a record folder inside the root (one plain path component).
  static bool isSafeID(const std::string& id);

  // The folder a record lives in: the one it was loaded from, else the one named by its id.
  std::filesystem::path folder(const std::string& id) const;

 private:
  void load();
  // Lists the newest records of a reading begun ahead and keeps it for the others.
  void listNewest(std::unique_ptr<Reading> reading);
  // Keeps, in the background, the heads of a reading begun ahead whose every record is read, for the next.
  void keepHeads(Reading& reading);
  // Whether the entry `name` gives a record to list, telling the log why not; `taken`: the ids taken
  // when records may lie in folders of other names.
  bool accept(const std::string& name, ReadEntry& entry, std::set<std::string>* taken,
              std::vector<std::string>& toFinish);
  std::optional<size_t> index(const std::string& id) const;
  void scheduleSave(const std::string& id);
  // Hands a copy of the record to the save queue: the encoding and the file work (a synced write can
  // take a second on a busy disk) stay off the main loop.
  void saveInBackground(const std::string& id);
  void cancelSave(const std::string& id);
  bool idTaken(const std::string& id) const;
  // The records of `list` (to be listed: before anyone is told of them) that have no search digest are given
  // one on the store's own thread, in their order.
  void digestLater(const std::vector<Session>& list);
  // The lines of the record at `i` are to change or go: a digest of them is not made or handed in.
  void forgetDigest(size_t i);
  // Changes the record in place and tells the subscribers; false when it is not listed.
  template <class F>
  bool edit(const std::string& id, F&& change);
  const Session* liveRecord() const;
  void editLine(const std::optional<std::string>& in, const std::string& lineID,
                const std::function<void(TranscriptLine&)>& change);

  std::filesystem::path root_;
  std::shared_ptr<AudioFinisher> finisher_;
  // By record id; a record without an entry gets a new number when asked.
  mutable std::unordered_map<std::string, uint64_t> revisions_;
  mutable uint64_t lastRevision_ = 0;
  std::map<std::string, platform::runtime::Timer> saveWork_;
  // Records loaded from a folder whose name is not their id, by id.
  std::map<std::string, std::filesystem::path> loadedFrom_;
  // Pending saves and finishing hold this weakly, so a store that is gone does nothing.
  std::shared_ptr<SessionStore*> self_;
  std::unique_ptr<platform::runtime::SerialQueue> audioQueue_;
  // Every write of a record file, in the order the saves were made.
  std::unique_ptr<platform::runtime::SerialQueue> saveQueue_;
  // The reading of the records not listed yet: those after the first `listed` of its order; `moved`: a
  // record listed starts elsewhere than its head said, so the whole list is sorted again.
  struct Pending {
    std::unique_ptr<Reading> reading;
    size_t listed = 0;
    bool moved = false;
  };
  std::unique_ptr<Pending> pending_;
  // A reading whose records are all listed, kept until its threads end.
  std::unique_ptr<Reading> spent_;
  // Last: its thread, which reads the listed records' lines, ends before they go.
  std::unique_ptr<Digesting> digesting_;
};

}  // namespace ondrel
