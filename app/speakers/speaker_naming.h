#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/records/session.h"
#include "platform/runtime/published.h"

namespace ondrel {

class RivoZuvizo;
class SessionStore;

// Pure helpers of the namer: the transcript sent to the language model and the reading of its reply.
struct SpeakerNameGuess {
  static constexpr size_t window = 400;
  static constexpr size_t maxNameLength = 40;
  static const char* const header;
  static const char* const instruction;

  // The last 400 lines labelled by speaker number; nothing when the record has no numbered voice.
  static std::optional<std::string> content(const Session& session);
  // (found, refuted): accepted guesses by voice, and names whose evidence does not hold.
  static std::pair<std::map<int64_t, VoiceGuess>, std::map<int64_t, std::string>> read(std::string_view reply,
                                                                                      const Session& session);
  // Whether a stored guess's evidence still stands next to a line of its voice.
  static bool holds(std::string_view evidence, int64_t voice, const Session& session);
};

// Asks the language model who the numbered voices of a record are, and stores the answers as guesses.
// Main thread only.
class SpeakerNamer : public std::enable_shared_from_this<SpeakerNamer> {
 public:
  static constexpr size_t spacing = 20;  // new lines before a record is asked again

  static std::shared_ptr<SpeakerNamer> create(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store);
  SpeakerNamer(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store);

  // Record ids whose request is in flight.
  platform::runtime::Published<std::set<std::string>> busy;
  // Whether replies are written to the diagnostic log (the "debug" default).
  std::function<bool()> logReplies = [] { return false; };

  void guess(const std::string& id, bool force);

 private:
  std::map<std::string, int64_t> askedAt_;
  std::shared_ptr<RivoZuvizo> dora_;
  std::shared_ptr<SessionStore> store_;
};

}  // namespace ondrel
