#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/runtime/clock.h"
#include "platform/storage/files.h"

namespace ondrel::platform::storage {

using Date = runtime::Date;
using StringMap = std::map<std::string, std::string>;

// The type a stored value has.
enum class ValueKind { Bool, Integer, Double, String, Date, Array, Map, Null };

// A typed key-value store of user preferences, safe to use from any thread.
//
// Typed getters give nothing when the key is absent or holds another type, so callers fall back to their
// default. A getter consults the registration domain (registerDefaults) when the key is not stored.
// Numbers follow the property-list rules:
//  - integer() reads an integer, or a double that is whole and within int64 range;
//  - number() reads a double, or an integer converted to double;
//  - booleans are not numbers and numbers are not booleans for boolean().
// boolValue() is the forgiving read that turns numbers and texts into flags (see there).
// string() reads only strings; stringArray()/stringMap() only when every element is a string.
// contains() and keys() see stored values only, not the registration domain.
// JSON has no date type: a date is kept as {"$date": "<ISO 8601 UTC with microseconds>"}.
class Defaults {
public:
    virtual ~Defaults();
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    std::optional<bool> boolean(std::string_view key) const;
    // True for a stored true, a non-zero number, or a text whose first character after blanks, a sign and
    // leading zeros is one of Y y T t 1-9 ("YES", "true", "1"); false otherwise, also when absent.
    bool boolValue(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    std::optional<StringMap> stringMap(std::string_view key) const;
    // The stored value as JSON, whatever its type (a date reads as its tagged object form).
    std::optional<nlohmann::json> jsonValue(std::string_view key) const;
    std::optional<ValueKind> kind(std::string_view key) const;

    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    // Non-finite values cannot be stored; the call is ignored.
    void setDouble(std::string_view key, double value);
    void setString(std::string_view key, std::string_view value);
    void setDate(std::string_view key, Date value);
    void setStringArray(std::string_view key, const std::vector<std::string>& value);
    void setStringMap(std::string_view key, const StringMap& value);
    // Any JSON value. Non-finite numbers inside are rejected (the call is ignored).
    void setJsonValue(std::string_view key, const nlohmann::json& value);
    void remove(std::string_view key);

    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;  // sorted

    // Fallback values for keys that are not stored; `values` must be a JSON object (others are ignored).
    // Kept in memory only, merged over earlier registrations.
    void registerDefaults(const nlohmann::json& values);
    void registerBool(std::string_view key, bool value);

    // The process-wide store. Created on first use as a FileDefaults at standardPath("defaults.json"),
    // unless setStandard/useStandardFile chose another one before.
    static Defaults& standard();
    // Replaces the process-wide store (tests install a MemoryDefaults). Stores that were handed out before
    // stay alive until the process ends, so references to them remain valid. nullptr goes back to the
    // default file store, made anew (from the environment of that moment) at the next use.
    static void setStandard(std::shared_ptr<Defaults> store);
    // Makes the process-wide store a FileDefaults at $XDG_CONFIG_HOME/Ondrel/<fileName>
    // (development builds pass "defaults-dev.json").
    static void useStandardFile(std::string_view fileName);
    static std::filesystem::path standardPath(std::string_view fileName = "defaults.json");
    // Where file stores report what they repaired or set aside (the application's diagnostic log). Lines
    // reported before a sink is set are held and handed to it.
    static void setLog(std::function<void(const std::string&)> sink);

protected:
    Defaults();
    // Replaces the contents (a JSON object) without reporting writes; for loading at construction.
    void replaceContents(nlohmann::json contents);
    // Runs fn with the lock held and the whole contents.
    void withContents(const std::function<void(const nlohmann::json&)>& fn) const;
    // Called with the lock held after each change: the key, its new value (nullptr when removed) and the
    // whole contents.
    virtual void didChange(std::string_view key, const nlohmann::json* value, const nlohmann::json& contents) = 0;

private:
    void write(std::string_view key, nlohmann::json value);
    std::optional<nlohmann::json> lookup(std::string_view key) const;

    mutable std::mutex mutex_;
    std::unique_ptr<nlohmann::json> values_;
    std::unique_ptr<nlohmann::json> registered_;
};

// An in-memory store that records every write in order, for tests.
class MemoryDefaults final : public Defaults {
public:
    struct Write {
        std::string key;
        bool removed = false;
        std::string value;  // the written value as compact JSON ("true", "4.5", "\"text\"", "[\"a\"]")
    };

    MemoryDefaults();
    // Starts with these contents (a JSON object), recording nothing for them.
    explicit MemoryDefaults(const nlohmann::json& contents);

    std::vector<Write> writes() const;
    std::vector<std::string> writtenKeys() const;  // in write order, repeats kept
    void clearWrites();

protected:
    void didChange(std::string_view key, const nlohmann::json* value, const nlohmann::json& contents) override;

private:
    mutable std::mutex writesMutex_;
    std::vector<Write> writes_;
};

// A store kept in one JSON object file (mode 0600, folder created 0700), read at construction. Changes are
// visible to readers at once and reach the file through a writer thread that coalesces bursts (a settings
// save rewrites dozens of keys in a row, and each file replacement costs milliseconds): it always writes
// the newest contents with an atomic replace. flush() waits for the file to catch up; destruction and
// process exit (for the process-wide store) flush, so no change is lost when the process ends normally.
// A missing file starts empty. Bytes that are not UTF-8 read as U+FFFD, so the other settings stay. A file
// that still cannot be parsed starts empty. Either file is left as it is until the first change, which
// first moves it aside to "<name>.corrupt" (or "<name>.corrupt-2" and so on: an earlier copy is never
// replaced) so its contents are not lost.
class FileDefaults final : public Defaults {
public:
    explicit FileDefaults(std::filesystem::path path);
    ~FileDefaults() override;

    const std::filesystem::path& path() const { return path_; }
    // Waits until every change made so far has been written (or its write has failed).
    void flush();
    // After a flush: whether the last write reached the file.
    bool lastWriteSucceeded();
    // Flushes, then writes the current contents again with fsync. False when that failed.
    bool synchronize();

protected:
    void didChange(std::string_view key, const nlohmann::json* value, const nlohmann::json& contents) override;

private:
    bool persist(const nlohmann::json& contents, Durability durability);
    void writerLoop();

    std::filesystem::path path_;
    std::mutex persistMutex_;  // one file replacement at a time
    bool keepAside_ = false;  // the file as loaded goes aside before the first write
    std::atomic<bool> lastWriteOk_{true};

    std::mutex writeMutex_;
    std::condition_variable writeCondition_;
    std::unique_ptr<nlohmann::json> pending_;  // newest contents not yet taken by the writer
    std::uint64_t requested_ = 0;
    std::uint64_t written_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace ondrel::platform::storage
