#include "app/records/session_decode.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/storage/json_coding.h"

namespace ondrel::session_decode {

namespace {

namespace sj = simdjson::dom;
using nlohmann::json;

// Nesting is capped below the general reader's bound, so a document deeper than that bound is never
// judged here.
sj::parser made() {
  sj::parser p;
  if (p.allocate(1 << 16, platform::storage::kMaxJsonDepth) != simdjson::SUCCESS)
    return sj::parser{};  // with its default depth it judges nothing (below)
  return p;
}
// One parser per thread: its buffers are reused from record to record.
sj::parser& parser() {
  thread_local sj::parser p = made();
  return p;
}
// A parser grows to the largest document it has read: the buffers of a long record (a million lines take
// several times their 270 MB) are not kept for the next.
constexpr size_t kKeptCapacity = size_t(4) << 20;

// The general reader's value of an element: non-negative integers unsigned and the last of repeated keys
// kept, as nlohmann's parser gives them.
json toJson(sj::element e) {
  sj::array array;
  sj::object object;
  int64_t whole = 0;
  uint64_t large = 0;
  double real = 0;
  std::string_view text;
  bool truth = false;
  if (!e.get_array().get(array)) {
    json a = json::array();
    for (sj::element v : array) a.push_back(toJson(v));
    return a;
  }
  if (!e.get_object().get(object)) {
    json o = json::object();
    for (sj::key_value_pair f : object) o[std::string(f.key)] = toJson(f.value);
    return o;
  }
  if (e.is_int64() && !e.get_int64().get(whole)) return whole >= 0 ? json(uint64_t(whole)) : json(whole);
  if (e.is_uint64() && !e.get_uint64().get(large)) return large;
  if (!e.get_double().get(real)) return real;
  if (!e.get_string().get(text)) return std::string(text);
  if (!e.get_bool().get(truth)) return truth;
  return nullptr;
}

// The fields of one object that `keys` names, each read strictly as records_json::Reader reads them:
// the last of repeated keys counts, null is absent, any fault clears `ok`.
template <size_t N>
class Fields {
 public:
  Fields(sj::element e, const std::array<std::string_view, N>& keys)
      : Fields(e, [&](std::string_view key) {
          return size_t(std::find(keys.begin(), keys.end(), key) - keys.begin());
        }) {}
  // `slot` gives a key's index, N for a key not read.
  template <class Slot>
  Fields(sj::element e, Slot&& slot) {
    sj::object object;
    if (e.get_object().get(object)) {
      ok = false;
      return;
    }
    for (sj::key_value_pair f : object)
      if (const size_t i = slot(f.key); i < N) {
        values_[i] = f.value;
        present_[i] = !f.value.is_null();
      }
  }

  bool ok = true;

  bool has(size_t i) const { return ok && present_[i]; }
  sj::element at(size_t i) const { return values_[i]; }

