/*
 * Keeps a record's transcript lines packed in a single buffer until someone needs them as objects.
 * PackedLines::of lays out fixed-size rows first and the texts behind them, and line() rebuilds a
 * line from its row. A LineList holds packed lines, a plain vector, or both once it has unpacked.
 * Its state goes from packed through unpacking to unpacked, and the thread that makes the first
 * step fills the vector while others wait. Assigning, moving from and write() have no such guard
 * and need the list to themselves.
 */
#include "app/records/line_list.h"

#include <algorithm>
#include <limits>
#include <new>

namespace ondrel {

// Gives null for no lines and also when a value does not fit its field in a row, so a caller must
// be ready to keep the lines unpacked.
std::shared_ptr<const PackedLines> PackedLines::of(std::span<const LineFields> lines) {
  if (lines.empty()) return nullptr;
  size_t bytes = 0;
  for (const LineFields& l : lines) {
    if (l.id.size() >= std::numeric_limits<uint16_t>::max()) return nullptr;
    if (l.hasVoice && (l.voice < std::numeric_limits<int32_t>::min() || l.voice > std::numeric_limits<int32_t>::max()))
      return nullptr;
    // Each text that is not empty takes one byte more than its size, and an empty one takes none:
    // id "l1" and source "Hi" need 6 bytes. This must match what `place` uses below, since the
    // pool is made to this size.
    for (std::string_view piece : {l.id, l.src, l.hasDst ? l.dst : std::string_view()})
      if (!piece.empty()) bytes += piece.size() + 1;
  }
  const size_t rowBytes = lines.size() * sizeof(Row);
  // Rows hold their offsets in 32 bits, counted from the start of the buffer, so the rows count
  // towards the limit too.
  if (rowBytes + bytes >= std::numeric_limits<uint32_t>::max()) return nullptr;
  auto packed = std::make_shared<PackedLines>();
  SharedText::Pool pool(0, rowBytes + bytes);
  Row* rows = static_cast<Row*>(pool.front(rowBytes));
  if (!rows) return nullptr;
  // Gives a name's index in the shared list, adding it if new. An index is one byte, so 256
  // distinct names fit and the next one makes the packing fail.
  auto name = [&](InternedString n) -> std::optional<uint8_t> {
    auto& names = packed->names_;
    const auto at = std::find(names.begin(), names.end(), n);
    if (at != names.end()) return uint8_t(at - names.begin());
    if (names.size() > std::numeric_limits<uint8_t>::max()) return std::nullopt;
    names.push_back(n);
    return uint8_t(names.size() - 1);
  };
  size_t used = rowBytes;  // texts follow the rows
  auto place = [&](std::string_view text) {
    if (!text.empty()) used = *pool.place(text) + text.size() + 1;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const LineFields& l = lines[i];
    Row& r = *new (rows + i) Row{};
    r.t = l.t;
    // Only the first text's offset is stored; line() finds the others from the sizes. With "l1" at
    // 240 the source is at 243, and with an empty id it is at 240 itself.
    r.start = uint32_t(used);
    r.idSize = uint16_t(l.id.size());
    r.srcSize = uint32_t(l.src.size());
    r.dstSize = l.hasDst ? uint32_t(l.dst.size()) : 0;
    r.voice = l.hasVoice ? int32_t(l.voice) : 0;
    // The flags tell an unset translation from an empty one, as both have size 0.
    r.has = uint8_t((l.hasDst ? kDst : 0) | (l.hasVoice ? kVoice : 0) | (l.hasVia ? kVia : 0));
    // line() reads the names back by these positions, so the two orders must change together.
    const InternedString names[4] = {l.speaker, l.srcLang, l.dstLang, l.hasVia ? l.via : InternedString()};
    for (size_t k = 0; k < 4; ++k) {
      const auto at = name(names[k]);
      if (!at) return nullptr;
      r.names[k] = *at;
    }
    place(l.id);
    place(l.src);
    if (l.hasDst) place(l.dst);
  }
  // rows_ points into the pool's memory, which buffer_ holds on to from here.
  packed->buffer_ = pool.whole();
  packed->rows_ = rows;
  packed->count_ = lines.size();
  packed->names_.shrink_to_fit();
  return packed;
}

TranscriptLine PackedLines::line(size_t i) const {
  const Row& r = rows_[i];
  TranscriptLine l;
  const uint32_t src = r.start + after(r.idSize);
  l.id = shared(r.start, r.idSize);
  l.t = r.t;
  l.speaker = names_[r.names[0]];
  l.src = shared(src, r.srcSize);
  if (r.has & kDst) l.dst = shared(src + after(r.srcSize), r.dstSize);
  l.srcLang = names_[r.names[1]];
  l.dstLang = names_[r.names[2]];
  if (r.has & kVoice) l.voice = r.voice;
  if (r.has & kVia) l.via = names_[r.names[3]];
  return l;
}

std::vector<TranscriptLine> PackedLines::lines() const {
  std::vector<TranscriptLine> made;
  made.reserve(count_);
  for (size_t i = 0; i < count_; ++i) made.push_back(line(i));
  return made;
}

LineList::LineList(std::shared_ptr<const PackedLines> packed) : packed_(std::move(packed)) {
  if (packed_) state_.store(kPacked, std::memory_order_relaxed);
}

LineList::LineList(const LineList& other) : packed_(other.packed_) {
  // Lines another thread is unpacking are unpacked again here when asked.
  if (!packed_ || other.state_.load(std::memory_order_acquire) == kUnpacked) {
    // The acquire load above pairs with the release in unpack(), so the other list's vector is
    // complete when it is copied.
    lines_ = other.lines_;
    state_.store(kUnpacked, std::memory_order_relaxed);
  } else {
    state_.store(kPacked, std::memory_order_relaxed);
  }
}

LineList::LineList(LineList&& other) noexcept
    : lines_(std::move(other.lines_)),
      packed_(std::move(other.packed_)),
      state_(other.state_.load(std::memory_order_relaxed)) {
  other.state_.store(kUnpacked, std::memory_order_relaxed);
}

// The copy is made first, so if it throws, this list is unchanged.
LineList& LineList::operator=(const LineList& other) {
  if (this != &other) *this = LineList(other);
  return *this;
}

LineList& LineList::operator=(LineList&& other) noexcept {
  if (this == &other) return *this;
  lines_ = std::move(other.lines_);
  packed_ = std::move(other.packed_);
  state_.store(other.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Move assignment leaves the vector in an unspecified state, while an unpacked list without
  // packed lines must really be empty.
  other.lines_.clear();
  other.state_.store(kUnpacked, std::memory_order_relaxed);
  return *this;
}

LineList& LineList::operator=(std::vector<TranscriptLine> lines) {
  lines_ = std::move(lines);
  packed_.reset();
  state_.store(kUnpacked, std::memory_order_relaxed);
  return *this;
}

// Const, yet it fills lines_, so several readers may call it at once. The exchange lets one of
// them through; for the others it puts the current state in `expected`.
void LineList::unpack() const {
  uint8_t expected = kPacked;
  if (state_.compare_exchange_strong(expected, kUnpacking, std::memory_order_acquire)) {
    lines_ = packed_->lines();
    // Release makes the filled vector visible to a thread that sees this state. packed_ is kept,
    // so a copy started during the unpacking can still share it.
    state_.store(kUnpacked, std::memory_order_release);
    state_.notify_all();
    return;
  }
  // Another thread unpacks them.
  while (expected != kUnpacked) {
    state_.wait(expected, std::memory_order_acquire);
    expected = state_.load(std::memory_order_acquire);
  }
}

// Drops the packed form because edits to the vector would leave it out of date. Copies that share
// it keep their own reference.
std::vector<TranscriptLine>& LineList::write() {
  if (packed_) {
    if (state_.load(std::memory_order_relaxed) != kUnpacked) lines_ = packed_->lines();
    packed_.reset();
    state_.store(kUnpacked, std::memory_order_relaxed);
  }
  return lines_;
}

}  // namespace ondrel
