/*
 * Asks a chat model who the numbered voices of a record are and keeps the names its transcript
 * backs. guess() takes a snapshot of the record, content() turns the end of it into numbered
 * lines, and read() resolves the reply's speaker and line numbers against that same snapshot.
 * holds() then checks the guesses stored earlier, and accepted and refuted names go to the store
 * together. busy and askedAt_ decide whether a record may be asked about again, and both are set
 * before the request starts.
 */
#include "app/speakers/speaker_naming.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/ai/rivo_zuvizo.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/task.h"
#include "platform/storage/json_coding.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace rt = platform::runtime;
namespace text = platform::text;
using nlohmann::json;

// The three labels here must stay the ones content() writes.
const char* const SpeakerNameGuess::header =
    "Meeting transcript. Speakers: 你 = the user; 说话人N = one person on the other side, told apart by voice; 对方 = someone on the other side, not identified.";

// read() depends on the reply shape given here: a speakers array of objects holding speaker, name
// and evidence, where L12 is a line number printed by content().
const char* const SpeakerNameGuess::instruction =
    "Who are the people labelled 说话人N? Name one only when the transcript makes it clear: they introduce "
    "themselves on a line labelled with their own 说话人N; someone addresses them by name just before or after "
    "they speak (\"Thanks, George\" right after 说话人1's answer: 说话人1 is George); or others name them as they "
    "speak. A name on a 对方 line, or far from any line of 说话人N (an advert, a clip, people introducing "
    "themselves on another show), is not theirs. Speech recognition writes names by ear and often misspells "
    "them: for a public figure (an official, an executive, a presenter) recognisable from the name and what is "
    "said, write the name as the news spells it (\"Maxen Tolvary\" → \"Maxen Tolvari\"); otherwise as written. "
    "Leave out anyone you are unsure of. Reply as JSON: {\"speakers\": [{\"speaker\": 2, \"name\": \"George\", "
    "\"evidence\": \"L12\"}]}, the evidence being the line with the name; an empty list if none. Check each "
    "name's spelling before replying.";

namespace {

std::vector<TranscriptLine> windowOf(const std::vector<TranscriptLine>& lines) {
  const size_t from = lines.size() > SpeakerNameGuess::window ? lines.size() - SpeakerNameGuess::window : 0;
  return {lines.begin() + std::ptrdiff_t(from), lines.end()};
}

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> decimal(std::string_view s) {
  // from_chars reads a minus sign but not a plus, so one plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow fails through ec, trailing text through end: "12a" is refused, not read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text form of a JSON value: strings as they are, numbers and others as written. Arrays and objects
// are written as dump() writes them, but with a stack of their own: the reply is outside input.
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (!v.is_structured()) return v.dump();
  // A container being written and its next member. Nesting grows this heap-held stack, not the
  // call stack.
  struct Open {
    const json* container;
    json::const_iterator next;
  };
  std::string out(1, v.is_array() ? '[' : '{');
  std::vector<Open> open{{&v, v.cbegin()}};
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    // The key passes through dump() to get its quotes and escapes.
    if (top.container->is_object()) out += json(top.next.key()).dump() + ":";
    // Step past the child before the push below: push_back may move the stack and leave top
    // dangling, while child points into the JSON itself and stays valid.
    const json& child = *top.next++;
    if (child.is_structured()) {
      out += child.is_array() ? '[' : '{';
      open.push_back({&child, child.cbegin()});
    } else {
      out += child.dump();
    }
  }
  return out;
}

std::optional<int64_t> numberOf(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow: 2.0 gives 2,
    // while 2.5 and 1e300 give nothing.
    if (std::abs(d) < 9e15 && d == std::trunc(d)) return int64_t(d);
    return std::nullopt;
  }
  // Text is read as a number too, so "2" gives 2; null, true and [1] become text that decimal()
  // refuses.
  return decimal(textOf(v));
}

// The first run of digits in the text, as a number.
std::optional<int64_t> lineNumber(std::string_view evidence) {
  // Whatever surrounds the first run is ignored: "L12" gives 12, "L7-L9" gives 7, and
  // {"line":"L2"} gives 2.
  auto cps = text::toCodepoints(evidence);
  auto first = std::find_if(cps.begin(), cps.end(), [](char32_t c) { return text::isDecimalDigit(c); });
  if (first == cps.end()) return std::nullopt;
  std::string digits;
  for (auto it = first; it != cps.end() && text::isDecimalDigit(*it); ++it) {
    if (*it < U'0' || *it > U'9') return std::nullopt;  // digits of other scripts are not read
    digits.push_back(char(*it));
  }
  // Any 18 digits fit in int64_t; 19 may not.
  if (digits.size() > 18) return std::nullopt;
  return decimal(digits);
}

// An entry's member, null when it is missing.
const json& memberOf(const json& entry, const char* key) {
  // Static, so that the returned reference outlives the call.
  static const json missing;
  auto it = entry.find(key);
  return it == entry.end() ? missing : *it;
}

bool theirs(const TranscriptLine& l, int64_t voice) { return l.speaker == "them" && l.voice == voice; }

