#include "app/records/session_decode.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/storage/json_coding.h"

namespace ondrel::session_decode {

namespace {

namespace od = simdjson::ondemand;
using nlohmann::json;

// simdjson's On-Demand reader checks a value only as it is read: every value of a record this reader
// accepts is read by it (the notes by nlohmann), and whatever it does not read hands the record to the
// general reader.

// What reading one value found.
enum class Got : uint8_t {
  absent,    // not there, or null
  value,     // read
  fault,     // of another kind or against the rules: the record is refused, unless a later key of the
             // same name replaces it (a faulty value is not read to its end, so then nothing is judged)
  unjudged,  // what this reader does not check itself: the general reader decides
};

// A value not of the kind wanted: null is absent, anything else a fault.
Got other(od::value& v) {
  od::json_type type;
  if (v.type().get(type)) return Got::unjudged;
  if (type != od::json_type::null) return Got::fault;
  bool null = false;
  return !v.is_null().get(null) && null ? Got::absent : Got::fault;
}

// Whether `v` is of the kind `want`. Reads nothing but a null.
Got kind(od::value& v, od::json_type want) {
  od::json_type type;
  if (v.type().get(type)) return Got::unjudged;
  return type == want ? Got::value : other(v);
}

// Eight bytes as a word, in the machine's order.
[[gnu::always_inline]] inline uint64_t word(const char* bytes) {
  uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

[[gnu::always_inline]] inline bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A number token of digits only, below 10^18 and without a leading zero (else nothing).
[[gnu::always_inline]] inline std::optional<uint64_t> plainDigits(std::string_view token, size_t& end) {
  uint64_t n = 0;
  end = 0;
  while (end < token.size() && token[end] >= '0' && token[end] <= '9') n = n * 10 + uint64_t(token[end++] - '0');
  if (end == 0 || end > 18 || (token[0] == '0' && end > 1)) return std::nullopt;
  return n;
}

[[gnu::always_inline]] inline bool blanksFrom(std::string_view token, size_t i) {
  for (; i < token.size(); ++i)
    if (!blank(token[i])) return false;
  return true;
}

// A plain decimal token ("12", "4.25": no sign, no exponent, at most 15 digits): the quotient of two
// doubles that hold their values exactly, so rounded once, as strtod rounds. Else nothing.
std::optional<double> plainDecimal(std::string_view token) {
  static constexpr double kTens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  const std::optional<uint64_t> whole = plainDigits(token, i);
  if (!whole) return std::nullopt;
  uint64_t m = *whole;
  size_t digits = token[0] == '0' ? 0 : i, fraction = 0;
  if (i < token.size() && token[i] == '.') {
    const size_t first = ++i;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9' && digits + fraction < 16; ++i, ++fraction)
      m = m * 10 + uint64_t(token[i] - '0');
    if (i == first) return std::nullopt;
    digits += fraction;
  }
  if (digits > 15 || !blanksFrom(token, i)) return std::nullopt;
  return double(m) / kTens[fraction];
}

// Whether two texts read from a document are equal: short ones (most) as a word each, as the document's
// and the parser's padding let eight bytes be read from any text.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  if (a.size() > 8 || std::endian::native != std::endian::little) return a == b;
  const uint64_t firstBytes = ~uint64_t(0) >> (64 - 8 * a.size());
  return ((word(a.data()) ^ word(b.data())) & firstBytes) == 0;
}

// The texts every line repeats: the last one read is kept, so most lines need no lookup.
struct Repeated {
  std::string_view text;
  InternedString value;
};
struct RepeatedTexts {
  Repeated speaker, srcLang, dstLang, via;
};

// A line as read, its own texts still in the document or the parser: they are copied into one buffer for
// the whole record once every line is read and their size is known. Reused from record to record, so each
// field is set as it is read and the optional ones are marked present.
using LineRead = LineFields;

// In the order the records are written (keys sorted).
enum LineKey : size_t { lDst, lDstLang, lId, lSpeaker, lSrc, lSrcLang, lT, lVia, lVoice, kLineKeys };
constexpr std::array<std::string_view, kLineKeys> kLineKeyNames{"dst", "dstLang", "id",  "speaker", "src",
                                                                "srcLang", "t",     "via", "voice"};
static_assert([] {
  for (std::string_view name : kLineKeyNames)
    if (name.size() >= 8) return false;
  return true;
}());
enum RecordKey : size_t {
  rId, rTitle, rStartedAt, rEndedAt, rHasAudio, rRenamed, rSourceFile, rSourcePath, rImporting, rRoom,
  rLines, rNotes, rVoiceNames, rVoiceGuesses, kRecordKeys
};
constexpr std::array<std::string_view, kRecordKeys> kRecordKeyNames{
    "id",       "title", "startedAt", "endedAt", "hasAudio", "renamed",    "sourceFile",
    "sourcePath", "importing", "room", "lines",  "notes",    "voiceNames", "voiceGuesses"};

// Whether the raw key (after its opening quote) is `name`.
bool is(const char* key, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i)
    if (key[i] != name[i]) return false;
  return key[name.size()] == '"';
}

// A line key with its closing quote, as the word its bytes make and the mask of them: the document's
// padding lets eight bytes be read from any key.
struct KeyWord {
  uint64_t word = 0, mask = 0;
};
constexpr std::array<KeyWord, kLineKeys> kLineKeyWords = [] {
  std::array<KeyWord, kLineKeys> words{};
  for (size_t i = 0; i < kLineKeys; ++i) {
    const std::string_view name = kLineKeyNames[i];
    for (size_t b = 0; b <= name.size(); ++b) {
      const int shift = std::endian::native == std::endian::little ? int(8 * b) : int(56 - 8 * b);
      words[i].word |= uint64_t(uint8_t(b < name.size() ? name[b] : '"')) << shift;
      words[i].mask |= uint64_t(0xff) << shift;
    }
  }
  return words;
}();

// A long store has millions of line keys to place: each is looked for first among those that follow the
// last in the order they are written.
[[gnu::always_inline]] inline size_t lineKey(const char* k, size_t& next) {
  const uint64_t w = word(k);
  for (size_t i = next; i < kLineKeys; ++i)
    if ((w & kLineKeyWords[i].mask) == kLineKeyWords[i].word) return (next = i + 1) - 1;
  for (size_t i = 0; i < next; ++i)
    if ((w & kLineKeyWords[i].mask) == kLineKeyWords[i].word) return (next = i + 1) - 1;
  return kLineKeys;
}

size_t recordKey(const char* k) {
  for (size_t i = 0; i < kRecordKeys; ++i)
    if (is(k, kRecordKeyNames[i])) return i;
  return kRecordKeys;
}

// What the fields of one object held, as bits by the index of their key.
struct Fields {
  uint32_t values = 0, faults = 0;

