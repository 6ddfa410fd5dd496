/*
 * Runs chat requests against a scripted HTTP server on virtual time, and checks what goes out, how
 * an answer becomes a value or a failure, and what stays behind in key state, pauses, call records
 * and log lines. A typical test picks a provider with useProvider, queues a ScriptedReply or
 * installs a handler, awaits client->chat, then reads server, calls and logLines(). Client, server
 * and clock are shared by the cases within a test, so loops reset state and advance the main loop
 * between chats. The plain TESTs at the end cover static helpers and failure values without a
 * client.
 */
#include "app/ai/ai_test_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ondrel {
namespace {

using nlohmann::json;
using testing::ScriptedReply;
using Priority = RivoZuvizo::Priority;
using Failure = AIFailure;
using namespace std::chrono_literals;

class TransportTest : public testing::AIClientTest {};

// These values reappear in the expected bodies of ChatBodiesPerProvider: content becomes the
// system message, instruction the user message, and maxTokens the 300. The text "user text" also
// serves as the marker that tells this test code's chats from connection checks, so changing it
// breaks both.
RivoZuvizo::ChatRequest textRequest(Priority p = Priority::notes) {
    RivoZuvizo::ChatRequest r;
    r.content = "system text";
    r.instruction = "user text";
    r.priority = p;
    r.maxTokens = 300;
    r.timeout = 10;
    return r;
}

// finish and usage are raw JSON fragments, so a string must bring its own quotes, and nullptr
// leaves the key out instead of writing null. For example, reply("long", "\"length\"") gives
// {"choices":[{"message":{"content":"long"},"finish_reason":"length"}]}. Parsing the spliced text
// makes a malformed fragment throw here, before it can reach the client.
std::string reply(const std::string& content, const char* finish = "\"stop\"", const char* usage = nullptr) {
    json doc = json::parse(std::string(R"({"choices":[{"message":{"content":)") + json(content).dump() + "}" +
                           (finish ? std::string(",\"finish_reason\":") + finish : "") + "}]" +
                           (usage ? std::string(",\"usage\":") + usage : "") + "}");
    return doc.dump();
}

// Even 201 and 204 must come back as failures, although the body sent with them is a readable
// reply.
TEST_F(TransportTest, StatusesMapToFailuresAndAuthorizationFollowsTheKey) {
    struct Case {
        int status;
        const char* retryAfter;
        std::optional<Failure> failure;
        // Compared for 429 rows alone. It is the header after parsing, without the random
        // addition, so "-3" is expected as 0.
        std::optional<double> retry;
    } cases[] = {
        {201, nullptr, Failure::http(201), std::nullopt},
        {204, nullptr, Failure::http(204), std::nullopt},
        {400, nullptr, Failure::http(400), std::nullopt},
        {401, nullptr, Failure::of(Failure::Kind::invalidKey), std::nullopt},
        {403, nullptr, Failure::of(Failure::Kind::invalidKey), std::nullopt},
        {404, nullptr, Failure::http(404), std::nullopt},
        {429, "7", Failure::of(Failure::Kind::rateLimited), 7.0},
        {429, "-3", Failure::of(Failure::Kind::rateLimited), 0.0},
        {429, nullptr, Failure::of(Failure::Kind::rateLimited), std::nullopt},
        {500, nullptr, Failure::http(500), std::nullopt},
    };
    useProvider(AIProvider::Kind::openrouter, "k-router");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A 401 or 403 leaves the key marked invalid, and an invalid key fails a chat before it is
        // sent. Without this reset the row after a refusal would not reach the server.
        client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::unchecked));
        auto r = ScriptedReply::json(c.status, reply("x"));
        if (c.retryAfter) r.withHeader("Retry-After", c.retryAfter);
        server.enqueue("POST", "/v1/chat/completions", r);
        // A text-only translate gives up on its first 429. A request that retried would meet the
        // server's successful default answer and hide the failure this row expects.
        auto result = await(client->chat(textRequest(Priority::translate)));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->failure(), c.failure);
        if (c.status == 429) {
            EXPECT_EQ(client->lastRetryAfter(), c.retry);
        }
        bool refused = c.status == 401 || c.status == 403;
        // Compared in both directions: a refusal must mark the key invalid, and the other
        // statuses, 429 and 500 included, must leave it alone.
        EXPECT_EQ(client->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid), refused);
        EXPECT_EQ(server.lastRequest()->header("Authorization"), "Bearer k-router");
        // 31 s lies just beyond the 30 s cap on a pause.
        mainLoop.advance(31s);  // let any rate-limit pause run out
    }
    auto lines = logLines();
    // The 500 came through the openrouter provider, yet its log line starts with "dora:", so
    // searching for the provider kind would miss it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dora: HTTP 500"), lines.end());

    // A nearby custom server without a stored key gets no Authorization header at all.
    useProvider(AIProvider::Kind::custom, std::nullopt);
    client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::unchecked));
    // key() has a value here although no key is stored, which lets the chat go out. An empty
    // optional would mean noKey, as the next test shows.
    ASSERT_EQ(client->key(), "");
    auto ok = await(client->chat(textRequest()));
    ASSERT_TRUE(ok && ok->ok());
    EXPECT_FALSE(server.lastRequest()->header("Authorization"));
}