  void text(size_t i, std::string& out) {
    if (!has(i)) {
      ok = false;
      return;
    }
    std::string_view s;
    if (values_[i].get_string().get(s)) ok = false;
    out.assign(s);
  }
  // A text that the caller copies later (it stays in the parser's buffer).
  void view(size_t i, std::string_view& out) {
    if (!has(i) || values_[i].get_string().get(out)) ok = false;
  }
  bool optView(size_t i, std::string_view& out) {
    if (!has(i)) return false;
    if (values_[i].get_string().get(out)) ok = false;
    return ok;
  }
  // The texts every line repeats: the last one read is kept, so most lines need no lookup.
  struct Repeated {
    std::string_view text;
    InternedString value;
  };
  void text(size_t i, InternedString& out, Repeated& last) {
    std::string_view s;
    if (!has(i) || values_[i].get_string().get(s)) ok = false;
    if (s != last.text) last = {s, InternedString(s)};
    out = last.value;
  }
  void optText(size_t i, std::optional<InternedString>& out, Repeated& last) {
    if (!has(i)) return;
    std::string_view s;
    if (values_[i].get_string().get(s)) {
      ok = false;
      return;
    }
    if (s != last.text) last = {s, InternedString(s)};
    out = last.value;
  }
  void text(size_t i, InternedString& out) {
    std::string_view s;
    if (!has(i) || values_[i].get_string().get(s)) ok = false;
    out = InternedString(s);
  }
  template <class Text>
  void optText(size_t i, std::optional<Text>& out) {
    if (!has(i)) return;
    std::string_view s;
    if (values_[i].get_string().get(s)) {
      ok = false;
      return;
    }
    out.emplace(s);
  }
  void number(size_t i, double& out) {
    // Integers too, as the general reader converts them.
    if (!has(i) || values_[i].get_double().get(out)) ok = false;
  }
  void optInteger(size_t i, std::optional<int64_t>& out) {
    if (!has(i)) return;
    const sj::element v = values_[i];
    int64_t whole = 0;
    double d = 0;
    if (!v.get_int64().get(whole)) {
      out = whole;
    } else if (v.is_uint64()) {
      ok = false;  // above INT64_MAX
    } else if (!v.get_double().get(d) && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = int64_t(d);  // an integral value written with a fraction ("3.0")
    } else {
      ok = false;
    }
  }
  void boolean(size_t i, bool& out) {
    std::optional<bool> v;
    optBoolean(i, v);
    if (!v) ok = false;
    out = v.value_or(false);
  }
  void optBoolean(size_t i, std::optional<bool>& out) {
    if (!has(i)) return;
    bool b = false;
    if (values_[i].get_bool().get(b)) {
      ok = false;
      return;
    }
    out = b;
  }
  void optDate(size_t i, std::optional<Date>& out) {
    std::optional<std::string> s;
    optText(i, s);
    if (!s) return;
    out = platform::storage::parseIso8601Strict(*s, true);
    if (!out) ok = false;
  }
  void date(size_t i, Date& out) {
    std::optional<Date> d;
    optDate(i, d);
    if (!d) ok = false;
    out = d.value_or(Date{});
  }
  // Present and of the kind; a present value of another kind clears `ok`.
  bool optKind(size_t i, sj::element_type kind) {
    if (!has(i)) return false;
    if (values_[i].type() != kind) ok = false;
    return ok;
  }

