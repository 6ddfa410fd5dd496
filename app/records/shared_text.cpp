/*
 * Keeps texts as slices of reference-counted heap blocks. A SharedText either has a block of its
 * own or points into one that a Pool fills with many texts; the last holder to let go frees the
 * block, so texts may outlive their pool. Empty texts have no block.
 */
#include "app/records/shared_text.h"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace ondrel {

// A reference count followed by the bytes of one or many texts, each with a NUL after it.
struct SharedText::Block {
  std::atomic<size_t> references;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }

  static Block* make(size_t bytes, size_t references) {
    void* memory = ::operator new(sizeof(Block) + bytes);
    return new (memory) Block{{references}};
  }
  void drop(size_t count) {
    // fetch_sub returns the count before the subtraction, so equality means none are left.
    // Acquire-release ordering makes other holders' work on the block visible before it is freed.
    if (references.fetch_sub(count, std::memory_order_acq_rel) == count) {
      this->~Block();
      ::operator delete(this);
    }
  }
};

namespace {
constexpr size_t kLargest = std::numeric_limits<uint32_t>::max();
}

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  // Leaves room for the NUL within the 32-bit limit.
  if (text.size() >= kLargest) throw std::length_error("SharedText: text too long");
  block_ = Block::make(text.size() + 1, 1);
  std::memcpy(block_->bytes(), text.data(), text.size());
  block_->bytes()[text.size()] = '\0';
  size_ = uint32_t(text.size());
}

const char* SharedText::data() const noexcept { return block_ ? block_->bytes() + offset_ : ""; }

// Relaxed is enough because the caller already holds a reference.
void SharedText::retainBlock() const noexcept { block_->references.fetch_add(1, std::memory_order_relaxed); }

void SharedText::releaseBlock() noexcept {
  block_->drop(1);
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

// The references of the texts to come are taken at once: a record's load hands out thousands.
SharedText::Pool::Pool(size_t texts, size_t bytes) {
  if (bytes == 0) return;
  capacity_ = std::min(bytes, kLargest);  // offsets are 32-bit; what does not fit gets its own buffer
  // One reference per expected text plus the pool's own. With three expected and two added, the
  // destructor drops two and leaves two for the texts.
  block_ = Block::make(capacity_, texts + 1);
  charged_ = texts;
}

SharedText::Pool::~Pool() {
  if (block_) block_->drop(charged_ + 1);
}

SharedText SharedText::Pool::add(std::string_view text) {
  if (text.empty()) return {};
  // The extra byte is the NUL, so the pool's byte count must include one for each text.
  if (!block_ || text.size() + 1 > capacity_ - used_) return SharedText(text);
  char* at = block_->bytes() + used_;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  SharedText made(block_, uint32_t(used_), uint32_t(text.size()));
  used_ += text.size() + 1;
  // Spends a prepaid reference; texts beyond the announced number take a new one.
  if (charged_ > 0)
    --charged_;
  else
    block_->references.fetch_add(1, std::memory_order_relaxed);
  return made;
}

// Takes no reference, and reports a lack of room instead of allocating.
std::optional<size_t> SharedText::Pool::place(std::string_view text) {
  if (!block_ || text.size() + 1 > capacity_ - used_) return std::nullopt;
  const size_t at = used_;
  std::memcpy(block_->bytes() + at, text.data(), text.size());
  block_->bytes()[at + text.size()] = '\0';
  used_ += text.size() + 1;
  return at;
}

void* SharedText::Pool::front(size_t bytes) {
  if (!block_ || used_ != 0 || bytes > capacity_) return nullptr;
  used_ = (bytes + 7) & ~size_t(7);
  return block_->bytes();
}

SharedText SharedText::Pool::whole() const {
  if (!block_ || used_ == 0) return {};
  block_->references.fetch_add(1, std::memory_order_relaxed);
  // Leaves out the last NUL but keeps inner ones: "ab" and "c" use 5 bytes and give size 4.
  return SharedText(block_, 0, uint32_t(used_ - 1));
}

void to_json(nlohmann::json& j, const SharedText& text) { j = text.str(); }

// get_ref avoids a temporary string and throws if the value is not a string.
void from_json(const nlohmann::json& j, SharedText& text) { text = SharedText(j.get_ref<const std::string&>()); }

}  // namespace ondrel
