#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/diagnostics/diagnostics.h"
#include "app/import/file_importer.h"
#include "app/listening/recognition.h"
#include "app/notes/notes_engine.h"
#include "app/records/transcript_export.h"
#include "app/settings/ondrel_settings.h"
#include "app/updates/updates.h"

namespace ondrel::coordinator_test {
namespace {

using Phase = Interpreter::Phase;
using Dir = Interpreter::Direction;
using Kind = GeminiLiveLeg::TextKind;
namespace runtime = platform::runtime;
using runtime::Task;

// ---- creation order, published state at start -------------------------------------------------------------

TEST_F(AppModelTest, TheLazyMembersTheHooksNeedAreMadeInTheInitializerInTheirOrder) {
    make();
    EXPECT_EQ(model->creationOrder(),
              (std::vector<std::string>{"listen", "roomListen", "speak", "interpreter", "speakTester", "translator", "importer", "notes"}));
    // These two questions must not create what they ask about, so they can be put safely before
    // the first use.
    EXPECT_FALSE(model->hasSystemMic());
    EXPECT_FALSE(model->hasSpeakerNamer());
    auto* first = &model->listen();
    EXPECT_EQ(&model->listen(), first) << "read again, the same engine";
    EXPECT_EQ(model->listen().translator, model->translator());
    EXPECT_EQ(model->roomListen().voiceMic.get(), &model->voiceMic());
    // The first read creates the member, which is why it now stands last in the creation order.
    model->systemMic();
    EXPECT_EQ(model->creationOrder().back(), "systemMic");
}

TEST_F(AppModelTest, AFreshInstallStartsAtTheSpeakPageWithTheSidebarAndNoLatency) {
    make();
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::speak);
    EXPECT_TRUE(model->sidebarShown.peek());
    // No value, rather than zero, tells a latency that was never measured from one that was very
    // short.
    EXPECT_EQ(model->lastSpeakLatency.peek(), std::nullopt);
    EXPECT_TRUE(model->speechOK.peek());
    EXPECT_EQ(model->status.peek(), "准备就绪");
    EXPECT_EQ(model->outputs.peek(), (std::vector<OutputDevice>{{speakers, "spk", "Speakers"}}));
    EXPECT_FALSE(model->running.peek());
}

TEST_F(AppModelTest, StoredNavigationIsReadBackAtTheNextLaunch) {
    struct Case {
        const char* section;
        SettingsSection expected;
    };
    // The unknown name falls back to the speak page, the same page a fresh install opens, so an
    // outdated or damaged setting cannot leave the window without a page.
    for (const auto& c : {Case{"records", SettingsSection::records}, Case{"nonsense", SettingsSection::speak},
                          Case{"diagnostics", SettingsSection::diagnostics}}) {
        defaults->setString("settingsSection", c.section);
        defaults->setBool("mainSidebarShown", false);
        defaults->setDouble("lastSpeakLatency", 1.25);
        make();
        EXPECT_EQ(model->settingsSection.peek(), c.expected) << c.section;
        EXPECT_FALSE(model->sidebarShown.peek());
        EXPECT_EQ(model->lastSpeakLatency.peek(), 1.25);
        // The old model is released before the next round writes its settings, so each round
        // behaves like a separate launch.
        model.reset();
    }
    // The earlier rounds stored false here. Text in place of a Boolean is not read as false but
    // gives the default, which is true.
    defaults->setString("mainSidebarShown", "yes");
    make();
    EXPECT_TRUE(model->sidebarShown.peek()) << "not a Boolean: the sidebar shows";
    // Clearing the latency removes the stored key, so the next launch reads no value instead of an
    // old or invented number.
    model->setLastSpeakLatency(std::nullopt);
    EXPECT_FALSE(defaults->contains("lastSpeakLatency"));
}

// ---- hooks once the model is gone --------------------------------------------------------------------------

TEST_F(AppModelTest, EveryHookAnswersItsGoneValueOnceTheModelIsGone) {
    useAIStandIn();
    make();
    // Each part is held by a shared pointer of its own and therefore outlives the model. Its hooks
    // then have to notice that the model is gone and give a fixed answer.
    auto dora = model->dora();
    auto notes = model->notes().shared_from_this();
    auto translator = model->translator();
    auto interp = model->interpreter().shared_from_this();
    auto listen = model->listen().shared_from_this();
    auto importer = model->importer().shared_from_this();
    EXPECT_EQ(dora->config().provider.id, AIProvider::Kind::custom) << "the settings while the model lives";
    model.reset();

    // The configuration is read through the model at each call rather than kept: the same client
    // answered with the custom provider a moment ago and now gives the built-in default.
    EXPECT_EQ(dora->config(), AIConfig::defaultConfig());
    EXPECT_EQ(dora->config().textModel, "Dora-3.1-flash");
    EXPECT_EQ(notes->language("any"), "Simplified Chinese");
    EXPECT_TRUE(translator->glossary().empty());
    ASSERT_TRUE(translator->proxyHint) << "the proxy probe, which needs no model";
    EXPECT_TRUE(ondrel::testing::runTask(translator->proxyHint()).has_value());
    EXPECT_FALSE(dora->relayAvailable());
    try {
        // The refusal has to come as an exception of the not-signed-in kind, before anything is
        // sent; the relay server must have seen no notes request.
        ondrel::testing::runTask(dora->relayChat("system", "user", 100, false));
        ADD_FAILURE() << "the relay's notes answered for a model that is gone";
    } catch (const RelayError& e) {
        EXPECT_EQ(e.kind(), RelayError::Kind::notSignedIn);
    }
    EXPECT_TRUE(relayServer.requests("/api/desktop/notes").empty());
    // Two optionals are nested here. The outer one says that the task ran to its end, the inner
    // one that it had no hearing to offer.
    auto heard = ondrel::testing::runTask(Recognition::cloudHear({1, 2, 3}, 1.0, std::string("ja-JP")));
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(*heard, std::nullopt);
    // Hooks that only act: nothing happens, nothing crashes.
    interp->onWords();
    interp->onLine(Interpreter::Line{"them", "hi", "你好", "en", "zh-CN", {}, {}});
    interp->onLineTranslation("c1", "x");
    interp->liveThem.set({"late", "晚"});
    interp->phase.set(Phase::failed("gone"));
    listen->onStatus("已暂停");
    listen->onStateChange();
    translator->onHealth(TranslationHealth{});
    translator->onDraft(1.0, true);
    dora->onCall(AICall{});
    importer->onFinished("x");
    runUntilIdle();
    // Moving the clock lets timers fire that one of the calls above might have started, so late
    // work is covered as well.
    advance(10s);
    // The hook is a static member set up with the model, so it is cleared to keep it from reaching
    // into the next test.
    Recognition::cloudHear = {};
}

// Run under AddressSanitizer: a hearing or an interpretation outliving the model touches nothing of it.
TEST_F(AppModelTest, ReleasingTheModelWhileAHearingIsPendingAnswersNothing) {
    useAIStandIn();
    defaults->setString("aiCustomHearModel", "whisper-1");
    defaults->setString("aiCustomHearBase", ai.url("/v1/"));
    defaults->setBool("aiCustomRecognize", true);
    // Drops the test's reference and tells whether the model really died. If a pending task held a
    // strong reference, this would return false, so it must be true while work is still waiting.
    auto released = [&] {
        std::weak_ptr<AppModel> weak = model;
        model.reset();
        return weak.expired();
    };

    // Asked for, not yet begun, when the model goes.
    make();
    // Calling the hook only creates the task; its body starts when runTask drives it. By then the
    // model is gone, so both tasks answer nothing and no request leaves, as the count of 0
    // confirms.
    auto early = Recognition::cloudHear({1, 2, 3}, 1.0, std::string("en-US"));
    auto interpretation = model->speak().interpret("RIFF", "en", "zh-CN", std::make_shared<TranslateTrace>());
    ASSERT_TRUE(released());
    auto heard = ondrel::testing::runTask(std::move(early));
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, std::nullopt);
    auto interpreted = ondrel::testing::runTask(std::move(interpretation));
    ASSERT_TRUE(interpreted);
    EXPECT_EQ(*interpreted, std::nullopt);
    EXPECT_EQ(ai.requestCount(), 0u);

