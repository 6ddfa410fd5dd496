/*
 * Shows the sheet that records a read paragraph, has it transcribed and lets the user compare the
 * recording with a sample in the cloned voice before saving it. The recorder's phase selects the
 * screen: ready shows the review, anything else the recording view. VoiceCloneSheet::body() keeps
 * the recorder and player in UI state across renders and builds a fresh Sheet value each time;
 * callbacks hold copies of that value, which share the same Owned object. Changes inside the
 * recorder or player reach the UI by raising tick. Closing the sheet ends recording and playback.
 */
#include "app/voicepicker/voice_clone_sheet.h"

#include <cmath>
#include <memory>

#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/live/flow_layout.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/speaking/clone_hearing.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaking/voice_recorder.h"
#include "app/speaking/voice_reference.h"
#include "app/speaktest/audio_file_player.h"
#include "app/voicepicker/voice_picker_state.h"
#include "app/voicepicker/voicepicker_controls.h"
#include "platform/runtime/task.h"
#include "platform/storage/files.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;
using PhaseKind = VoiceRecorder::PhaseKind;
using voicepicker::plainButton;

VoiceCloneSheet::VoiceCloneSheet(AppModel& m, AppSettings& s, std::string l, std::function<void(bool)> done)
    : model(&m), settings(&s), language(std::move(l)), onDone(std::move(done)) {}

View LevelBars::body() const {
    const double lv = level;
    return ui::TimelineView(ui::TimelineSchedule::animation(0.05), [lv](ui::Date d) {
               const double t = MarkTime::seconds(d);
               std::vector<View> bars;
               for (int i = 0; i < 14; ++i) {
                   // The sine term keeps the factor between 0.55 - 0.45 = 0.1 and 0.55 + 0.45 = 1.
                   // At level 1 the height thus runs from 2.8, raised to 4, up to 28; at 0.5 it
                   // peaks at 14; at 0 all bars rest at 4. The 1.3 per index shifts each bar's
                   // phase, so that they do not move as one.
                   const double h = std::max(4.0, lv * 28 * (0.55 + 0.45 * std::sin(9 * t + 1.3 * i)));
                   bars.push_back(View(ui::Capsule(true).fill(Palette::accent)).frame(4.0, h));
               }
               return ui::HStack(VerticalAlignment::center, 4.0, bars)
                   .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 28, .maxHeight = 28,
                                          .alignment = ui::Alignment::leading()});
           })
        .id("levelBars");
}

namespace {

// The recorder and the player the sheet owns while it is shown.
struct Owned {
    std::unique_ptr<VoiceRecorder> recorder;
    std::unique_ptr<AudioFilePlayer> player;
    rt::MonoTime playedAt{};
    // Judged from the clock and not from the player: a 12 s recording started at 100 s counts as
    // playing until just before 112 s. Without a player the answer is false, whatever playedAt
    // holds.
    bool playing() const {
        return player && std::chrono::duration<double>(rt::RunLoop::main().now() - playedAt).count() < player->duration();
    }
};

rt::Task<std::optional<std::string>> ended() { co_return std::nullopt; }

// The values needed for one render. Callbacks capture it by copy, since the original is a local of
// VoiceCloneSheet::body(); the copies still meet in the shared Owned and in the State handles.
// model and settings are references and have to outlive the callbacks.
struct Sheet {
    AppModel& model;
    AppSettings& settings;
    std::string language;
    std::function<void(bool)> onDone;
    std::shared_ptr<Owned> owned;
    State<bool> consent;
    State<bool> clonePlaying;
    State<int> tick;  // raised when the recorder or the player changed

    VoiceRecorder& recorder() const { return *owned->recorder; }

    void startRecording() const {
        recorder().start(settings.speakFromLang().locale, model.systemMic().recordingDevice());
    }