TEST_F(TransportTest, UnusableCustomAddressFailsWithoutTraffic) {
    useProvider(AIProvider::Kind::custom, "k");
    config.base.reset();
    // A key is stored, but without a base address key() yields nothing. The chat therefore ends as
    // noKey, with neither a request nor a call record.
    EXPECT_FALSE(client->key());
    auto r = await(client->chat(textRequest()));
    EXPECT_EQ(r->failure(), Failure::of(Failure::Kind::noKey));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(calls.empty());
}

// Each provider has its own switch for turning reasoning off: thinking, reasoning,
// reasoning_effort or chat_template_kwargs. The openai body also differs in using
// max_completion_tokens and in carrying no temperature.
TEST_F(TransportTest, ChatBodiesPerProvider) {
    struct Case {
        AIProvider::Kind kind;
        bool json;
        // Audio turns the user content from a string into an array, with the audio part ahead of
        // the text part.
        bool audio;
        const char* body;
    } cases[] = {
        {AIProvider::Kind::dora, false, false,
         R"({"model":"Dora-3.1-flash","messages":[{"role":"system","content":"system text"},{"role":"user","content":"user text"}],
             "stream":false,"max_tokens":300,"temperature":0.2,"thinking":{"type":"disabled"}})"},
        {AIProvider::Kind::openrouter, true, false,
         R"({"model":"inclusionai/dora-3.1-flash","messages":[{"role":"system","content":"system text"},{"role":"user","content":"user text"}],
             "stream":false,"max_tokens":300,"temperature":0.2,"reasoning":{"enabled":false},"response_format":{"type":"json_object"}})"},
        {AIProvider::Kind::openai, false, false,
         R"({"model":"gpt-5.4-nano","messages":[{"role":"system","content":"system text"},{"role":"user","content":"user text"}],
             "stream":false,"max_completion_tokens":300,"reasoning_effort":"none"})"},
        {AIProvider::Kind::custom, false, true,
         R"({"model":"local-model","messages":[{"role":"system","content":"system text"},{"role":"user","content":[
             {"type":"audio_url","audio_url":{"url":"data:audio/wav;base64,UklGRg=="}},{"type":"text","text":"user text"}]}],
             "stream":false,"max_tokens":300,"temperature":0.2,"chat_template_kwargs":{"enable_thinking":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(AIProvider::rawValue(c.kind)));
        useProvider(c.kind, "k");
        auto r = textRequest();
        r.json = c.json;
        // Four bytes are enough to show the encoding with padding: "RIF" becomes "UklG" and the
        // remaining "F" becomes "Rg==", giving the "UklGRg==" in the expected data URL.
        if (c.audio) r.audio = std::string("RIFF");
        auto result = await(client->chat(r));
        ASSERT_TRUE(result && result->ok());
        // No reply is queued in this loop, so this is the fixture server's default answer.
        EXPECT_EQ(result->value(), "好的");
        // Comparing parsed documents ignores key order and the line breaks in the literals, but a
        // missing or additional field still fails.
        EXPECT_EQ(json::parse(server.lastRequest()->body), json::parse(c.body));
        mainLoop.advance(1s);
    }
}

