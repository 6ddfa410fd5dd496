#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel {

// A short text that a million transcript lines repeat (a side, a language code, how a line was heard):
// each distinct text is stored once for the life of the process and a line holds its 4-byte number
// instead of a 32-byte string. It reads as a `const std::string&`, so it passes wherever the text did.
// Made and read on any thread.
class InternedString {
 public:
  InternedString() = default;  // ""
  InternedString(std::string_view text);  // NOLINT: a text converts implicitly
  InternedString(const std::string& text) : InternedString(std::string_view(text)) {}
  InternedString(const char* text) : InternedString(std::string_view(text)) {}

  const std::string& str() const;
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  bool empty() const { return number_ == 0; }
  size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(InternedString a, InternedString b) { return a.number_ == b.number_; }
  friend bool operator==(InternedString a, std::string_view b) { return a.str() == b; }
  friend bool operator==(InternedString a, const std::string& b) { return a.str() == b; }
  friend bool operator==(InternedString a, const char* b) { return a.str() == b; }
  friend std::string operator+(InternedString a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(std::string a, InternedString b) { return a.append(b.str()); }
  friend std::string operator+(const char* a, InternedString b) { return std::string(a).append(b.str()); }

  friend std::strong_ordering operator<=>(InternedString a, InternedString b) {
    return a.str().compare(b.str()) <=> 0;
  }

 private:
  std::uint32_t number_ = 0;  // 0 is ""
};

}  // namespace ondrel
