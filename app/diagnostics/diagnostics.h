#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/timing.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"

namespace ondrel {

// The per-meeting store of latency measurements: sentence timings, AI requests and draft translations of
// the run, kept in memory within fixed caps, with every sentence and request also appended as one JSON
// line to "metrics.jsonl" in the live record's folder. Holds times, counts and the names of paths,
// providers and models only, never what was said. Main thread only; it never calls back.
class Diagnostics {
public:
    struct Drafts {
        std::int64_t n = 0;            // draft translations reported
        std::int64_t failed = 0;       // of these, the failed ones
        std::vector<double> seconds;   // durations of the successful ones, oldest first
        bool operator==(const Drafts&) const = default;
    };

    // Median and 95th percentile of one latency series, in seconds.
    struct Stat {
        double p50 = 0;
        double p95 = 0;
        std::int64_t n = 0;
        bool operator==(const Stat&) const = default;
    };

    static constexpr std::size_t maxSentences = 500;
    static constexpr std::size_t maxCalls = 1000;
    static constexpr std::size_t maxDraftSeconds = 2000;
    static constexpr const char* metricsFileName = "metrics.jsonl";

    platform::runtime::Published<std::vector<SentenceTiming>> sentences;
    platform::runtime::Published<std::vector<AICall>> calls;
    platform::runtime::Published<Drafts> drafts;
    platform::runtime::Published<std::optional<platform::runtime::Date>> startedAt;
    platform::runtime::Published<std::optional<platform::runtime::Date>> endedAt;

    // Whether anything is recorded; asked before every record.
    std::function<bool()> enabled = [] { return false; };
    // The folder of the live record, which holds the metrics file; nothing while no record is live.
    std::function<std::optional<std::filesystem::path>()> folder = [] { return std::nullopt; };

    Diagnostics() = default;
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Keeps the timing, appends its metrics line and logs one line.
    void record(const SentenceTiming& timing);
    // Keeps the request and appends its metrics line.
    void record(const AICall& call);
    // Counts a draft translation; only a successful one keeps its duration. Nothing goes to a file.
    void recordDraft(double seconds, bool ok);

    // A meeting starts: everything held is dropped and the start time set, whether or not enabled.
    void begin();
    // A meeting stops: the end time is set once, and only after a begin().
    void end();

    // Nothing for an empty list. Indexes are the nearest integer to (n - 1) × q, halves away from zero.
    static std::optional<Stat> stat(std::vector<double> values);

    // Sentences of the listening (not the live interpreting) path, by side.
    std::vector<SentenceTiming> heard() const;  // "them"
    std::vector<SentenceTiming> said() const;   // "me"
    // Whether any sentence came from the live interpreting legs.
    bool isLive() const;
    // Live sentences of a side: speech start to first output, and speech end to last output.
    std::optional<Stat> lead(std::string_view side) const;
    std::optional<Stat> tail(std::string_view side) const;
    // Sentences of a side, whatever their path.
    std::int64_t count(std::string_view side) const;

    std::optional<Stat> firstSound() const;
    std::optional<Stat> endToEnd() const;
    std::optional<Stat> recognize() const;
    std::optional<Stat> translate() const;
    std::optional<Stat> toRoom() const;
    std::optional<Stat> recognizeMine() const;

    // The plain-text report for support: title, engine, the run's minutes once begun, and four series.
    // Lines joined by a line feed, none at the end. Labels are looked up at the moment it is made.
    std::string report(std::string_view version, std::string_view engine) const;

    // "-" for none, else "p50 0.00s p95 0.00s n=0".
    static std::string statText(const std::optional<Stat>& stat);

private:
    void write(std::string_view type, nlohmann::json&& object);
};

}  // namespace ondrel
