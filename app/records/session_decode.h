#pragma once

// The readers of "session.json". The fast one (simdjson's On-Demand reader) reads the record straight
// from its document by the same rules as the general one (nlohmann), so both accept and refuse the same
// records.

#include <optional>
#include <string_view>

#include "app/records/session.h"

namespace ondrel::session_decode {

struct FastResult {
  // False for what the fast reader leaves to the general one: a text simdjson refuses (numbers beyond its
  // range, a byte-order mark, bad escapes...), a key it does not know, deep notes, a faulty value that a
  // repeated key replaces.
  bool judged = false;
  std::optional<Session> record;  // nothing for a text that is not a valid record
};

// Bytes past the end of the text that `padded` readers may read: the caller's buffer holds them.
inline constexpr size_t kPadding = 64;

// `padded`: the text's buffer holds kPadding readable bytes after it, so it is read in place.
FastResult fast(std::string_view text, bool padded = false);
std::optional<Session> general(std::string_view text);

// A record as the store writes it, its lines read straight from that layout and the rest by the fast reader:
// judged only when it reads a record; anything else is left to those two.
FastResult laidOut(std::string_view text);

// The reader of the store's layout, else the fast reader, else the general one when the fast one cannot judge.
std::optional<Session> decode(std::string_view text, bool padded);

}  // namespace ondrel::session_decode