    View header(const std::string& title, const std::string& line) const {
        return ui::VStack(HorizontalAlignment::leading, 6.0,
                          {Text(title).font(Font::system(18, FontWeight::bold)),
                           Text(line).font(Font::system(13)).foregroundColor(Palette::secondary).fixedSize(false, true)});
    }

    View meter() const {
        const auto& phase = recorder().phase();
        if (phase.kind == PhaseKind::recording)
            return ui::HStack(VerticalAlignment::center, 14.0,
                              {LiveDot{},
                               Text(TranscriptExport::clock(recorder().seconds()))
                                   .font(Font::system(14, FontWeight::semibold).monospacedDigit()),
                               LevelBars{recorder().level()},
                               Text(localized("%lld–%lld 秒", 8, 30)).font(Font::system(12)).foregroundColor(Palette::tertiary)})
                .padding(ui::EdgeInsets{12, 16, 12, 16})
                .background(RoundedRectangle(12).fill(Palette::accentWash))
                .id("meter");
        if (phase.kind == PhaseKind::failed)
            return Text(phase.message)
                .font(Font::system(12))
                .foregroundColor(Palette::error)
                .fixedSize(false, true)
                .padding(12)
                .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                .background(RoundedRectangle(12).fill(Palette::errorPale))
                .id("failure");
        return {};
    }

    View record() const {
        auto self = *this;
        const auto kind = recorder().phase().kind;
        // The control at the end of the bottom row follows the phase: a spinner while the
        // recording is checked, a finish button while it runs, otherwise a start button.
        View control;
        switch (kind) {
            case PhaseKind::checking:
                control = ui::HStack(VerticalAlignment::center, 8.0,
                                     {Spinner{14, Palette::accentPale},
                                      Text(localized("正在听写…")).font(Font::system(12)).foregroundColor(Palette::secondary)});
                break;
            case PhaseKind::recording:
                // Finishing is held back for the first 8 seconds: at 7.9 the button is off, at 8.0
                // it is on.
                control = View(SoftButton{localized("读完了"), true, false, [self] { self.recorder().finish(); }})
                              .disabled(recorder().seconds() < 8);
                break;
            default:
                // Serves both idle and failed, where only the title differs; either way the
                // consent has to be ticked first.
                control = View(SoftButton{kind == PhaseKind::idle ? localized("开始录") : localized("再录一次"), true, false,
                                          [self] { self.startRecording(); }})
                              .disabled(!consent.get());
                break;
        }
        return ui::VStack(
            HorizontalAlignment::leading, 16.0,
            {header(localized("录制你的声音"), localized("请用平时开会的自然语气朗读以下段落，约 15 秒，在安静环境下录制效果最佳。")),
             Text(readingParagraph(VoiceCatalog::key(settings.speakFromLang().locale)))
                 .font(Font::system(16))
                 .lineSpacing(7)
                 .textSelection()
                 .fixedSize(false, true)
                 .padding(ui::EdgeInsets{16, 20, 16, 20})
                 .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                 .background(RoundedRectangle(14).fill(Palette::raised))
                 .id("paragraph"),
             meter(),
             // The reading is heard by the AI service, and sent with each sentence spoken in this voice.
             ui::Toggle(consent.binding(),
                        Text(localized("这是我自己的声音。只在我说话时用它替我翻译。录音会发给 AI 服务，用来听写和合成我的声音。"))
                            .font(Font::system(12))
                            .foregroundColor(Palette::secondary)
                            .fixedSize(false, true),
                        ui::ToggleStyle::checkbox)
                 .disabled(kind == PhaseKind::recording)
                 .id("consent"),
             ui::HStack(VerticalAlignment::center, std::nullopt,
                        {SoftButton{localized("取消"), false, false,
                                    [self] {
                                        self.recorder().cancel();
                                        self.onDone(false);
                                    }},
                         ui::Spacer(), control})});
    }

