/*
 * Turns a JSON export of old calls into session records and adds them to the store. The work has
 * two stages: decodeCalls reads the JSON strictly into plain structs, refusing the whole file for
 * one bad field, and mapCall then makes a record of each call, leaving out lines and calls with
 * nothing to show. run decides by the file's modification date whether there is anything to do,
 * and stores that date in the defaults once the records have been offered to the store.
 */
#include "app/records/history_import.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"
#include "app/records/session_store.h"
#include "app/records/unicode_text.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/storage/defaults.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/runtime/time_limits.h"
#include "platform/text/unicode.h"

namespace ondrel {

using nlohmann::json;
using records_json::Reader;

namespace {

// The line's own id is read for its type but not kept here; mapCall makes one from the line's
// position.
struct OldLine {
  std::string leg;
  std::optional<std::string> source, translation;
  std::optional<double> startedAt;
};

// Times are milliseconds since 1970. Each language is the one that side's words were translated
// into, so it is the language of the other side.
struct OldCall {
  std::string id;
  double startedAt = 0, endedAt = 0;
  std::optional<std::string> remoteTargetLang, localTargetLang;
  std::vector<OldLine> lines;
};

// Gives nullopt for a file that does not fit, and an empty list for a readable one without calls.
// The Reader notes a missing or mistyped field in `ok`, so the fields are read in a row and
// checked once.
std::optional<std::vector<OldCall>> decodeCalls(std::string_view data) {
  auto parsed = records_json::parse(data);
  if (!parsed) return std::nullopt;
  Reader top(*parsed);
  const json* calls = top.array("calls");
  if (!top.ok || !calls) return std::nullopt;
  std::vector<OldCall> out;
  for (const auto& c : *calls) {
    Reader r(c);
    OldCall call;
    call.id = r.string("id");
    call.startedAt = r.number("startedAt");
    call.endedAt = r.number("endedAt");
    call.remoteTargetLang = r.optString("remoteTargetLang");
    call.localTargetLang = r.optString("localTargetLang");
    const json* lines = r.array("lines");
    // Has to come before the loop, which dereferences `lines`.
    if (!r.ok) return std::nullopt;
    for (const auto& l : *lines) {
      Reader lr(l);
      OldLine line;
      (void)lr.optString("id");
      line.leg = lr.string("leg");
      line.source = lr.optString("source");
      line.translation = lr.optString("translation");
      line.startedAt = lr.optNumber("startedAt");
      if (!lr.ok) return std::nullopt;
      call.lines.push_back(std::move(line));
    }
    out.push_back(std::move(call));
  }
  return out;
}

// Held to the years a record's dates can hold, so an absurd call time is kept rather than lost.
Date fromMilliseconds(double ms) { return platform::runtime::dateFromUnixMilliseconds(ms); }

std::optional<Session> mapCall(const OldCall& call) {
  // The remote side was translated for the user, so its target language is what the user speaks.
  const std::string mine = call.remoteTargetLang.value_or("zh-Hans");
  const std::string theirs = call.localTargetLang.value_or("en");
  Session s;
  std::string id = call.id;
  // The id names the record's folder, where a slash would start another level: "a/b" becomes
  // "v1-a-b".
  std::replace(id.begin(), id.end(), '/', '-');
  s.id = "v1-" + id;
  s.startedAt = fromMilliseconds(call.startedAt);
  s.endedAt = fromMilliseconds(call.endedAt);
  s.title = Session::defaultTitle(s.startedAt);
  for (size_t i = 0; i < call.lines.size(); ++i) {
    const OldLine& old = call.lines[i];
    bool them = old.leg == "remoteToUser";
    // A leg of neither kind drops this line only; the rest of the call is kept.
    if (!them && old.leg != "userToRemote") continue;
    std::string src = platform::text::trimWhitespaceAndNewlines(old.source.value_or(""));
    std::string dst = platform::text::trimWhitespaceAndNewlines(old.translation.value_or(""));
    if (src.empty() && dst.empty()) continue;
    TranscriptLine l;
    // Counts skipped lines too and is set before the sort, so the number is the line's place in
    // the old file.
    l.id = "v1-" + std::to_string(i);
    // Seconds into the call: a line at 1714700002500 in a call begun at 1714700000000 gets 2.5,
    // and one without a time gets 0.
    double t = (old.startedAt.value_or(call.startedAt) - call.startedAt) / 1000.0;
    // A line stamped before its call goes to the start. Keeping NaN out also matters to the sort
    // below, whose comparison has no valid order with it.
    l.t = (std::isnan(t) || t < 0 || !std::isfinite(t)) ? 0 : t;
    l.speaker = them ? "them" : "me";
    l.src = src;
    if (!dst.empty()) l.dst = dst;
    l.srcLang = them ? theirs : mine;
    l.dstLang = them ? mine : theirs;
    s.lines.push_back(std::move(l));
  }
  if (s.lines.empty()) return std::nullopt;
  // Stable, so lines with the same time stay in the order of the file.
  std::stable_sort(s.lines.begin(), s.lines.end(),
                   [](const TranscriptLine& a, const TranscriptLine& b) { return a.t < b.t; });
  return s;
}

}  // namespace

std::optional<std::vector<Session>> HistoryImport::decode(std::string_view data) {
  auto calls = decodeCalls(data);
  if (!calls) return std::nullopt;
  std::vector<Session> out;
  for (const auto& c : *calls)
    if (auto s = mapCall(c)) out.push_back(std::move(*s));
  return out;
}

std::vector<Session> HistoryImport::sessions(std::string_view data) {
  return decode(data).value_or(std::vector<Session>{});
}

int HistoryImport::run(SessionStore& into, const std::filesystem::path& file, platform::storage::Defaults& defaults) {
  auto modified = platform::storage::modificationDate(file);
  if (!modified) return 0;
  // A file with an older date than the last import, such as a restored copy, is passed over as
  // well.
  if (auto done = defaults.date(importedAtKey); done && *modified <= *done) return 0;
  auto bytes = platform::storage::readFile(file);
  // The date is not stored here, so a file that could not be read is tried again at the next run.
  if (!bytes) return 0;
  // A file that cannot be decoded counts as imported with nothing in it: a repaired one has a later date.
  int count = 0;
  for (const auto& s : sessions(*bytes))
    if (into.adopt(s)) ++count;
  // Stores the date taken before the bytes were read. If the file was replaced in between, its
  // date is later than this one and the next run takes it.
  defaults.setDate(importedAtKey, *modified);
  debugLog("history import: " + std::to_string(count) + " meetings from Ondrel 1.x");
  return count;
}

// `false` asks for the release folder in development builds too.
std::filesystem::path HistoryImport::defaultFile() {
  return supportFolderIn(platform::storage::applicationSupport(), false) / "history-export.json";
}

}  // namespace ondrel