    // Its request out when the model goes: the answer comes for nobody.
    auto slow = ondrel::testing::ScriptedReply::json(200, R"({"text":"hello there","language":"en"})");
    // The body is sent as one chunk after 300 ms and cleared from the reply itself. That leaves a
    // gap in which the request is out but unanswered, and the model is released inside it.
    slow.chunks = {{std::chrono::milliseconds(300), slow.body}};
    slow.body.clear();
    ai.setDefault("POST", "/v1/audio/transcriptions", slow);
    make();
    // The outer optional is filled when the task finishes, the inner one holds its answer. The
    // slot is shared with the spawned task, so it stays valid however long that task runs.
    auto late = std::make_shared<std::optional<std::optional<CloudHeard>>>();
    runtime::spawn([late]() -> Task<void> {
        std::vector<uint8_t> audio{1, 2, 3};
        *late = co_await Recognition::cloudHear(std::move(audio), 1.0, std::nullopt);
    });
    // The first half sent nothing, so a count of 1 can only be this hearing. Releasing the model
    // earlier would repeat the case of a task that has not begun.
    ASSERT_TRUE(waitFor([&] { return ai.requestCount() == 1; })) << log.text();
    ASSERT_TRUE(released());
    ASSERT_TRUE(waitFor([&] { return late->has_value(); }));
    // The server did answer with text, yet the result is empty: after the wait the hook checks
    // again whether the model still exists.
    EXPECT_EQ(**late, std::nullopt);
    Recognition::cloudHear = {};
}