TEST_F(TransportTest, RefusedTemplateKwargsAreDroppedUntilReconfigured) {
    useProvider(AIProvider::Kind::custom, "k");
    server.setHandler([](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
        if (r.path != "/v1/chat/completions") return std::nullopt;
        if (json::parse(r.body).contains("chat_template_kwargs")) return ScriptedReply::json(400, "{}");
        return ScriptedReply::json(200, reply("fine"));
    });
    auto first = await(client->chat(textRequest()));
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(first->value(), "fine");
    // One chat makes two requests: the first body has chat_template_kwargs and gets 400, the
    // second is resent without it and gets 200. The caller sees just the success.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(client->noTemplateKwargs());
    mainLoop.advance(1s);
    auto second = await(client->chat(textRequest()));
    ASSERT_TRUE(second && second->ok());
    EXPECT_EQ(server.requestCount(), 3u);  // sent once, without the field
    EXPECT_FALSE(json::parse(server.lastRequest()->body).contains("chat_template_kwargs"));
    auto lines = logLines();
    // Exactly one line is expected after two chats, because the refusal is remembered and the
    // second chat has nothing to report.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ai custom: chat_template_kwargs refused (HTTP 400), sent without it from now on"),
              1);

    // A server that refuses both forms fails with the first status; a 404 is not retried without the field.
    // Reconfiguring starts a connection check of its own, so only this test's chats are counted.
    auto chats = [&] {
        auto all = server.requests();
        // count_if returns a signed count. The cast keeps the differences below comparable with
        // unsigned literals.
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const testing::RecordedRequest& r) {
            return r.body.find("user text") != std::string::npos;
        }));
    };
    // Every check ends with one of these lines; the check the reconfiguring starts ends before the test does.
    auto checksEnded = [&] {
        const auto all = logLines();
        return std::count_if(all.begin(), all.end(), [](const std::string& l) {
            return l.starts_with("ai custom: check \u2192 ") || l.ends_with("check dropped") ||
                   l.ends_with("finished late, dropped");
        });
    };
    // Taken before reconfigure(), since the check it starts may log its end at any later point. A
    // count taken afterwards could already include that line, and the final wait would then not
    // end.
    const auto ended = checksEnded();
    client->reconfigure();
    EXPECT_FALSE(client->noTemplateKwargs());
    server.setHandler([](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
        if (r.path != "/v1/chat/completions") return std::nullopt;
        // The two forms get different statuses so that the result shows which answer is reported:
        // 422 belongs to the body with the field, 400 to the resend.
        return ScriptedReply::json(json::parse(r.body).contains("chat_template_kwargs") ? 422 : 400, "{}");
    });
    size_t before = chats();
    mainLoop.advance(1s);
    auto both = await(client->chat(textRequest()));
    EXPECT_EQ(both->failure(), Failure::http(422));
    server.setHandler([](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
        if (r.path != "/v1/chat/completions") return std::nullopt;
        return ScriptedReply::json(404, "{}");
    });
    mainLoop.advance(1s);
    size_t mid = chats();
    auto missing = await(client->chat(textRequest()));
    EXPECT_EQ(missing->failure(), Failure::http(404));
    // Exactly one request shows that 404 is not taken as a refusal of the field. The 422 chat
    // before it had to send both forms, hence at least 2 between before and mid.
    EXPECT_EQ(chats() - mid, 1u);
    EXPECT_GE(mid - before, 2u);
    EXPECT_TRUE(testing::runUntil([&] { return checksEnded() > ended; }));
}

