/*
 * Keeps key-value settings as a JSON object in memory, with a second object of registered
 * fallbacks behind it. The typed getters copy a value out through lookup; the setters and remove
 * change the object under mutex_ and report the change to didChange. MemoryDefaults records these
 * reports in a list, while FileDefaults queues a snapshot for its writer thread to save. flush
 * waits for that thread, and synchronize then saves once more itself. The process-wide store and
 * the log sink live in slots that are never destroyed.
 */
#include "platform/storage/defaults.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/storage/paths.h"
#include "platform/storage/utf8.h"

namespace ondrel::platform::storage {

using nlohmann::json;

namespace {

// Dates have no JSON type of their own; they are kept as {"$date": "<ISO 8601 with microseconds>"}.
constexpr const char* kDateTag = "$date";

// Floor, not truncation, keeps the fraction non-negative before 1970: a quarter second before the
// epoch gives -1 seconds and 750000 microseconds. The fraction goes in front of the last character
// of iso8601's text, so that text must end in a one-character zone mark.
std::string dateText(Date date) {
    using namespace std::chrono;
    auto secs = floor<seconds>(date);
    auto micros = (date - secs).count();
    std::string text = iso8601(date);
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    text.insert(text.size() - 1, buf);
    return text;
}

// Exactly one member is required, so an object that has "$date" among other keys stays an ordinary
// map, as does one whose text does not parse.
std::optional<Date> taggedDate(const json& v) {
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    auto it = v.find(kDateTag);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return parseIso8601Lenient(it->get_ref<const std::string&>());
}

bool allFinite(const json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_array() || v.is_object()) {
        for (const auto& element : v)
            if (!allFinite(element)) return false;
    }
    return true;
}

// Skips blanks, one sign and leading zeros, then judges by a single character: " +007" and "Yes"
// are true, while "0", "no", "0.5" and "" are false.
bool leadingTrue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// `text` with every byte that is not valid UTF-8 replaced by U+FFFD; nothing when it is valid throughout.
std::optional<std::string> withValidUtf8(std::string_view text) {
    std::string out;
    bool replaced = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const char32_t c = decodeUtf8At(text, i, length);
        // A genuine U+FFFD in the text takes three bytes, so a length of 1 marks a bad byte;
        // without that check a valid text could count as replaced.
        if (c == 0xFFFD && length == 1) {
            out += "\xEF\xBF\xBD";
            replaced = true;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    if (!replaced) return std::nullopt;
    return out;
}

// Moves `path` to "<name>.corrupt", or "<name>.corrupt-2", "-3" ... when earlier copies are there: an
// earlier copy is never replaced. The name it was moved to, or nothing (errno tells why).
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path) {
    // After 1000 taken names this gives up with errno at EEXIST, which persist treats as a failure
    // and so leaves the file alone.
    for (int n = 1; n <= 1000; ++n) {
        std::filesystem::path aside = path;
        aside += n == 1 ? std::string(".corrupt") : ".corrupt-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // A file system without the no-replace rename: link, which never replaces, then unlink.
        if (::link(path.c_str(), aside.c_str()) == 0) {
            ::unlink(path.c_str());
            return aside;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

struct LogSlot {
    std::mutex mutex;
    std::function<void(const std::string&)> sink;
    std::vector<std::string> held;  // lines reported before a sink was set
};

LogSlot& logSlot() {
    static LogSlot* slot = new LogSlot;
    return *slot;
}

// The sink runs with the slot's mutex held, so it must not call setLog or cause another report.
// Without a sink the first 16 lines are held and later ones are dropped.
void report(std::string line) {
    auto& slot = logSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.sink) slot.sink(line);
    else if (slot.held.size() < 16) slot.held.push_back(std::move(line));
}

struct StandardSlot {
    std::mutex mutex;
    std::shared_ptr<Defaults> current;
    // Replaced stores stay here so that references handed out by standard() remain valid.
    std::vector<std::shared_ptr<Defaults>> retired;
};

StandardSlot& standardSlot() {
    static StandardSlot* slot = new StandardSlot;  // never destroyed: stores outlive every caller
    return *slot;
}

// At exit, every process-wide file store writes what it still holds.
void flushStandardStores() {
    auto& slot = standardSlot();
    // The list is copied under the lock and flushed outside it, so a slow write does not block
    // standard(). The slot never releases its stores, so their destructors cannot be relied on to
    // drain pending writes.
    std::vector<std::shared_ptr<Defaults>> stores;
    {
        std::lock_guard lock(slot.mutex);
        stores = slot.retired;
        if (slot.current) stores.push_back(slot.current);
    }
    for (auto& store : stores)
        if (auto* file = dynamic_cast<FileDefaults*>(store.get())) file->flush();
}

void registerExitFlush() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(flushStandardStores); });
}

}  // namespace

