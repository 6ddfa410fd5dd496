/*
 * Drives a listen engine by hand and checks what it reports, without playing any sound. Tests on
 * an idle engine call its operations directly; the others use run() to ready it, then feed draft
 * and final pieces through handle() with the current generation. Results are read from the
 * fixture's records (events, finals, timings, state changes, log lines and the translation
 * service's calls) and from the engine's own fields. Translations and retries finish only when the
 * main loop runs or the virtual clock advances, so a test decides what is still pending when the
 * next step comes. Unless a test replaces the reply, the service answers with the text in angle
 * brackets.
 */
#include "app/listening/listen_engine.h"

#include "app/listening/listen_engine_fixture_test.h"
#include "platform/text/c_format.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using namespace listening_test;
using Role = ListenEngine::Role;

// ---- the idle surface --------------------------------------------------------------------------------

TEST_F(ListenEngineTest, InitialValuesOfBothRoles) {
    struct Case {
        Role role;
        int firstIDs;
    };
    // The room engine counts from 1000000, so its generations and segment ids stay apart from the
    // main engine's until that one has used up a million.
    for (const Case& c : {Case{Role::main, 0}, Case{Role::room, 1000000}}) {
        auto e = make(c.role);
        EXPECT_EQ(e->statusText, "准备就绪");
        EXPECT_EQ(e->generation, c.firstIDs);
        EXPECT_EQ(e->nextSegmentID, c.firstIDs);
        EXPECT_FALSE(e->isRunning);
        EXPECT_TRUE(e->needsDetection);
        EXPECT_EQ(e->nextPeriodicDetection, 30);
        EXPECT_FALSE(e->offersCloud()) << "an idle engine offers nothing even with a service";
        EXPECT_FALSE(e->blockedByModel());
        EXPECT_FALSE(e->downloading());
        EXPECT_FALSE(e->asksLanguage());
        EXPECT_FALSE(e->identifyingLanguage());
        EXPECT_EQ(e->cloudService(), "Dora");
    }
}

// Even with nothing to stop, each call moves the generation on by one, which makes pieces of the
// earlier generation stale. It also clears heardSpeech and reports paused.
TEST_F(ListenEngineTest, StopOnAnIdleEngineReportsPausedThroughBothHooks) {
    auto e = make();
    e->heardSpeech = true;
    e->stop();
    EXPECT_EQ(e->generation, 1);
    EXPECT_FALSE(e->heardSpeech);
    EXPECT_FALSE(e->isRunning);
    EXPECT_EQ(events, (std::vector<std::string>{"status 已暂停"}));
    EXPECT_EQ(stateChanges, 1);
    e->stop();
    EXPECT_EQ(e->generation, 2) << "stop is safe twice";
}

TEST_F(ListenEngineTest, StartWithoutAHearingServiceAsksForTheKey) {
    struct Case {
        bool translator;
        std::optional<std::string> key;
    };
    // Hearing needs both a translator and a key. Either one missing leaves cloudService() empty,
    // and start then shows the same request for a key and does not run.
    for (const Case& c : {Case{false, "k-dora"}, Case{true, std::nullopt}}) {
        useProvider(AIProvider::Kind::dora, c.key);
        // The records belong to the fixture, not the engine, so they are emptied between cases to
        // keep the exact comparison valid.
        events.clear();
        auto e = make(Role::main, c.translator);
        EXPECT_EQ(e->cloudService(), std::nullopt);
        e->start();
        EXPECT_FALSE(e->isRunning);
        EXPECT_EQ(events, (std::vector<std::string>{"status 请先在设置 › AI 服务里填入 Dora key"}));
    }
}