// A missing finish_reason counts as hijacked for dora but is accepted for openrouter. The phrase
// "根据检索" gets a reply dropped at the start of the text and not further in, and a reply cut by
// "length" still succeeds.
TEST_F(TransportTest, RepliesAreReadAndSearchStyleRepliesDropped) {
    struct Case {
        AIProvider::Kind kind;
        std::string body;
        // A row sets either text or failure. The loop picks its checks by text, and the expected
        // outcome name by failure.
        std::optional<std::string> text;
        std::optional<Failure> failure;
    } cases[] = {
        {AIProvider::Kind::dora, reply("  \n hello \n"), "hello", std::nullopt},
        {AIProvider::Kind::dora, reply("no finish", nullptr), std::nullopt, Failure::of(Failure::Kind::hijacked)},
        {AIProvider::Kind::openrouter, reply("no finish", nullptr), "no finish", std::nullopt},
        {AIProvider::Kind::openrouter, reply("根据检索，答案是"), std::nullopt, Failure::of(Failure::Kind::hijacked)},
        {AIProvider::Kind::openrouter, reply("答案，根据检索"), "答案，根据检索", std::nullopt},
        {AIProvider::Kind::openrouter, reply("long", "\"length\""), "long", std::nullopt},
        {AIProvider::Kind::openrouter, R"({"choices":[]})", std::nullopt, Failure::of(Failure::Kind::parse)},
        {AIProvider::Kind::openrouter, R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt, Failure::of(Failure::Kind::parse)},
        {AIProvider::Kind::openrouter, R"({"choices":[{"message":{"content":null}}]})", std::nullopt, Failure::of(Failure::Kind::parse)},
        {AIProvider::Kind::openrouter, R"([1])", std::nullopt, Failure::of(Failure::Kind::parse)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        useProvider(c.kind, "k");
        // Emptied per case so that the size check below means one record for this chat. Dropped
        // and unreadable replies are recorded too, and are not retried.
        calls.clear();
        server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, c.body));
        auto r = await(client->chat(textRequest()));
        ASSERT_TRUE(r);
        if (c.text) {
            ASSERT_TRUE(r->ok());
            EXPECT_EQ(r->value(), *c.text);
        } else {
            EXPECT_EQ(r->failure(), c.failure);
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].outcome, c.failure ? c.failure->name() : "ok");
        mainLoop.advance(1s);
    }
    auto lines = logLines();
    // "finish=nil" ties this line to the dora row without a finish_reason; the reply dropped for
    // its wording had "stop".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dora: notes search-style reply dropped (finish=nil)"), lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // The elapsed time in the middle of the line varies, so just the start and the end are
        // matched. The size comparison must come before substr, because the unsigned subtraction
        // would wrap on a shorter line and substr would throw.
        const std::string suffix = " cut at max_tokens";
        return l.rfind("dora: notes ok ", 0) == 0 && l.size() > suffix.size() && l.substr(l.size() - suffix.size()) == suffix;
    }));
}

TEST_F(TransportTest, SuccessRecordCarriesTokensAndLogLine) {
    server.enqueue("POST", "/v1/chat/completions",
                   ScriptedReply::json(200, reply("ok", "\"stop\"", R"({"prompt_tokens":812,"completion_tokens":377})")));
    auto r = textRequest(Priority::speak);
    r.role = "heard-me";
    r.model = "Varo-3.0-rodud-erere";
    // Starts at a value no wait can have, so the check for 0.0 also proves that the callback ran.
    // Zero is exact because nothing is queued ahead of this first request.
    double queued = -1;
    r.onQueued = [&](double q) { queued = q; };
    auto result = await(client->chat(r));
    ASSERT_TRUE(result && result->ok());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].provider, "dora");
    // The request's own model replaces the provider's default, while the provider name in the
    // record stays "dora".
    EXPECT_EQ(calls[0].model, "Varo-3.0-rodud-erere");
    EXPECT_EQ(calls[0].role, "heard-me");
    EXPECT_EQ(calls[0].priority, "speak");
    EXPECT_EQ(calls[0].promptTokens, 812);
    EXPECT_EQ(calls[0].completionTokens, 377);
    EXPECT_EQ(queued, 0.0);
    auto lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("dora: speak ok ", 0) == 0 && l.find(" ms tokens=812/377") != std::string::npos;
    }));
    // Without usage the counts print as "?".
    mainLoop.advance(1s);
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, reply("ok")));
    ASSERT_TRUE(await(client->chat(textRequest()))->ok());
    lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("dora: notes ok") == 0 && l.find("tokens=?/?") != std::string::npos; }));
    // The record holds 0 for a missing count, where the log line prints "?".
    EXPECT_EQ(calls.back().promptTokens, 0);
}

