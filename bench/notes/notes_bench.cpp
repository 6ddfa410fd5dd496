// The notes engine's own work around a request: the final prompt of a 2,000-line meeting, reading a
// 6000-token reply (beside a plain JSON parse of the same text), and cutting a three-hour meeting into parts.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/notes/notes_engine.h"
#include "app/records/transcript_export.h"
#include "platform/storage/json_coding.h"

namespace {

using namespace ondrel;
using nlohmann::json;

// Must be at least 2, because meeting() divides by kLines - 1 to space the lines.
constexpr int kLines = 2000;
constexpr double kThreeHours = 3 * 3600;

// 2,000 lines over three hours, two numbered voices on the other side.
std::vector<TranscriptLine> meeting() {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < kLines; ++i) {
        TranscriptLine l;
        l.id = "l" + std::to_string(i);
        l.t = i * kThreeHours / (kLines - 1);
        l.speaker = i % 3 == 0 ? "me" : "them";
        l.src = i % 2 ? "我们下周评审之后再发布，预算的问题要先解决。" : "We should ship the release next week after the review.";
        if (l.speaker == "them") l.voice = i % 2;
        lines.push_back(std::move(l));
    }
    return lines;
}

// Keeps the order of the lines, so entry i is the start time of line i.
std::vector<double> times(const std::vector<TranscriptLine>& lines) {
    std::vector<double> out;
    for (const auto& l : lines) out.push_back(l.t);
    return out;
}

// Labels step by 7 from the first one: evidence(211, 3) gives L211, L218 and L225.
std::vector<std::string> evidence(int from, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back("L" + std::to_string(from + i * 7));
    return ids;
}

// About 6000 tokens of notes: 24 KB of JSON, most of it Chinese text.
std::string reply() {
    json topics = json::array();
    for (int t = 0; t < 24; ++t) {
        json points = json::array();
        for (int p = 0; p < 4; ++p)
            points.push_back({{"text", "第" + std::to_string(t) + "个话题的要点：预算、招聘和路线图的安排"},
                              {"evidence", evidence(t * 100 + p * 10 + 1, 3)}});
        // A braced list becomes a JSON object when each item is a pair starting with a string, and
        // an array otherwise.
        json topic = {{"start", t * 600},
                      {"title", "话题 " + std::to_string(t) + "（第三季度）"},
                      {"summary", "讨论了第三季度的预算超支、招聘放缓和下一步的产品路线图安排。"},
                      {"points", points},
                      {"evidence", evidence(t * 100 + 1, 5)},
                      {"fishbone", nullptr}};
        // Topics 0, 4, 8, 12, 16 and 20 get a fishbone of four branches 30 s apart; the others
        // keep the null set above. Branch 2 of topic 4 has t = 2460.
        if (t % 4 == 0) {
            json branches = json::array();
            for (int b = 0; b < 4; ++b)
                branches.push_back({{"label", "原因 " + std::to_string(b)}, {"detail", "差旅和外包费用太高"},
                                    {"t", t * 600 + b * 30}, {"evidence", evidence(t * 100 + b + 2, 2)}});
            topic["fishbone"] = {{"question", "为什么预算超支"}, {"branches", branches}};
        }
        topics.push_back(topic);
    }
    json items = json::array();
    for (int i = 0; i < 5; ++i) items.push_back({{"text", "结论：冻结第四季度的招聘计划，先解决预算问题 " + std::to_string(i)},
                                                 {"evidence", evidence(i * 300 + 1, 4)}});
    json todos = json::array();
    for (int i = 0; i < 5; ++i)
        todos.push_back({{"text", "更新路线图并在下周评审 " + std::to_string(i)}, {"owner", "说话人2"},
                         {"evidence", evidence(i * 300 + 5, 2)}});
    // The two strings under "heard" are not pairs, so they become an array.
    json terms = json::array();
    for (int i = 0; i < 10; ++i)
        terms.push_back({{"name", "OKR" + std::to_string(i)}, {"note", "目标与关键成果"}, {"heard", {"偶尔", "欧克"}}});
    json doc = {{"title", "季度预算评审"},
                {"summary", "会议讨论了第三季度预算超支、招聘放缓和第四季度的路线图，决定先冻结招聘。"},
                {"topics", topics},
                {"conclusions", items},
                {"todos", todos},
                {"terms", terms}};
    // The fence adds 12 bytes around the compact JSON and holds no braces, which lets
    // BM_PlainJsonParse find the object by its outermost ones.
    return "```json\n" + doc.dump() + "\n```";
}

void BM_FinalPrompt(benchmark::State& state) {
    const auto lines = meeting();
    // This flag is shared by the whole program, so it is put back to false after the loop;
    // benchmarks that run later build their prompts with it off.
    TranscriptExport::voices = true;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = NotesEngine::prompt(MeetingNotes{}, lines, 0, "Simplified Chinese", true, {{1, "Ann"}}, 0, std::nullopt);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    TranscriptExport::voices = false;
    state.counters["prompt_bytes"] = double(bytes);
}
BENCHMARK(BM_FinalPrompt)->Unit(benchmark::kMicrosecond);

void BM_ParseReply(benchmark::State& state) {
    const auto text = reply();
    // Built before the loop, so that only the parse is timed.
    const auto t = times(meeting());
    for (auto _ : state) {
        auto notes = NotesEngine::parse(text, t, 0);
        benchmark::DoNotOptimize(notes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["reply_bytes"] = double(text.size());
}
BENCHMARK(BM_ParseReply)->Unit(benchmark::kMicrosecond);

// The anchor: the platform JSON reader alone over the same object.
void BM_PlainJsonParse(benchmark::State& state) {
    const auto text = reply();
    // The + 1 keeps the closing brace. The view borrows from text, which therefore has to outlive
    // the loop.
    const std::string_view object = std::string_view(text).substr(text.find('{'), text.rfind('}') - text.find('{') + 1);
    for (auto _ : state) {
        auto doc = platform::storage::decodeJson(object);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(object.size()));
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMicrosecond);

// Cutting a three-hour meeting into parts and building each part's prompt.
void BM_PartsOfThreeHours(benchmark::State& state) {
    const auto lines = meeting();
    std::size_t count = 0;
    for (auto _ : state) {
        auto parts = NotesEngine::parts(lines);
        count = parts.size();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::vector<TranscriptLine> upTo(lines.begin(), lines.begin() + long(parts[i].second));
            // Parts are numbered from 1 here, while i counts from 0.
            auto text = NotesEngine::prompt(MeetingNotes{}, upTo, parts[i].first, "Simplified Chinese", true, {}, 0,
                                            NotesEngine::Part{int(i + 1), int(parts.size())});
            benchmark::DoNotOptimize(text);
        }
    }
    state.counters["parts"] = double(count);
}
BENCHMARK(BM_PartsOfThreeHours)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