 private:
  std::array<sj::element, N> values_{};
  std::array<bool, N> present_{};
};

enum LineKey : size_t { lId, lT, lSpeaker, lSrc, lDst, lSrcLang, lDstLang, lVoice, lVia, kLineKeys };

// `k` is `word` (whose length it has).
template <size_t N>
bool is(std::string_view k, const char (&word)[N]) {
  return std::memcmp(k.data(), word, N - 1) == 0;
}

// By length first: a long store has millions of line keys to place.
size_t lineKey(std::string_view k) {
  switch (k.size()) {
    case 1: return k[0] == 't' ? lT : kLineKeys;
    case 2: return is(k, "id") ? lId : kLineKeys;
    case 3: return is(k, "src") ? lSrc : is(k, "dst") ? lDst : is(k, "via") ? lVia : kLineKeys;
    case 5: return is(k, "voice") ? lVoice : kLineKeys;
    case 7:
      return is(k, "srcLang") ? lSrcLang : is(k, "dstLang") ? lDstLang : is(k, "speaker") ? lSpeaker : kLineKeys;
    default: return kLineKeys;
  }
}

// A line's own texts, still in the parser's buffer: they are copied into one buffer for the whole record
// once every line is read and their size is known.
struct LineTexts {
  std::string_view id, src, dst;
  bool hasDst = false;
};

constexpr size_t kKeptLineTexts = 1 << 14;

struct RepeatedTexts {
  Fields<kLineKeys>::Repeated speaker, srcLang, dstLang, via;
};

bool readLine(sj::element e, TranscriptLine& l, LineTexts& texts, RepeatedTexts& repeated) {
  Fields<kLineKeys> f(e, lineKey);
  f.view(lId, texts.id);
  f.number(lT, l.t);
  f.text(lSpeaker, l.speaker, repeated.speaker);
  f.view(lSrc, texts.src);
  texts.hasDst = f.optView(lDst, texts.dst);
  f.text(lSrcLang, l.srcLang, repeated.srcLang);
  f.text(lDstLang, l.dstLang, repeated.dstLang);
  f.optInteger(lVoice, l.voice);
  f.optText(lVia, l.via, repeated.via);
  return f.ok;
}

bool readLines(sj::array array, std::vector<TranscriptLine>& lines) {
  lines.reserve(array.size());
  // Kept from record to record on this thread, unless a long record made it large.
  thread_local std::vector<LineTexts> texts;
  struct Done {
    ~Done() {
      texts.clear();
      if (texts.capacity() > kKeptLineTexts) texts.shrink_to_fit();
    }
  } done;
  texts.reserve(array.size());
  RepeatedTexts repeated;
  size_t pieces = 0, bytes = 0;
  for (sj::element e : array) {
    LineTexts& t = texts.emplace_back();
    if (!readLine(e, lines.emplace_back(), t, repeated)) return false;
    for (std::string_view piece : {t.id, t.src, t.dst})
      if (!piece.empty()) ++pieces, bytes += piece.size() + 1;
  }
  SharedText::Pool pool(pieces, bytes);
  for (size_t i = 0; i < texts.size(); ++i) {
    TranscriptLine& l = lines[i];
    l.id = pool.add(texts[i].id);
    l.src = pool.add(texts[i].src);
    if (texts[i].hasDst) l.dst = pool.add(texts[i].dst);
  }
  return true;
}

enum RecordKey : size_t {
  rId, rTitle, rStartedAt, rEndedAt, rHasAudio, rRenamed, rSourceFile, rSourcePath, rImporting, rRoom,
  rLines, rNotes, rVoiceNames, rVoiceGuesses
};
constexpr std::array<std::string_view, 14> kRecordKeys{
    "id",       "title", "startedAt", "endedAt", "hasAudio", "renamed",    "sourceFile",
    "sourcePath", "importing", "room", "lines",  "notes",    "voiceNames", "voiceGuesses"};

std::optional<Session> readRecord(sj::element root) {
  Fields f(root, kRecordKeys);
  Session s;
  f.text(rId, s.id);
  f.text(rTitle, s.title);
  f.date(rStartedAt, s.startedAt);
  f.optDate(rEndedAt, s.endedAt);
  f.boolean(rHasAudio, s.hasAudio);
  f.optBoolean(rRenamed, s.renamed);
  f.optText(rSourceFile, s.sourceFile);
  f.optText(rSourcePath, s.sourcePath);
  f.optBoolean(rImporting, s.importing);
  f.optBoolean(rRoom, s.room);
  if (!f.has(rLines)) return std::nullopt;  // required
  sj::array lines;
  if (f.at(rLines).get_array().get(lines)) return std::nullopt;
  if (!readLines(lines, s.lines)) return std::nullopt;
  if (f.optKind(rNotes, sj::element_type::OBJECT)) {
    s.notes = notesFromJson(toJson(f.at(rNotes)));  // small and many-shaped: the general rules read it
    if (!s.notes) return std::nullopt;
  }
  sj::object names, guesses;
  if (f.optKind(rVoiceNames, sj::element_type::OBJECT) && !f.at(rVoiceNames).get_object().get(names)) {
    VoiceNames map;
    for (sj::key_value_pair each : names) {
      std::string_view name;
      if (each.value.get_string().get(name)) return std::nullopt;
      map[std::string(each.key)] = std::string(name);
    }
    s.voiceNames = std::move(map);
  }
  if (f.optKind(rVoiceGuesses, sj::element_type::OBJECT) && !f.at(rVoiceGuesses).get_object().get(guesses)) {
    constexpr std::array<std::string_view, 2> keys{"name", "evidence"};
    VoiceGuesses map;
    for (sj::key_value_pair each : guesses) {
      Fields g(each.value, keys);
      VoiceGuess guess;
      g.text(0, guess.name);
      g.text(1, guess.evidence);
      if (!g.ok) return std::nullopt;
      map[std::string(each.key)] = std::move(guess);
    }
    s.voiceGuesses = std::move(map);
  }
  if (!f.ok) return std::nullopt;
  return s;
}

}  // namespace

FastResult fast(std::string_view text, bool padded) {
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
  sj::parser& p = parser();
  sj::element root;
  FastResult read;
  if (p.max_depth() == size_t(platform::storage::kMaxJsonDepth) &&
      !p.parse(text.data(), text.size(), !padded).get(root))
    read = {true, readRecord(root)};
  if (p.capacity() > kKeptCapacity) p = made();
  return read;
}

std::optional<Session> decode(std::string_view text, bool padded) {
  auto read = fast(text, padded);
  if (read.judged) return std::move(read.record);
  return general(text);
}

}  // namespace ondrel::session_decode