  bool has(size_t i) const { return values >> i & 1; }
  // A fault of any, or a required one missing, faults the object.
  Got verdict(Got read, uint32_t required) const {
    if (read != Got::value) return read;
    return faults || (values & required) != required ? Got::fault : Got::value;
  }
};

template <class... Index>
constexpr uint32_t bits(Index... i) {
  return ((uint32_t(1) << i) | ...);
}

// Reads the fields of `object` in order: `slot(key)` places a key among the N read (N for any other key,
// which this reader does not judge) and `read(i, value)` reads one. The last of repeated keys counts.
template <size_t N, class Slot, class Read>
Got readFields(od::object& object, Fields& fields, Slot&& slot, Read&& read) {
  static_assert(N <= 32);
  for (auto each : object) {
    if (each.error()) return Got::unjudged;
    od::field& field = each.value_unsafe();
    const size_t i = slot(field.key().raw());
    const uint32_t bit = uint32_t(1) << i;
    // A fault replaced: it was not read to its end, so it may not even be JSON.
    if (i >= N || fields.faults & bit) return Got::unjudged;
    switch (read(i, field.value())) {
      case Got::absent: fields.values &= ~bit; break;
      case Got::value: fields.values |= bit; break;
      case Got::fault: fields.faults |= bit; break;
      case Got::unjudged: return Got::unjudged;
    }
  }
  return Got::value;
}

template <size_t N, class Slot, class Read>
Got readObject(od::value& v, Fields& fields, Slot&& slot, Read&& read) {
  const Got kindGot = kind(v, od::json_type::object);
  if (kindGot != Got::value) return kindGot;
  od::object object;
  if (v.get_object().get(object)) return Got::unjudged;
  return readFields<N>(object, fields, slot, read);
}

// The lines read, packed when they fit.
LineList madeLines(std::span<const LineRead> read) {
  if (auto packed = PackedLines::of(read)) return LineList(std::move(packed));
  size_t pieces = 0, bytes = 0;
  for (const LineRead& l : read)
    for (std::string_view piece : {l.id, l.src, l.hasDst ? l.dst : std::string_view()})
      if (!piece.empty()) ++pieces, bytes += piece.size() + 1;
  SharedText::Pool pool(pieces, bytes);
  std::vector<TranscriptLine> lines;
  lines.reserve(read.size());
  for (const LineRead& r : read) {
    TranscriptLine& l = lines.emplace_back();
    l.id = pool.add(r.id);
    l.t = r.t;
    l.speaker = r.speaker;
    l.src = pool.add(r.src);
    if (r.hasDst) l.dst = pool.add(r.dst);
    l.srcLang = r.srcLang;
    l.dstLang = r.dstLang;
    if (r.hasVoice) l.voice = r.voice;
    if (r.hasVia) l.via = r.via;
  }
  return lines;
}

// Where the value of a document's last record-level "lines" key was.
struct LinesSeen {
  const char* value = nullptr;
};

// One document's reading.
class Reader {
 public:
  // `lines`: room for the lines as read, kept by the caller from record to record.
  Reader(std::string_view document, std::vector<LineRead>& lines, LinesSeen* seen)
      : nextEscape_(document.data()), end_(document.data() + document.size()), lines_(lines), seen_(seen) {}

