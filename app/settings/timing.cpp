/*
 * Converts timing records to and from JSON and sums up the translation attempts of a sentence.
 * Decoding runs through a small reader that remembers the first failure, so a fromJson method
 * reads its fields one after another and checks the outcome once at the end. A record is returned
 * whole or not at all, and keys the reader is not asked for are ignored. Sentence records also
 * need an id in UUID form, which newID() produces.
 */
#include "app/settings/timing.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/storage/json_coding.h"

namespace ondrel {

namespace {

using nlohmann::json;
namespace storage = platform::storage;

// Reads one member; `ok` turns false on a missing required member or a value of the wrong type.
class Reader {
public:
    // Keeps a reference to the object, so the reader must not outlive it. Anything but a JSON
    // object starts out as failed.
    explicit Reader(const json& object) : object_(object), ok_(object.is_object()) {}
    bool ok() const { return ok_; }

    std::string text(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_string()) return fail<std::string>();
        return v->get<std::string>();
    }
    // Whole numbers are accepted too, so 2 is read as 2.0.
    double number(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_number()) return fail<double>();
        return v->get<double>();
    }
    std::int64_t integer(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_number()) return fail<std::int64_t>();
        if (v->is_number_integer()) return v->get<std::int64_t>();
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail<std::int64_t>();
            return static_cast<std::int64_t>(u);
        }
        // A floating value passes if it is whole: 3.0 gives 3 and 3.5 fails. The limit lies just
        // below 2^63, about 9.223e18, because casting a larger double to a 64-bit integer is
        // undefined. Infinity fails the limit and NaN fails the first comparison.
        double d = v->get<double>();
        if (d != std::floor(d) || std::fabs(d) > 9.2e18) return fail<std::int64_t>();
        return static_cast<std::int64_t>(d);
    }
    // Text that does not parse as a date fails the record just as a value of another type does.
    platform::runtime::Date date(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_string()) return fail<platform::runtime::Date>();
        auto d = storage::parseIso8601Lenient(v->get_ref<const std::string&>());
        if (!d) return fail<platform::runtime::Date>();
        return *d;
    }
    std::vector<std::string> texts(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_array()) return fail<std::vector<std::string>>();
        std::vector<std::string> out;
        for (const json& e : *v) {
            // One element that is not text fails the whole record; an empty array is fine.
            if (!e.is_string()) return fail<std::vector<std::string>>();
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // Missing or null gives none; another type fails.
    std::optional<double> optionalNumber(const char* key) {
        const json* v = findOptional(key);
        if (!v) return std::nullopt;
        if (!v->is_number()) return fail<std::optional<double>>();
        return v->get<double>();
    }
    std::optional<std::string> optionalText(const char* key) {
        const json* v = findOptional(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return fail<std::optional<std::string>>();
        return v->get<std::string>();
    }

private:
    // After a failure each lookup gives null, so later reads cannot turn the result good again.
    // The pointer refers into the object being read.
    const json* find(const char* key) {
        if (!ok_) return nullptr;
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    // Null counts as absent here. For a required member it is a value of the wrong type and fails.
    const json* findOptional(const char* key) {
        const json* v = find(key);
        return (v && !v->is_null()) ? v : nullptr;
    }
    // The returned value is just a filler that lets the caller carry on; fromJson drops the record
    // when ok() is false.
    template <class T>
    T fail() {
        ok_ = false;
        return T{};
    }

    const json& object_;
    bool ok_;
};

// Checks the form alone: 32 hex digits in either case plus hyphens at positions 8, 13, 18 and 23,
// 36 characters in all. Version and variant digits are not looked at.
bool isUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

json TranslateAttempt::toJson() const {
    json o = json::object();
    o["provider"] = provider;
    o["seconds"] = seconds;
    storage::setOptional(o, "failure", failure);
    return o;
}

std::optional<TranslateAttempt> TranslateAttempt::fromJson(const json& object) {
    Reader r(object);
    TranslateAttempt a;
    a.provider = r.text("provider");
    a.seconds = r.number("seconds");
    a.failure = r.optionalText("failure");
    if (!r.ok()) return std::nullopt;
    return a;
}

// An attempt counts as failed when its failure text is set. With 1.5 s failed and 0.5 s successful
// the result is 1.5.
double TranslateTrace::failedSeconds() const {
    double sum = 0;
    for (const auto& a : attempts)
        if (a.failure) sum += a.seconds;
    return sum;
}

std::vector<std::string> TranslateTrace::fallbacks() const {
    std::vector<std::string> out;
    for (const auto& a : attempts)
        if (a.failure) out.push_back(a.provider + ":" + *a.failure);
    return out;
}

// An empty list of attempts gives "none" as well, so the result alone does not tell "never tried"
// from "all failed".
std::string TranslateTrace::via() const {
    for (const auto& a : attempts)
        if (!a.failure) return a.provider;
    return "none";
}

json SentenceTiming::toJson() const {
    json o = json::object();
    o["id"] = id;
    storage::setDate(o, "at", at);
    o["side"] = side;
    o["chars"] = chars;
    storage::setOptional(o, "recognize", recognize);
    o["queue"] = queue;
    o["translate"] = translate;
    storage::setOptional(o, "voice", voice);
    o["failed"] = failed;
    o["via"] = via;
    o["fallbacks"] = fallbacks;
    storage::setOptional(o, "firstAudio", firstAudio);
    return o;
}

std::optional<SentenceTiming> SentenceTiming::fromJson(const json& object) {
    Reader r(object);
    SentenceTiming t;
    t.id = r.text("id");
    t.at = r.date("at");
    t.side = r.text("side");
    t.chars = r.integer("chars");
    t.recognize = r.optionalNumber("recognize");
    t.queue = r.number("queue");
    t.translate = r.number("translate");
    t.voice = r.optionalNumber("voice");
    t.failed = r.number("failed");
    t.via = r.text("via");
    t.fallbacks = r.texts("fallbacks");
    t.firstAudio = r.optionalNumber("firstAudio");
    // An id that is text but not a UUID rejects the record, although its type is right.
    if (!r.ok() || !isUUID(t.id)) return std::nullopt;
    return t;
}

std::string SentenceTiming::newID() {
    // Each thread has its own generator, seeded on that thread's first call, so concurrent calls
    // need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    // The low 16 bits of hi become the third group, and its first digit is forced to 4: 0xABCD
    // turns into 0x4BCD.
    hi = (hi & ~0xF000ull) | 0x4000ull;                   // version 4
    // The top two bits of lo become 10, so the fourth group starts with 8, 9, A or B.
    lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);       // RFC 4122 variant
    // Room for 36 characters and the terminating zero.
    char text[37];
    // hi supplies the groups of 8, 4 and 4 digits and lo those of 4 and 12. The casts make each
    // argument the exact type its format specifier expects.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

json AICall::toJson() const {
    json o = json::object();
    storage::setDate(o, "at", at);
    o["provider"] = provider;
    o["model"] = model;
    o["role"] = role;
    o["priority"] = priority;
    o["queue"] = queue;
    o["seconds"] = seconds;
    o["outcome"] = outcome;
    o["promptTokens"] = promptTokens;
    o["completionTokens"] = completionTokens;
    o["chars"] = chars;
    storage::setOptional(o, "firstAudio", firstAudio);
    return o;
}

// The key names must stay the same as in toJson(), since a required key that is missing rejects
// the record. firstAudio may be missing or null.
std::optional<AICall> AICall::fromJson(const json& object) {
    Reader r(object);
    AICall c;
    c.at = r.date("at");
    c.provider = r.text("provider");
    c.model = r.text("model");
    c.role = r.text("role");
    c.priority = r.text("priority");
    c.queue = r.number("queue");
    c.seconds = r.number("seconds");
    c.outcome = r.text("outcome");
    c.promptTokens = r.integer("promptTokens");
    c.completionTokens = r.integer("completionTokens");
    c.chars = r.integer("chars");
    c.firstAudio = r.optionalNumber("firstAudio");
    if (!r.ok()) return std::nullopt;
    return c;
}

}  // namespace ondrel
