/*
 * Checks how the model carries out choices: the AI service, settings pages, devices and
 * permissions, the microphone, note languages and on-device translation. Tests store defaults and
 * prepare devices before make() where the model must start with them, then call the model and
 * compare published values, stored defaults or log lines. Results that arrive later are awaited
 * with waitFor or runUntilIdle, and timed ones are brought on with advance. Where the log is
 * counted, a count is taken beforehand so that earlier lines do not matter.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/listening/recognition.h"
#include "app/settings/app_settings.h"
#include "platform/system/workspace.h"
#include "app/settings/ondrel_settings.h"
#include "app/speaking/voice_catalog.h"

namespace ondrel::coordinator_test {
namespace {

// ---- AI service and the network watch ----------------------------------------------------------------------

TEST_F(AppModelTest, FiveSatisfiedPathUpdatesGiveOneNetworkCallThreeSecondsAfterTheLast) {
    useAIStandIn();
    make();
    advance(4s);  // the report at start has run its course
    // The watch acts only after a check has ended as unreachable, so that result is produced first
    // and awaited.
    model->dora()->simulateCheck = AICheck::Reason::unreachable;
    ondrel::testing::runTask(model->dora()->check());
    // Every check ends with one of these lines; the test ends only after the check it starts has ended.
    auto checksEnded = [&] {
        return logCount(": check \u2192 ") + logCount(": an older check finished late, dropped") +
               logCount(": a cancelled check dropped");
    };
    // Taken after the first check has ended, so a higher count at the end of the test means that
    // the recheck has ended too.
    const int ended = checksEnded();
    const std::string line = "ai: network changed while unreachable, checking again";
    const int before = logCount(line);
    const int reports = model->networkUpdates();
    // Each round sends two updates, path lost and path back, and waits for each to be counted
    // before sending the next. Round 0 reaches reports + 1 and + 2, round 4 reaches + 9 and + 10.
    for (int i = 0; i < 5; ++i) {
        // The gaps of 400 ms are shorter than the three-second delay, so each returning path must
        // start the wait again instead of causing a check of its own.
        if (i > 0) advance(400ms);
        path->set(false);
        ASSERT_TRUE(waitFor([&] { return model->networkUpdates() == reports + 2 * i + 1; })) << i;
        path->set(true);
        ASSERT_TRUE(waitFor([&] { return model->networkUpdates() == reports + 2 * i + 2; })) << i;
    }
    // Measured from the last update: nothing after 2.9 seconds, one check at 3.0, and none in the
    // ten seconds that follow.
    advance(2900ms);
    EXPECT_EQ(logCount(line), before);
    advance(100ms);
    EXPECT_EQ(logCount(line), before + 1);
    advance(10s);
    EXPECT_EQ(logCount(line), before + 1);
    path->set(false);
    // The five rounds made ten updates, so this lost path is the eleventh.
    ASSERT_TRUE(waitFor([&] { return model->networkUpdates() == reports + 11; }));
    advance(10s);
    EXPECT_EQ(logCount(line), before + 1) << "a path that goes unsatisfied does nothing";
    EXPECT_TRUE(waitFor([&] { return checksEnded() > ended; }));
}

TEST_F(AppModelTest, EachActivationRechecksALocalNetworkDenial) {
    useAIStandIn();
    make();
    model->dora()->simulateCheck = AICheck::Reason::unreachable;
    model->dora()->simulateLocalNetwork = true;
    ondrel::testing::runTask(model->dora()->check());
    const std::string line = "ai: back while the local network was denied, checking again";
    const int before = logCount(line);
    // The application is made inactive first so that the next call is a real activation.
    platform::ui::Application::setActive(false);
    platform::ui::Application::setActive(true);
    runUntilIdle();
    EXPECT_EQ(logCount(line), before + 1) << log.text();
}

TEST_F(AppModelTest, TheProblemTextFollowsTheLastConnectionCheckAtEachPoll) {
    make();
    AIKey::cache("dora", "k-dora");
    struct Case {
        AICheck::Reason reason;
        std::optional<std::string> problem;
    } cases[] = {
        {AICheck::Reason::invalidKey, "Dora 的 key 用不了"},
        {AICheck::Reason::unreachable, std::nullopt},
        {AICheck::Reason::noCredit, "Dora 账户余额不足。"},
    };
    // The order matters: the unreachable case, which has no problem text, follows one that has, so
    // it also shows that an old text is removed.
    for (const auto& c : cases) {
        model->dora()->simulateCheck = c.reason;
        ondrel::testing::runTask(model->dora()->check());
        // The check alone is not enough; the poll is what carries its result into the problem
        // text.
        model->refreshPermissions();
        EXPECT_EQ(model->problem.peek(), c.problem) << int(c.reason);
    }
}

TEST_F(AppModelTest, ApplyingTheServiceReachesEveryEngine) {
    useAIStandIn();
    // Stored before make() so that the model applies the custom service at its start. The second
    // half then changes service on the running model.
    defaults->setString("aiCustomHearModel", "whisper");
    defaults->setString("aiCustomHearBase", ai.url("/v1/"));
    defaults->setBool("aiCustomOnly", true);
    defaults->setBool("aiCustomRecognize", true);
    make();
    // Both this flag and VoiceCatalog::service() are reached without the model object, so they
    // show that the choice goes beyond the model's own members.
    EXPECT_TRUE(Recognition::serverPreferred);
    EXPECT_TRUE(model->translator()->googleOff());
    EXPECT_EQ(model->speak().streamName(), "custom");
    EXPECT_TRUE(std::holds_alternative<VoiceCatalog::Unavailable>(VoiceCatalog::service()))
        << "a custom service without a voice model offers no cloud voices";
    // The spaces around the key must be gone when it is read back below.
    model->switchService(AIProvider::Kind::dora, "  k-dora  ");
    EXPECT_FALSE(Recognition::serverPreferred);
    EXPECT_FALSE(model->translator()->googleOff());
    EXPECT_EQ(model->speak().streamName(), "zuzi");
    EXPECT_TRUE(std::holds_alternative<VoiceCatalog::Zuzi>(VoiceCatalog::service()));
    // The key is stored some time after the call returns, so its arrival is awaited before the
    // value is compared.
    ASSERT_TRUE(waitFor([] { return AIKey::read("dora").has_value(); }));
    EXPECT_EQ(AIKey::read("dora"), "k-dora");
}

TEST_F(AppModelTest, TheRecommendedModelAndTheWayBackToDora) {
    make();
    EXPECT_FALSE(model->canSwitchToDora()) << "Dora is in use";
    // Dora's text model has a setting of its own, while other services keep theirs in a map under
    // the service's name. The map must therefore stay empty here and gain an entry for
    // "openrouter" below.
    model->settings().aiModel.set("other");
    model->useRecommendedTextModel();
    EXPECT_EQ(model->settings().aiModel.peek(), AIProvider::named("dora").textModels.front().id);
    EXPECT_TRUE(model->settings().aiModels.peek().empty());

    model->settings().aiProvider.set("openrouter");
    model->useRecommendedTextModel();
    EXPECT_EQ(model->settings().aiModels.peek().at("openrouter"), AIProvider::named("openrouter").textModels.front().id);
    AIKey::cache("dora", std::nullopt);
    EXPECT_FALSE(model->canSwitchToDora()) << "no Dora key";
    // The switch itself must refuse without a key, and not rely on callers asking
    // canSwitchToDora() first.
    model->switchToDora();
    EXPECT_EQ(model->settings().aiProvider.peek(), "openrouter");
    AIKey::cache("dora", std::string("k"));
    EXPECT_TRUE(model->canSwitchToDora());
    model->switchToDora();
    EXPECT_EQ(model->settings().aiProvider.peek(), "dora");
}

// ---- settings navigation --------------------------------------------------------------------------------------

TEST_F(AppModelTest, OpenSettingsOpensTheAskedPageUnlessDiagnosticsAreOffAndStoresIt) {
    make();
    struct Case {
        // Empty means that no page is asked for, and the page shown last stays.
        std::optional<SettingsSection> asked;
        bool diagnostics;
        SettingsSection shown;
    };
    using S = SettingsSection;
    // Messages send the user to the key, the voices and the language defaults: those pages open as asked.
    for (auto c : {Case{S::ai, false, S::ai}, Case{S::language, false, S::language}, Case{S::speak, true, S::speak},
                   Case{std::nullopt, false, S::speak}, Case{S::diagnostics, true, S::diagnostics},
                   Case{S::diagnostics, false, S::overlay}, Case{S::records, false, S::records},
                   Case{std::nullopt, false, S::records}}) {
        // Set directly in the settings, because setDiagnostics(false) would itself leave the
        // diagnostics page and hide what openSettings does.
        model->settings().diagnostics.set(c.diagnostics);
        // The cases build on each other. The first one without a page follows "speak" and stays
        // there, the last follows "records" and stays there; diagnostics asked for while switched
        // off gives the overlay page.
        model->openSettings(c.asked);
        EXPECT_EQ(model->settingsSection.peek(), c.shown);
        EXPECT_EQ(defaults->string("settingsSection"), std::string(rawValue(c.shown)));
        EXPECT_EQ(model->mainPane.peek(), MainPane::settings);
        EXPECT_TRUE(model->sidebarShown.peek());
    }
    model->setDiagnostics(true);
    model->openSettings(S::diagnostics);
    // Unlike the loop above, this switches diagnostics off while its page is open, so the model
    // has to move without openSettings being called.
    model->setDiagnostics(false);
    EXPECT_EQ(model->settingsSection.peek(), S::overlay) << "diagnostics off on its page moves away";
    model->setDiagnostics(false);
    EXPECT_EQ(model->settingsSection.peek(), S::overlay);
}

TEST_F(AppModelTest, AssigningTheSamePageStoresItAgainAndLeavesTheVoicePickerOpen) {
    make();
    model->voicePickerOpen.set(true);
    // The stored value is removed so that finding "speak" again proves that assigning the page
    // already shown still writes it.
    defaults->remove("settingsSection");
    model->setSettingsSection(SettingsSection::speak);
    EXPECT_TRUE(model->voicePickerOpen.peek());
    EXPECT_EQ(defaults->string("settingsSection"), "speak");
    // A real change of page closes the voice picker, in contrast to the repeated assignment above.
    model->setSettingsSection(SettingsSection::records);
    EXPECT_FALSE(model->voicePickerOpen.peek());
}

TEST_F(AppModelTest, TheMicrophonePaneAndSoundInputOpenTheDesktopsSoundSettingsAndOtherPanesNothing) {
    std::vector<std::vector<std::string>> started;
    // Records the command lines instead of starting programs. It refers to a local list, so it is
    // taken out again before the test ends.
    platform::system::Workspace::setStarter([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        started.push_back(argv);
        return std::nullopt;
    });
    // Fixes the desktop for this test, so that the expected command does not depend on the desktop
    // the tests run under.
    ondrel::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "X-Cinnamon");
    make();
    // The name must match exactly: with a space in place of the underscore nothing is started.
    model->openSettingsPane("Privacy Microphone");
    EXPECT_TRUE(started.empty()) << "no address";
    model->openSettingsPane("Privacy_Microphone");
    model->requestSystemAudio();
    model->openSettingsPane("Privacy_LocalNetwork");
    model->openSoundInputSettings();
    platform::system::Workspace::setStarter(nullptr);
    // Only the microphone pane and the sound input call start a program, hence two equal entries.
    // The system audio request and the local network pane add none.
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"pavucontrol", "--tab=4"}, {"pavucontrol", "--tab=4"}}));
    EXPECT_TRUE(ui->openedURLs.empty()) << "no address of another system goes to the browser";
}

TEST(Workspace, TheSoundSettingsOfEachDesktop) {
    using platform::system::Workspace::soundSettingsCommand;
    // These two answer whether a program is installed. With none, the desktop's own settings
    // program is passed over and pavucontrol is returned even though it was not found either.
    auto all = [](const std::string&) { return true; };
    auto none = [](const std::string&) { return false; };
    // The desktop name may be a list separated by colons, and GNOME is recognised inside it. The
    // second argument picks input or output, which for pavucontrol means tab 4 or tab 3.
    EXPECT_EQ(soundSettingsCommand("ubuntu:GNOME", true, all), (std::vector<std::string>{"gnome-control-center", "sound"}));
    EXPECT_EQ(soundSettingsCommand("KDE", true, all), (std::vector<std::string>{"systemsettings", "kcm_pulseaudio"}));
    EXPECT_EQ(soundSettingsCommand("GNOME", true, none), (std::vector<std::string>{"pavucontrol", "--tab=4"}));
    EXPECT_EQ(soundSettingsCommand("", false, all), (std::vector<std::string>{"pavucontrol", "--tab=3"}));
}

// ---- permissions, devices and the refresh ------------------------------------------------------------------

TEST_F(AppModelTest, OutputsAreReplacedOnlyWhenTheirUIDsChange) {
    make();
    int changes = 0;
    // Subscribing does not call the function with the current value, as the count of 0 after the
    // first refresh shows. The subscription is kept in a variable so that it lasts for the whole
    // test.
    auto watch = model->outputs.sink([&](const auto&) { ++changes; });
    model->refreshPermissions();
    EXPECT_EQ(changes, 0);
    const auto usb = output("usb-spk", "USB Speakers");
    model->refreshPermissions();
    EXPECT_EQ(changes, 1);
    system->removeDevice(usb);
    model->refreshPermissions();
    EXPECT_EQ(changes, 2) << "unplugging replaces the list";
}

TEST_F(AppModelTest, ASecondRefreshNotifiesOnlyWhatIsSetEveryTime) {
    make();
    // The first refresh lets the values settle before anything is counted, so the second one shows
    // only what is published without a change.
    model->refresh();
    std::map<std::string, int> counts;
    // Keeps the subscriptions for the whole test; they would end with count() otherwise.
    std::vector<platform::runtime::Subscription> watches;
    auto count = [&](auto& published, const char* name) {
        watches.push_back(published.sink([&counts, name](const auto&) { ++counts[name]; }));
    };
    count(model->running, "running");
    count(model->summary, "summary");
    count(model->candidates, "candidates");
    count(model->installed, "installed");
    count(model->languageAsk, "languageAsk");
    count(model->modelFetch, "modelFetch");
    count(model->cloud, "cloud");
    count(model->identifyingLanguage, "identifyingLanguage");
    count(model->roomMicSilent, "roomMicSilent");
    count(model->modelProblem, "modelProblem");
    count(model->modelBlocked, "modelBlocked");
    count(model->languageNotInstalled, "languageNotInstalled");
    model->refresh();
    // A value that never notified has no entry in the map, so this comparison also proves that the
    // other eight of the twelve watched values stayed silent.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"running", 1}, {"summary", 1}, {"candidates", 1}, {"installed", 1}}));
    EXPECT_EQ(model->summary.peek(), model->listen().languageSummary());
    model->settings().listenSource.set("both");
    model->refresh();
    EXPECT_TRUE(model->summary.peek().starts_with("电脑和麦克风 · ")) << model->summary.peek();
    model->declineCloud();
    EXPECT_FALSE(model->cloudDeclined) << "forgotten while the engine is idle";
    EXPECT_EQ(model->cloud.peek().offered, model->listen().offersCloud());
}

TEST_F(AppModelTest, TheSummaryNamesAnUnknownLanguageByItsCodeDuringAMeeting) {
    make();
    // The code is in no language table, so the summary has to fall back on the code itself.
    model->ondrel().theirs.set("xx-unknown");
    startLive();
    EXPECT_TRUE(model->summary.peek().starts_with("xx-unknown → ")) << model->summary.peek();
    EXPECT_TRUE(model->summary.peek().ends_with(" · 正在同传")) << model->summary.peek();
}

TEST_F(AppModelTest, TheVirtualMicrophoneIsWantedOnlyWhenEveryConditionHolds) {
    const auto virtualMic = output("ondrel-mic", "Ondrel Microphone", 1);
    const auto loud = output("loud", "Loudspeaker");
    (void)virtualMic;
    (void)loud;
    // Speaking is on and the virtual device exists before the model is made, so the missing
    // meeting is the only condition still open at the first check.
    defaults->setBool("speakEnabled", true);
    make();
    EXPECT_FALSE(model->wantsSystemMic()) << "no meeting";
    startLive();
    EXPECT_TRUE(model->wantsSystemMic());
    struct Case {
        const char* name;
        std::function<void(AppSettings&)> change;
        bool wanted;
    };
    // A chosen output that no longer exists does not count as a loudspeaker, so the virtual
    // microphone is still wanted. The same holds when that microphone is the output itself.
    const std::vector<Case> cases{
        {"automatic switch off", [](AppSettings& s) { s.autoSystemMic.set(false); }, false},
        {"listening to the room", [](AppSettings& s) { s.listenSource.set("room"); }, false},
        {"speaking into a loudspeaker", [](AppSettings& s) { s.speakOutput.set("loud"); }, false},
        {"a speaking output that is gone", [](AppSettings& s) { s.speakOutput.set("gone"); }, true},
        {"speaking into the virtual microphone", [](AppSettings& s) { s.speakOutput.set("ondrel-mic"); }, true},
        {"speaking off", [](AppSettings& s) { s.speakEnabled.set(false); }, false},
    };
    // One model runs all the cases, so the four settings go back to a combination that wants the
    // microphone, and each case then changes just one of them.
    for (const auto& c : cases) {
        auto& s = model->settings();
        s.autoSystemMic.set(true);
        s.listenSource.set("system");
        s.speakOutput.set("");
        s.speakEnabled.set(true);
        c.change(s);
        EXPECT_EQ(model->wantsSystemMic(), c.wanted) << c.name;
    }
}

TEST_F(AppModelTest, TheMicrophoneButtonStartsAMeetingButNeverStopsOne) {
    make();
    model->setMic(false);
    EXPECT_FALSE(model->interpreter().isRunning()) << "already \"system\": nothing";
    model->setMic(true);
    EXPECT_EQ(model->settings().listenSource.peek(), "both");
    EXPECT_TRUE(model->interpreter().isRunning());
    EXPECT_TRUE(log.contains("mic on (both)"));
    // Switching off affects the source of the meeting but leaves the meeting running; only stop()
    // ends it.
    model->setMic(false);
    EXPECT_TRUE(model->interpreter().isRunning()) << "off does not stop a meeting";
    model->stop();
    // The setting is already "both", so the next call changes no value and still has to start a
    // meeting.
    model->settings().listenSource.set("both");
    model->setMic(true);
    EXPECT_TRUE(model->interpreter().isRunning()) << "already \"both\" and no meeting: starts one";
}

TEST_F(AppModelTest, AMicrophoneRequestIsAnsweredOnTheMainLoopWithAFreshPoll) {
    // Set before make() so that the model's first poll already sees an undecided permission.
    microphone->state = platform::system::MicrophoneAuthorization::notDetermined;
    make();
    EXPECT_EQ(model->micStatus.peek(), platform::system::MicrophoneAuthorization::notDetermined);
    model->requestMicrophone();
    // The answer comes after requestMicrophone() has returned, so the status is awaited. The
    // single request counted below shows that the polls do not ask again.
    ASSERT_TRUE(waitFor([&] { return model->micStatus.peek() == platform::system::MicrophoneAuthorization::authorized; }));
    EXPECT_EQ(microphone->requests, 1);
}

// ---- notes and source choices --------------------------------------------------------------------------------

TEST_F(AppModelTest, TheMeetingLanguageIsTheOtherSidesMostUsedOne) {
    make();
    startLive();
    const auto started = *model->store()->liveStart();
    auto say = [&](const char* side, const char* lang) {
        model->interpreter().onLine(Interpreter::Line{side, "words", "字", lang, "zh-CN", started, {}});
    };
    // The other side has three lines in "en" and two in "ja", so "en" wins. The user's own lines
    // in "zh-CN" are left out of the count.
    for (const char* lang : {"en", "ja", "en", "ja", "en"}) say("them", lang);
    say("me", "zh-CN");
    say("me", "zh-CN");
    say("me", "zh-CN");
    const auto id = *model->store()->liveID.peek();
    EXPECT_EQ(model->meetingLanguage(id), "en");
    // With a live record the choice belongs to that meeting alone: notesChoice returns it for the
    // record's id, while the saved setting stays "mine".
    model->setNotesLanguage("source", true);
    EXPECT_EQ(model->notesChoice(id), "source");
    EXPECT_EQ(model->settings().notesLanguage.peek(), "mine");
    // The log has the language that "source" stands for in this meeting, "en"; after the stop it
    // has the word "source" itself.
    EXPECT_TRUE(log.contains("notesLanguage=en meetingOnly=true")) << log.text();
    EXPECT_EQ(model->notesLanguageCode(id), "en");
    model->stop();
    model->setNotesLanguage("source", true);
    EXPECT_EQ(model->settings().notesLanguage.peek(), "source") << "without a live record it is saved";
    EXPECT_TRUE(log.contains("notesLanguage=source meetingOnly=true"));
    // An unknown record gives no language, and so does asking without an id while the engine is
    // idle.
    EXPECT_EQ(model->meetingLanguage(std::string("unknown")), std::nullopt);
    EXPECT_EQ(model->meetingLanguage(std::nullopt), std::nullopt) << "the idle engine has no language";
}

TEST_F(AppModelTest, TheSourceSelectionPicksATableRowAutoOrEnglish) {
    make();
    // The selection is given as a locale, and the matching row of the table supplies the short
    // code "fr".
    model->setSourceSelection("fr-FR");
    ASSERT_TRUE(model->settings().sourceMode.peek().fixedLang());
    EXPECT_EQ(model->settings().sourceMode.peek().fixedLang()->code, "fr");
    model->setSourceSelection("auto");
    EXPECT_TRUE(model->settings().sourceMode.peek().isAuto());
    // No row has this locale, so the selection falls back to English instead of keeping the
    // earlier choice.
    model->setSourceSelection("tlh-KX");
    EXPECT_EQ(model->settings().sourceMode.peek().fixedLang()->locale, "en-US");
}

}  // namespace
}  // namespace ondrel::coordinator_test

namespace ondrel::coordinator_test {
namespace {

TEST_F(AppModelTest, OnDeviceTranslationReadinessIsCheckedAndTheNewestCheckPublishes) {
    make();
    model->ondrel().mine.set("zh-CN");
    model->ondrel().theirs.set("en");
    EXPECT_EQ(model->freePair(false), (OnDeviceTranslation::Pair{"en", "zh-CN"}));
    EXPECT_EQ(model->freePair(true), (OnDeviceTranslation::Pair{"zh-CN", "en"}));
    // Called twice in a row, so the second call makes the first check outdated. Both would log the
    // same pair, and finding the line once shows that the outdated one neither publishes nor logs.
    model->refreshFreeTranslation();
    model->refreshFreeTranslation();
    ASSERT_TRUE(waitFor([&] { return log.contains("free translation: en→zh-CN"); })) << log.text();
    // Lets any remaining work finish before counting, since an older check might otherwise log
    // after the count.
    runUntilIdle();
    EXPECT_EQ(logCount("free translation: en→zh-CN"), 1) << "the older check is dropped";
    EXPECT_EQ(model->freeTranslationGap(), std::nullopt) << "the interpreting engine needs none";
    int opened = 0;
    model->openMainWindow = [&] { ++opened; };
    model->downloadFreeTranslation();
    // The listening state is not "needs download", so the download request falls to the speaking
    // pair.
    EXPECT_EQ(model->translationDownload.peek(), model->freePair(true)) << "the listening pair is not waiting";
    EXPECT_EQ(opened, 1);
    // The notice for an unavailable translation must not appear as a caption, so it becomes empty
    // text, while a real translation passes through unchanged.
    EXPECT_EQ(AppModel::captionTranslation("翻译暂不可用"), "");
    EXPECT_EQ(AppModel::captionTranslation("你好"), "你好");
}

}  // namespace
}  // namespace ondrel::coordinator_test