  FastResult record(od::document& doc) {
    od::json_type type;
    if (doc.type().get(type)) return {};
    if (type != od::json_type::object) return {true, std::nullopt};
    od::object root;
    if (doc.get_object().get(root)) return {};
    Session s;
    Fields got;
    const Got read = readFields<kRecordKeys>(root, got, recordKey, [&](size_t i, od::value& v) {
      switch (i) {
        case rId: return text(v, s.id);
        case rTitle: return text(v, s.title);
        case rStartedAt: return date(v, s.startedAt);
        case rEndedAt: return date(v, s.endedAt);
        case rHasAudio: return boolean(v, s.hasAudio);
        case rRenamed: return boolean(v, s.renamed);
        case rSourceFile: return text(v, s.sourceFile);
        case rSourcePath: return text(v, s.sourcePath);
        case rImporting: return boolean(v, s.importing);
        case rRoom: return boolean(v, s.room);
        case rLines:
          if (seen_) seen_->value = v.raw_json_token().data();
          return lines(v);
        case rNotes: return notes(v, s.notes);
        case rVoiceNames:
          return entries(v, s.voiceNames, [this](od::value& value, std::string& name) { return text(value, name); });
        case rVoiceGuesses:
          return entries(v, s.voiceGuesses, [this](od::value& value, VoiceGuess& guess) { return voiceGuess(value, guess); });
        default: return Got::unjudged;
      }
    });
    if (read == Got::unjudged) return {};
    // Nothing but blanks after the record.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return {};
    if (got.verdict(read, bits(rId, rTitle, rStartedAt, rHasAudio, rLines)) != Got::value) return {true, std::nullopt};
    s.lines = madeLines({lines_.data(), linesRead_});
    return {true, std::move(s)};
  }