Defaults::Defaults() : values_(std::make_unique<json>(json::object())), registered_(std::make_unique<json>(json::object())) {}

Defaults::~Defaults() = default;

// Does not call didChange, so loading contents neither records a write nor queues a save. Anything
// but an object becomes an empty one.
void Defaults::replaceContents(json contents) {
    std::lock_guard lock(mutex_);
    *values_ = contents.is_object() ? std::move(contents) : json::object();
}

void Defaults::withContents(const std::function<void(const json&)>& fn) const {
    std::lock_guard lock(mutex_);
    fn(*values_);
}

// Returns a copy, so callers can work on it after the lock is gone. A stored value hides a
// registered one even when its type is wrong for the getter: no second try is made.
std::optional<json> Defaults::lookup(std::string_view key) const {
    std::lock_guard lock(mutex_);
    std::string k(key);
    if (auto it = values_->find(k); it != values_->end()) return *it;
    if (auto it = registered_->find(k); it != registered_->end()) return *it;
    return std::nullopt;
}

void Defaults::write(std::string_view key, json value) {
    std::lock_guard lock(mutex_);
    std::string k(key);
    json& slot = (*values_)[k];
    slot = std::move(value);
    // Called with mutex_ still held, so changes reach the subclass in the order they were made.
    // The pointer leads into values_, so an override must copy what it wants to keep.
    didChange(key, &slot, *values_);
}