TEST_F(AppModelTest, TheRelayNotesRouteAnswersButIsNeverOfferedToTheAIClient) {
    make();
    auto dora = model->dora();
    // Both states are tried, signed in and signed out, because neither may make the client believe
    // that the relay can replace a key.
    const std::optional<RelayClient::Account> accounts[] = {RelayClient::Account{"a@example.com", "A", {}},
                                                             std::nullopt};
    for (const auto& account : accounts) {
        model->relay()->account.set(account);
        EXPECT_FALSE(model->notesAllowed());
        EXPECT_FALSE(dora->relayAvailable());
        EXPECT_FALSE(dora->hasKey()) << "the relay never stands in for a missing key";
    }
    ASSERT_TRUE(dora->relayChat);
    // Called directly, the route still works and passes the user text on in its request; only the
    // offer to the client is withheld.
    EXPECT_EQ(ondrel::testing::runTask(dora->relayChat("system", "user", 100, true)), "notes");
    ASSERT_EQ(relayServer.requests("/api/desktop/notes").size(), 1u);
    EXPECT_NE(relayServer.requests("/api/desktop/notes")[0].body.find("user"), std::string::npos);
}

// ---- meeting start and the interpreter's phases --------------------------------------------------------

TEST_F(AppModelTest, AStartThatIsNotTheUsersOrWhileSignedOutOpensNothing) {
    make(false);
    // Here the request comes from the user, but nobody is signed in, so no record is opened.
    model->start(true);
    model->start(false);
    EXPECT_FALSE(model->store()->liveID.peek());
    // Now an account is present and the other condition is missing: neither a start that the user
    // did not ask for nor ensureListening may open a record.
    model->relay()->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    model->start(false);
    model->ensureListening();
    EXPECT_FALSE(model->store()->liveID.peek());
    EXPECT_FALSE(model->interpreter().isRunning());
}

TEST_F(AppModelTest, AUserStartConnectsGoesLiveAndASecondStartDoesNothing) {
    make();
    std::vector<std::string> statuses;
    // The sink collects each published status. Exactly two entries show that the second start
    // wrote none, just as the single session request shows that it did not connect again.
    auto watch = model->status.sink([&](const std::string& s) { statuses.push_back(s); });
    model->start(true);
    const auto id = model->store()->liveID.peek();
    ASSERT_TRUE(id);
    model->start(true);
    EXPECT_EQ(model->store()->liveID.peek(), id);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    runUntilIdle();
    EXPECT_EQ(statuses, (std::vector<std::string>{"正在连接翻译…", "正在同传"}));
    EXPECT_TRUE(model->running.peek());
    // The value joins the record id and the pane to open with a comma.
    EXPECT_EQ(model->mainShow.peek(), *id + ",transcript") << "display mode notes: the main window shows it";
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
    EXPECT_NE(model->summary.peek().find(" · 正在同传"), std::string::npos) << model->summary.peek();
    EXPECT_EQ(relayServer.requests("/api/desktop/translation-sessions").size(), 1u);
}