 private:
  // Whether [from, to) holds a backslash. The document's backslashes are found a stretch at a time as its
  // strings are asked in order (`from` past any string asked before): most strings hold none.
  [[gnu::always_inline]] bool escaped(const char* from, const char* to) {
    if (nextEscape_ < from) {
      nextEscape_ = static_cast<const char*>(std::memchr(from, '\\', size_t(end_ - from)));
      if (!nextEscape_) nextEscape_ = end_;
    }
    return nextEscape_ < to;
  }

  // A string's text, valid until the next document: in the document itself when it holds no escapes,
  // else unescaped in the parser's buffer.
  [[gnu::always_inline]] Got text(od::value& v, std::string_view& out) {
    // From the opening quote to the closing one and any blanks after it.
    const std::string_view token = v.raw_json_token();
    if (token[0] != '"') return other(v);
    size_t close = token.size() - 1;
    while (token[close] != '"') --close;
    out = token.substr(1, close - 1);
    if (escaped(out.data(), out.data() + out.size())) return v.get_string().get(out) ? Got::unjudged : Got::value;
    od::raw_json_string consumed;
    return v.get_raw_json_string().get(consumed) ? Got::unjudged : Got::value;
  }

  Got text(od::value& v, std::string& out) {
    std::string_view s;
    const Got got = text(v, s);
    if (got == Got::value) out.assign(s);
    return got;
  }

  Got text(od::value& v, std::optional<std::string>& out) {
    std::string_view s;
    const Got got = text(v, s);
    if (got == Got::value) out.emplace(s);
    if (got == Got::absent) out.reset();
    return got;
  }

  Got text(od::value& v, InternedString& out, Repeated& last) {
    std::string_view s;
    const Got got = text(v, s);
    if (got != Got::value) return got;
    if (!same(s, last.text)) last = {s, InternedString(s)};
    out = last.value;
    return got;
  }

  Got date(od::value& v, std::optional<Date>& out) {
    std::string_view s;
    Got got = text(v, s);
    if (got == Got::value) {
      out = platform::storage::parseIso8601Strict(s, true);
      if (!out) got = Got::fault;
    }
    if (got == Got::absent) out.reset();
    return got;
  }

  Got date(od::value& v, Date& out) {
    std::optional<Date> d;
    const Got got = date(v, d);
    if (d) out = *d;
    return got;
  }

  static Got boolean(od::value& v, std::optional<bool>& out) {
    Got got = kind(v, od::json_type::boolean);
    bool b = false;
    if (got == Got::value) {
      if (v.get_bool().get(b)) return Got::unjudged;
      out = b;
    }
    if (got == Got::absent) out.reset();
    return got;
  }

  static Got boolean(od::value& v, bool& out) {
    std::optional<bool> b;
    const Got got = boolean(v, b);
    out = b.value_or(false);
    return got;
  }

  // Any number, integers converted as the general reader converts them. A plain decimal is read here and
  // left for the object's reading to step over.
  static Got number(od::value& v, double& out) {
    const std::string_view token = v.raw_json_token();
    if (const std::optional<double> plain = plainDecimal(token)) {
      out = *plain;
      return Got::value;
    }
    if (token[0] == '-') {
      // "-0" is the integer 0 there: no sign.
      int64_t whole = 0;
      if (v.get_int64().get(whole) == simdjson::SUCCESS) {
        out = double(whole);
        return Got::value;
      }
    } else if (token[0] < '0' || token[0] > '9') {
      return other(v);
    }
    return v.get_double().get(out) ? Got::unjudged : Got::value;
  }

  // An integer; an integral value written with a fraction ("3.0") is one too.
  static Got integer(od::value& v, int64_t& out) {
    const std::string_view token = v.raw_json_token();
    size_t end = 0;
    if (const std::optional<uint64_t> plain = plainDigits(token, end); plain && blanksFrom(token, end)) {
      out = int64_t(*plain);
      return Got::value;
    }
    const Got got = kind(v, od::json_type::number);
    if (got != Got::value) return got;
    od::number n;
    if (v.get_number().get(n)) return Got::unjudged;
    switch (n.get_number_type()) {
      case od::number_type::signed_integer:
        out = n.get_int64();
        return got;
      case od::number_type::unsigned_integer:
        return Got::fault;  // above INT64_MAX
      case od::number_type::floating_point_number: {
        const double d = n.get_double();
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return Got::fault;
        out = int64_t(d);
        return got;
      }
    }
    return Got::unjudged;
  }

