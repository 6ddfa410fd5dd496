#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/ai/ai_test_fixture.h"
#include "app/notes/notes_engine.h"
#include "app/notes/notes_internal.h"
#include "app/notes/notes_test_support.h"
#include "app/records/session_store.h"

namespace ondrel {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedReply;
using State = NotesEngine::State;
using namespace notes_test;
using namespace std::chrono_literals;

const std::string kChat = "/v1/chat/completions";
// Final and live one-pass requests both end in this user message, so a test tells them apart by
// the system prompt. Requests for a part or a merge begin differently, which the long-meeting
// handler relies on.
const std::string kUpdate = "Update the notes. Write them in Simplified Chinese.";

// A chat completion whose message is `content`.
ScriptedReply completion(const std::string& content, bool finished = true) {
    // The explicit json::array keeps the single choice inside a list, since nlohmann::json decides
    // from the shape of a brace list whether it becomes an object or an array.
    json doc = {{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
    // Without a finish_reason the client does not accept the reply as a normal completion: the
    // failure table expects such a reply to be logged as "hijacked".
    if (finished) doc["choices"][0]["finish_reason"] = "stop";
    return ScriptedReply::json(200, doc.dump());
}

std::string notesReply(const std::string& summary, const std::vector<std::string>& topicTitles = {},
                       std::optional<std::string> title = "预算评审") {
    // Starts as an explicit empty array, because a default json value would be written as null
    // when there are no titles.
    json topics = json::array();
    for (std::size_t i = 0; i < topicTitles.size(); ++i)
        topics.push_back({{"title", topicTitles[i]}, {"summary", "讨论。"}, {"evidence", {"L" + std::to_string(i + 1)}},
                          {"points", {{{"text", topicTitles[i] + "要点"}, {"evidence", {"L1"}}}}}});
    json doc = {{"summary", summary}, {"topics", topics}, {"conclusions", json::array()}, {"todos", json::array()},
                {"terms", json::array()}};
    // The key is added only when there is a title, so nullopt gives a reply with no title field at
    // all, not a null one. The tests for keeping the previous title depend on that.
    if (title) doc["title"] = *title;
    return doc.dump();
}

// A recorded request split into its two messages. Both strings stay empty when the body is not
// JSON or has no messages.
struct Sent {
    std::string system, user;
    json body;
};

Sent sent(const RecordedRequest& r) {
    Sent s;
    s.body = json::parse(r.body, nullptr, false);
    if (s.body.is_discarded() || !s.body.contains("messages")) return s;
    s.system = s.body["messages"][0].value("content", "");
    s.user = s.body["messages"][1].value("content", "");
    return s;
}

// Holds the stand-in's replies while closed, so a pass stays in flight.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    // Counts calls of both pass() and gather(), but only gather() reads it. It keeps growing until
    // reset().
    int arrived = 0;

    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    // Needed between rounds that use gather(): after one round of three the count stands at 3, so
    // the next round's first request would go straight through without waiting for the others.
    void reset() {
        std::lock_guard lock(mutex);
        arrived = 0;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // The result is ignored on purpose of going on: after 20 s the request is let through
        // anyway, so a test that never opens the gate ends in failed checks and not in a hang.
        changed.wait_for(lock, 20s, [&] { return open; });
    }
    // Waits (on the stand-in's thread) until `count` requests arrived; false when they did not.
    bool gather(int count) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // Each arrival wakes the waiters, so with count 3 the first two threads sleep until the
        // third raises the count, and then all see the condition met.
        return changed.wait_for(lock, 20s, [&] { return arrived >= count; });
    }
};

class NotesEngineTest : public testing::AIClientTest {
protected:
    NotesEngineTest() {
        config.provider.spacing = 0;
        // The store's default initializer has already run when the constructor body starts, so the
        // engine gets a ready store.
        engine = NotesEngine::create(client, store);
        // Records the path of generatingID with repeats folded together. The trail starts with
        // nullopt, the value before any pass, so a single pass for A reads nullopt, A, nullopt.
        generating = engine->generatingID.sink([this](const std::optional<std::string>& id) {
            if (generatingTrail.empty() || generatingTrail.back() != id) generatingTrail.push_back(id);
        }, true);
    }
    ~NotesEngineTest() override {
        // Opening the gate first frees a handler still blocked in pass(). The handler is then
        // dropped while this object's members are alive, since the server belongs to the base
        // fixture and outlives them.
        gate->release();
        server.setHandler(nullptr);
    }

    void add(const std::string& id, std::vector<TranscriptLine> lines, std::optional<MeetingNotes> notes = std::nullopt) {
        Session s;
        s.id = id;
        s.title = "会议";
        // A fixed start on the virtual clock gives each record the same date from run to run,
        // which prompts compared with stored text need.
        s.startedAt = platform::runtime::VirtualClock::defaultStart();
        s.lines = std::move(lines);
        s.notes = std::move(notes);
        // A failed assertion here returns from add() only; the calling test goes on.
        ASSERT_TRUE(store->adopt(s));
    }