TEST_F(AppModelTest, TurnsBecomeNumberedLinesAndACaptionGetsItsTranslationOnce) {
    make();
    startLive();
    auto& interp = model->interpreter();
    const auto started = *model->store()->liveStart();
    // The text is tidied on its way into the record: three dots become one ellipsis character and
    // the double space a single one. The time is the distance from the meeting's start, here 3 s.
    interp.onLine(Interpreter::Line{"them", "Hello...  world", "你好", "en", "zh-CN", started + 3s, {}});
    // The id is built from the speaker's letter, a running number and the suffix -g. Both speakers
    // share one counter, so this second turn is m2-g and not m1-g. Its time would be -5 and is
    // held at 0.
    interp.onLine(Interpreter::Line{"me", "我说", std::nullopt, "zh-CN", "en", started - 5s, {}});
    // The caption comes without a translation but with the key c4, by which the translation finds
    // its line later. Only the first translation is taken, and the unknown key c9 changes nothing.
    interp.onLine(Interpreter::Line{"them", "a caption", std::nullopt, "en", "zh-CN", started + 9s, "c4"});
    interp.onLineTranslation("c4", "一条字幕");
    interp.onLineTranslation("c4", "又一次");
    interp.onLineTranslation("c9", "unknown");
    auto record = liveRecord();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->lines.size(), 3u);
    EXPECT_EQ(record->lines[0].id, "h1-g");
    EXPECT_EQ(record->lines[0].t, 3);
    EXPECT_EQ(record->lines[0].src, "Hello… world");
    EXPECT_EQ(record->lines[1].id, "m2-g");
    EXPECT_EQ(record->lines[1].t, 0) << "a turn that began before the record counts from its start";
    EXPECT_EQ(record->lines[2].dst, "一条字幕");
    model->stop();
    interp.onLine(Interpreter::Line{"them", "after", std::nullopt, "en", "zh-CN", started, {}});
    // A dropped turn takes no number either, so the first turn of the next meeting is h4-g.
    // Numbering that runs on keeps ids from repeating between meetings.
    EXPECT_EQ(model->interpretLineCounter, 3) << "a turn without a live record is dropped";
    model->start(true);
    ASSERT_TRUE(waitForPhase(Phase::Kind::live));
    interp.onLine(Interpreter::Line{"them", "next", std::nullopt, "en", "zh-CN", started, {}});
    EXPECT_EQ(liveRecord()->lines.back().id, "h4-g") << "the counter is never reset";
}

TEST_F(AppModelTest, AFailureShowsItsMessageAndStopsTheMeetingOnlyWhenARecordIsLive) {
    make();
    int panels = 0;
    model->openPanel = [&] { ++panels; };
    // The failure is put in directly while no record is live. Message and status appear, but there
    // is no meeting to stop and so no reason to open the panel.
    model->interpreter().phase.set(Phase::failed("翻译连接失败"));
    runUntilIdle();
    EXPECT_EQ(panels, 0) << "no meeting ended";
    EXPECT_EQ(model->interpreterProblem.peek(), "翻译连接失败");
    EXPECT_EQ(model->status.peek(), "翻译连接失败");

    // From here on the server refuses to open a session, so this failure takes the whole way from
    // the request to the model.
    relayServer.setDefault("POST", "/api/desktop/translation-sessions",
                          ondrel::testing::RelayReply::json(503, R"({"error":"off"})"));
    model->start(true);
    EXPECT_EQ(model->interpreterProblem.peek(), std::nullopt) << "a start clears the last problem";
    ASSERT_TRUE(waitFor([&] { return model->interpreterProblem.peek().has_value(); })) << log.text();
    runUntilIdle();
    EXPECT_FALSE(model->store()->liveID.peek()) << "the meeting was stopped";
    EXPECT_EQ(model->status.peek(), *model->interpreterProblem.peek()) << "not the stopped engines' pause";
    EXPECT_FALSE(model->running.peek());
    EXPECT_EQ(panels, 1) << "the panel opens on the failure";
}

// ---- the user's stop ---------------------------------------------------------------------------------------