  Got line(od::value& v, LineRead& l, RepeatedTexts& repeated) {
    Fields got;
    size_t next = 0;
    const auto slot = [&next](const char* k) { return lineKey(k, next); };
    const Got read = readObject<kLineKeys>(v, got, slot, [&](size_t i, od::value& value) {
      switch (i) {
        case lId: return text(value, l.id);
        case lT: return number(value, l.t);
        case lSpeaker: return text(value, l.speaker, repeated.speaker);
        case lSrc: return text(value, l.src);
        case lDst: return text(value, l.dst);
        case lSrcLang: return text(value, l.srcLang, repeated.srcLang);
        case lDstLang: return text(value, l.dstLang, repeated.dstLang);
        case lVoice: return integer(value, l.voice);
        case lVia: return text(value, l.via, repeated.via);
        default: return Got::unjudged;
      }
    });
    l.hasDst = got.has(lDst);
    l.hasVoice = got.has(lVoice);
    l.hasVia = got.has(lVia);
    if (read == Got::absent) return Got::fault;  // a null is not a line
    return got.verdict(read, bits(lId, lT, lSpeaker, lSrc, lSrcLang, lDstLang));
  }

  Got lines(od::value& v) {
    const Got kindGot = kind(v, od::json_type::array);
    if (kindGot != Got::value) return kindGot;
    od::array array;
    if (v.get_array().get(array)) return Got::unjudged;
    linesRead_ = 0;
    RepeatedTexts repeated;
    for (auto each : array) {
      if (each.error()) return Got::unjudged;
      if (linesRead_ == lines_.size()) lines_.emplace_back();
      if (const Got got = line(each.value_unsafe(), lines_[linesRead_++], repeated); got != Got::value) return got;
    }
    return Got::value;
  }

  // Small and many-shaped: the general rules read them, from their own text.
  static Got notes(od::value& v, std::optional<MeetingNotes>& out) {
    Got got = kind(v, od::json_type::object);
    if (got == Got::absent) out.reset();
    if (got != Got::value) return got;
    od::object object;
    std::string_view raw;
    if (v.get_object().get(object) || object.raw_json().get(raw)) return Got::unjudged;
    // The record is one level more.
    if (!platform::storage::jsonDepthWithin(raw, platform::storage::kMaxJsonDepth - 1)) return Got::unjudged;
    const json j = json::parse(raw, nullptr, false);
    if (j.is_discarded()) return Got::unjudged;
    out = notesFromJson(j);
    return out ? got : Got::fault;
  }

  // An object of values by any key (voice names, voice guesses). `read` reads one entry's value: whatever
  // is not a value faults the object. As the general reader keeps the last of repeated keys, a fault
  // replaced is not judged here.
  template <class Map, class Read>
  static Got entries(od::value& v, std::optional<Map>& out, Read&& read) {
    Got got = kind(v, od::json_type::object);
    if (got == Got::absent) out.reset();
    if (got != Got::value) return got;
    od::object object;
    if (v.get_object().get(object)) return Got::unjudged;
    Map map;
    std::vector<std::string> faulty;
    for (auto each : object) {
      std::string_view key;
      if (each.error() || each.value_unsafe().unescaped_key().get(key)) return Got::unjudged;
      if (std::find(faulty.begin(), faulty.end(), key) != faulty.end()) return Got::unjudged;
      typename Map::mapped_type entry;
      switch (read(each.value_unsafe().value(), entry)) {
        case Got::value: map[std::string(key)] = std::move(entry); break;
        case Got::unjudged: return Got::unjudged;
        default: faulty.emplace_back(key);
      }
    }
    if (!faulty.empty()) return Got::fault;
    out = std::move(map);
    return got;
  }