    // The record must exist, because the lookup is dereferenced unchecked. A record that exists
    // but has no notes gives nullopt.
    std::optional<MeetingNotes> stored(const std::string& id) { return store->session(id)->notes; }

    // Runs posted work, passes and the queue until nothing runs or waits.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            mainLoop.runUntilIdle();
            if (!engine->inFlight() && engine->pendingFinals().empty()) return;
            drive([&] { return !engine->inFlight(); });
        }
        ADD_FAILURE() << "the notes passes did not settle";
    }

    // Starts a gated final pass for `id` and waits until its request reached the stand-in.
    void holdFinal(const std::string& id) {
        gate->close();
        // The handler takes its own reference to the gate, so the gate lives as long as a blocked
        // thread needs it. Returning nullopt once released leaves the answer to the enqueued or
        // default reply.
        server.setHandler([g = gate](const RecordedRequest&) -> std::optional<ScriptedReply> {
            g->pass();
            return std::nullopt;
        });
        engine->generate(id);
        ASSERT_TRUE(requestsArrived(1));
        ASSERT_TRUE(engine->inFlight());
    }

    // A's final pass runs, held by the gate; final passes of `queued` wait behind it.
    void queueBehindA(const std::vector<std::string>& queued) {
        add("A", shortMeeting());
        for (const auto& id : queued) add(id, shortMeeting());
        // A is in flight before the others are requested, so they wait in the order given and none
        // of them can become the running pass.
        holdFinal("A");
        for (const auto& id : queued) engine->generate(id);
        mainLoop.runUntilIdle();
    }

    // Opens the gate with a usable reply for every request and lets the queue run out.
    void answerEverything() {
        // The default reply is set before the gate opens; a held request looks for its answer as
        // soon as it is released.
        server.setDefault("POST", kChat, completion(notesReply("讨论了预算。", {"预算"})));
        gate->release();
        settle();
    }

    // The stand-in records requests on its own threads, which do not wake the loop: poll.
    bool requestsArrived(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Running the loop in 2 ms slices does two jobs: it lets the client get its request out,
        // and it returns often enough to look at the count again.
        while (server.requestCount() < count && std::chrono::steady_clock::now() < deadline)
            mainLoop.loop().runUntil([&] { return server.requestCount() >= count; }, 2ms);
        return server.requestCount() >= count;
    }

    std::vector<std::string> notesLog() const {
        // Keeps only lines that start with "notes: ", so what the client logs about its own calls
        // does not disturb exact comparisons.
        std::vector<std::string> out;
        for (const auto& l : logLines())
            if (l.rfind("notes: ", 0) == 0) out.push_back(l);
        return out;
    }

    std::vector<Sent> requests() const {
        std::vector<Sent> out;
        for (const auto& r : server.requests()) out.push_back(sent(r));
        return out;
    }

    std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>(dirs.root() / "Sessions");
    std::shared_ptr<NotesEngine> engine;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::vector<std::optional<std::string>> generatingTrail;
    // Declared after the trail its callback writes to, so it is destroyed first and cannot be
    // called with the trail already gone.
    platform::runtime::Subscription generating;
};

TEST(NotesRequestTest, EveryNotesRequestAsksTheSameWay) {
    // Patience is the one setting a caller chooses; the remaining fields must come out the same
    // for both values.
    for (bool patient : {true, false}) {
        auto r = notesRequest("content", "instruction", patient);
        EXPECT_EQ(r.content, "content");
        EXPECT_EQ(r.instruction, "instruction");
        EXPECT_EQ(r.priority, RivoZuvizo::Priority::notes);
        EXPECT_TRUE(r.json);
        EXPECT_EQ(r.maxTokens, 6000);
        EXPECT_EQ(r.timeout, 90);
        EXPECT_FALSE(r.model);
        EXPECT_FALSE(r.audio);
        EXPECT_FALSE(r.role);
        EXPECT_FALSE(r.onQueued);
        EXPECT_EQ(r.patient, patient);
    }
}