TEST_F(AppModelTest, AStopRequestAsksOnlyWhenTheRecordHasLinesAndReturnKeepsRecording) {
    make();
    startLive();
    // An empty record has nothing to lose, so no question is put and the meeting ends at once.
    model->requestStop();
    EXPECT_TRUE(ui->alerts.empty());
    EXPECT_FALSE(model->store()->liveID.peek()) << "no lines: stopped at once";

    startLive();
    const auto started = *model->store()->liveStart();
    model->interpreter().onLine(Interpreter::Line{"them", "hi", "嗨", "en", "zh-CN", started, {}});
    advance(5s);
    // Queued answers are button positions: 1 is the button that goes on recording, 0 the one that
    // ends the meeting.
    ui->alertResponses = {1};
    // Asked from the panel while another application is in front.
    platform::ui::Application::setActive(false);
    // Stores how many alerts had been shown when the application became active. Zero proves the
    // order, one would mean the question came first, and no value that the application was never
    // brought forward.
    std::optional<size_t> alertsWhenActivated;
    auto activation = platform::ui::Application::didBecomeActive().connect([&] { alertsWhenActivated = ui->alerts.size(); });
    model->requestStop();
    EXPECT_EQ(alertsWhenActivated, std::optional<size_t>(0)) << "brought forward before the question";
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, "结束这场会议？");
    // The numbers come from the steps above: the clock moved 5 s, and one line was recorded.
    EXPECT_EQ(ui->alerts[0].informativeText, "已记录 00:05 · 1 句。结束后停止收听。");
    EXPECT_EQ(ui->alerts[0].buttons, (std::vector<std::string>{"结束会议", "继续记录"}));
    EXPECT_EQ(ui->alerts[0].returnButton, 1) << "Return keeps recording";
    EXPECT_EQ(ui->alerts[0].destructiveButton, std::optional<int>(0));
    EXPECT_TRUE(model->interpreter().isRunning()) << "kept recording";
    ui->alertResponses = {0};
    model->requestStop();
    EXPECT_FALSE(model->interpreter().isRunning());
    EXPECT_FALSE(model->store()->liveID.peek());
}

TEST_F(AppModelTest, AStopRefreshesTheAccountOneAndAHalfSecondsLaterOnlyWhenSignedIn) {
    make();
    startLive();
    const auto before = relayServer.requests("/api/desktop/account").size();
    model->stop();
    // A repeated stop must not bring the refresh forward: at 1400 ms the server has still seen no
    // new request, and the last 100 ms complete the 1500 ms delay.
    model->stop();
    advance(1400ms);
    EXPECT_EQ(relayServer.requests("/api/desktop/account").size(), before);
    advance(100ms);
    ASSERT_TRUE(waitFor([&] { return relayServer.requests("/api/desktop/account").size() > before; }));

    startLive();
    // The sign-out happens during the meeting, so the decision has to rest on the account as it is
    // after the stop. Three seconds are twice the delay, enough for a wrong refresh to show.
    model->relay()->auth.set(std::nullopt);
    const auto signedOut = relayServer.requests("/api/desktop/account").size();
    model->stop();
    advance(3s);
    runUntilIdle();
    EXPECT_EQ(relayServer.requests("/api/desktop/account").size(), signedOut);
}

// ---- live texts ----------------------------------------------------------------------------------------------

TEST_F(AppModelTest, RunningPairsBecomeTheLiveTextsAndOnlyNonBlankOnesCountAsSpeech) {
    make();
    startLive();
    auto& interp = model->interpreter();
    const auto id = *model->store()->liveID.peek();
    int reveals = 0;
    // Counts only writes that show something, so clearing the value does not look like a reveal.
    auto watch = model->mainShow.sink([&](const std::optional<std::string>& v) { reveals += v.has_value(); });
    advance(4s);
    // The ideographic space and the no-break space count as blank too, which a check for ASCII
    // spaces alone would miss. The text is still shown as it came; it merely does not count as
    // speech.
    for (const char* blank : {"", "   ", "\u3000", "\u00a0\n"}) {
        interp.liveThem.set({blank, "译"});
        EXPECT_EQ(model->liveSource.peek(), blank);
        EXPECT_EQ(model->liveTranslation.peek(), "译");
    }
    EXPECT_EQ(reveals, 0);
    EXPECT_FALSE(model->speechHeard);
    EXPECT_LT(model->endWatch->lastSpeech, clock().date() - 3s) << "blank texts do not restart the silence clock";
    interp.liveThem.set({"Hello", "你好"});
    // A running text grows with every update. Revealing the window each time would keep pulling
    // the user back to it, so only the first words do so.
    interp.liveThem.set({"Hello there", "你好啊"});
    EXPECT_EQ(reveals, 1) << "revealed once";
    EXPECT_EQ(model->mainShow.peek(), id + ",transcript");
    EXPECT_EQ(model->endWatch->lastSpeech, clock().date());
    // The user's own words share the same two fields and are told apart by the prefix in the
    // source text.
    interp.liveMe.set({"我说", "I say"});
    EXPECT_EQ(model->liveSource.peek(), "你：我说");
    EXPECT_EQ(model->liveTranslation.peek(), "I say");
    interp.liveMe.set({"", ""});
    EXPECT_EQ(model->liveSource.peek(), "你：我说") << "an empty pair of mine changes nothing";
}