TEST_F(ListenEngineTest, IdleOperationsChangeNothingButWhatTheyReport) {
    auto room = make(Role::room);
    const std::size_t from = logLines().size();
    room->listenSourceChanged();
    EXPECT_EQ(stateChanges, 1);
    room->reconnectAudio();
    // One second is well past the 0.2 s after which a running engine gets its source back, so an
    // idle engine that had scheduled a reconnect would be caught.
    advance(1s);
    EXPECT_FALSE(room->isRunning);
    EXPECT_EQ(room->audioTap(), nullptr);
    room->setRoomMuted(true);
    // Repeating the same mute state logs nothing: the three calls leave one "muted" line and one
    // "open" line.
    room->setRoomMuted(true);
    room->setRoomMuted(false);
    room->aiServiceChanged();
    room->sourceModeChanged();
    // listenSourceChanged accounts for the first change; all the calls after it add just one more.
    EXPECT_EQ(stateChanges, 2);
    EXPECT_EQ(loggedFrom(from), (std::vector<std::string>{"listen source=system", "room mic muted", "room mic open"}));
    EXPECT_TRUE(events.empty());

    // The main engine logs its microphone only when it listens to the room.
    auto main = make(Role::main);
    const std::size_t before = logLines().size();
    main->setRoomMuted(true);
    EXPECT_EQ(logLines().size(), before);
}

// What was learned about the language under the old mode must not carry over: the confirmation,
// the mismatch and the pending switch are dropped, and detection is needed again.
TEST_F(ListenEngineTest, SourceModeChangeResetsTheLanguageState) {
    auto e = make();
    e->languageConfirmed = true;
    e->mismatch = true;
    e->pendingSwitch = german();
    e->needsDetection = false;
    e->sourceModeChanged();
    EXPECT_FALSE(e->languageConfirmed);
    EXPECT_FALSE(e->mismatch);
    EXPECT_FALSE(e->pendingSwitch);
    EXPECT_TRUE(e->needsDetection);
}

TEST_F(ListenEngineTest, InstalledLocalesAreTheEightSourceLanguages) {
    auto e = make();
    (void)await(e->refreshInstalledLocales());
    EXPECT_EQ(e->installedLocales.size(), 8u);
    // Candidates follow the order of sourceLanguages(), not the alphabetical order in which the
    // installed models are logged.
    EXPECT_EQ(e->candidates, sourceLanguages());
    EXPECT_TRUE(logged("installed speech models: [\"de-DE\", \"en-US\", \"es-ES\", \"fr-FR\", \"ja-JP\", \"ko-KR\", "
                       "\"pt-BR\", \"zh-CN\"] candidates=[\"en-US\", \"ja-JP\", \"zh-CN\", \"ko-KR\", \"es-ES\", "
                       "\"fr-FR\", \"de-DE\", \"pt-BR\"]"));
    EXPECT_EQ(stateChanges, 1);
    // Replaces the installed set with one model; after the next refresh the candidates shrink to
    // the source languages that have one.
    e->simulatedModels = std::set<std::string>{"en-US"};
    (void)await(e->refreshInstalledLocales());
    EXPECT_EQ(e->candidates, std::vector<Lang>{english()});
}

TEST_F(ListenEngineTest, IdleLanguageSummaryAndChoices) {
    auto e = make();
    EXPECT_EQ(e->languageSummary(), "自动识别 → " + targetName("zh-CN"));
    // In automatic mode the user is offered three languages to pick from, not all eight source
    // languages.
    EXPECT_EQ(e->askChoices(), (std::vector<Lang>{english(), japanese(), chinese()}));
    fixed(german());
    EXPECT_EQ(e->languageSummary(), "Deutsch → " + targetName("zh-CN"));
    e->pickLanguage(english());
    EXPECT_FALSE(e->activeLang) << "picking does nothing on an idle engine";
}