TEST_F(NotesEngineTest, FinalPassSendsTheExactPromptAndSavesTheNotes) {
    add("A", shortMeeting());
    // The reply is wrapped in a code fence, so this pass also shows that the JSON is found inside
    // surrounding text.
    server.enqueue("POST", kChat, completion("```json\n" + notesReply("讨论了预算。", {"预算"}) + "\n```"));
    engine->generate("A");
    settle();

    auto sentRequests = requests();
    ASSERT_EQ(sentRequests.size(), 1u);
    const auto& r = sentRequests[0];
    EXPECT_EQ(r.system, golden("final_prompt.txt"));
    EXPECT_EQ(r.user, kUpdate);
    EXPECT_EQ(r.body["max_tokens"], 6000);
    EXPECT_EQ(r.body["response_format"], (json{{"type", "json_object"}}));
    EXPECT_EQ(r.body["stream"], false);
    EXPECT_EQ(r.body["messages"][0]["role"], "system");
    EXPECT_EQ(r.body["messages"][1]["role"], "user");
    // The client's own record of the call: the notes priority and role.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].priority, "notes");
    EXPECT_EQ(calls[0].role, "notes");

    auto notes = stored("A");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "预算评审");
    EXPECT_EQ(notes->summary, "讨论了预算。");
    EXPECT_EQ(notes->covered, 3);
    EXPECT_TRUE(notes->final);
    EXPECT_EQ(notes->updatedAt, mainLoop.clock().date());
    ASSERT_EQ(notes->topics.size(), 1u);
    // The topic cites L1 as evidence, and its start is the time of that line, which is 0.
    EXPECT_EQ(notes->topics[0].start, 0);
    EXPECT_EQ(engine->state.peek(), State::idle);
    EXPECT_EQ(generatingTrail, (std::vector<std::optional<std::string>>{std::nullopt, "A", std::nullopt}));
    EXPECT_EQ(notesLog(), (std::vector<std::string>{"notes: final update 3 new lines → 1 topics, 0 terms in 0 s"}));
    // Not the shown record: the engine's own notes stay empty.
    EXPECT_EQ(engine->notes.peek(), MeetingNotes{});
}

// The stored notes cover four of the six lines, so the prompt offers two new ones and covered
// moves from 4 to 6. The reply returns only two topics, yet four are saved: the settled ones stay
// in front and the returned ones follow.
TEST_F(NotesEngineTest, LivePassShowsSettledTopicsAndMergesTheReply) {
    add("L", liveMeeting(), liveNotes());
    json reply = json::parse(notesReply("新的摘要。", {"路线图", "发布"}, std::nullopt));
    reply["topics"][0]["points"] = {{{"text", "冻结招聘"}, {"evidence", {"L6"}}}};
    server.enqueue("POST", kChat, completion(reply.dump()));
    // Awaited directly, without the queue; with no upper line given, the pass reaches to the end
    // of the transcript.
    await(engine->update("L", false, std::nullopt));

    auto sentRequests = requests();
    ASSERT_EQ(sentRequests.size(), 1u);
    EXPECT_EQ(sentRequests[0].system, golden("live_prompt.txt"));
    EXPECT_EQ(sentRequests[0].user, kUpdate);
    EXPECT_EQ(sentRequests[0].body["max_tokens"], 6000);

    auto notes = stored("L");
    ASSERT_TRUE(notes);
    std::vector<std::string> titles;
    for (const auto& t : notes->topics) titles.push_back(t.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"开场", "预算", "路线图", "发布"}));
    EXPECT_EQ(notes->topics[1], liveNotes().topics[1]);  // settled topics stay as they were
    EXPECT_EQ(notes->title, "预算评审");                   // the reply had none
    EXPECT_FALSE(notes->final);
    EXPECT_EQ(notes->covered, 6);
    EXPECT_EQ(notesLog(), (std::vector<std::string>{"notes: live update 2 new lines → 4 topics, 0 terms in 0 s"}));
}

TEST_F(NotesEngineTest, OnlyFinalPassesArePatient) {
    // A refusing service: a final pass retries six times, a live pass three.
    add("A", shortMeeting());
    // A default reply, not an enqueued one, so that each repeat of the request is refused as well.
    server.setDefault("POST", kChat, ScriptedReply::json(429, R"({"error":{"message":"slow down"}})"));
    engine->generate("A");
    settle();
    EXPECT_EQ(server.requestCount(), 6u);  // waits of 1, 2, 4, 8 and 16 s; 30 s and more is given up
    EXPECT_EQ(engine->state.peek(), State::rateLimited);
    mainLoop.advance(31s);
    await(engine->update("A", false, std::nullopt));
    // The count runs on from the final pass: 10 - 6 = 4 requests for the live pass, the first and
    // three repeats, against the first and five repeats before.
    EXPECT_EQ(server.requestCount(), 10u);
    EXPECT_EQ(engine->state.peek(), State::rateLimited);
    // Being rate limited shows in the state only; no notes line is logged for it.
    EXPECT_TRUE(notesLog().empty());
}

TEST_F(NotesEngineTest, NothingToNoteOrNoKeyChangesNothing) {
    add("E", {});
    // A record without lines ends its pass before anything is sent: the state stays idle and no
    // empty notes are saved.
    engine->generate("E");
    settle();
    EXPECT_EQ(engine->state.peek(), State::idle);
    EXPECT_FALSE(engine->generatingID.peek());
    EXPECT_FALSE(stored("E"));

    add("A", shortMeeting());
    client->hideKey = true;
    engine->generate("A");
    settle();
    EXPECT_EQ(engine->state.peek(), State::noKey);
    EXPECT_FALSE(engine->generatingID.peek());
    // Covers both halves of the test, the empty record and the hidden key, since the count starts
    // at 0.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(notesLog().empty());
}