// Whether a line of the voice stands within two places of index i.
bool near(const std::vector<TranscriptLine>& lines, size_t i, int64_t voice) {
  // The lines must not be empty, or size() - 1 wraps around. For L7, index 6, the range is indexes
  // 4 to 8, which is L5 to L9; at either end of the transcript it is cut short.
  const size_t from = i >= 2 ? i - 2 : 0, to = std::min(i + 2, lines.size() - 1);
  for (size_t k = from; k <= to; ++k)
    if (theirs(lines[k], voice)) return true;
  return false;
}

// Counts over the whole record, not just the window sent to the model.
size_t linesOf(const Session& s, int64_t voice) {
  return size_t(std::count_if(s.lines.begin(), s.lines.end(), [&](const TranscriptLine& l) { return l.voice == voice; }));
}

std::string clockText(double t) {
  // Negative times count as 0.
  return TranscriptExport::clock(std::max(t, 0.0));
}

}  // namespace

// Speaker numbers are worked out over the whole record, as in read(), so a number means the same
// voice in the prompt and in the reply even when the window leaves out early lines.
std::optional<std::string> SpeakerNameGuess::content(const Session& session) {
  const auto numbers = SpeakerLabels::numbers(session.lines);
  if (numbers.empty()) return std::nullopt;
  std::string out = std::string(header) + "\n";
  size_t n = 0;
  for (const auto& line : windowOf(session.lines)) {
    std::string label;
    // The user's own lines are settled first; a line without a number, whether it has a voice or
    // not, falls through to the last label.
    if (line.speaker == "me") label = "你";
    else if (auto it = numbers.find(line.id); it != numbers.end()) label = "说话人" + std::to_string(it->second);
    else label = "对方";
    out += "[L" + std::to_string(++n) + " " + TranscriptExport::clock(line.t) + " " + label + "] " + line.src + "\n";
  }
  return out;
}

// A reply of the wrong shape yields nothing at all, while a bad speaker number or name skips just
// its entry. A usable name with a bad line number, or a line too far from the voice, goes to
// refuted. One voice can appear in both maps when several entries name it.
std::pair<std::map<int64_t, VoiceGuess>, std::map<int64_t, std::string>> SpeakerNameGuess::read(
    std::string_view reply, const Session& session) {
  std::map<int64_t, VoiceGuess> found;
  std::map<int64_t, std::string> refuted;
  json root = platform::storage::decodeJsonOrDiscarded(reply);
  if (!root.is_object()) return {};
  auto speakers = root.find("speakers");
  if (speakers == root.end() || !speakers->is_array()) return {};
  // Checked before any entry is read, so one malformed entry discards the whole reply.
  for (const auto& e : *speakers)
    if (!e.is_object()) return {};

  // The model answers with display numbers, but guesses are kept by voice, so the map is turned
  // round: in a record where voice 0 is shown as 1, number 1 leads back to 0.
  std::map<int, int64_t> byNumber;
  for (const auto& [voice, number] : SpeakerLabels::voiceNumbers(session.lines)) byNumber[number] = voice;
  const auto window = windowOf(session.lines);

  for (const auto& entry : *speakers) {
    auto number = numberOf(memberOf(entry, "speaker"));
    // Without the range check the cast to int below could turn 4294967297 into speaker 1.
    if (!number || *number < INT32_MIN || *number > INT32_MAX) continue;
    auto voiceIt = byNumber.find(int(*number));
    if (voiceIt == byNumber.end()) continue;
    const int64_t voice = voiceIt->second;
    auto nameIt = entry.find("name");
    if (nameIt == entry.end() || !nameIt->is_string()) continue;
    const std::string name = text::trimWhitespaceAndNewlines(nameIt->get<std::string>());
    // Length is counted after trimming and in graphemes, so a letter with its combining accent
    // counts once.
    if (name.empty() || text::graphemeCount(name) > maxNameLength) continue;
    const std::string evidence = textOf(memberOf(entry, "evidence"));
    auto line = lineNumber(evidence);
    if (!line || *line < 1 || *line > int64_t(window.size())) {
      refuted[voice] = name;
      continue;
    }
    const size_t i = size_t(*line - 1);
    if (!near(window, i, voice)) {
      refuted[voice] = name;
      continue;
    }
    // A name may belong to one voice. The voice with more lines takes it, and a tie leaves it with
    // the earlier entry; the loser is not counted as refuted. Leaving out the voice itself lets a
    // later entry replace its own earlier name.
    auto same = std::find_if(found.begin(), found.end(),
                             [&](const auto& f) { return f.first != voice && f.second.name == name; });
    if (same != found.end()) {
      if (linesOf(session, same->first) >= linesOf(session, voice)) continue;
      found.erase(same);
    }
    std::string quote = window[i].src;
    // holds() takes this text apart again, so the clock, the quotation marks and the ellipsis must
    // change in both places.
    if (text::graphemeCount(quote) > 60) quote = text::graphemePrefix(quote, 60) + "…";
    found[voice] = VoiceGuess{name, TranscriptExport::clock(window[i].t) + " “" + quote + "”"};
  }
  return {found, refuted};
}