    static View serviceWarning() {
        return Text(localized("需先在“AI 服务”中填入 Dora key，才能使用你自己的声音。"))
            .font(Font::system(12))
            .foregroundColor(Palette::error)
            .fixedSize(false, true)
            .id("serviceWarning");
    }

    // An absent icon marks a busy row: a spinner takes the icon's place and the button is
    // disabled, so one argument keeps the look and the behaviour in step. The tag is optional, and
    // without it an empty view fills its slot.
    View row(std::optional<std::string> icon, bool accent, const std::string& title, const std::string& detail,
             std::optional<std::string> tag, std::function<void()> action, const std::string& id) const {
        View mark = icon ? ui::SystemImage(*icon).font(Font::system(10)).foregroundColor(accent ? Color::whiteColor() : Palette::ink)
                         : View(Spinner{12, Color::whiteColor().opacity(0.4)});
        View button = plainButton(ui::ZStack({View(ui::Circle().fill(accent ? Palette::accent : Palette::fill)), mark}).frame(32.0, 32.0),
                                  std::move(action))
                          .disabled(!icon);
        return ui::HStack(VerticalAlignment::center, 12.0,
                          {button,
                           ui::VStack(HorizontalAlignment::leading, 2.0,
                                      {Text(title).font(Font::system(13, FontWeight::semibold)),
                                       Text(detail).font(Font::system(12)).foregroundColor(Palette::tertiary).lineLimit(1)}),
                           ui::Spacer(6), tag ? View(Tag{*tag, true}) : View()})
            .padding(ui::EdgeInsets{12, 14, 12, 14})
            .background(accent ? Palette::accentWash : Color::clear())
            .id(id);
    }

    std::string targetTitle() const { return voiceLanguageTitle(VoiceCatalog::key(language)); }

    // One button plays and stops. A tap after the recording has run out finds playing() false and
    // so starts it again with a new player.
    void togglePlayOriginal() const {
        if (owned->playing()) {
            owned->player->stop();
            owned->player.reset();
        } else {
            owned->player = AudioFilePlayer::play(recorder().url());
            owned->playedAt = rt::RunLoop::main().now();
        }
        // Owned is no UI state, so the change of player needs this raise to be seen.
        tick.set(tick.get() + 1);
    }

    // Speaks the sample through the model's speaking engine, with a route that takes its audio
    // from the cloned voice. Without a capable service or a readable recording it returns before
    // clonePlaying is set, so the row does not get stuck in its busy look.
    void playClone() const {
        auto dora = model.dora();
        if (!canClone(*dora)) return;
        auto bytes = platform::storage::readFile(recorder().url());
        if (!bytes) return;
        // Set before the work is spawned, so the next render already disables the row's button
        // until the sample is over.
        clonePlaying.set(true);
        RivoZuvizo::Reference reference = cloneReference(*bytes, recorder().transcript());
        auto hint = VoiceCatalog::zuziLanguage(language);
        auto playing = clonePlaying;
        // The route keeps only a weak hold on the service; if it has gone when a text is due, the
        // stream ends without audio.
        std::weak_ptr<RivoZuvizo> weak = dora;
        SpeakEngine::StreamRoute route{[weak, reference, hint](const std::string& text) -> SpeakOutput::ChunkStream {
            auto d = weak.lock();
            if (!d) return [] { return ended(); };
            return SpeakOutput::chunks(d->speech(text, std::nullopt, reference, hint));
        }};
        AppModel* m = &model;
        // Captures the pieces it needs by value rather than this, because the Sheet copy that was
        // tapped may be gone before the speaking ends.
        rt::spawn([m, language = language, route, playing]() -> rt::Task<void> {
            co_await m->speak().speak(VoiceCatalog::sample(language), language, AudioDevices::defaultOutput(), route);
            playing.set(false);
        });
    }