TEST_F(NotesEngineTest, FinalRequestsQueueOnceAndRunInOrder) {
    add("A", shortMeeting());
    add("B", shortMeeting());
    holdFinal("A");
    engine->generate("B");
    engine->generate("B");
    engine->generate("A");  // asked again while it runs: once more after it
    mainLoop.runUntilIdle();
    // B was asked for twice but waits once. A is queued although it is running, because the
    // running pass is not itself an entry in the queue.
    EXPECT_EQ(engine->pendingFinals(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(engine->generatingID.peek(), "A");
    // A live request while a pass runs is dropped.
    await(engine->update("B", false, std::nullopt));
    EXPECT_EQ(engine->pendingFinals().size(), 2u);

    answerEverything();
    EXPECT_EQ(server.requestCount(), 3u);
    // The id is cleared between two passes, so views see nothing being generated for a moment
    // before the next record is announced.
    EXPECT_EQ(generatingTrail, (std::vector<std::optional<std::string>>{std::nullopt, "A", std::nullopt, "B",
                                                                         std::nullopt, "A", std::nullopt}));
    EXPECT_TRUE(stored("B"));
    EXPECT_EQ(engine->state.peek(), State::idle);
}

TEST_F(NotesEngineTest, QueuedPassOfARemovedRecordStartsTheNextOne) {
    queueBehindA({"B", "C"});
    // B is removed while it waits, so its pass ends before it begins. It must still hand the queue
    // on, or C would never run. The two requests are A's and C's, and B does not appear in the
    // trail.
    store->remove("B");
    answerEverything();
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(stored("C"));
    EXPECT_FALSE(engine->generatingID.peek());
    EXPECT_EQ(generatingTrail, (std::vector<std::optional<std::string>>{std::nullopt, "A", std::nullopt, "C", std::nullopt}));
}

TEST_F(NotesEngineTest, QueuedPassesWithoutAKeyReleaseTheQueue) {
    queueBehindA({"B", "C"});
    // A's request is already out when the key disappears, so A still completes and accounts for
    // the single request. B and C each stop at the key check, and each must leave the queue for it
    // to become empty.
    client->hideKey = true;
    answerEverything();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(engine->state.peek(), State::noKey);
    EXPECT_TRUE(engine->pendingFinals().empty());
    EXPECT_FALSE(engine->generatingID.peek());
}

TEST_F(NotesEngineTest, LivePassDoesNotKeepAQueuedRecordGenerating) {
    // While a live pass runs, the first queued record is the one being generated; when its pass cannot start,
    // it must not stay so.
    add("A", shortMeeting());
    add("B", shortMeeting());
    gate->close();
    server.setHandler([g = gate](const RecordedRequest&) -> std::optional<ScriptedReply> {
        g->pass();
        return std::nullopt;
    });
    // Spawned and not awaited, because the pass stays blocked at the gate while the test goes on.
    auto live = platform::runtime::spawn(engine->update("A", false, std::nullopt));
    ASSERT_TRUE(requestsArrived(1));
    engine->generate("B");
    mainLoop.runUntilIdle();
    // A live pass does not announce its own record here, so the id shown is the one waiting in the
    // queue.
    EXPECT_EQ(engine->generatingID.peek(), "B");
    store->remove("B");
    answerEverything();
    EXPECT_TRUE(live.isDone());
    EXPECT_FALSE(engine->generatingID.peek());
}

TEST_F(NotesEngineTest, FailuresMapToStatesAndKeepTheStoredNotes) {
    testing::AIServiceStandIn closed;
    const std::string closedBase = closed.url("/v1/");
    closed.stop();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        State state;
        std::vector<std::string> log;
        // What is left of the state after the record is shown again: states about the key persist,
        // while rateLimited, unreachable and failed give way to idle.
        State afterShow;
        std::size_t requests = 1;
    };
    std::vector<Case> cases = {
        {"invalid key", [&] { server.enqueue("POST", kChat, ScriptedReply::json(401, "{}")); }, State::invalidKey, {},
         State::invalidKey},
        {"rate limited", [&] {
             // Asking for 120 s is beyond the longest wait the client accepts, so even a patient
             // final pass gives up after one request.
             server.enqueue("POST", kChat, ScriptedReply::json(429, "{}").withHeader("Retry-After", "120"));
         }, State::rateLimited, {}, State::idle},
        {"no key said by the client", [&] { client->simulate = AIFailure::of(AIFailure::Kind::noKey); }, State::noKey,
         {}, State::noKey, 0},
        {"time-out", [&] { client->simulate = AIFailure::of(AIFailure::Kind::timeout); }, State::unreachable,
         {"notes: update can't reach the service"}, State::idle, 0},
        {"network", [&] { config.base = Url::parse(closedBase); }, State::unreachable,
         {"notes: update can't reach the service"}, State::idle, 0},
        {"server error", [&] { server.enqueue("POST", kChat, ScriptedReply::json(503, "{}")); }, State::failed,
         {"notes: update failed http503"}, State::idle},
        {"search-style reply", [&] { server.enqueue("POST", kChat, completion(notesReply("讨论。"), false)); },
         State::failed, {"notes: update failed hijacked"}, State::idle},
        {"not a completion", [&] { server.enqueue("POST", kChat, ScriptedReply::json(200, R"({"id":1})")); },
         State::failed, {"notes: update failed parse"}, State::idle},
        {"no JSON in the reply", [&] { server.enqueue("POST", kChat, completion("抱歉，我写不了。")); }, State::failed,
         {"notes: no usable reply, kept the previous notes"}, State::idle},
        {"wrong language twice", [&] {
             // A reply in the wrong language earns one more attempt, unlike the other failures in
             // this table, so two English replies are needed to make the pass fail.
             server.enqueue("POST", kChat, completion(notesReply("We talked about the budget.", {"Budget"}, "Budget")));
             server.enqueue("POST", kChat, completion(notesReply("Still English.", {"Budget"}, "Budget")));
         },
         State::failed,
         {"notes: final reply not in Simplified Chinese (attempt 1), dropped",
          "notes: final reply not in Simplified Chinese (attempt 2), dropped",
          "notes: no usable reply, kept the previous notes"},
         State::idle, 2},
    };
    MeetingNotes previous;
    previous.summary = "旧的纪要。";
    previous.title = "旧标题";
    // One record serves all the cases, which works because each of them must leave these notes
    // exactly as they are.
    add("A", shortMeeting(), previous);
    const auto goodBase = config.base;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with no log file means that notesLog() holds the lines of this case only.
        std::filesystem::remove(dirs.tmp() / "ondrel-debug.log");
        // A simulated failure, a refused key or a changed address from an earlier case would
        // otherwise decide this one. The case's own arrangement has to come after these resets, or
        // they would undo it.
        client->simulate.reset();
        client->keyState.set(RivoZuvizo::KeyState::of(RivoZuvizo::KeyState::Kind::unchecked));
        config.base = goodBase;
        c.arrange();
        const std::size_t before = server.requestCount();
        engine->generate("A");
        settle();
        // A failed request or a reply without JSON ends the pass: no second attempt.
        EXPECT_EQ(server.requestCount() - before, c.requests);
        EXPECT_EQ(engine->state.peek(), c.state);
        EXPECT_EQ(notesLog(), c.log);
        EXPECT_EQ(stored("A"), previous);
        EXPECT_FALSE(engine->generatingID.peek());
        engine->show("A");
        EXPECT_EQ(engine->state.peek(), c.afterShow);
        mainLoop.advance(121s);  // past any rate-limit pause
    }
}

