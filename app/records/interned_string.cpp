#include "app/records/interned_string.h"

#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <unordered_map>

namespace ondrel {

namespace {

// Slots in blocks that double in size and never move, so a reader finds a text without the lock: the
// number it holds was handed out after its text was in place.
class Table {
 public:
  Table() { add(""); }

  const std::string& at(std::uint32_t number) const {
    const unsigned block = unsigned(std::bit_width((number >> kFirstShift) + 1) - 1);
    const std::uint32_t first = firstOf(block);
    return blocks_[block].load(std::memory_order_acquire)[number - first];
  }

  std::uint32_t number(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto it = numbers_.find(text); it != numbers_.end()) return it->second;
    return add(text);
  }

 private:
  static constexpr unsigned kFirstShift = 6;  // the first block holds 64 texts
  static constexpr unsigned kBlocks = 26;     // enough for every 32-bit number

  static std::uint32_t firstOf(unsigned block) { return ((std::uint32_t(1) << block) - 1) << kFirstShift; }

  // Under the lock (or in the constructor).
  std::uint32_t add(std::string_view text) {
    const std::uint32_t n = count_++;
    const unsigned block = unsigned(std::bit_width((n >> kFirstShift) + 1) - 1);
    std::string* slots = blocks_[block].load(std::memory_order_relaxed);
    if (!slots) {
      slots = new std::string[std::size_t(1) << (block + kFirstShift)];
      blocks_[block].store(slots, std::memory_order_release);
    }
    std::string& slot = slots[n - firstOf(block)];
    slot.assign(text);
    numbers_.emplace(std::string_view(slot), n);
    return n;
  }

  std::array<std::atomic<std::string*>, kBlocks> blocks_{};
  std::mutex mutex_;
  std::unordered_map<std::string_view, std::uint32_t> numbers_;
  std::uint32_t count_ = 0;
};

// Never destroyed: lines in static objects may outlive any order of destruction.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// The texts this thread met last: loading a store asks for the same few again and again.
struct Recent {
  static constexpr std::size_t kSize = 8;
  std::array<const std::string*, kSize> texts{};
  std::array<std::uint32_t, kSize> numbers{};
  std::size_t next = 0;
};

}  // namespace

InternedString::InternedString(std::string_view text) {
  if (text.empty()) return;
  thread_local Recent recent;
  for (std::size_t i = 0; i < Recent::kSize; ++i)
    if (recent.texts[i] && *recent.texts[i] == text) {
      number_ = recent.numbers[i];
      return;
    }
  number_ = table().number(text);
  const std::size_t slot = recent.next++ % Recent::kSize;
  recent.texts[slot] = &table().at(number_);
  recent.numbers[slot] = number_;
}

const std::string& InternedString::str() const { return table().at(number_); }

}  // namespace ondrel
