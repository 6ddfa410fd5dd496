#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ondrel {

// The text of a transcript line: immutable, 16 bytes, its copies share one buffer. A record read from its
// file keeps all its lines' texts in one buffer (`Pool`) instead of an allocation each: a long store holds
// millions of them. It reads as a string view and converts to a `std::string`, so it passes wherever the
// text did. Copied and dropped on any thread.
class SharedText {
  struct Block;

 public:
  static constexpr size_t npos = std::string_view::npos;

  SharedText() noexcept = default;  // ""
  SharedText(std::string_view text);  // NOLINT: a text converts implicitly
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : block_(other.block_), offset_(other.offset_), size_(other.size_) {
    retain();
  }
  SharedText(SharedText&& other) noexcept : block_(other.block_), offset_(other.offset_), size_(other.size_) {
    other.block_ = nullptr;
    other.offset_ = other.size_ = 0;
  }
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const noexcept { return {data(), size_}; }
  // The `size` bytes at `offset` within this text, sharing its buffer: a NUL must follow them there.
  SharedText part(size_t offset, size_t size) const noexcept {
    retain();
    return SharedText(block_, uint32_t(offset_ + offset), uint32_t(size));
  }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }

  const char* data() const noexcept;  // followed by a NUL
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept { return size_; }
  size_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size_; }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size_ - 1]; }

  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  std::string substr(size_t pos, size_t count = npos) const { return std::string(view().substr(pos, count)); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  void swap(SharedText& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(offset_, other.offset_);
    std::swap(size_, other.size_);
  }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.view().compare(b) <=> 0;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
    return a.view().compare(b) <=> 0;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
    return a.view().compare(b) <=> 0;
  }

  friend std::string operator+(const SharedText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const SharedText& a, const std::string& b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const SharedText& a, const char* b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const SharedText& a, const SharedText& b) { return std::string(a.view()).append(b.view()); }
  friend std::string operator+(const SharedText& a, char b) { return std::string(a.view()) += b; }
  friend std::string operator+(std::string a, const SharedText& b) { return a.append(b.view()); }
  friend std::string operator+(std::string_view a, const SharedText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const char* a, const SharedText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(char a, const SharedText& b) { return std::string(1, a).append(b.view()); }

  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

  // Many texts copied into one buffer: made for one record's lines, then dropped. The buffer stays while
  // any of its texts does.
  class Pool {
   public:
    // Room for `texts` texts of `bytes` in all; more still fit, each in its own buffer.
    Pool(size_t texts, size_t bytes);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    SharedText add(std::string_view text);
    // `text` copied in with a NUL after it, where it lies told; nothing when it does not fit.
    std::optional<size_t> place(std::string_view text);
    // `bytes` of the buffer that hold no text, 8-byte aligned: asked before any text is copied in.
    void* front(size_t bytes);
    // All the buffer holds so far, as one text (the NULs of the texts within it), that keeps it.
    SharedText whole() const;

   private:
    Block* block_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    size_t charged_ = 0;  // references taken for texts not handed out yet
  };

 private:
  SharedText(Block* block, uint32_t offset, uint32_t size) noexcept
      : block_(block), offset_(offset), size_(size) {}
  void retain() const noexcept {
    if (block_) retainBlock();
  }
  void release() noexcept {
    if (block_) releaseBlock();
  }
  void retainBlock() const noexcept;
  void releaseBlock() noexcept;

  Block* block_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};

// As a JSON string.
void to_json(nlohmann::json& j, const SharedText& text);
void from_json(const nlohmann::json& j, SharedText& text);

}  // namespace ondrel

template <>
struct std::hash<ondrel::SharedText> {
  size_t operator()(const ondrel::SharedText& text) const noexcept { return std::hash<std::string_view>{}(text.view()); }
};
