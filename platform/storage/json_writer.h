#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::platform::storage {

// Writes compact JSON with object members in the order they are given (encodeJson sorts them). Texts and
// numbers take encodeJson's forms; a non-finite number makes the whole text fail. The caller keeps the
// calls balanced: key() before every member value, end*() for every begin*().
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(double number);
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(bool flag);
    JsonWriter& null();

    // Each text as a string element of the current array.
    JsonWriter& strings(const std::vector<std::string>& texts);

    // The text written so far; nothing after a non-finite number.
    std::optional<std::string> text() const;

private:
    void separate();
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);

    std::string out_;
    std::vector<bool> empty_;  // per open container: nothing written in it yet
    bool afterKey_ = false;
    bool failed_ = false;
};

}  // namespace ondrel::platform::storage