TEST_F(ListenEngineTest, NetworkChangesAreLoggedOnlyWhenTheStateChanges) {
    auto e = make();
    const std::size_t from = logLines().size();
    // The path starts online, so this sets what already holds and must leave no log line.
    path->set(true);  // as it was
    path->set(false);
    // A path change reaches the engine through the loop, so each step waits for realOnline to
    // follow. Without the wait, down and up could merge and go unlogged.
    ASSERT_TRUE(runUntil([&] { return !e->realOnline; }));
    path->set(true);
    ASSERT_TRUE(runUntil([&] { return e->realOnline; }));
    e->setSimulatedOnline(false);
    // Clearing the simulated value uncovers the real state, which is online again by now; that is
    // where the last "network up" comes from.
    e->setSimulatedOnline(std::nullopt);
    EXPECT_EQ(loggedFrom(from), (std::vector<std::string>{"network down", "network up", "network down", "network up"}));
}

TEST_F(ListenEngineTest, ANetworkReturnRetriesAModelThatFailedOffline) {
    auto e = make();
    // Sets up a German model that failed because the network was away, with its locale also listed
    // in fetchFailed. The return of the network has to clear both, or the locale would still count
    // as failed.
    e->modelProblem = ModelProblem{german(), {ModelProblem::Cause::Kind::offline, std::nullopt}, false};
    e->fetchFailed = {"de-DE"};
    e->setSimulatedOnline(true);
    EXPECT_FALSE(e->modelProblem);
    EXPECT_TRUE(e->fetchFailed.empty());
    EXPECT_TRUE(logged("model retry: de-DE"));
    const int changes = stateChanges;
    e->retryModel();  // no problem: nothing
    EXPECT_EQ(stateChanges, changes);
}

// ---- results --------------------------------------------------------------------------------------------

TEST_F(ListenEngineTest, AFinalBecomesASegmentGoesToTheRecordAndIsTranslated) {
    fixed(english());
    auto e = make();
    run(*e);
    // The draft shows only in the subtitle. The final that follows replaces it there and also
    // becomes segment 0, goes to the record and is sent for translation.
    e->handle(draftPiece("Good morning every", 1.0), e->generation);
    e->handle(finalPiece("Good morning everyone.", 0.5, 2.0), e->generation);
    mainLoop.runUntilIdle();
    // Matches the two pieces handled, one draft and one final, not the number of words in them.
    EXPECT_EQ(words, 2);
    // The order is part of the check: the final is reported before the subtitle changes, and the
    // translation comes later from the loop and updates the subtitle once more. The 1.5 is the
    // length of the piece, 2.0 - 0.5 seconds.
    EXPECT_EQ(events, (std::vector<std::string>{"subtitle Good morning every | ", "final 0 Good morning everyone. 1.5",
                                                "subtitle Good morning everyone. | ",
                                                "translated 0 <Good morning everyone.>",
                                                "subtitle Good morning everyone. | <Good morning everyone.>"}));
    ASSERT_EQ(e->segments.size(), 1u);
    EXPECT_EQ(e->segments[0].sourceCode, "en");
    EXPECT_EQ(e->nextSegmentID, 1);
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].source, "en");
    EXPECT_EQ(service->calls[0].target, "zh-CN");
    EXPECT_EQ(service->calls[0].kind, TranslationService::Kind::sentence);
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].side, "them");
    EXPECT_EQ(timings[0].chars, 22);
    EXPECT_EQ(timings[0].via, "apple");
}

// Two separate guards: the first piece comes while the engine runs but carries an old generation,
// the second has the right generation but the engine no longer runs. Neither may leave an event or
// a segment.
TEST_F(ListenEngineTest, PiecesOfAnotherGenerationOrOfAStoppedEngineAreDropped) {
    fixed(english());
    auto e = make();
    run(*e);
    e->handle(finalPiece("old words", 0, 1), e->generation - 1);
    e->isRunning = false;
    e->handle(finalPiece("late words", 0, 1), e->generation);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(e->segments.empty());
}