std::optional<bool> Defaults::boolean(std::string_view key) const {
    auto v = lookup(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Lenient where boolean is strict: a stored 1 or "yes" is true here but gives nothing there. A
// missing key, null, an array or an object is false.
bool Defaults::boolValue(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) return leadingTrue(v->get_ref<const std::string&>());
    return false;
}

std::optional<std::int64_t> Defaults::integer(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::nullopt;
    // Unsigned goes first because nlohmann's is_number_integer also accepts unsigned values, and
    // 9223372036854775808 read as int64 would turn negative.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // -2^63 is exact as a double; 2^63 is not representable as int64.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> Defaults::number(std::string_view key) const {
    auto v = lookup(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    auto v = lookup(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<Date> Defaults::date(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::nullopt;
    return taggedDate(*v);
}

std::optional<std::vector<std::string>> Defaults::stringArray(std::string_view key) const {
    auto v = lookup(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

// An object that taggedDate accepts is refused, so one value does not answer both date and
// stringMap. One non-string member refuses the whole map.
std::optional<StringMap> Defaults::stringMap(std::string_view key) const {
    auto v = lookup(key);
    if (!v || !v->is_object() || taggedDate(*v)) return std::nullopt;
    StringMap out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_string()) return std::nullopt;
        out.emplace(it.key(), it->get<std::string>());
    }
    return out;
}

std::optional<json> Defaults::jsonValue(std::string_view key) const { return lookup(key); }

std::optional<ValueKind> Defaults::kind(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::nullopt;
    switch (v->type()) {
        case json::value_t::boolean: return ValueKind::Bool;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return ValueKind::Integer;
        case json::value_t::number_float: return ValueKind::Double;
        case json::value_t::string: return ValueKind::String;
        case json::value_t::array: return ValueKind::Array;
        case json::value_t::object: return taggedDate(*v) ? ValueKind::Date : ValueKind::Map;
        default: return ValueKind::Null;
    }
}

void Defaults::setBool(std::string_view key, bool value) { write(key, value); }
void Defaults::setInteger(std::string_view key, std::int64_t value) { write(key, value); }
void Defaults::setDouble(std::string_view key, double value) {
    // A non-finite value is ignored and the old one stays, with no sign to the caller.
    if (!std::isfinite(value)) return;
    write(key, value);
}
void Defaults::setString(std::string_view key, std::string_view value) { write(key, std::string(value)); }
void Defaults::setDate(std::string_view key, Date value) { write(key, json{{kDateTag, dateText(value)}}); }
void Defaults::setStringArray(std::string_view key, const std::vector<std::string>& value) { write(key, value); }
void Defaults::setStringMap(std::string_view key, const StringMap& value) {
    json object = json::object();
    for (const auto& [k, v] : value) object[k] = v;
    write(key, std::move(object));
}
void Defaults::setJsonValue(std::string_view key, const nlohmann::json& value) {
    if (!allFinite(value)) return;
    write(key, value);
}

void Defaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    std::string k(key);
    // Removing an absent key is not a change and is not reported. After a real removal, a
    // registered value for the key shows through again.
    if (values_->erase(k) == 0) return;
    didChange(key, nullptr, *values_);
}

// Looks only at stored values, so a key with just a registered fallback is not contained, though
// the getters answer for it. keys follows the same rule.
bool Defaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_->contains(std::string(key));
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = values_->begin(); it != values_->end(); ++it) out.push_back(it.key());
    return out;
}

// Registered values merge key by key, the later one winning, and are not passed to didChange, so
// they do not end up in the file.
void Defaults::registerDefaults(const nlohmann::json& values) {
    if (!values.is_object()) return;
    std::lock_guard lock(mutex_);
    for (auto it = values.begin(); it != values.end(); ++it) (*registered_)[it.key()] = it.value();
}

void Defaults::registerBool(std::string_view key, bool value) { registerDefaults(json{{std::string(key), value}}); }

Defaults& Defaults::standard() {
    auto& slot = standardSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.current) {
        registerExitFlush();
        slot.current = std::make_shared<FileDefaults>(standardPath());
    }
    return *slot.current;
}

void Defaults::setStandard(std::shared_ptr<Defaults> store) {
    registerExitFlush();
    auto& slot = standardSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.current) slot.retired.push_back(std::move(slot.current));
    slot.current = std::move(store);
}

void Defaults::useStandardFile(std::string_view fileName) {
    setStandard(std::make_shared<FileDefaults>(standardPath(fileName)));
}

void Defaults::setLog(std::function<void(const std::string&)> sink) {
    auto& slot = logSlot();
    std::lock_guard lock(slot.mutex);
    slot.sink = std::move(sink);
    if (!slot.sink) return;
    for (const auto& line : slot.held) slot.sink(line);
    slot.held.clear();
}

std::filesystem::path Defaults::standardPath(std::string_view fileName) {
    return configHome() / "Ondrel" / std::string(fileName);
}

// MemoryDefaults

MemoryDefaults::MemoryDefaults() = default;

MemoryDefaults::MemoryDefaults(const nlohmann::json& contents) { replaceContents(contents); }

void MemoryDefaults::didChange(std::string_view key, const nlohmann::json* value, const nlohmann::json&) {
    // The text is taken now because value points into the store; for a removal it is empty.
    Write w{std::string(key), value == nullptr, value ? value->dump() : std::string()};
    std::lock_guard lock(writesMutex_);
    writes_.push_back(std::move(w));
}

std::vector<MemoryDefaults::Write> MemoryDefaults::writes() const {
    std::lock_guard lock(writesMutex_);
    return writes_;
}

std::vector<std::string> MemoryDefaults::writtenKeys() const {
    std::lock_guard lock(writesMutex_);
    std::vector<std::string> out;
    for (const auto& w : writes_) out.push_back(w.key);
    return out;
}

void MemoryDefaults::clearWrites() {
    std::lock_guard lock(writesMutex_);
    writes_.clear();
}

