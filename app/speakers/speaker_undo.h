#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/records/session_store.h"
#include "platform/runtime/published.h"
#include "platform/ui/view.h"

namespace ondrel {

// The one pending undo offer of a speaker edit.
struct SpeakerUndo {
  std::string id;
  std::string session;
  SessionStore::VoiceSnapshot snapshot;  // just before the edit
  SessionStore::VoiceSnapshot after;     // just after it: undo puts back only what still holds this
  std::string text;                      // what the toast says; empty shows nothing
  bool operator==(const SpeakerUndo&) const = default;
};

// The offer of the coordinator's speaker edits: published, expired after 6 s, undone once. Main thread.
class SpeakerUndoOffer {
 public:
  static constexpr std::chrono::seconds lifetime{6};

  SpeakerUndoOffer() = default;
  SpeakerUndoOffer(const SpeakerUndoOffer&) = delete;
  SpeakerUndoOffer& operator=(const SpeakerUndoOffer&) = delete;

  platform::runtime::Published<std::optional<SpeakerUndo>> speakerUndo;

  // Replaces any pending offer with a new one (empty text) and logs the edit.
  void publish(const std::string& session, SessionStore::VoiceSnapshot before, SessionStore::VoiceSnapshot after);
  // The pending offer's text; nothing when no offer is pending.
  void setText(const std::string& text);
  void clear();
  // Puts the record back as far as it still holds the edit's result; nothing when no offer is pending.
  void undo(SessionStore& store);

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The toast at the bottom of a record: the offer's text and "撤销", for the record on screen only.
struct SpeakerUndoToast {
  const SpeakerUndoOffer* model = nullptr;
  std::optional<std::string> session;
  std::function<void()> undo;  // the coordinator's undoSpeakerEdit()
  platform::ui::View body() const;
};

}  // namespace ondrel