TEST_F(ListenEngineTest, ATranslationThatCameWithThePiece) {
    struct Case {
        std::optional<std::string> language;
        std::string translation;
        bool off;
        bool taken;
    };
    // A translation equal to the text is believed only if the piece was heard in the target
    // language, where no translation is needed. Otherwise it is taken as untranslated and the text
    // goes to the service.
    const Case cases[] = {
        {"en", "早上好", false, true},
        {"zh-CN", "Good day", false, true},   // equal to the text, heard in the target language
        {"en", "Good day", false, false},     // equal to the text in another language: translate it
        {"en", "早上好", true, false},         // translation off
    };
    for (const Case& c : cases) {
        fixed(english());
        events.clear();
        service->calls.clear();
        auto e = make();
        run(*e);
        // Copies the flag into the lambda, so the hook does not depend on the loop variable.
        e->translationOff = [off = c.off] { return off; };
        e->handle(finalPiece("Good day", 0, 1, c.language, c.translation), e->generation);
        ASSERT_EQ(e->segments.size(), 1u);
        EXPECT_EQ(e->segments[0].translation.has_value(), c.taken) << c.translation;
        mainLoop.runUntilIdle();
        const bool reported = std::find(events.begin(), events.end(), "translated 0 " + c.translation) != events.end();
        EXPECT_EQ(reported, c.taken) << c.translation;
        // The service is asked only when no translation was taken and translation is on. Of the
        // four cases that is the third alone, "Good day" heard as English.
        EXPECT_EQ(service->calls.size(), (c.taken || c.off) ? 0u : 1u) << c.translation;
    }
}

TEST_F(ListenEngineTest, ACarriedTailJoinsTheNextFinalByTheLanguagesSeparator) {
    struct Case {
        Lang lang;
        std::string tail, text, joined;
    };
    const Case cases[] = {{chinese(), "我们", "开始吧", "我们开始吧"}, {english(), "let us", "begin now", "let us begin now"}};
    for (const Case& c : cases) {
        fixed(c.lang);
        auto e = make();
        run(*e, c.lang);
        // A tail left over from an earlier cut, which began at 3.0 s. The next final covers 5 to 6
        // s, and the joined line must start at 3.0 because its first words were spoken then.
        e->carry = ListenEngine::Carry{c.tail, 3.0};
        e->handle(finalPiece(c.text, 5, 6), e->generation);
        ASSERT_EQ(e->segments.size(), 1u);
        // Chinese is joined without a separator and English with a space, so "let us" and "begin
        // now" do not run together.
        EXPECT_EQ(e->segments[0].text, c.joined);
        EXPECT_DOUBLE_EQ(e->segments[0].start, 3.0);
        EXPECT_FALSE(e->carry);
    }
}

TEST_F(ListenEngineTest, APendingSplitCutsTheFinalAndCarriesTheTail) {
    fixed(english());
    auto e = make();
    run(*e);
    // 34 characters from 10 s to 14 s, cut after the first sentence of 21 characters.
    e->pendingSplit = ListenEngine::Split{21, HeardText::Boundary::sentence};
    e->handle(finalPiece("We are all ready now. Let us begin", 10, 14), e->generation);
    ASSERT_EQ(e->segments.size(), 1u);
    EXPECT_EQ(e->segments[0].text, "We are all ready now.");
    EXPECT_TRUE(e->segments[0].split);
    ASSERT_TRUE(e->carry);
    EXPECT_EQ(e->carry->text, "Let us begin");
    // No time is known for the cut, so it is placed in proportion to the characters: 21 of 34 over
    // 4 s gives about 2.47 s, and the cut falls near 12.47 s. The segment ends and the tail begins
    // at that same point.
    const double cut = 10 + 4.0 * 21 / 34;
    EXPECT_NEAR(e->segments[0].end, cut, 1e-9);
    EXPECT_NEAR(e->carry->start, cut, 1e-9);
    // A split serves one final only; left in place it would cut the next line as well.
    EXPECT_FALSE(e->pendingSplit);
    // At stop the tail is submitted as a line of its own.
    e->stop();
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[1].text, "Let us begin");
}