// ---- automatic end on the virtual clock -------------------------------------------------------------------

class AutoEndTest : public AppModelTest {
protected:
    // Adds a finished line and thereby counts as speech. The line is dated at the meeting's start,
    // but the silence clock goes by the moment the line arrives, so a later call still counts as
    // fresh speech.
    void said() {
        const auto started = *model->store()->liveStart();
        model->interpreter().onLine(Interpreter::Line{"them", "hello", "你好", "en", "zh-CN", started, {}});
    }
    std::optional<Session> record(const std::string& id) { return model->store()->session(id); }
};

TEST_F(AutoEndTest, APromptedSilenceCountsDownAndEndsAtTheLastSpeechPlusFive) {
    defaults->setDouble("silenceMinutes", 10);
    make();
    startLive();
    said();
    const auto id = *model->store()->liveID.peek();
    const auto spoke = clock().date();
    // Ten minutes are 600 s; the limit leaves 10 s more, so the watch may notice the silence at
    // its next check and not on the exact second.
    ASSERT_TRUE(advanceUntil([&] { return model->ending.peek().has_value(); }, 610s));
    const auto pending = *model->ending.peek();
    EXPECT_EQ(pending.reason, MeetingEndWatch::Reason::silence());
    EXPECT_GE(clock().date() - spoke, 600s);
    EXPECT_EQ(pending.deadline, clock().date() + 60s);
    EXPECT_EQ(model->endingTitle(pending), "已经 10 分钟没人说话");
    EXPECT_EQ(model->endingDetail(pending, clock().date()), "60 秒后结束会议");
    EXPECT_TRUE(log.contains("meeting end: pending silence, ends in 60 s")) << log.text();
    ASSERT_TRUE(advanceUntil([&] { return !model->interpreter().isRunning(); }, 62s));
    EXPECT_TRUE(model->autoEnded.peek());
    EXPECT_EQ(model->ending.peek(), std::nullopt);
    // The record ends 5 s after the last speech, not when the countdown ran out about eleven
    // minutes after it, so the silence does not count as part of the meeting.
    EXPECT_EQ(record(id)->endedAt, spoke + 5s);
    EXPECT_TRUE(log.contains("meeting end: ended by itself (silence), end time ")) << log.text();
}

TEST_F(AutoEndTest, ModeEndStopsAtOnceWithNothingPending) {
    defaults->setString("silenceEnd", "end");
    make();
    startLive();
    said();
    const auto id = *model->store()->liveID.peek();
    const auto spoke = clock().date();
    int published = 0;
    // Only values are counted, not the clearing of one. Zero proves that no countdown appeared
    // even for a moment, which a look at the final state could not show.
    auto watch = model->ending.sink([&](const auto& v) { published += v.has_value(); });
    ASSERT_TRUE(advanceUntil([&] { return !model->interpreter().isRunning(); }, 610s));
    EXPECT_EQ(published, 0);
    EXPECT_TRUE(model->autoEnded.peek());
    EXPECT_EQ(record(id)->endedAt, spoke + 5s);
}

TEST_F(AutoEndTest, WordsClearACountdownAndKeepRecordingForgetsTheApplication) {
    model = nullptr;
    make();
    // The override belongs to the model, so it is set after make(). It is given in seconds and
    // makes the silence limit 10 s, so the test needs no minutes.
    model->endTimesOverride = AppModel::EndTimes{10, 5, 3};
    startLive();
    said();
    ASSERT_TRUE(advanceUntil([&] { return model->ending.peek().has_value(); }, 12s));
    EXPECT_EQ(model->endingTitle(*model->ending.peek()), "已经 1 分钟没人说话") << "at least one minute";
    // Running words are enough to clear the countdown; it does not wait for the turn to become a
    // finished line.
    model->interpreter().liveThem.set({"still here", "还在"});
    EXPECT_EQ(model->ending.peek(), std::nullopt);
    EXPECT_TRUE(log.contains("meeting end: pending cleared"));

    model->fakeCalls = MeetingEndWatch::Calls{{"us.zoom.xos", "Zoom"}};
    // The watch has to see the call before it can notice that it ended. Without this pause the
    // list would go back to empty unseen, and nothing would become pending.
    advance(2s);
    model->fakeCalls = MeetingEndWatch::Calls{};
    ASSERT_TRUE(advanceUntil([&] { return model->ending.peek().has_value(); }, 3s));
    EXPECT_EQ(model->ending.peek()->reason, MeetingEndWatch::Reason::appLeft("Zoom"));
    EXPECT_EQ(model->endingTitle(*model->ending.peek()), "Zoom 已挂断");
    model->keepRecording();
    EXPECT_TRUE(log.contains("meeting end: kept going"));
    // Eight seconds are well past the 3 s countdown given to an application that left, so a
    // remembered one would have ended the meeting by now.
    advance(8s);
    EXPECT_TRUE(model->interpreter().isRunning()) << "the application that left is forgotten";
    EXPECT_TRUE(model->endWatch->inCall.empty());
}