TEST_F(TransportTest, NoKeyOrRefusedKeyFailsBeforeSending) {
    AIKey::cache("dora", std::nullopt);
    EXPECT_EQ(await(client->chat(textRequest()))->failure(), Failure::of(Failure::Kind::noKey));
    AIKey::cache("dora", "k");
    client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::invalid));
    EXPECT_EQ(await(client->chat(textRequest()))->failure(), Failure::of(Failure::Kind::invalidKey));
    client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::unchecked));
    // A simulated failure sets rateLimitedAt as a real 429 would, but sends nothing and leaves no
    // call record. The two checks at the end cover all three refusals at once.
    client->simulate = Failure::of(Failure::Kind::rateLimited);
    EXPECT_EQ(await(client->chat(textRequest()))->failure(), Failure::of(Failure::Kind::rateLimited));
    EXPECT_TRUE(client->rateLimitedAt.peek());
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(calls.empty());
}

// Audio makes the difference: a translate request with audio retries after 429, while a text-only
// one gives up at once.
TEST_F(TransportTest, AudioTranslateAnswered429FiveTimesRetriesOnTheSchedule) {
    // A fixed addition makes the waits exact: 1, 2, 4 and 8 s become 1.3, 2.3, 4.3 and 8.3. The
    // fifth 429 ends the call, so five calls produce four retry lines.
    client->jitter = [] { return 0.3; };
    for (int i = 0; i < 5; ++i) server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(429, "{}"));
    auto r = textRequest(Priority::translate);
    r.audio = std::string("RIFF....");
    auto origin = mainLoop.clock().now();
    auto result = await(client->chat(r));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->failure(), Failure::of(Failure::Kind::rateLimited));
    EXPECT_EQ(calls.size(), 5u);
    for (const auto& c : calls) EXPECT_EQ(c.outcome, "rateLimited");
    EXPECT_TRUE(client->rateLimitedAt.peek());
    auto lines = logLines();
    std::vector<std::string> retries;
    for (const auto& l : lines)
        if (l.find("429, retry in") != std::string::npos) retries.push_back(l);
    EXPECT_EQ(retries, (std::vector<std::string>{"dora: translate 429, retry in 1.3 s", "dora: translate 429, retry in 2.3 s",
                                                 "dora: translate 429, retry in 4.3 s", "dora: translate 429, retry in 8.3 s"}));
    // Each retry started no earlier than the pause its predecessor set.
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 5u);
    double elapsed = std::chrono::duration<double>(mainLoop.clock().now() - origin).count();
    // The four waits add up to 16.2 s of virtual time.
    EXPECT_GE(elapsed, 1.3 + 2.3 + 4.3 + 8.3);
}

TEST_F(TransportTest, NotesRetryAfterAboveThirtySecondsGivesUpAndPausesEveryone) {
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(429, "{}").withHeader("Retry-After", "45"));
    auto result = await(client->chat(textRequest(Priority::notes)));
    EXPECT_EQ(result->failure(), Failure::of(Failure::Kind::rateLimited));
    EXPECT_EQ(server.requestCount(), 1u);
    // The header asked for 45 s, but the pause set for the whole client is capped at 30. The call
    // gives up and does not come back earlier than the server asked.
    auto pause = std::chrono::duration<double>(*client->pausedUntil() - mainLoop.clock().now()).count();
    EXPECT_NEAR(pause, 30.0, 0.06);
    // A text-only translate request fails at once while paused; a notes request waits it out.
    auto fast = await(client->chat(textRequest(Priority::translate)));
    EXPECT_EQ(fast->failure(), Failure::of(Failure::Kind::rateLimited));
    EXPECT_EQ(server.requestCount(), 1u);
    auto sent = mainLoop.clock().now();
    // No reply is queued for this one, so once the pause is over it gets the default success.
    auto waited = await(client->chat(textRequest(Priority::notes)));
    ASSERT_TRUE(waited->ok());
    EXPECT_GE(std::chrono::duration<double>(mainLoop.clock().now() - sent).count(), pause - 0.06);
    // Giving up on a 429 leaves this mark set, as the audio test checks; after a success it must
    // be empty.
    EXPECT_FALSE(client->rateLimitedAt.peek());
}