// The final is a lone full stop. It makes no line, but it still ends the draft: the text is
// emptied and the epoch moves from 0 to 1.
TEST_F(ListenEngineTest, AFinalWithoutALetterMakesNoSegmentButEmptiesTheDraft) {
    fixed(chinese());
    auto e = make();
    run(*e, chinese());
    e->handle(draftPiece("好的", 1), e->generation);
    e->handle(finalPiece("。", 0, 1), e->generation);
    EXPECT_TRUE(e->segments.empty());
    EXPECT_TRUE(e->volatileText.empty());
    EXPECT_EQ(e->volatileEpoch, 1);
    EXPECT_TRUE(finals.empty());
}

TEST_F(ListenEngineTest, SegmentsAndTimingsAreBounded) {
    fixed(english());
    // An empty reply stands for a failed translation. It lets the test see that failures use up
    // their timing entries too, not only successes.
    service->reply = [](const std::string&) { return std::nullopt; };
    auto e = make();
    run(*e);
    // The 41 lines get ids 0 to 40. Eight segments stay, 33 to 40, and forty timing entries, 1 to
    // 40. The loop has not run yet, so no translation has consumed an entry.
    for (int i = 0; i < 41; ++i) e->handle(finalPiece("line " + std::to_string(i), i, i + 0.5), e->generation);
    EXPECT_EQ(e->segments.size(), 8u);
    EXPECT_EQ(e->segments.front().id, 33);
    EXPECT_EQ(e->finalTiming.size(), 40u);
    EXPECT_FALSE(e->finalTiming.count(0)) << "the 41st entry pushed out the smallest id";
    mainLoop.runUntilIdle();
    EXPECT_EQ(e->finalTiming.size(), 0u) << "failed translations consumed their timing entries";
}

TEST_F(ListenEngineTest, HeldLinesKeepSamplesOnlyForTheNewestTwentyAndGoOutWhenReleased) {
    settings.speakerVoices.set(true);
    auto e = make();  // automatic mode: not recordable
    run(*e);
    e->router().setVoiceCapture(true);
    // Thirty buffers of 1600 samples make 3 s at 16 kHz, enough to cover the span from 2.0 to 2.5
    // s that the held lines ask for.
    for (int i = 0; i < 30; ++i) e->router().push(PCMBuffer::fromFloats(16000, std::vector<float>(1600, 0.2f)));
    // Drained before the first line is handled, so the pushed audio is already in place when
    // samples are cut from it.
    e->router().drain();
    // In automatic mode with no confirmed language, finals wait in unconfirmed and are not
    // reported until the flush.
    for (int i = 0; i < 25; ++i) e->handle(finalPiece("held line " + std::to_string(i), 2.0, 2.5), e->generation);
    ASSERT_EQ(e->unconfirmed.size(), 25u);
    EXPECT_TRUE(finals.empty());
    // In automatic mode with no settled language the subtitle shows the status, never a translation.
    EXPECT_EQ(events.back(), "subtitle held line 24 | 正在识别语言…");
    e->flushUnconfirmed();
    ASSERT_EQ(finals.size(), 25u);
    // Of 25 lines the newest twenty keep their samples, so 0 to 4 go out without. This bounds the
    // memory that held audio can take, while the text of every line still goes out.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(finals[i].voiceSamples.has_value(), i >= 5) << i;
    // Half a second at 16000 samples per second.
    EXPECT_EQ(finals[24].voiceSamples->size(), 8000u);
    EXPECT_TRUE(e->unconfirmed.empty());
    // The samples leave with the reported final; the engine's own segments keep no copy.
    for (const auto& s : e->segments) EXPECT_FALSE(s.voiceSamples);
}