TEST_F(AutoEndTest, NobodySpokeStopsNowWithoutAutoEndedAndACallHoldsItOff) {
    make();
    model->endTimesOverride = AppModel::EndTimes{10, 5, 3};
    model->fakeCalls = MeetingEndWatch::Calls{{"us.zoom.xos", "Zoom"}};
    startLive();
    // Three times the 10 s limit passes without a word. The running call alone keeps the meeting
    // going; once it is gone, the same silence ends it.
    advance(30s);
    EXPECT_TRUE(model->interpreter().isRunning()) << "a meeting application is in a call";
    model->fakeCalls = MeetingEndWatch::Calls{};
    const auto id = *model->store()->liveID.peek();
    ASSERT_TRUE(advanceUntil([&] { return !model->interpreter().isRunning(); }, 12s));
    // The flag stays off although no user pressed stop: a meeting in which nobody spoke leaves no
    // record, so there is no ended meeting to report.
    EXPECT_FALSE(model->autoEnded.peek());
    EXPECT_TRUE(log.contains("meeting end: nobody spoke for 10 s, stopped")) << log.text();
    EXPECT_FALSE(record(id)) << "a record without lines is not kept";
}

TEST_F(AutoEndTest, AnAppEndDatesTheRecordAtTheLaterOfGraceAgoAndLastSpeechAndNeverInTheFuture) {
    make();
    model->endTimesOverride = AppModel::EndTimes{600, 60, 3};
    model->fakeCalls = MeetingEndWatch::Calls{{"us.zoom.xos", "Zoom"}};
    startLive();
    said();
    const auto id = *model->store()->liveID.peek();
    advance(2s);
    model->fakeCalls = MeetingEndWatch::Calls{};
    ASSERT_TRUE(advanceUntil([&] { return model->ending.peek().has_value(); }, 3s));
    // The third override value is the countdown after an application hangs up; the silence
    // countdown of 60 s does not apply here.
    EXPECT_EQ(model->ending.peek()->deadline, clock().date() + 3s);
    advance(2s);
    said();  // a late word: the last speech + 5 s would lie after the end
    ASSERT_TRUE(advanceUntil([&] { return !model->interpreter().isRunning(); }, 3s));
    EXPECT_TRUE(model->autoEnded.peek());
    // With the countdown starting at T, the late word falls at T + 2 and the end at T + 3. Last
    // speech plus five would be T + 7, which lies ahead, so the end time is cut back to T + 3.
    EXPECT_EQ(record(id)->endedAt, clock().date()) << "clamped to now";

    // Outside a meeting, a new call clears the flag and starts nothing.
    model->fakeCalls = MeetingEndWatch::Calls{{"us.zoom.xos", "Zoom"}};
    advance(2s);
    EXPECT_FALSE(model->autoEnded.peek());
    EXPECT_TRUE(log.contains("meeting end: a meeting app started a call; waiting for the user to start"));
    EXPECT_FALSE(model->interpreter().isRunning());
}

TEST_F(AutoEndTest, TheStopAlertAnsweredAfterAnAutomaticEndKeepsThatEndTime) {
    make();
    model->endTimesOverride = AppModel::EndTimes{10, 5, 3};
    startLive();
    said();
    const auto id = *model->store()->liveID.peek();
    const auto spoke = clock().date();
    // The alert stays up while the silence end runs out underneath; the user then chooses to end.
    ui->alertResponses = {0};
    ASSERT_TRUE(advanceUntil([&] { return !model->interpreter().isRunning(); }, 20s));
    // The meeting has already ended by itself when the stop is asked for, so the queued answer is
    // not used and the record keeps its end time of 5 s after the last speech.
    model->requestStop();
    EXPECT_TRUE(ui->alerts.empty()) << "nothing runs any more: no question";
    EXPECT_EQ(record(id)->endedAt, spoke + 5s) << "the automatic end's time stays";
}

