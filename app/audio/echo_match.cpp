/*
 * Compares a room line with the online lines close to it in time, by text alone. Both sides are
 * cut into units; longer lines are then compared by adjacent pairs, which keeps some word order,
 * and short ones by their whole unit list.
 */
#include "app/audio/echo_match.h"

#include <set>

#include "platform/text/unicode.h"

namespace ondrel {
namespace {

namespace text = platform::text;

bool isScriptCharacter(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

std::vector<std::string> EchoMatch::units(const std::string& input) {
  std::vector<std::string> out;
  std::string word;
  auto emit = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  // Works on whole graphemes, so a combining mark stays with its letter. "Hi, 你好" gives "hi", "你",
  // "好".
  for (const std::string& character : text::graphemes(text::lowercased(input))) {
    const std::u32string points = text::toCodepoints(character);
    if (points.empty()) continue;
    bool script = false;
    for (char32_t c : points) script = script || isScriptCharacter(c);
    if (script) {
      emit();
      out.push_back(character);
    } else if (text::isLetterOrNumber(points.front())) {
      word += character;
    } else {
      emit();
    }
  }
  emit();
  return out;
}

std::vector<std::string> EchoMatch::pairs(const std::vector<std::string>& units) {
  if (units.size() < 2) return units;
  std::vector<std::string> out;
  out.reserve(units.size() - 1);
  for (size_t i = 0; i + 1 < units.size(); ++i) out.push_back(units[i] + " " + units[i + 1]);
  return out;
}

bool EchoMatch::isEcho(const Heard& line, const std::vector<Heard>& online) {
  const double from = line.start - 3;
  const double to = line.end + 3;
  std::vector<const Heard*> near;
  for (const Heard& n : online)
    if (n.end >= from && n.start <= to) near.push_back(&n);
  if (near.empty()) return false;
  const auto u = units(line.text);
  if (u.empty()) return false;
  // Three units give at least one distinct pair, so the division below is never by zero. Pairs
  // from the near lines are pooled, so an echo split over several lines can still match. With four
  // distinct pairs, three shared give 0.75 and pass, two give 0.5 and fail.
  if (u.size() >= 3) {
    const auto roomPairs = pairs(u);
    const std::set<std::string> room(roomPairs.begin(), roomPairs.end());
    std::set<std::string> heard;
    for (const Heard* n : near)
      for (auto& p : pairs(units(n->text))) heard.insert(std::move(p));
    size_t shared = 0;
    for (const auto& p : room) shared += heard.count(p);
    return static_cast<double>(shared) / static_cast<double>(room.size()) >= 0.6;
  }
  // One or two units are too few for a share, so a single near line must have exactly the same
  // units.
  for (const Heard* n : near)
    if (units(n->text) == u) return true;
  return false;
}

}  // namespace ondrel