TEST_F(ListenEngineTest, TheLanguageCloudHearingReports) {
    struct Case {
        std::string reported;
        std::optional<std::string> locale;
    };
    // A reported code is matched by language, so "zh-TW" settles on zh-CN. An unknown code sets no
    // cloud language and leaves the active one at en-US, where run() put it.
    const Case cases[] = {{"de", "de-DE"}, {"zh-TW", "zh-CN"}, {"xx", std::nullopt}};
    for (const Case& c : cases) {
        auto e = make();
        run(*e);
        e->cloudHeard(c.reported);
        EXPECT_EQ(e->cloudLang ? std::optional(e->cloudLang->locale) : std::nullopt, c.locale) << c.reported;
        EXPECT_EQ(e->activeLang->locale, c.locale.value_or("en-US"));
        EXPECT_EQ(defaults.string("lastDetected"), c.locale ? c.locale : defaults.string("lastDetected"));
    }
    EXPECT_TRUE(logged("cloud: heard de-DE"));
}

TEST_F(ListenEngineTest, JoiningIntoALineThatIsGoneAppendsOneWithTheRemovedLinesLanguage) {
    fixed(english());
    auto e = make();
    run(*e);
    e->handle(finalPiece("first part", 0, 1, "de"), e->generation);
    e->join(0, 7, "first part and more");
    ASSERT_EQ(e->segments.size(), 1u);
    EXPECT_EQ(e->segments[0].id, 7);
    EXPECT_EQ(e->segments[0].sourceCode, "de");
    EXPECT_TRUE(e->joinedAway.count(0));
    mainLoop.runUntilIdle();
    // The joined text differs from what was first sent, so it is translated anew.
    EXPECT_EQ(service->calls.back().text, "first part and more");
}

// ---- translation ------------------------------------------------------------------------------------------

TEST_F(ListenEngineTest, TranslateAnswersEqualLanguagesAtOnceAndGoesThroughTheService) {
    auto e = make();
    // Without a target the engine's own is used, here zh-CN. Source and target are then equal, so
    // the text comes back unchanged and the service is not called.
    auto same = await(e->translate("hello", "zh-CN", std::nullopt, TranslationService::Kind::speak, nullptr));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, "hello");
    EXPECT_TRUE(service->calls.empty());
    auto trace = std::make_shared<TranslateTrace>();
    // An explicit target replaces the engine's own, and the one try is recorded in the trace.
    auto other = await(e->translate("hello", "en", "ja", TranslationService::Kind::speak, trace));
    EXPECT_EQ(*other, "<hello>");
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].target, "ja");
    EXPECT_EQ(trace->attempts.size(), 1u);
}

