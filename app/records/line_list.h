#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/records/interned_string.h"
#include "app/records/shared_text.h"

namespace ondrel {

// A long store holds a million of these: the texts every line repeats are interned, and a loaded
// record's own texts share one buffer.
struct TranscriptLine {
  SharedText id;
  double t = 0;
  InternedString speaker;  // "me" or "them"
  SharedText src;
  std::optional<SharedText> dst;
  InternedString srcLang;
  InternedString dstLang;
  std::optional<int64_t> voice;
  std::optional<InternedString> via;  // "room" for a line heard by the room microphone
  bool operator==(const TranscriptLine&) const = default;
};

// One line's fields as a file gives them, its texts anywhere.
struct LineFields {
  std::string_view id, src, dst;
  double t;
  InternedString speaker, srcLang, dstLang, via;
  int64_t voice;
  bool hasDst, hasVoice, hasVia;
};

// A record's lines as read from its file, in a third of the memory of their TranscriptLines: their texts one
// after another in one buffer (each but an empty one ended by a NUL: a line's id, source, then translation),
// and 32 bytes a line of the rest. Immutable: shared by copies of the record and read on any thread.
class PackedLines {
 public:
  // The lines packed; nothing when one does not fit the table (an id of 64 KB, a voice beyond 32 bits, more
  // than 255 distinct sides, languages and ways heard).
  static std::shared_ptr<const PackedLines> of(std::span<const LineFields> lines);

  size_t size() const { return count_; }
  double t(size_t i) const { return rows_[i].t; }
  // A line's texts where they lie.
  std::string_view id(size_t i) const { return text(rows_[i].start, rows_[i].idSize); }
  std::string_view src(size_t i) const {
    const Row& r = rows_[i];
    return text(r.start + after(r.idSize), r.srcSize);
  }
  std::optional<std::string_view> dst(size_t i) const {
    const Row& r = rows_[i];
    if (!(r.has & kDst)) return std::nullopt;
    return text(r.start + after(r.idSize) + after(r.srcSize), r.dstSize);
  }
  TranscriptLine line(size_t i) const;
  std::vector<TranscriptLine> lines() const;

 private:
  struct Row {
    double t;
    uint32_t start;  // where the line's first text lies
    uint32_t srcSize, dstSize;
    int32_t voice;
    uint16_t idSize;
    uint8_t names[4];  // speaker, srcLang, dstLang, via: places in `names_`
    uint8_t has;
  };
  static_assert(sizeof(Row) == 32);
  static constexpr uint8_t kDst = 1, kVoice = 2, kVia = 4;

  static uint32_t after(uint32_t size) { return size ? size + 1 : 0; }  // an empty text takes no room
  std::string_view text(uint32_t at, uint32_t size) const { return {size ? buffer_.data() + at : "", size}; }
  SharedText shared(uint32_t at, uint32_t size) const { return size ? buffer_.part(at, size) : SharedText(); }

  // One buffer: the rows, then the texts (where a text lies counts from the buffer's start).
  SharedText buffer_;
  const Row* rows_ = nullptr;
  size_t count_ = 0;
  std::vector<InternedString> names_;
};

// A record's lines, as a vector of TranscriptLine. Those of a record read from its file stay packed until they
// are first asked for: a large store holds a million lines, and most are never shown. Their number, and
// their texts where they lie (what a search reads), are told without unpacking them. Read (const) on any
// thread, as a vector; changed on one.
class LineList {
 public:
  using value_type = TranscriptLine;
  using size_type = size_t;
  using iterator = std::vector<TranscriptLine>::iterator;
  using const_iterator = std::vector<TranscriptLine>::const_iterator;
  using reverse_iterator = std::vector<TranscriptLine>::reverse_iterator;
  using const_reverse_iterator = std::vector<TranscriptLine>::const_reverse_iterator;

  LineList() = default;
  LineList(std::vector<TranscriptLine> lines) : lines_(std::move(lines)) {}  // NOLINT: converts implicitly
  LineList(std::initializer_list<TranscriptLine> lines) : lines_(lines) {}
  explicit LineList(std::shared_ptr<const PackedLines> packed);
  // A copy of packed lines shares them, unpacked or not.
  LineList(const LineList& other);
  LineList(LineList&& other) noexcept;
  LineList& operator=(const LineList& other);
  LineList& operator=(LineList&& other) noexcept;
  LineList& operator=(std::vector<TranscriptLine> lines);
  LineList& operator=(std::initializer_list<TranscriptLine> lines) {
    return *this = std::vector<TranscriptLine>(lines);
  }