  Got voiceGuess(od::value& v, VoiceGuess& guess) {
    Fields got;
    const auto slot = [](const char* k) -> size_t { return is(k, "name") ? 0 : is(k, "evidence") ? 1 : 2; };
    const Got read = readObject<2>(v, got, slot, [&](size_t i, od::value& value) {
      return text(value, i == 0 ? guess.name : guess.evidence);
    });
    return got.verdict(read, bits(0, 1));
  }

  const char* nextEscape_;  // the first backslash at or after the last string asked, or the end
  const char* end_;
  std::vector<LineRead>& lines_;
  size_t linesRead_ = 0;
  LinesSeen* seen_;
};

// A parser grows to the largest document it has read: the buffers of a long record (a million lines take
// several times their 270 MB) are not kept for the next.
constexpr size_t kKeptCapacity = size_t(4) << 20;
constexpr size_t kKeptLines = 1 << 12;

// What each thread keeps from record to record.
struct Kept {
  od::parser parser;
  std::vector<char> paddedCopy;  // of a text whose buffer has no padding
  std::vector<LineRead> lines;
};

// The fast reader, telling where the record's "lines" were when `seen`.
FastResult readFast(std::string_view text, bool padded, LinesSeen* seen) {
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
  thread_local Kept kept;
  const char* data = text.data();
  if (!padded) {
    kept.paddedCopy.resize(text.size() + kPadding);
    std::memcpy(kept.paddedCopy.data(), text.data(), text.size());
    std::memset(kept.paddedCopy.data() + text.size(), ' ', kPadding);
    data = kept.paddedCopy.data();
  }
  od::parser& p = kept.parser;
  // Grown ahead of need, so that records of slowly rising size do not reallocate it each; a long record's
  // exactly.
  const size_t room = std::max(std::clamp(text.size() + text.size() / 4, size_t(1) << 16, kKeptCapacity), text.size());
  if (p.capacity() < text.size() && p.allocate(room, platform::storage::kMaxJsonDepth)) return {};
  FastResult read;
  {
    od::document doc;
    if (!p.iterate(data, text.size(), text.size() + kPadding).get(doc))
      read = Reader({data, text.size()}, kept.lines, seen).record(doc);
  }
  if (p.capacity() > kKeptCapacity) p = od::parser{};
  if (kept.paddedCopy.capacity() > kKeptCapacity) kept.paddedCopy = std::vector<char>();
  if (kept.lines.size() > kKeptLines) kept.lines = std::vector<LineRead>();
  return read;
}

// The lines of a record as the store writes them: an object a line, four spaces in, a field a row six spaces
// in, keys in their order. Read straight from that layout: any other byte and the record goes to the fast
// reader, so this one needs to know nothing else of JSON.
class LaidOutLines {
 public:
  // `unescaped`: room for the texts that hold escapes, kept by the caller; emptied here.
  LaidOutLines(const char* at, const char* end, std::vector<LineRead>& lines, std::string& unescaped)
      : at_(at), begin_(at), end_(end), lines_(lines), unescaped_(unescaped) {
    unescaped_.clear();
  }

  // Reads the lines on to the "\n  ]" that ends them; false where anything is not as the store writes it.
  bool read() {
    RepeatedTexts repeated;
    for (;;) {
      if (!take("    {\n")) return false;
      if (count_ == lines_.size()) lines_.emplace_back();
      LineRead& l = lines_[count_++];
      if (!line(l, repeated)) return false;
      if (take(",\n")) continue;
      // Texts are checked as UTF-8 at once, as a JSON reader would.
      return ahead("\n  ]") && simdjson::validate_utf8(begin_, size_t(at_ - begin_));
    }
  }
  const char* at() const { return at_; }
  std::span<const LineRead> lines() const { return {lines_.data(), count_}; }