// Evidence counts against a guess only when its line is found and no line of the voice is near.
// Text in another form, or a quote matching no line, leaves the guess standing. The search covers
// the whole record, as the quoted line may have left the window.
bool SpeakerNameGuess::holds(std::string_view evidence, int64_t voice, const Session& session) {
  const std::string_view open = "“";
  const size_t at = evidence.find(open);
  if (at == std::string_view::npos) return true;
  const std::string clock = text::trimWhitespace(evidence.substr(0, at));
  std::string quote(evidence.substr(at + open.size()));
  // Without its last character, the closing quotation mark.
  auto cps = text::toCodepoints(quote);
  if (!cps.empty()) cps.pop_back();
  quote = text::fromCodepoints(cps);
  // read() ends a shortened quote with an ellipsis; what comes before it is compared as the start
  // of the line.
  if (auto cut = quote.find("…"); cut != std::string::npos) quote.resize(cut);
  const auto& lines = session.lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines can share a clock time, so the text must match as well; the first line matching both
    // decides.
    if (clockText(lines[i].t) != clock || lines[i].src.rfind(quote, 0) != 0) continue;
    return near(lines, i, voice);
  }
  return true;
}

// The namer must be owned by a shared_ptr, because guess() calls shared_from_this().
std::shared_ptr<SpeakerNamer> SpeakerNamer::create(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store) {
  return std::make_shared<SpeakerNamer>(std::move(dora), std::move(store));
}

SpeakerNamer::SpeakerNamer(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store)
    : dora_(std::move(dora)), store_(std::move(store)) {}

// force skips the line spacing and nothing else: a missing key or record, a request in flight, no
// numbered voice, or everyone already named still ends the call.
void SpeakerNamer::guess(const std::string& id, bool force) {
  if (!dora_->hasKey()) return;
  if (busy.peek().count(id)) return;
  auto record = store_->session(id);
  if (!record) return;
  auto asked = askedAt_.find(id);
  // Low enough for a record not yet asked about to pass even with no lines. The sum is kept
  // signed, as -1000 + 20 would be huge in size_t.
  const int64_t last = asked == askedAt_.end() ? -1000 : asked->second;
  if (!force && int64_t(record->lines.size()) < last + int64_t(spacing)) return;
  auto content = SpeakerNameGuess::content(*record);
  if (!content) return;
  const auto numbered = SpeakerLabels::voiceNumbers(record->lines);
  const bool everyoneNamed = std::all_of(numbered.begin(), numbered.end(), [&](const auto& v) {
    return record->voiceNames && record->voiceNames->count(voiceKey(v.first));
  });
  if (everyoneNamed) return;
  // Each way out of the task below must take the id out again, or the record could not be asked
  // about any more.
  busy.modify([&](auto& ids) { ids.insert(id); });
  // Set on sending, so a failed request also waits for the spacing: asked at 17 lines, the next
  // unforced request comes at 37.
  askedAt_[id] = int64_t(record->lines.size());

  RivoZuvizo::ChatRequest request;
  request.content = std::move(*content);
  request.instruction = SpeakerNameGuess::instruction;
  request.priority = RivoZuvizo::Priority::notes;
  request.json = true;
  request.maxTokens = 300;
  request.timeout = 30;
  request.role = "speakers";
  request.patient = false;
  // Everything is passed as a parameter and nothing captured: parameters are moved into the
  // coroutine's frame, while captures would die with the closure when guess() returns.
  auto run = [](std::shared_ptr<SpeakerNamer> self, std::string id, Session snapshot,
                RivoZuvizo::ChatRequest request) -> rt::Task<void> {
    auto reply = co_await self->dora_->chat(std::move(request));
    if (!reply) {
      debugLog("speaker names: dora failed " + reply.error().description);
      self->busy.modify([&](auto& ids) { ids.erase(id); });
      co_return;
    }
    // Read against the snapshot, since the record may have grown during the wait and the reply's
    // line numbers would then point at other lines.
    auto [found, refuted] = SpeakerNameGuess::read(reply.value(), snapshot);
    if (snapshot.voiceGuesses)
      for (const auto& [key, guess] : *snapshot.voiceGuesses) {
        auto voice = decimal(key);
        // Keys that are not numbers are left alone, and a voice just named needs no check of its
        // old guess.
        if (!voice || found.count(*voice)) continue;
        if (!SpeakerNameGuess::holds(guess.evidence, *voice, snapshot)) refuted[*voice] = guess.name;
      }
    self->store_->setVoiceGuesses(id, found, refuted);
    debugLog("speaker names: " + std::to_string(found.size()) + " found, " + std::to_string(refuted.size()) +
             " without evidence for " + id);
    if (self->logReplies()) debugLog("speaker names reply: " + reply.value());
    // Cleared after the store is written, so an id missing from busy means its result is in place.
    self->busy.modify([&](auto& ids) { ids.erase(id); });
  };
  rt::spawn(run(shared_from_this(), id, std::move(*record), std::move(request)));
}

}  // namespace ondrel
