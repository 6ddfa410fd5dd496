// Long meetings: each part noted on its own, concurrently, then one request merges the parts' notes.

#include <nlohmann/json.hpp>

#include "app/ai/rivo_zuvizo.h"
#include "app/notes/notes_engine.h"
#include "app/notes/notes_internal.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/json_coding.h"

namespace ondrel {

namespace rt = platform::runtime;

namespace {

// Deeper replies are not written back: the encoder recurses once per level.
constexpr int kMaxDepth = 200;

// Shared by the askPart tasks of one longFinal call. Each task writes only the slot of its own
// part, so replies stay in meeting order whatever order they arrive in. An empty slot means that
// part got no reply.
struct PartReplies {
    std::vector<std::optional<std::string>> replies;
    // Parts that have not reported yet. It is a plain counter without a lock, so the tasks must
    // not run at the same time on different threads.
    std::size_t left = 0;
    rt::Promise<void> done;
};

// Runs detached from the loop that spawns it, so it takes everything by value or shared pointer; a
// reference to a loop variable would dangle at the first suspension.
rt::Task<void> askPart(std::shared_ptr<RivoZuvizo> dora, RivoZuvizo::ChatRequest request,
                       std::shared_ptr<PartReplies> collected, std::size_t index) {
    // Every part must report, or the path would wait for it forever.
    try {
        auto reply = co_await dora->chat(std::move(request));
        if (reply) collected->replies[index] = reply.value();
    } catch (...) {
    }
    // Reached after a reply, an error or an exception alike, so the count falls exactly once per
    // part and the last one wakes longFinal.
    if (--collected->left == 0) collected->done.resolve();
}

// The part's reply object without its topics, as compact JSON; nothing when it cannot be written back.
std::optional<std::string> withoutTopics(std::string_view reply) {
    // Taking the first opening brace to the last closing one drops any text the model put around
    // the object.
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view span = reply.substr(open, close - open + 1);
    if (!platform::storage::jsonDepthWithin(span, kMaxDepth)) return std::nullopt;
    auto object = platform::storage::decodeJson(span);
    if (!object || !object->is_object()) return std::nullopt;
    // longFinal keeps the parsed topics itself and the merge prompt asks for none, so sending them
    // again would only lengthen the request.
    object->erase("topics");
    platform::storage::JsonEncodeOptions compact;
    compact.pretty = false;
    return platform::storage::encodeJson(*object, compact);
}

}  // namespace

rt::Task<std::optional<MeetingNotes>> NotesEngine::longFinal(std::vector<TranscriptLine> lines,
                                                             std::map<int, std::string> names, std::string language,
                                                             double startedAt) {
    // Holds the engine alive across the awaits below, even if its other owners let go meanwhile.
    auto self = shared_from_this();
    const auto ranges = parts(lines);
    const std::size_t n = ranges.size();
    // One part or none leaves nothing to merge.
    if (n < 2) co_return std::nullopt;
    const auto started = rt::RunLoop::main().now();
    const std::vector<double> times = lineTimes(lines);
    const std::string of = std::to_string(n);

    auto [promise, future] = rt::makePromise<void>();
    // The count starts at n before any task is spawned, so a part that finishes at once cannot
    // resolve the promise early.
    auto collected = std::make_shared<PartReplies>(PartReplies{std::vector<std::optional<std::string>>(n), n, promise});
    for (std::size_t i = 0; i < n; ++i) {
        auto [lower, upper] = ranges[i];
        // The prompt gets the lines from the start of the meeting, not just this part, and `lower`
        // marks where the part begins. Line ids therefore count through the whole meeting: a part
        // starting at index 200 opens with L201, and its evidence can be looked up in `times`.
        std::vector<TranscriptLine> upTo(lines.begin(), lines.begin() + long(upper));
        std::string text = prompt(MeetingNotes{}, upTo, lower, language, true, names, 0, Part{int(i + 1), int(n)});
        rt::spawn(askPart(dora_, notesRequest(std::move(text), "Write the notes for this part. Write them in " +
                                                                   language + ".", false),
                          collected, i));
    }
    co_await future;

    // Topics kept per part: 4 each for two parts, 2 each for three or more. It follows the same
    // formula as topicBudget, so the limit the prompt states and the one applied here must change
    // together.
    const int cap = n < 5 ? int(8 / n) : 2;
    std::vector<std::string> partTexts;
    std::vector<NoteTopic> topics;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& reply = collected->replies[i];
        std::optional<MeetingNotes> parsed;
        if (reply) parsed = parse(*reply, times, startedAt);
        // A single bad part gives up the whole path, since a merge without it would silently skip
        // a stretch of the meeting.
        if (!parsed || parsed->topics.empty() || reply->find('{') == std::string::npos ||
            reply->find('}') == std::string::npos) {
            debugLog("notes: final part " + std::to_string(i + 1) + "/" + of + " failed, one pass instead");
            co_return std::nullopt;
        }
        auto text = withoutTopics(*reply);
        if (!text) co_return std::nullopt;
        partTexts.push_back(std::move(*text));
        // The range's upper end is exclusive, so the line before it is the last of this part.
        auto thin = thinned(parsed->topics, cap, lines[ranges[i].second - 1].t);
        topics.insert(topics.end(), thin.begin(), thin.end());
    }

    // The same test prompt uses to choose the owner wording, here over the whole transcript.
    const bool voices = TranscriptExport::voices && !SpeakerLabels::numbers(lines).empty();
    const std::string merge = mergePrompt(partTexts, lines, language, voices);
    const std::string failed = "notes: merging " + of + " parts failed, one pass instead";
    // Only a reply in the wrong language earns the second attempt; a failed request or an
    // unreadable reply leaves the loop at once.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto reply = co_await dora_->chat(notesRequest(merge, "Merge the notes. Write them in " + language + ".", false));
        std::optional<MeetingNotes> merged;
        if (reply) merged = parse(reply.value(), times, startedAt);
        if (!merged) break;
        // The parts' topics replace whatever the merge reply returned, before the language check,
        // so that check sees the notes as they will be handed back.
        merged->topics = topics;
        if (written(*merged, language)) {
            long long seconds =
                std::chrono::duration_cast<std::chrono::seconds>(rt::RunLoop::main().now() - started).count();
            debugLog("notes: final in " + of + " parts → " + std::to_string(merged->topics.size()) + " topics in " +
                     std::to_string(seconds) + " s");
            co_return merged;
        }
        debugLog("notes: merged reply not in " + language + " (attempt " + std::to_string(attempt) + "), dropped");
    }
    debugLog(failed);
    co_return std::nullopt;
}

}  // namespace ondrel
