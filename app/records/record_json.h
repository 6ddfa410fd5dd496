#pragma once

// JSON conventions of the record files: sorted keys, pretty printing, escaped slashes, whole-second
// ISO 8601 dates in UTC, non-finite numbers refused, optional values left out.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ondrel::records_json {

using Date = std::chrono::sys_time<std::chrono::microseconds>;

// Dates are written by platform::storage::iso8601 and read as "yyyy-MM-ddTHH:mm:ssZ" or with a
// "+hh:mm"/"-hh:mm" offset, no fraction.

// Pretty-printed text with forward slashes escaped; nothing when the value holds a non-finite number.
std::optional<std::string> dump(const nlohmann::json& value);
// Nothing when the text is not JSON (platform::storage::decodeJson).
std::optional<nlohmann::json> parse(std::string_view text);

// Reads fields of one object strictly. Any fault clears `ok`; optional readers take null as absent.
class Reader {
 public:
  explicit Reader(const nlohmann::json& object);
  bool ok = true;

  std::string string(const char* key);
  double number(const char* key);
  int64_t integer(const char* key);
  bool boolean(const char* key);
  Date date(const char* key);
  std::vector<std::string> strings(const char* key);
  const nlohmann::json* array(const char* key);   // required
  const nlohmann::json* object(const char* key);  // required

  std::optional<std::string> optString(const char* key);
  std::optional<double> optNumber(const char* key);
  std::optional<int64_t> optInteger(const char* key);
  std::optional<bool> optBoolean(const char* key);
  std::optional<Date> optDate(const char* key);
  const nlohmann::json* optObject(const char* key);
  const nlohmann::json* optArray(const char* key);

 private:
  const nlohmann::json* find(const char* key, bool required);
  const nlohmann::json* object_;
};

}  // namespace ondrel::records_json
