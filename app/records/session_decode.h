#pragma once

// The two readers of "session.json". The fast one (simdjson) reads the record straight from its document
// by the same rules as the general one (nlohmann), so both accept and refuse the same records.

#include <optional>
#include <string_view>

#include "app/records/session.h"

namespace ondrel::session_decode {

struct FastResult {
  // False when simdjson refuses the text (numbers beyond its range, a byte-order mark, deep nesting, bad
  // escapes...): the general reader decides then.
  bool judged = false;
  std::optional<Session> record;  // nothing for a text that is not a valid record
};

FastResult fast(std::string_view text);
std::optional<Session> general(std::string_view text);

}  // namespace ondrel::session_decode