TEST_F(TransportTest, PatientNotesRetriesFiveTimesThenSucceeds) {
    client->jitter = [] { return 0.0; };
    for (int i = 0; i < 5; ++i) server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(429, "{}"));
    auto r = textRequest(Priority::notes);
    r.patient = true;
    auto result = await(client->chat(r));
    ASSERT_TRUE(result && result->ok());
    // Five 429 answers and the success after them are six calls, one more than the audio translate
    // request is allowed.
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_FALSE(client->rateLimitedAt.peek());
    // A sixth 429 meets the 30-second entry plus a positive addition: the call gives up.
    client->jitter = [] { return 0.01; };
    // With an addition of 0.01 s the last wait would be 30.01 s, just over the cap, so the sixth
    // answer ends the call and no seventh request follows.
    for (int i = 0; i < 6; ++i) server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(429, "{}"));
    calls.clear();
    auto gaveUp = await(client->chat(r));
    EXPECT_EQ(gaveUp->failure(), Failure::of(Failure::Kind::rateLimited));
    EXPECT_EQ(calls.size(), 6u);
}

TEST(RetryAfter, Seconds) {
    using Date = RivoZuvizo::Date;
    // Wed, 16 Dec 2026 18:00:00 GMT
    Date now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(18);
    // Numbers may have blanks around them, dates count from now, and a negative or past value
    // becomes 0. Text that is neither, including a date without its time, gives no value. For the
    // last row, the year 2300 begins 10413792000 s after 1970 and now is 1797444000 s after it,
    // which leaves 8616348000.
    const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"7", 7.0},
        {" 2.5 ", 2.5},
        {"-3", 0.0},
        {"Wed, 16 Dec 2026 18:00:05 GMT", 5.0},
        {"Wed, 16 Dec 2026 17:59:00 GMT", 0.0},
        {"soon", std::nullopt},
        {"Wed, 16 Dec 2026", std::nullopt},
        {"Mon, 01 Jan 2300 00:00:00 GMT", 8616348000.0},  // beyond the system clock's nanoseconds
    };
    for (const auto& [header, expected] : cases) {
        auto got = RivoZuvizo::retryAfterSeconds(header, now);
        // This has to stop the test on a mismatch, because the comparison below dereferences
        // expected whenever got has a value.
        ASSERT_EQ(got.has_value(), expected.has_value()) << header.value_or("<none>");
        if (got) {
            EXPECT_NEAR(*got, *expected, 1e-6);
        }
    }
}

TEST(Multipart, GoldenBytes) {
    // The explicit length is needed because the data starts with a zero byte; built from the
    // literal alone, the string would be empty. Two bytes plus "RIFF" make 6.
    std::string file("\x00\x01RIFF", 6);
    // Fields come out in the order given, with the file last. The closing boundary differs from
    // the others by its trailing "--", and the line break before it belongs to the format, not to
    // the file.
    std::string body = RivoZuvizo::multipart({{"model", "whisper-1"}, {"temperature", "0"}}, file, "B0UND");
    std::string expected =
        "--B0UND\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
        "--B0UND\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n"
        "--B0UND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
        file + "\r\n--B0UND--\r\n";
    EXPECT_EQ(body, expected);
    // Without fields the body still holds the file part and the closing boundary.
    EXPECT_EQ(RivoZuvizo::multipart({}, "x", "b"),
              "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\nx\r\n--b--\r\n");
}

TEST(FailureNames, LogNames) {
    EXPECT_EQ(RivoZuvizo::name(Failure::http(503)), "http503");
    EXPECT_EQ(RivoZuvizo::name(Failure::http(0)), "http0");
    EXPECT_EQ(RivoZuvizo::name(Failure::of(Failure::Kind::noKey)), "noKey");
    EXPECT_EQ(RivoZuvizo::name(Failure::of(Failure::Kind::rateLimited)), "rateLimited");
    // Equality takes in the status as well as the kind. The failure comparisons in the tests above
    // depend on that to tell, say, 422 from 400.
    EXPECT_EQ(Failure::http(400), Failure::http(400));
    EXPECT_FALSE(Failure::http(400) == Failure::http(404));
}

}  // namespace
}  // namespace ondrel