TEST_F(NotesEngineTest, LanguageChangedWhileTheRequestWaits) {
    std::string language = "Simplified Chinese";
    // The lambda reads the local string at each call, so the assignment below changes the engine's
    // answer in mid-pass. Every pass has to be over before the string goes out of scope, which
    // answerEverything() sees to.
    engine->language = [&](const std::string&) { return language; };
    MeetingNotes previous;
    previous.summary = "旧的纪要。";
    add("A", shortMeeting(), previous);
    holdFinal("A");
    language = "English";
    answerEverything();
    // The dropped reply is not treated as a failure: the state returns to idle, where an unusable
    // reply would have given failed.
    EXPECT_EQ(engine->state.peek(), State::idle);
    EXPECT_EQ(stored("A"), previous);
    EXPECT_EQ(notesLog(), (std::vector<std::string>{"notes: language changed during the update, reply dropped"}));
}

TEST_F(NotesEngineTest, ReplyWithoutTitleKeepsThePreviousTitle) {
    MeetingNotes previous;
    previous.summary = "旧的纪要。";
    previous.title = "旧标题";
    add("A", shortMeeting(), previous);
    server.enqueue("POST", kChat, completion(notesReply("讨论了预算。", {"预算"}, std::nullopt)));
    engine->generate("A");
    settle();
    EXPECT_EQ(stored("A")->title, "旧标题");
    EXPECT_EQ(stored("A")->summary, "讨论了预算。");
}

// The three-hour meeting's parts answer by their number; the merge request gets `merges` in turn.
class LongMeetingTest : public NotesEngineTest {
protected:
    // Evidence numbers count through the whole meeting and do not restart in a part: part 1 cites
    // L1 and L2, part 2 L3 and L4, part 3 L5 and L7. Part 1 has three topics, one more than
    // survives thinning, and part 2 puts prose before its JSON.
    std::string partReply(int part) {
        switch (part) {
            case 1:
                return R"({"title":"第一部分","summary":"开场和预算。","topics":[)"
                       R"({"title":"开场","summary":"介绍。","evidence":["L1"]},)"
                       R"({"title":"预算（上）","summary":"预算超支。","evidence":["L1"]},)"
                       R"({"title":"预算（下）","summary":"继续。","evidence":["L2"]}],)"
                       R"("conclusions":[{"text":"预算冻结","evidence":["L2"]}],"todos":[],"terms":[]})";
            case 2:
                return "Part two:\n" R"({"title":"第二部分","summary":"招聘放缓。","topics":[{"title":"招聘","summary":"放缓。","evidence":["L3"]}],)"
                       R"("conclusions":[],"todos":[{"text":"更新计划","owner":"你","evidence":["L4"]}],)"
                       R"("terms":[{"name":"OKR","note":"目标与关键成果","heard":["偶尔"]}]})";
            default:
                return R"({"title":"第三部分","summary":"路线图。","topics":[{"title":"路线图","summary":"Q4。","evidence":["L5"]},)"
                       R"({"title":"散会","summary":"结束。","evidence":["L7"]}],"conclusions":[],"todos":[],"terms":[]})";
        }
    }