    // onDone(true) is reached only once the reference is stored; a failure is logged and the
    // caller is not told that the sheet is done.
    void save() const {
        if (auto error = VoiceReference::save(recorder().url(), recorder().transcript())) {
            debugLog("voice clone save failed: " + error->message());
            return;
        }
        debugLog("voice clone saved " + std::to_string(static_cast<long long>(recorder().seconds())) + " s");
        onDone(true);
    }

    View review() const {
        auto self = *this;
        // The warning below and the early return in playClone() use the same test, so the user is
        // told why the sample stays silent.
        const bool produce = canClone(*model.dora());
        View rows = ui::VStack(HorizontalAlignment::leading, 0.0,
                               {row(owned->playing() ? "stop.fill" : "play.fill", false, localized("你的原声"),
                                    recorder().transcript(), std::nullopt, [self] { self.togglePlayOriginal(); }, "original"),
                                ui::Divider(),
                                row(clonePlaying.get() ? std::nullopt : std::optional<std::string>("play.fill"), true,
                                    localized("用你的声音说%@", targetTitle()), VoiceCatalog::sample(language),
                                    localized("对方会听到这个"), [self] { self.playClone(); }, "clone")})
                        .overlay(RoundedRectangle(14).strokeBorder(Palette::line, 1));
        return ui::VStack(
            HorizontalAlignment::leading, 16.0,
            {header(localized("录好了，先听听像不像"),
                    localized("%lld 秒 · 识别出的文字会与录音一起用于学习你的音色", wholeSeconds(recorder().seconds()))),
             rows, produce ? View() : serviceWarning(),
             Text(localized("听起来不像或有杂音？换个安静的地方重录一次。录音仅保存在本机，可随时删除。"))
                 .font(Font::system(12))
                 .foregroundColor(Palette::tertiary)
                 .fixedSize(false, true),
             ui::HStack(VerticalAlignment::center, std::nullopt,
                        {SoftButton{localized("重录"), false, false,
                                    [self] {
                                        // Stopped first, so that the old recording is not playing
                                        // while the new one is made.
                                        if (self.owned->player) self.owned->player->stop();
                                        self.startRecording();
                                    }},
                         ui::Spacer(), SoftButton{localized("用这个声音"), true, false, [self] { self.save(); }}})});
    }

    View body() const {
        // The disappear handler captures the shared object itself and so can still reach recorder
        // and player after this Sheet value is gone. tick is read for its effect alone: the
        // recorder's phase is no UI state, and a raise has to bring a new render.
        auto o = owned;
        (void)tick.get();
        return ui::VStack(HorizontalAlignment::leading, 16.0,
                          {recorder().phase().kind == PhaseKind::ready ? review() : record()})
            .padding(28)
            .frame(560.0, std::nullopt)
            .background(Color::whiteColor())
            .onDisappear([o] {
                o->recorder->cancel();
                if (o->player) o->player->stop();
            });
    }
};

}  // namespace

View VoiceCloneSheet::body() const {
    auto tick = ui::useState(0);
    auto owned = ui::useState(std::shared_ptr<Owned>());
    // The recorder is made on the first render only; later ones find it in the state, so a take
    // survives redrawing.
    if (!owned.get()) {
        auto made = std::make_shared<Owned>();
        made->recorder = std::make_unique<VoiceRecorder>(VoiceRecorder::roomMicSource(), cloneTranscriber(model->dora()));
        // A strong pointer here would close a circle, Owned to recorder to onChange and back to
        // Owned, and none of them would be freed.
        std::weak_ptr<Owned> weak = made;
        made->recorder->onChange = [tick, weak] {
            if (weak.lock()) tick.set(tick.get() + 1);
        };
        owned.setQuietly(made);
    }
    // Braces evaluate left to right, so the first false becomes consent and the second
    // clonePlaying. Consent thus starts unticked whenever the sheet is opened anew.
    Sheet sheet{*model, *settings, language, onDone, owned.get(), ui::useState(false), ui::useState(false), tick};
    return sheet.body();
}

}  // namespace ondrel