TEST_F(ListenEngineTest, TheUnavailableNoticeShowsOnlyWhileNothingOnScreenIsTranslated) {
    struct Case {
        bool translator;
        std::optional<std::string> key;
        TranslationService::Kind kind;
        bool shown;
    };
    // A failed sentence shows the notice in both setups. A failed draft shows it only when no key
    // exists and nothing could translate; with a usable client it stays quiet, since the final
    // will be tried anyway.
    const Case cases[] = {
        {false, "k", TranslationService::Kind::sentence, true},
        {true, "k", TranslationService::Kind::sentence, true},
        {true, "k", TranslationService::Kind::draft, false},  // a usable client: drafts fail quietly
        {true, std::nullopt, TranslationService::Kind::draft, true},
    };
    for (const Case& c : cases) {
        useProvider(AIProvider::Kind::dora, c.key);
        service->reply = [](const std::string&) { return std::nullopt; };
        events.clear();
        auto e = make(Role::main, c.translator);
        // The notice appears beside the draft in the subtitle, so there has to be a draft on
        // screen.
        e->volatileText = "a draft";
        (void)await(e->translate("a draft", "en", std::nullopt, c.kind, nullptr));
        EXPECT_EQ(events == std::vector<std::string>{"subtitle a draft | 翻译暂不可用"}, c.shown) << int(c.kind);
        // Something on screen translated: no notice.
        events.clear();
        // Once a translation is visible, a later failure must not replace it with the notice.
        e->volatileTranslation = "已有";
        (void)await(e->translate("a draft", "en", std::nullopt, c.kind, nullptr));
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(ListenEngineTest, ALineWhoseTranslationFailsIsTriedAgainAfterTenAndThirtySeconds) {
    fixed(english());
    service->reply = [](const std::string&) { return std::nullopt; };
    auto e = make();
    run(*e);
    const auto start = mainLoop.clock().date();
    e->handle(finalPiece("nobody translates me", 0, 1), e->generation);
    // Retries come 10 s after the first failure and 20 s after the second, so at 0, 10 and 30.
    // Running on to 60 s shows there is no fourth try.
    advance(60s);
    ASSERT_EQ(service->calls.size(), 3u);
    std::vector<double> at;
    // Measured from the moment before the line was handled. The virtual clock does not drift, so
    // the times can be compared exactly.
    for (const auto& call : service->calls) at.push_back(std::chrono::duration<double>(call.at - start).count());
    EXPECT_EQ(at, (std::vector<double>{0, 10, 30}));
    EXPECT_TRUE(logged("translate: every provider failed, again in 10 s"));
    EXPECT_TRUE(logged("translate: every provider failed, again in 20 s"));
    EXPECT_EQ(timings.size(), 1u) << "only the first try reports its timing";
    EXPECT_EQ(timings[0].via, "none");
    EXPECT_EQ(timings[0].fallbacks, (std::vector<std::string>{"apple:failed"}));
}

TEST_F(ListenEngineTest, ALineJoinedAwayWhileItsRetryWaitsIsNotRetried) {
    fixed(english());
    service->reply = [](const std::string&) { return std::nullopt; };
    auto e = make();
    run(*e);
    e->handle(finalPiece("merged later", 0, 1), e->generation);
    // Lets the first try fail, so that the retry is waiting when the line is joined away.
    mainLoop.runUntilIdle();
    e->join(0, 99, "merged later, elsewhere");
    mainLoop.runUntilIdle();
    const std::size_t calls = service->calls.size();
    advance(15s);
    // Compares texts and not the number of calls, because the joined line failed too and may be
    // retried in the same period.
    for (std::size_t i = calls; i < service->calls.size(); ++i) EXPECT_NE(service->calls[i].text, "merged later");
}

TEST_F(ListenEngineTest, DraftTranslationOncePerDraftAndDroppedWhenAFinalCameFirst) {
    fixed(english());
    auto e = make();
    run(*e);
    e->handle(draftPiece("a", 0.5), e->generation);
    // Nothing may be sent for a single character; the longer draft that follows is the first to
    // reach the service.
    e->translateVolatile();
    EXPECT_TRUE(service->calls.empty()) << "one character is not sent";
    e->handle(draftPiece("a longer draft", 1), e->generation);
    e->translateVolatile();
    mainLoop.runUntilIdle();
    EXPECT_EQ(e->volatileTranslation, "<a longer draft>");
    // The text has not changed since the last request, so asking again adds no call.
    e->translateVolatile();
    EXPECT_EQ(service->calls.size(), 1u) << "the same draft is not sent again";
    EXPECT_EQ(service->calls[0].kind, TranslationService::Kind::draft);
    // An answer that arrives after the final of its draft is dropped.
    e->handle(draftPiece("a longer draft still", 1.5), e->generation);
    // The request is made but the loop does not run before the final is handled, so its answer is
    // still on the way when the draft ends. It must not reappear as the translation of a draft
    // that no longer exists.
    e->translateVolatile();
    e->handle(finalPiece("a longer draft still.", 0, 2), e->generation);
    mainLoop.runUntilIdle();
    EXPECT_EQ(e->volatileTranslation, "");
}

}  // namespace
}  // namespace ondrel