    void answer(std::optional<int> failingPart, std::vector<std::string> merges,
                std::optional<std::string> partTwo = std::nullopt) {
        // The list and its mutex are shared so that copies of the handler take replies from the
        // same list, and both live as long as the handler does.
        auto m = std::make_shared<std::vector<std::string>>(std::move(merges));
        auto mutex = std::make_shared<std::mutex>();
        server.setHandler([this, g = gate, failingPart, m, mutex, partTwo](const RecordedRequest& r) -> std::optional<ScriptedReply> {
            Sent s = sent(r);
            if (s.user.rfind("Write the notes for this part.", 0) == 0) {
                // The part is recognised by the wording of the prompt, since parts are sent
                // together and may arrive in any order. Whatever is neither 1 nor 2 counts as 3.
                int part = s.system.find("part 1 of 3") != std::string::npos   ? 1
                           : s.system.find("part 2 of 3") != std::string::npos ? 2
                                                                                : 3;
                // All three are asked before any answers.
                if (!g->gather(3)) return ScriptedReply::json(500, R"({"error":"parts were not asked at once"})");
                // An empty optional never equals a number, so nullopt means that no part fails.
                if (part == failingPart) return ScriptedReply::json(500, "{}");
                if (part == 2 && partTwo) return completion(*partTwo);
                return completion(partReply(part));
            }
            if (s.user.rfind("Merge the notes.", 0) == 0) {
                std::lock_guard lock(*mutex);
                // An empty list makes the merge fail, which is how a test asks for a failing
                // merge.
                if (m->empty()) return ScriptedReply::json(500, "{}");
                std::string next = m->front();
                m->erase(m->begin());
                return completion(next);
            }
            // Only the ordinary one-pass request gets here, and it takes the reply the test
            // enqueued.
            return std::nullopt;
        });
    }

    std::vector<std::string> topicTitles(const MeetingNotes& n) {
        std::vector<std::string> out;
        for (const auto& t : n.topics) out.push_back(t.title);
        return out;
    }
};

TEST_F(LongMeetingTest, ThreePartsAndOneMerge) {
    add("M", longMeeting());
    answer(std::nullopt, {notesReply("三小时的会议，讨论预算、招聘和路线图。", {"被丢弃的话题"}, "季度会议")});
    engine->generate("M");
    settle();

    auto sentRequests = requests();
    ASSERT_EQ(sentRequests.size(), 4u);
    std::map<std::string, std::string> partPrompts;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sentRequests[i].user, "Write the notes for this part. Write them in Simplified Chinese.");
        EXPECT_EQ(sentRequests[i].body["max_tokens"], 6000);
        // The first three requests can come in any order, so part 2 is looked up by its text. The
        // merge is reliably the fourth, as it is built from the three answers.
        if (sentRequests[i].system.find("part 2 of 3") != std::string::npos) partPrompts["2"] = sentRequests[i].system;
    }
    EXPECT_EQ(partPrompts["2"], golden("part_prompt.txt"));
    EXPECT_EQ(sentRequests[3].user, "Merge the notes. Write them in Simplified Chinese.");
    EXPECT_EQ(sentRequests[3].system, golden("merge_prompt.txt"));
    EXPECT_EQ(sentRequests[3].body["max_tokens"], 6000);
    EXPECT_EQ(sentRequests[3].body["response_format"], (json{{"type", "json_object"}}));
    for (const auto& call : calls) EXPECT_EQ(call.priority, "notes");

    auto notes = stored("M");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->title, "季度会议");
    // The parts' topics, each part thinned to two; the merge reply's topics are not used.
    EXPECT_EQ(topicTitles(*notes), (std::vector<std::string>{"开场", "预算（上）", "招聘", "路线图", "散会"}));
    // Of the two budget topics in part 1 the first gives the title and the summary; the second is
    // no longer a topic of its own.
    EXPECT_EQ(notes->topics[1].summary, "预算超支。");
    EXPECT_TRUE(notes->final);
    EXPECT_EQ(notes->covered, 7);
    // The log shows 0 terms although part 2 returned one: terms are taken from the merge reply,
    // whose list is empty.
    EXPECT_EQ(notesLog(), (std::vector<std::string>{"notes: final in 3 parts → 5 topics in 0 s",
                                                    "notes: final update 7 new lines → 5 topics, 0 terms in 0 s"}));
}