 private:
  bool ahead(std::string_view bytes) const {
    return size_t(end_ - at_) >= bytes.size() && std::memcmp(at_, bytes.data(), bytes.size()) == 0;
  }
  bool take(std::string_view bytes) {
    if (!ahead(bytes)) return false;
    at_ += bytes.size();
    return true;
  }

  bool line(LineRead& l, RepeatedTexts& repeated) {
    l.hasDst = l.hasVoice = l.hasVia = false;
    uint32_t fields = 0;
    size_t next = 0;
    do {
      if (!take("      \"") || end_ - at_ < 8) return false;
      // Each key after the one before: a key repeated or out of its order is not the store's.
      const uint64_t w = word(at_);
      size_t i = next;
      while (i < kLineKeys && (w & kLineKeyWords[i].mask) != kLineKeyWords[i].word) ++i;
      if (i == kLineKeys) return false;
      next = i + 1;
      at_ += kLineKeyNames[i].size() + 1;
      if (!take(": ")) return false;
      bool read = false;
      switch (i) {
        case lDst: read = l.hasDst = text(l.dst); break;
        case lDstLang: read = text(l.dstLang, repeated.dstLang); break;
        case lId: read = text(l.id); break;
        case lSpeaker: read = text(l.speaker, repeated.speaker); break;
        case lSrc: read = text(l.src); break;
        case lSrcLang: read = text(l.srcLang, repeated.srcLang); break;
        case lT: {
          const std::optional<double> t = plainDecimal(token());
          if ((read = t.has_value())) l.t = *t;
          break;
        }
        case lVia: read = l.hasVia = text(l.via, repeated.via); break;
        case lVoice: {
          const std::string_view digits = token();
          size_t end = 0;
          const std::optional<uint64_t> voice = plainDigits(digits, end);
          if ((read = l.hasVoice = voice && end == digits.size())) l.voice = int64_t(*voice);
          break;
        }
        default: break;
      }
      if (!read) return false;
      fields |= uint32_t(1) << i;
    } while (take(",\n"));
    constexpr uint32_t required = bits(lId, lT, lSpeaker, lSrc, lSrcLang, lDstLang);
    return (fields & required) == required && take("\n    }");
  }

  // A number's bytes, up to the end of its row.
  std::string_view token() {
    const char* from = at_;
    while (at_ < end_ && *at_ != ',' && *at_ != '\n') ++at_;
    return {from, size_t(at_ - from)};
  }

  // The first quote, backslash or control character from `p` on, or `end_`.
  const char* stop(const char* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
    for (; end_ - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // v <= 0x1f
      if (const int mask = _mm_movemask_epi8(found)) return p + std::countr_zero(unsigned(mask));
    }
#endif
    for (; p < end_; ++p)
      if (*p == '"' || *p == '\\' || uint8_t(*p) < 0x20) return p;
    return end_;
  }

  bool text(std::string_view& out) {
    if (!take("\"")) return false;
    const char* from = at_;
    at_ = stop(at_);
    if (at_ == end_) return false;
    if (*at_ == '"') {
      out = {from, size_t(at_++ - from)};
      return true;
    }
    return *at_ == '\\' && unescape(from, out);
  }

  bool text(InternedString& out, Repeated& last) {
    std::string_view s;
    if (!text(s)) return false;
    if (s != last.text) last = {s, InternedString(s)};
    out = last.value;
    return true;
  }

