/*
 * Builds a JSON text by appending to out_ as the calls arrive, so members keep the order of the
 * calls. Values and opening brackets first pass through separate(), which places commas from one
 * flag per open container and from afterKey_. A number that cannot be encoded sets failed_, which
 * is not reset, and text() then gives nothing.
 */
#include "platform/storage/json_writer.h"

#include <nlohmann/json.hpp>

#include "platform/storage/json_coding.h"

namespace ondrel::platform::storage {

namespace {

JsonEncodeOptions compact() {
    JsonEncodeOptions options;
    options.pretty = false;
    return options;
}

}  // namespace

// In {"a":1,"b":2} the value 1 follows a key and gets no comma, while "b" finds its object no
// longer empty and gets one.
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!empty_.empty()) {
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
    }
}

JsonWriter& JsonWriter::open(char bracket) {
    separate();
    out_ += bracket;
    // Pushed after separate(), which has to update the enclosing container's flag and not the new
    // one.
    empty_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    out_ += bracket;
    if (!empty_.empty()) empty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginObject() { return open('{'); }
JsonWriter& JsonWriter::endObject() { return close('}'); }
JsonWriter& JsonWriter::beginArray() { return open('['); }
JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
    // Going through value() gives the key its comma and escapes. afterKey_ must be set afterwards,
    // or separate() would clear it at once.
    value(name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    separate();
    // One encoder for every text form: the escapes and the invalid-UTF-8 replacement stay encodeJson's.
    out_ += *encodeJson(nlohmann::json(std::string(text)), compact());
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    separate();
    if (auto text = encodeJson(nlohmann::json(number), compact())) out_ += *text;
    else failed_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::strings(const std::vector<std::string>& texts) {
    for (const auto& t : texts) value(std::string_view(t));
    return *this;
}

std::optional<std::string> JsonWriter::text() const {
    if (failed_) return std::nullopt;
    return out_;
}

}  // namespace ondrel::platform::storage