TEST_F(LongMeetingTest, FailuresFallBackToOnePass) {
    // Enough English to outweigh the parts' Chinese topic titles.
    const std::string english = notesReply(
        "A long meeting about the budget, the hiring plans and the product roadmap for next year.", {}, "Quarterly");
    struct Case {
        const char* name;
        std::optional<int> failingPart;
        std::vector<std::string> merges;
        std::vector<std::string> log;
        // Three part requests, then any merges, then the single pass. A failing part gives 3 + 1 =
        // 4, a failing merge 3 + 1 + 1 = 5, and two merges in the wrong language 3 + 2 + 1 = 6.
        std::size_t requests;
        std::optional<std::string> partTwo = std::nullopt;
    } cases[] = {
        {"a failing part", 2, {}, {"notes: final part 2/3 failed, one pass instead"}, 4},
        {"a part without topics", std::nullopt, {}, {"notes: final part 2/3 failed, one pass instead"}, 4,
         R"({"title":"第二部分","summary":"招聘放缓。","topics":[]})"},
        // Readable, but too deep to be written back into the merge prompt: given up without a word.
        {"a part too deep to write back", std::nullopt, {}, {}, 4,
         R"({"summary":"招聘放缓。","topics":[{"title":"招聘"}],"todos":)" + std::string(230, '[') +
             std::string(230, ']') + "}"},
        // Deeper than any reply the reader takes: the part failed.
        {"a part too deep to read", std::nullopt, {}, {"notes: final part 2/3 failed, one pass instead"}, 4,
         R"({"summary":"招聘放缓。","topics":[{"title":"招聘"}],"todos":)" + std::string(5000, '[') +
             std::string(5000, ']') + "}"},
        {"a failing merge", std::nullopt, {}, {"notes: merging 3 parts failed, one pass instead"}, 5},
        {"an unreadable merge", std::nullopt, {"no notes"}, {"notes: merging 3 parts failed, one pass instead"}, 5},
        {"merges in the wrong language",
         std::nullopt,
         {english, english},
         {"notes: merged reply not in Simplified Chinese (attempt 1), dropped",
          "notes: merged reply not in Simplified Chinese (attempt 2), dropped",
          "notes: merging 3 parts failed, one pass instead"},
         6},
    };
    add("M", longMeeting());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dirs.tmp() / "ondrel-debug.log");
        gate->reset();
        const std::size_t before = server.requestCount();
        answer(c.failingPart, c.merges, c.partTwo);
        // The handler answers parts and merges itself, so this enqueued reply stays untouched
        // until the fallback pass asks for it.
        server.enqueue("POST", kChat, completion(notesReply("一次写完的纪要。", {"全会"})));
        engine->generate("M");
        settle();
        EXPECT_EQ(server.requestCount() - before, c.requests);
        EXPECT_EQ(sent(server.requests().back()).user, kUpdate);
        auto log = notesLog();
        // The one extra line is the success line of the fallback pass. Asserting the size first
        // also guarantees that end() - 1 is valid below.
        ASSERT_EQ(log.size(), c.log.size() + 1);
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.end() - 1), c.log);
        EXPECT_EQ(stored("M")->summary, "一次写完的纪要。");
    }
}

TEST_F(NotesEngineTest, FreshMarksLastSixtySecondsUnlessANewerPassComes) {
    MeetingNotes base;
    base.summary = "开场。";
    base.topics = {topic(0, "开场", "介绍。", {"议程"})};
    add("R", liveMeeting(), base);
    engine->show("R");
    EXPECT_EQ(engine->notes.peek(), base);
    std::optional<platform::runtime::MonoTime> markedAt;
    // Clearing also publishes, with an empty set, so only non-empty sets update the time. Expiry
    // is measured from this mark because the clock may have moved by the time an await returns.
    auto marks = engine->fresh.sink([&](const std::set<std::string>& f) {
        if (!f.empty()) markedAt = mainLoop.clock().now();
    });

    json first = json::parse(notesReply("开场和预算。", {"开场", "预算"}));
    // Points given as plain strings are accepted as well as objects with evidence. "议程" is already
    // in the base notes, so only "新点" counts as new in this topic.
    first["topics"][0]["points"] = {"议程", "新点"};
    server.enqueue("POST", kChat, completion(first.dump()));
    await(engine->update("R", false, std::nullopt));
    EXPECT_EQ(engine->fresh.peek(), (std::set<std::string>{"新点", "预算", "预算要点"}));
    EXPECT_EQ(engine->summaryChangedAt.peek(), mainLoop.clock().date());
    EXPECT_EQ(stored("R"), engine->notes.peek());
    ASSERT_TRUE(markedAt);
    const auto firstMark = *markedAt;
    // Stops one microsecond short of the full 60 s, so this step and the next pin the expiry to
    // its exact moment.
    mainLoop.advance(firstMark + 60s - mainLoop.clock().now() - 1us);
    EXPECT_FALSE(engine->fresh.peek().empty());
    mainLoop.advance(1us);
    EXPECT_TRUE(engine->fresh.peek().empty());

    // A newer pass within the 60 s: the earlier clearing does nothing, the newer marks last their own 60 s.
    json second = json::parse(notesReply("开场和预算。", {"开场", "预算", "招聘"}));
    json third = json::parse(notesReply("开场、预算和路线图。", {"开场", "预算", "招聘", "路线图"}));
    server.enqueue("POST", kChat, completion(second.dump()));
    server.enqueue("POST", kChat, completion(third.dump()));
    await(engine->update("R", false, std::nullopt));
    const auto secondMark = *markedAt;
    mainLoop.advance(30s);
    await(engine->update("R", false, std::nullopt));
    const auto thirdMark = *markedAt;
    // New marks replace the old ones and do not add to them: "招聘" from the second pass is gone
    // although its own 60 s are not over.
    EXPECT_EQ(engine->fresh.peek(), (std::set<std::string>{"路线图", "路线图要点"}));
    // With the second marks at t and the third at about t + 30 s, this is t + 60 s, when the
    // earlier clearing falls due and must leave the set alone. The third marks go at about t + 90
    // s.
    mainLoop.advance(secondMark + 60s - mainLoop.clock().now());
    EXPECT_FALSE(engine->fresh.peek().empty());
    mainLoop.advance(thirdMark + 60s - mainLoop.clock().now());
    EXPECT_TRUE(engine->fresh.peek().empty());

    // A final pass on the shown record leaves nothing marked.
    server.enqueue("POST", kChat, completion(notesReply("全部。", {"开场", "新的"})));
    engine->generate("R");
    settle();
    EXPECT_TRUE(engine->fresh.peek().empty());
    EXPECT_TRUE(engine->notes.peek().final);
}