// FileDefaults

FileDefaults::FileDefaults(std::filesystem::path path) : path_(std::move(path)) {
    if (auto bytes = readFile(path_)) {
        auto parsed = decodeJson(*bytes);
        bool repaired = false;
        // One bad byte in a text (a hand edit, a torn sync) must not cost every other setting.
        if (!parsed)
            if (auto valid = withValidUtf8(*bytes)) repaired = bool(parsed = decodeJson(*valid));
        if (parsed && parsed->is_object()) {
            replaceContents(std::move(*parsed));
            if (repaired) {
                report("defaults: " + path_.string() + " holds bytes that are not UTF-8, read as U+FFFD");
                keepAside_ = true;  // the file as it was, for whoever wants the bytes back
            }
        } else {
            report("defaults: " + path_.string() + " is not a JSON object; starting empty");
            // Nothing is moved yet: persist sets the file aside just before the first write, so a
            // store that is only read leaves it in place.
            keepAside_ = true;
        }
    }
    writer_ = std::thread([this] { writerLoop(); });
}

FileDefaults::~FileDefaults() {
    {
        std::lock_guard lock(writeMutex_);
        stopping_ = true;
    }
    writeCondition_.notify_all();
    writer_.join();  // the writer drains what is pending before it stops
}

void FileDefaults::didChange(std::string_view, const nlohmann::json*, const nlohmann::json& contents) {
    {
        std::lock_guard lock(writeMutex_);
        // Replaces a snapshot the writer has not taken yet. Each one is the whole contents, so
        // only the newest needs saving.
        pending_ = std::make_unique<json>(contents);
        ++requested_;
    }
    writeCondition_.notify_all();
}

void FileDefaults::writerLoop() {
    std::unique_lock lock(writeMutex_);
    for (;;) {
        writeCondition_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_) return;  // stopping, nothing left
        std::unique_ptr<json> contents = std::move(pending_);
        // Read under the same lock as pending_, so the number matches the snapshot. If changes 2
        // and 3 arrive while change 1 is being saved, written_ becomes 1, and then a single save
        // of the newest snapshot takes it to 3.
        std::uint64_t upTo = requested_;
        // Unlocked during the disk work so that didChange, which runs under mutex_, does not hold
        // up setters and getters.
        lock.unlock();
        persist(*contents, Durability::Unsynced);
        lock.lock();
        // Advances even when persist failed, so flush cannot hang on an error; lastWriteOk_
        // carries the outcome.
        written_ = upTo;
        writeCondition_.notify_all();
    }
}

void FileDefaults::flush() {
    std::unique_lock lock(writeMutex_);
    writeCondition_.wait(lock, [&] { return written_ >= requested_; });
}

bool FileDefaults::lastWriteSucceeded() {
    flush();
    return lastWriteOk_.load();
}

bool FileDefaults::persist(const nlohmann::json& contents, Durability durability) {
    std::lock_guard lock(persistMutex_);
    bool ok = [&] {
        if (createPrivateFolder(path_.parent_path())) return false;
        if (keepAside_) {
            if (auto aside = moveAside(path_)) report("defaults: " + path_.string() + " as it was is kept as " + aside->string());
            else if (errno != ENOENT) return false;  // gone meanwhile: nothing left to keep
            // Cleared only once the old file is moved or found gone. Any other failure returns
            // before this, so the original is not overwritten and the next persist tries again.
            keepAside_ = false;
        }
        auto text = encodeJson(contents);
        if (!text) return false;
        *text += '\n';
        return !writePrivateFile(path_, *text, durability).has_value();
    }();
    lastWriteOk_ = ok;
    return ok;
}

bool FileDefaults::synchronize() {
    flush();
    bool ok = false;
    // mutex_ is held for the whole save, so no setter can change the contents while they are being
    // written. The save is repeated even if the writer has just done one, because the writer uses
    // Durability::Unsynced.
    withContents([&](const json& contents) { ok = persist(contents, Durability::Synced); });
    return ok;
}

}  // namespace ondrel::platform::storage