  size_t size() const { return packed_ ? packed_->size() : lines_.size(); }
  bool empty() const { return size() == 0; }
  // The packed lines, until the list is changed.
  const std::shared_ptr<const PackedLines>& sharedPacked() const { return packed_; }
  // What stands for these lines as they lie: the same while neither they nor their texts move.
  const void* identity() const;

  // Line i's time, unpacked or not.
  double time(size_t i) const { return packed_ ? packed_->t(i) : lines_[i].t; }
  // Their texts where they lie, unpacked or not: valid while the lines are as they are.
  class Texts;
  Texts texts() const;

  // The lines, unpacked at the first ask.
  const std::vector<TranscriptLine>& read() const {
    if (state_.load(std::memory_order_acquire) != kUnpacked) unpack();
    return lines_;
  }
  operator const std::vector<TranscriptLine>&() const { return read(); }  // NOLINT: reads as the vector
  // The lines to change: the list's own from then on.
  std::vector<TranscriptLine>& write();

  const_iterator begin() const { return read().begin(); }
  const_iterator end() const { return read().end(); }
  const_iterator cbegin() const { return read().cbegin(); }
  const_iterator cend() const { return read().cend(); }
  const_reverse_iterator rbegin() const { return read().rbegin(); }
  const_reverse_iterator rend() const { return read().rend(); }
  const TranscriptLine& operator[](size_t i) const { return read()[i]; }
  const TranscriptLine& at(size_t i) const { return read().at(i); }
  const TranscriptLine& front() const { return read().front(); }
  const TranscriptLine& back() const { return read().back(); }
  const TranscriptLine* data() const { return read().data(); }

  iterator begin() { return write().begin(); }
  iterator end() { return write().end(); }
  reverse_iterator rbegin() { return write().rbegin(); }
  reverse_iterator rend() { return write().rend(); }
  TranscriptLine& operator[](size_t i) { return write()[i]; }
  TranscriptLine& at(size_t i) { return write().at(i); }
  TranscriptLine& front() { return write().front(); }
  TranscriptLine& back() { return write().back(); }
  TranscriptLine* data() { return write().data(); }
  void push_back(const TranscriptLine& l) { write().push_back(l); }
  void push_back(TranscriptLine&& l) { write().push_back(std::move(l)); }
  template <class... Args>
  TranscriptLine& emplace_back(Args&&... args) {
    return write().emplace_back(std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator insert(const_iterator at, Args&&... args) {
    return write().insert(at, std::forward<Args>(args)...);
  }
  iterator erase(const_iterator at) { return write().erase(at); }
  iterator erase(const_iterator from, const_iterator to) { return write().erase(from, to); }
  void clear() { write().clear(); }
  void reserve(size_t n) { write().reserve(n); }
  void resize(size_t n) { write().resize(n); }

  friend bool operator==(const LineList& a, const LineList& b) {
    return (a.packed_ && a.packed_ == b.packed_) || a.read() == b.read();
  }

 private:
  enum : uint8_t { kPacked, kUnpacking, kUnpacked };
  void unpack() const;

  mutable std::vector<TranscriptLine> lines_;
  std::shared_ptr<const PackedLines> packed_;  // kept once unpacked, until the list is changed
  mutable std::atomic<uint8_t> state_{kUnpacked};
};

class LineList::Texts {
 public:
  Texts() = default;
  explicit Texts(const PackedLines* packed) : packed_(packed), count_(packed->size()) {}
  explicit Texts(std::span<const TranscriptLine> lines) : lines_(lines.data()), count_(lines.size()) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // What stands for the lines: the packed ones, or where the unpacked ones lie.
  const void* identity() const { return packed_ ? static_cast<const void*>(packed_) : lines_; }
  std::string_view id(size_t i) const { return packed_ ? packed_->id(i) : lines_[i].id.view(); }
  std::string_view src(size_t i) const { return packed_ ? packed_->src(i) : lines_[i].src.view(); }
  std::optional<std::string_view> dst(size_t i) const {
    if (packed_) return packed_->dst(i);
    if (!lines_[i].dst) return std::nullopt;
    return lines_[i].dst->view();
  }

 private:
  const PackedLines* packed_ = nullptr;
  const TranscriptLine* lines_ = nullptr;
  size_t count_ = 0;
};

inline LineList::Texts LineList::texts() const {
  return packed_ ? Texts(packed_.get()) : Texts(std::span<const TranscriptLine>(lines_));
}
inline const void* LineList::identity() const { return texts().identity(); }

}  // namespace ondrel