TEST_F(NotesEngineTest, FirstNotesOfARecordMarkNothing) {
    add("R", liveMeeting());
    engine->show("R");
    server.enqueue("POST", kChat, completion(notesReply("开场。", {"开场"})));
    await(engine->update("R", false, 2));
    EXPECT_TRUE(engine->fresh.peek().empty());
    EXPECT_EQ(engine->notes.peek().covered, 2);
}

TEST_F(NotesEngineTest, GlossaryListsTheFirstThirtyTerms) {
    EXPECT_TRUE(engine->glossary().empty());
    MeetingNotes notes;
    notes.summary = "s";
    notes.terms = {NoteTerm{"OKR", "目标与关键成果", {"偶尔", "欧克"}}, NoteTerm{"Ann", "主持人", {}}};
    // Makes 35 terms in all, five more than the list holds. The two named ones come first, so
    // index 29 is T27. The "misheard as" part is left out for a term with no heard forms.
    for (int i = 0; i < 33; ++i) notes.terms.push_back(NoteTerm{"T" + std::to_string(i), "n", {}});
    add("R", shortMeeting(), notes);
    engine->show("R");
    auto glossary = engine->glossary();
    ASSERT_EQ(glossary.size(), 30u);
    EXPECT_EQ(glossary[0], "OKR (目标与关键成果; misheard as 偶尔, 欧克)");
    EXPECT_EQ(glossary[1], "Ann (主持人)");
    EXPECT_EQ(glossary[29], "T27 (n)");
}

TEST_F(NotesEngineTest, ReplayGrowsTheNotesThenWritesThemFinally) {
    add("R", liveMeeting());
    server.setDefault("POST", kChat, completion(notesReply("开场。", {"开场"})));
    // With six lines and a step of 4 the end goes to 4 and then to 6, not 8, as it stops at the
    // last line.
    await(engine->replay("R", 4));
    auto sentRequests = requests();
    ASSERT_EQ(sentRequests.size(), 3u);  // lines 1-4, 1-6, then the final pass
    EXPECT_NE(sentRequests[0].system.find("[L4 05:00 对方] 看路线图。\n\nThese are the first lines"), std::string::npos);
    EXPECT_NE(sentRequests[1].system.find("New lines ("), std::string::npos);
    EXPECT_NE(sentRequests[1].system.find("[L6 05:50 你] 好的。"), std::string::npos);
    EXPECT_EQ(sentRequests[2].system.rfind("You keep notes for a meeting that has just ended.", 0), 0u);
    EXPECT_EQ(engine->shownID(), "R");
    EXPECT_TRUE(engine->notes.peek().final);
    EXPECT_EQ(stored("R"), engine->notes.peek());
}

TEST_F(NotesEngineTest, ReplayStepBelowOneGoesLineByLine) {
    add("R", shortMeeting());
    server.setDefault("POST", kChat, completion(notesReply("开场。", {"开场"})));
    // A step of 0 would add no lines and never reach the end, so it is taken as 1.
    await(engine->replay("R", 0));
    EXPECT_EQ(server.requestCount(), 4u);  // lines 1, 1-2, 1-3, then the final pass
    EXPECT_TRUE(engine->notes.peek().final);
}

}  // namespace
}  // namespace ondrel
