/*
 * Converts meeting notes to and from their stored JSON, and derives a topic's identity, the order
 * of terms and the names of those that are people. Writing goes down from notesToJson through a
 * helper for each nested type; reading mirrors it from notesFromJson through readArray and a
 * reader function for each element type. A failure at any depth comes back as an empty optional,
 * so a caller gets whole notes or none. A key added on one side needs its counterpart on the
 * other, or its value is lost on the way through the file.
 */
#include "app/records/meeting_notes.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"
#include "platform/storage/json_coding.h"
#include "app/records/unicode_text.h"

namespace ondrel {

using nlohmann::json;
using records_json::Reader;

// The start is cut toward zero, not rounded: 125.7 with the title 预算 gives "125-预算", and so does
// 125.1. The bound stays just under 2^63 (about 9.223e18), the limit of what a long long can take.
std::string NoteTopic::id() const {
  double whole = std::trunc(start);
  // Writers keep `start` finite and in range; anything else gets a fixed identity instead of UB.
  long long secs = (std::isfinite(whole) && std::fabs(whole) < 9.2e18) ? (long long)whole : 0;
  return std::to_string(secs) + "-" + title;
}

// Built once, at the first call, and handed out by reference from then on. Entries may be in
// either case, since people() folds them before it compares.
const std::vector<std::string>& NoteTerm::roles() {
  static const std::vector<std::string> list = {
      "首席", "执行官", "主席", "总裁", "董事", "经理", "创始人", "记者", "主持",
      "研究员", "分析师", "教授", "老师", "教师", "官员", "部长", "议员", "候选人",
      "嘉宾", "发言人", "CEO", "CFO", "CTO", "host", "analyst", "reporter", "founder"};
  return list;
}

// Two passes over the input keep both groups stable without a sort.
std::vector<NoteTerm> NoteTerm::ordered(const std::vector<NoteTerm>& terms) {
  std::vector<NoteTerm> out;
  out.reserve(terms.size());
  for (const auto& t : terms)
    if (!t.heard.empty()) out.push_back(t);
  for (const auto& t : terms)
    if (t.heard.empty()) out.push_back(t);
  return out;
}

// Looks for a role anywhere inside the note, since Chinese puts no spaces between words: 首席 is
// found in 公司的首席科学家. Names come out in input order, and two matching terms of the same name give
// it twice.
std::vector<std::string> NoteTerm::people(const std::vector<NoteTerm>& terms) {
  std::vector<std::string> names;
  for (const auto& term : terms) {
    std::string note = unicode::foldCase(term.note);
    for (const auto& role : roles()) {
      if (note.find(unicode::foldCase(role)) != std::string::npos) {
        names.push_back(term.name);
        // One role is enough: 董事兼总裁 holds two, and without the break its name would be listed
        // twice.
        break;
      }
    }
  }
  return names;
}

namespace {

// Writes a gap as an explicit null, so that the entries after it keep their index in the array.
json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json branchToJson(const FishboneBranch& b) {
  json j = {{"label", b.label}, {"detail", b.detail}, {"support", b.support}};
  // An unset time leaves its key out instead of writing null, as the other optional fields of
  // these objects do.
  if (b.t) j["t"] = *b.t;
  return j;
}

json itemToJson(const NoteItem& i) {
  json j = {{"text", i.text}, {"support", i.support}};
  if (i.owner) j["owner"] = *i.owner;
  if (i.t) j["t"] = *i.t;
  return j;
}

json topicToJson(const NoteTopic& t) {
  json j = {{"start", t.start}, {"title", t.title}, {"summary", t.summary}, {"points", t.points}};
  if (t.fishbone) {
    json branches = json::array();
    for (const auto& b : t.fishbone->branches) branches.push_back(branchToJson(b));
    j["fishbone"] = {{"question", t.fishbone->question}, {"branches", branches}};
  }
  // A present list is written even when empty, which keeps it distinct from an absent one, whose
  // key is left out.
  if (t.pointTimes) {
    json times = json::array();
    for (const auto& pt : *t.pointTimes) times.push_back(optionalNumber(pt));
    j["pointTimes"] = times;
  }
  return j;
}

// A null `array` gives nothing, so a caller can pass on what its Reader returned before it tests
// `ok`. An empty array gives an empty vector, which is a success and not the same as nothing.
template <class T, class F>
std::optional<std::vector<T>> readArray(const json* array, F&& readOne) {
  std::vector<T> out;
  if (!array) return std::nullopt;
  for (const auto& e : *array) {
    auto v = readOne(e);
    // One unreadable element rejects the whole array: skipping it would silently shorten the
    // notes.
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads all the fields first and tests `ok` once at the end; until then the values in `b` may not
// be what the JSON held. The other element readers follow the same pattern.
std::optional<FishboneBranch> branchFromJson(const json& j) {
  Reader r(j);
  FishboneBranch b;
  b.label = r.string("label");
  b.detail = r.string("detail");
  b.t = r.optNumber("t");
  b.support = r.integer("support");
  if (!r.ok) return std::nullopt;
  return b;
}

std::optional<NoteItem> itemFromJson(const json& j) {
  Reader r(j);
  NoteItem i;
  i.text = r.string("text");
  i.owner = r.optString("owner");
  i.support = r.integer("support");
  i.t = r.optNumber("t");
  if (!r.ok) return std::nullopt;
  return i;
}

std::optional<NoteTerm> termFromJson(const json& j) {
  Reader r(j);
  NoteTerm t;
  t.name = r.string("name");
  t.note = r.string("note");
  t.heard = r.strings("heard");
  if (!r.ok) return std::nullopt;
  return t;
}

std::optional<NoteTopic> topicFromJson(const json& j) {
  Reader r(j);
  NoteTopic t;
  t.start = r.number("start");
  t.title = r.string("title");
  t.summary = r.string("summary");
  t.points = r.strings("points");
  if (const json* fb = r.optObject("fishbone")) {
    Reader fr(*fb);
    Fishbone f;
    f.question = fr.string("question");
    auto branches = readArray<FishboneBranch>(fr.array("branches"), branchFromJson);
    // The nested Reader has its own `ok`, which the check of `r` at the end does not cover. A bad
    // fishbone rejects the topic; it is not treated as absent.
    if (!fr.ok || !branches) return std::nullopt;
    f.branches = std::move(*branches);
    t.fishbone = std::move(f);
  }
  if (const json* times = r.optArray("pointTimes")) {
    std::vector<std::optional<double>> list;
    for (const auto& e : *times) {
      // [12.5, null, 40] becomes 12.5, an empty entry and 40.0. An entry of another kind rejects
      // the topic.
      if (e.is_null()) list.push_back(std::nullopt);
      else if (e.is_number()) list.push_back(e.get<double>());
      else return std::nullopt;
    }
    t.pointTimes = std::move(list);
  }
  if (!r.ok) return std::nullopt;
  return t;
}

}  // namespace

json notesToJson(const MeetingNotes& n) {
  // Each starts as an array because a default json is null: notes without topics must still write
  // [], which notesFromJson requires.
  json topics = json::array(), conclusions = json::array(), todos = json::array(), terms = json::array();
  for (const auto& t : n.topics) topics.push_back(topicToJson(t));
  for (const auto& i : n.conclusions) conclusions.push_back(itemToJson(i));
  for (const auto& i : n.todos) todos.push_back(itemToJson(i));
  for (const auto& t : n.terms) terms.push_back({{"name", t.name}, {"note", t.note}, {"heard", t.heard}});
  json j = {{"summary", n.summary}, {"topics", topics},   {"conclusions", conclusions},
            {"todos", todos},       {"terms", terms},     {"covered", n.covered},
            {"final", n.final}};
  if (n.title) j["title"] = *n.title;
  if (n.updatedAt) j["updatedAt"] = platform::storage::iso8601(*n.updatedAt);
  return j;
}

std::optional<MeetingNotes> notesFromJson(const json& j) {
  Reader r(j);
  MeetingNotes n;
  n.title = r.optString("title");
  n.summary = r.string("summary");
  auto topics = readArray<NoteTopic>(r.array("topics"), topicFromJson);
  auto conclusions = readArray<NoteItem>(r.array("conclusions"), itemFromJson);
  auto todos = readArray<NoteItem>(r.array("todos"), itemFromJson);
  auto terms = readArray<NoteTerm>(r.array("terms"), termFromJson);
  n.covered = r.integer("covered");
  n.updatedAt = r.optDate("updatedAt");
  n.final = r.boolean("final");
  // Has to come before the moves below, which dereference the four optionals.
  if (!r.ok || !topics || !conclusions || !todos || !terms) return std::nullopt;
  n.topics = std::move(*topics);
  n.conclusions = std::move(*conclusions);
  n.todos = std::move(*todos);
  n.terms = std::move(*terms);
  return n;
}

}  // namespace ondrel