  // A text holding escapes (`at_` at its first), unescaped after the others: what is unescaped is never
  // longer than its document, so room for all of it once keeps the texts where they are.
  bool unescape(const char* from, std::string_view& out) {
    if (unescaped_.capacity() < size_t(end_ - begin_)) {
      if (!unescaped_.empty()) return false;  // would move the texts already made
      unescaped_.reserve(size_t(end_ - begin_));
    }
    const size_t start = unescaped_.size();
    for (;;) {
      unescaped_.append(from, at_);
      if (*at_ == '"') break;
      if (*at_ != '\\' || end_ - at_ < 2) return false;  // a control character
      const char c = at_[1];
      at_ += 2;
      switch (c) {
        case '"': case '\\': case '/': unescaped_ += c; break;
        case 'b': unescaped_ += '\b'; break;
        case 'f': unescaped_ += '\f'; break;
        case 'n': unescaped_ += '\n'; break;
        case 'r': unescaped_ += '\r'; break;
        case 't': unescaped_ += '\t'; break;
        case 'u': if (!codePoint()) return false; break;
        default: return false;
      }
      from = at_;
      at_ = stop(at_);
      if (at_ == end_) return false;
    }
    ++at_;
    out = std::string_view(unescaped_).substr(start);
    return true;
  }

  // Four hex digits after "\\u" (and a low surrogate's after a high one), as UTF-8.
  bool codePoint() {
    const auto hex4 = [this](uint32_t& v) {
      if (end_ - at_ < 4) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        const char h = *at_++;
        const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (digit < 0) return false;
        v = v << 4 | uint32_t(digit);
      }
      return true;
    };
    uint32_t c = 0;
    if (!hex4(c) || (c >= 0xDC00 && c <= 0xDFFF)) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = 0;
      if (!take("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    if (c < 0x80) {
      unescaped_ += char(c);
    } else if (c < 0x800) {
      unescaped_ += char(0xC0 | c >> 6);
      unescaped_ += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      unescaped_ += char(0xE0 | c >> 12);
      unescaped_ += char(0x80 | (c >> 6 & 0x3F));
      unescaped_ += char(0x80 | (c & 0x3F));
    } else {
      unescaped_ += char(0xF0 | c >> 18);
      unescaped_ += char(0x80 | (c >> 12 & 0x3F));
      unescaped_ += char(0x80 | (c >> 6 & 0x3F));
      unescaped_ += char(0x80 | (c & 0x3F));
    }
    return true;
  }

  const char* at_;
  const char* const begin_;
  const char* const end_;
  std::vector<LineRead>& lines_;
  std::string& unescaped_;
  size_t count_ = 0;
};

}  // namespace

FastResult fast(std::string_view text, bool padded) { return readFast(text, padded, nullptr); }

FastResult laidOut(std::string_view text) {
  static constexpr std::string_view open = "\n  \"lines\": [\n", close = "\n  ]";
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return {};
  struct LaidOutKept {
    std::vector<LineRead> lines;
    std::string unescaped;
    std::string rest;  // the record but its lines
  };
  thread_local LaidOutKept kept;
  const char* const end = text.data() + text.size();
  LaidOutLines lines(text.data() + at + open.size(), end, kept.lines, kept.unescaped);
  FastResult read;
  if (lines.read()) {
    // The rest read by the fast reader, the lines' "[" and "]" kept: that "[" must be the value of the
    // record's last "lines" key (the one that counts), not of a key further in.
    const size_t bracket = at + open.size() - 2;
    kept.rest.assign(text.data(), bracket + 1);
    kept.rest.append(lines.at() + close.size() - 1, end);
    const size_t restSize = kept.rest.size();
    kept.rest.append(kPadding, ' ');
    LinesSeen seen;
    read = readFast({kept.rest.data(), restSize}, true, &seen);
    if (read.judged && read.record && seen.value == kept.rest.data() + bracket)
      read.record->lines = madeLines(lines.lines());
    else
      read = {};
  }
  if (kept.lines.size() > kKeptLines) kept.lines = std::vector<LineRead>();
  if (kept.unescaped.capacity() > kKeptCapacity) kept.unescaped = std::string();
  if (kept.rest.capacity() > kKeptCapacity) kept.rest = std::string();
  return read;
}

std::optional<Session> decode(std::string_view text, bool padded) {
  if (auto laid = laidOut(text); laid.judged) return std::move(laid.record);
  auto read = fast(text, padded);
  if (read.judged) return std::move(read.record);
  return general(text);
}

}  // namespace ondrel::session_decode
