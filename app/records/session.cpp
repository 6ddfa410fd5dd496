/*
 * Names records and turns them into JSON text and back. The title shown is chosen from the stored
 * title, the `renamed` mark, the notes and the source file, in that order of precedence. Encoding
 * leaves out optional fields that are not set, and decoding reads a missing one back as unset.
 * Decoding is all or nothing: one bad field or line yields no record rather than a partial one.
 */
#include "app/records/session.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"
#include "platform/storage/json_coding.h"
#include "app/records/records_locale.h"
#include "app/records/session_decode.h"
#include "app/records/unicode_text.h"

namespace ondrel {

using nlohmann::json;
using records_json::Reader;

namespace {
// Saved as part of the title and used by displayTitle to recognise a default one, so a changed
// prefix would make titles already stored look like the user's own.
constexpr std::string_view kDefaultPrefix = "会议 ";
}

// Not localised, since the result is stored: 01:30 UTC on 16 December gives "会议 12月16日 09:30" in
// Shanghai.
std::string Session::defaultTitle(Date date) {
  auto c = records_locale::civil(date);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d月%d日 %02d:%02d", c.month, c.day, c.hour, c.minute);
  return std::string(kDefaultPrefix) + buf;
}

// Only the last extension goes: "a.tar.gz" gives "a.tar". A name with no dot, or whose last dot is
// its first or last character, stays whole.
std::string removingPathExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string Session::displayTitle() const {
  if (renamed == true) return title;
  // An unset `renamed` leaves the title to speak for itself: it is kept unless it has the default
  // prefix. With false this check is passed over and a name is built below.
  if (!renamed && !unicode::startsWith(title, kDefaultPrefix)) return title;
  if (notes && notes->title && !notes->title->empty()) {
    bool thisYear = records_locale::isSameYear(startedAt, records_locale::now());
    return records_locale::dateText(startedAt, thisYear ? "MMMd" : "yMMMd") + " " + *notes->title;
  }
  if (sourceFile) return removingPathExtension(*sourceFile);
  return records_locale::localized("会议 %@", {records_locale::dateText(startedAt, "MMMdHHmm")});
}

std::string voiceKey(int64_t voice) { return std::to_string(voice); }

namespace {

// An unset translation, voice or place gets no key at all rather than a null.
json lineToJson(const TranscriptLine& l) {
  json j = {{"id", l.id},           {"t", l.t},           {"speaker", l.speaker.str()},
            {"src", l.src},         {"srcLang", l.srcLang.str()}, {"dstLang", l.dstLang.str()}};
  if (l.dst) j["dst"] = *l.dst;
  if (l.voice) j["voice"] = *l.voice;
  if (l.via) j["via"] = l.via->str();
  return j;
}

std::optional<TranscriptLine> lineFromJson(const json& j) {
  Reader r(j);
  TranscriptLine l;
  l.id = r.string("id");
  l.t = r.number("t");
  l.speaker = r.string("speaker");
  l.src = r.string("src");
  l.dst = r.optString("dst");
  l.srcLang = r.string("srcLang");
  l.dstLang = r.string("dstLang");
  l.voice = r.optInteger("voice");
  l.via = r.optString("via");
  // The reader gathers failures in `ok`, so one check after the last field covers them all.
  if (!r.ok) return std::nullopt;
  return l;
}

}  // namespace

std::optional<std::string> encodeSession(const Session& s) {
  json lines = json::array();
  for (const auto& l : s.lines) lines.push_back(lineToJson(l));
  json j = {{"id", s.id},
            {"title", s.title},
            {"startedAt", platform::storage::iso8601(s.startedAt)},
            {"lines", lines},
            {"hasAudio", s.hasAudio}};
  if (s.endedAt) j["endedAt"] = platform::storage::iso8601(*s.endedAt);
  if (s.notes) j["notes"] = notesToJson(*s.notes);
  if (s.renamed) j["renamed"] = *s.renamed;
  if (s.voiceNames) j["voiceNames"] = *s.voiceNames;
  if (s.voiceGuesses) {
    json guesses = json::object();
    for (const auto& [key, g] : *s.voiceGuesses) guesses[key] = {{"name", g.name}, {"evidence", g.evidence}};
    j["voiceGuesses"] = guesses;
  }
  if (s.sourceFile) j["sourceFile"] = *s.sourceFile;
  if (s.sourcePath) j["sourcePath"] = *s.sourcePath;
  if (s.importing) j["importing"] = *s.importing;
  if (s.room) j["room"] = *s.room;
  return records_json::dump(j);
}

std::optional<Session> decodeSession(std::string_view text) { return session_decode::decode(text, false); }

std::optional<Session> session_decode::general(std::string_view text) {
  auto parsed = records_json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  Reader r(j);
  Session s;
  s.id = r.string("id");
  s.title = r.string("title");
  s.startedAt = r.date("startedAt");
  s.endedAt = r.optDate("endedAt");
  s.hasAudio = r.boolean("hasAudio");
  s.renamed = r.optBoolean("renamed");
  s.sourceFile = r.optString("sourceFile");
  s.sourcePath = r.optString("sourcePath");
  s.importing = r.optBoolean("importing");
  s.room = r.optBoolean("room");
  if (const json* lines = r.array("lines")) {
    for (const auto& e : *lines) {
      auto line = lineFromJson(e);
      // Skipping a bad line would silently lose part of the transcript at the next save, so the
      // whole record is refused.
      if (!line) return std::nullopt;
      s.lines.push_back(std::move(*line));
    }
  }
  if (const json* notes = r.optObject("notes")) {
    s.notes = notesFromJson(*notes);
    // Notes that are present but unreadable must not pass for a record without notes.
    if (!s.notes) return std::nullopt;
  }
  if (const json* names = r.optObject("voiceNames")) {
    VoiceNames map;
    for (const auto& [key, value] : names->items()) {
      if (!value.is_string()) return std::nullopt;
      map[key] = value.get<std::string>();
    }
    s.voiceNames = std::move(map);
  }
  if (const json* guesses = r.optObject("voiceGuesses")) {
    VoiceGuesses map;
    for (const auto& [key, value] : guesses->items()) {
      Reader g(value);
      VoiceGuess guess{g.string("name"), g.string("evidence")};
      if (!g.ok) return std::nullopt;
      map[key] = std::move(guess);
    }
    s.voiceGuesses = std::move(map);
  }
  // Must come after the last read through `r`, as a failure in any field shows only here.
  if (!r.ok) return std::nullopt;
  return s;
}

}  // namespace ondrel