// ---- cloud hearing through the AI stand-in ----------------------------------------------------------------

TEST_F(AppModelTest, HearingTokensFollowTheDurationAndBadDurationsGetTheWholeBudget) {
    struct Case {
        double seconds;
        int tokens;
    };
    // The values follow 60 tokens plus 40 for each second, at most 800: 1 s gives 100, 10 s gives
    // 460, 18.5 s gives exactly 800 and 19 s would give 820. Zero, negative and non-finite lengths
    // say nothing about the audio and get the full 800. A huge value must be capped before it is
    // turned into an int, since that conversion is undefined out of range.
    for (auto c : {Case{10, 460}, Case{19, 800}, Case{18.5, 800}, Case{1, 100}, Case{0, 800}, Case{-3, 800},
                   Case{std::numeric_limits<double>::quiet_NaN(), 800},
                   Case{std::numeric_limits<double>::infinity(), 800}, Case{1e300, 800}})
        EXPECT_EQ(AppModel::hearingTokens(c.seconds), c.tokens) << c.seconds;
}

TEST_F(AppModelTest, CloudHearingWithoutAKeyFailsAtOnceLogsAndCounts) {
    useAIStandIn(false);
    make();
    const int before = model->importer().hearFailures;
    // The missing key is found before anything is sent. The failure still counts on the importer
    // and is logged, though the caller sees just an empty answer.
    auto heard = ondrel::testing::runTask(Recognition::cloudHear({1, 2}, 2.0, std::nullopt));
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, std::nullopt);
    EXPECT_EQ(model->importer().hearFailures, before + 1);
    EXPECT_TRUE(log.contains("import: hear failed: noKey")) << log.text();
    EXPECT_EQ(ai.requestCount(), 0u);
}

TEST_F(AppModelTest, NotesLanguageNamesAndChoices) {
    make();
    EXPECT_EQ(AppModel::notesLanguageName("zh-CN"), "Simplified Chinese");
    EXPECT_EQ(AppModel::notesLanguageName("zh-TW"), "Traditional Chinese");
    EXPECT_EQ(AppModel::notesLanguageName("fr"), "French");
    EXPECT_EQ(model->notesChoice("x"), "mine");
    // The choice is kept by record id: x changes to source while y keeps the default. It is
    // remembered even though no record with that id exists in this test.
    model->regenerateNotes("x", "source");
    EXPECT_EQ(model->notesChoice("x"), "source");
    EXPECT_EQ(model->notesChoice("y"), "mine");
}

TEST_F(AppModelTest, SubtitleChoicesForTheMeetingOnlyAndTheirReduction) {
    make();
    // The second argument limits the choice to the current meeting, so subtitles() changes while
    // the stored setting stays at both.
    model->setSubtitles("translation", true);
    EXPECT_EQ(model->subtitles(), "translation");
    EXPECT_EQ(model->settings().subtitles.peek(), "both");
    EXPECT_TRUE(log.contains("subtitles=translation meetingOnly=true"));
    // Without a translation the source is shown in spite of the choice, because the line would
    // otherwise be empty. As soon as one exists, the source is dropped.
    EXPECT_EQ(model->displayed("src", ""), (std::pair<std::string, std::string>{"src", ""}));
    EXPECT_EQ(model->displayed("src", "dst"), (std::pair<std::string, std::string>{"", "dst"}));
    startLive();
    EXPECT_EQ(model->subtitles(), "both") << "a meeting start forgets the meeting-only choice";
    model->setSubtitles("original", false);
    EXPECT_EQ(model->settings().subtitles.peek(), "original");
    // The original on its own takes the second place of the pair, the one the translation has
    // otherwise, and leaves the first empty.
    EXPECT_EQ(model->displayed("src", "dst"), (std::pair<std::string, std::string>{"", "src"}));
    // A value that is neither translation nor original shows both texts, so an unknown setting
    // hides nothing.
    model->setSubtitles("weird", false);
    EXPECT_EQ(model->displayed("src", "dst"), (std::pair<std::string, std::string>{"src", "dst"}));
    EXPECT_TRUE(log.contains("subtitles=weird meetingOnly=false"));
}

}  // namespace
}  // namespace ondrel::coordinator_test
