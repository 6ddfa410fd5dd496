/*
 * Draws the voice part of the settings: a chip with the voice used for the target language, a
 * nudge when the key is missing, and a picker that unfolds below. Each drawing builds a
 * short-lived Section from the model, the settings, the local view state and a fresh
 * VoicePickerState, and reads everything from it. Clicks go the other way: callbacks change the
 * model, the settings or the view state. Because the Section is gone by the time a click arrives,
 * callbacks capture copies or pointers to the longer-lived objects, never the Section's own
 * address.
 */
#include "app/voicepicker/voice_section.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/settings/app_settings.h"
#include "app/speaking/voice_reference.h"
#include "app/voicepicker/voice_clone_sheet.h"
#include "app/voicepicker/voice_picker_state.h"
#include "app/voicepicker/voicepicker_controls.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;
using voicepicker::plainButton;

// The model and settings are kept as plain pointers, so both must outlive this view and the
// callbacks it hands out; the client is shared.
VoiceSection::VoiceSection(AppModel& m, AppSettings& s, std::shared_ptr<RivoZuvizo> d)
    : model(&m), settings(&s), dora(std::move(d)) {}

// The ring is drawn in both states and the outer frame is fixed at 16, so switching on adds the
// inner dot without moving the row.
View Radio::body() const {
    return ui::ZStack({View(ui::Circle().stroke(on ? Palette::accent : Palette::placeholder, 1.5)),
                       on ? View(ui::Circle().fill(Palette::accent)).frame(8.0, 8.0) : View()})
        .frame(16.0, 16.0);
}

namespace {

View micCircle(const Color& fill, const Color& symbol) {
    return ui::ZStack({View(ui::Circle().fill(fill)), ui::SystemImage("mic").font(Font::system(12)).foregroundColor(symbol)})
        .frame(28.0, 28.0);
}

// Lives for a single body() call. Its State members are handles to values that persist between
// drawings, and the callbacks rely on a copied handle reaching the same value.
struct Section {
    AppModel& model;
    AppSettings& settings;
    std::shared_ptr<RivoZuvizo> dora;
    // Empty means "follow the target language", so an untouched tab moves along when the target
    // changes.
    State<std::optional<std::string>> tab;
    State<bool> recording;
    // Only the change matters, not the number: it is raised when the recording is saved or
    // removed, since VoiceReference itself is not view state.
    State<int> cloneVersion;
    VoicePickerState s;
    // A catalogue key such as "zh", not the spoken form. Voice lookups need it passed through
    // voiceLanguage first, which gives "zh-CN".
    std::string targetKey;

    std::string tabKey() const { return tab.get().value_or(targetKey); }
    std::string language() const { return voiceLanguage(tabKey()); }

    // Finds the voice for the target language, whatever tab is open in the picker. The result is
    // empty when no id is stored, and also when the stored id is in neither catalogue list; the
    // chip then shows the system voice label.
    std::optional<VoiceOption> roomOption() const {
        const std::string lang = voiceLanguage(targetKey);
        auto id = model.voiceID(lang);
        if (!id) return std::nullopt;
        // The clone is answered before the search because its option comes from a separate
        // catalogue call, not from the lists below.
        if (*id == "clone") return VoiceCatalog::cloneOption();
        for (auto list : {VoiceCatalog::remote(lang), VoiceCatalog::system(lang)})
            for (auto& o : list)
                if (o.id == *id) return o;
        return std::nullopt;
    }

    // Shared by the chip, the voice rows and the clone row. While the model reports this id as
    // previewing, the icon becomes a spinner and the button is disabled, so the same preview can't
    // be started twice from here. The highlighted flag affects colours only.
    View playButton(const std::string& id, bool highlighted, bool enabled, std::function<void()> action) const {
        const bool playing = model.previewing.get() == id;
        View mark = playing ? View(Spinner{11, highlighted ? Color::whiteColor().opacity(0.4) : Palette::accentPale})
                            : ui::SystemImage("play.fill")
                                  .font(Font::system(9))
                                  .foregroundColor(highlighted ? Color::whiteColor() : Palette::ink);
        View label = ui::ZStack({View(ui::Circle().fill(highlighted ? Palette::accent : Palette::fill)), mark}).frame(28.0, 28.0);
        return plainButton(label, std::move(action))
            .disabled(!enabled || playing)
            .help(localized("试听"))
            .accessibilityLabel(localized("试听"));
    }

    View chip() const {
        auto option = roomOption();
        const bool open = model.voicePickerOpen.get();
        AppModel* m = &model;
        auto t = tab;
        const std::string lang = voiceLanguage(targetKey);
        // The option is captured by value, since the local one ends with this function. The check
        // inside the callback guards the dereference when there is no voice.
        View play = playButton(option ? option->id : std::string(), true, option.has_value(), [m, option, lang] {
            if (option) m->previewVoice(option->id, lang, std::nullopt);
        });
        View label = ui::HStack(VerticalAlignment::center, 6.0,
                                {Text(option ? option->name : localized("系统声音"))
                                     .font(Font::system(13, FontWeight::semibold))
                                     .foregroundColor(Palette::ink)
                                     .lineLimit(1),
                                 option ? Text(VoicePickerState::summary(*option))
                                              .font(Font::system(11))
                                              .foregroundColor(Palette::secondary)
                                              .lineLimit(1)
                                        : View(),
                                 ui::SystemImage("chevron.down")
                                     .font(Font::system(9, FontWeight::semibold))
                                     .foregroundColor(Palette::tertiary)
                                     .rotationEffect(open ? 180 : 0)})
                         .contentShape(ui::Rectangle());
        // Opening and closing both clear the tab, so the picker starts on the target language each
        // time it unfolds.
        View selector = plainButton(label, [m, t] {
                            ui::withAnimation(ui::Animation::easeOut(0.15), [m, t] {
                                m->voicePickerOpen.set(!m->voicePickerOpen.peek());
                                t.set(std::nullopt);
                            });
                        }).accessibilityLabel(localized("选择对方听到的声音"));
        return ui::HStack(VerticalAlignment::center, 8.0, {play, selector})
            .padding(ui::EdgeInsets{0, 4, 0, 10})
            .frame(std::nullopt, 36.0)
            .background(ui::Capsule(true).fill(Color::whiteColor()))
            .overlay(ui::Capsule(true).strokeBorder(open ? Palette::accent : Palette::line, 1))
            .fixedSize()
            .id("chip");
    }

    // Sends the user to the AI settings, where the key is entered; the text depends on whether the
    // provider is Dora.
    View keyNudge() const {
        AppModel* m = &model;
        return ui::HStack(VerticalAlignment::center, 10.0,
                          {Text(s.nudge()).font(Font::system(12)).foregroundColor(Palette::secondary), ui::Spacer(6),
                           plainButton(Text(localized("去填写")).font(Font::system(12, FontWeight::semibold)).foregroundColor(Palette::ink),
                                       [m] { m->setSettingsSection(SettingsSection::ai); })})
            .padding(ui::EdgeInsets{9, 12, 9, 12})
            .background(RoundedRectangle(9).fill(Palette::raised))
            .padding(ui::EdgeInsets{0, 16, 12, 16})
            .id("keyNudge");
    }

    // One catalogue voice for the language of the open tab. The row draws its selection from the
    // model, so a click only has to call setVoice and the next drawing moves the mark.
    View row(const VoiceOption& option) const {
        const std::string lang = language();
        // Comparing optionals means that a language with no stored voice marks no row at all.
        const bool selected = model.voiceID(lang) == std::optional<std::string>(option.id);
        const bool usable = s.usable(option);
        AppModel* m = &model;
        // Copied because option refers to an element of a list that picker() drops before any
        // click can come.
        const std::string id = option.id;
        View label =
            ui::HStack(VerticalAlignment::center, 10.0,
                       {playButton(id, selected, usable, [m, id, lang] { m->previewVoice(id, lang, std::nullopt); }),
                        // The name is what tells a voice from its neighbours: whole, over two lines when it
                        // must, and the detail beside it gives way first.
                        Text(option.name)
                            .font(Font::system(13, FontWeight::semibold))
                            .foregroundColor(Palette::ink)
                            .lineLimit(2)
                            .fixedSize(false, true)
                            .frame(View::FlexFrame{.minWidth = 88, .alignment = ui::Alignment::leading()})
                            .layoutPriority(1),
                        Text(s.detail(option)).font(Font::system(12)).foregroundColor(Palette::secondary).lineLimit(1),
                        ui::Spacer(6),
                        Text(VoicePickerState::speedNote(option)).font(Font::system(11)).foregroundColor(Palette::tertiary),
                        Radio{selected}})
                .padding(ui::EdgeInsets{7, 10, 7, 10})
                .background(selected ? Palette::accentWash : Color::clear())
                .opacity(usable ? 1 : 0.5)
                .contentShape(ui::Rectangle());
        // An unusable voice stays visible at half opacity with its "需要 key" detail, and the click
        // is ignored here.
        View button = plainButton(label, [m, id, lang, usable] {
            if (usable) m->setVoice(id, lang);
        });
        if (selected) button = button.accessibilityAddTraits(ui::Trait::isSelected);
        return button.id("voice." + id);
    }

    // Deletes the recording first, then every language's choice that pointed at it, so no language
    // is left set to a clone that no longer exists. With "en" and "ja" both on "clone" and "ko" on
    // another voice, only "ko" keeps its entry.
    void removeClone() const {
        VoiceReference::remove();
        // Edits a copy and publishes it in one set, so observers don't see a half-cleaned map.
        auto voices = settings.speakVoices.peek();
        bool changed = false;
        for (auto it = voices.begin(); it != voices.end();)
            if (it->second == "clone") {
                // erase returns the next element, so the iterator advances by itself here and is
                // incremented only in the other branch.
                it = voices.erase(it);
                changed = true;
            } else {
                ++it;
            }
        // Settings are written only if an entry was dropped; a recording that was never chosen
        // leaves them alone.
        if (changed) {
            settings.speakVoices.set(std::move(voices));
            settings.save();
        }
        // Needed even when the settings did not change, because the row still has to switch back
        // to its "record" form.
        cloneVersion.set(cloneVersion.get() + 1);
    }

    // Takes one of three forms: an offer to switch service when the provider can't clone, a record
    // button when there is no recording, or the recording with its play, re-record, delete and
    // select controls.
    View cloneRow() const {
        AppModel* m = &model;
        auto rec = recording;
        const std::string lang = language();
        // Returns before the recording is looked at, so an existing one is neither shown nor
        // deleted while such a provider is active.
        if (!s.provider().clones) {
            return ui::HStack(VerticalAlignment::center, 10.0,
                              {micCircle(Palette::fill, Palette::tertiary),
                               ui::VStack(HorizontalAlignment::leading, 2.0,
                                          {Text(localized("我自己的声音")).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::secondary),
                                           Text(localized("只有 Dora 能用你自己的声音")).font(Font::system(11)).foregroundColor(Palette::tertiary)}),
                               ui::Spacer(6),
                               SoftButton{localized("去换成 Dora"), false, false, [m] { m->setSettingsSection(SettingsSection::ai); }}})
                .padding(ui::EdgeInsets{8, 10, 8, 10})
                .background(Palette::raised)
                .id("cloneRow");
        }
        (void)cloneVersion.get();
        // The recording's existence is read from outside the view state. The otherwise unused read
        // of cloneVersion just above is what ties this row to later saves and removals.
        const bool hasClone = VoiceReference::exists();
        const bool selected = model.voiceID(lang) == std::optional<std::string>("clone");
        // Unlike the catalogue rows, this does not ask whether the configuration has voices; a
        // usable key and a provider that clones are enough.
        const bool usable = s.cloningUsable();
        View lead = hasClone ? playButton("clone", selected, usable, [m, lang] { m->previewVoice("clone", lang, std::nullopt); })
                             : micCircle(Palette::accentPale, Palette::accentInk);
        View line;
        if (hasClone) {
            // The delete link runs after this Section is gone, so it keeps a whole copy. The
            // references inside the copy still lead to the same model and settings.
            auto self = *this;
            // The speaker's locale is reduced to a catalogue key first, because cloneNote compares
            // it with the tab key as plain text. Speaking "zh" with the "en" tab open gives the
            // accent note, unless the recording is slow.
            const std::string note =
                cloneNote(VoiceReference::savedIsSlow(), VoiceCatalog::key(settings.speakFromLang().locale), tabKey());
            line = ui::HStack(VerticalAlignment::center, 4.0,
                              {Text(localized("已录 %lld 秒 · %@", wholeSeconds(VoiceReference::duration()), note)), Text("·"),
                               plainButton(Text(localized("重录")).underline(), [rec] { rec.set(true); }),
                               plainButton(Text(localized("删除")).underline(), [self] { self.removeClone(); })})
                       .font(Font::system(11))
                       .foregroundColor(Palette::tertiary)
                       .lineLimit(1);
        } else {
            line = Text(localized("录 15 秒原声，对方听到你的音色，晚约 3 秒")).font(Font::system(11)).foregroundColor(Palette::tertiary);
        }
        // Selecting is possible only once a recording exists; until then the same place holds the
        // button that opens the recording sheet.
        View trailing =
            hasClone ? plainButton(Radio{selected}, [m, lang, usable] {
                           if (usable) m->setVoice("clone", lang);
                       })
                           .disabled(!usable)
                           .accessibilityLabel(localized("用我自己的声音"))
                     : View(SoftButton{localized("录制"), false, false, [rec] { rec.set(true); }}).disabled(!usable);
        return ui::HStack(VerticalAlignment::center, 10.0,
                          {lead,
                           ui::VStack(HorizontalAlignment::leading, 2.0,
                                      {Text(localized("我自己的声音")).font(Font::system(13, FontWeight::semibold)), line}),
                           ui::Spacer(6), trailing})
            .padding(ui::EdgeInsets{8, 10, 8, 10})
            .background(selected ? Palette::accentWash : Palette::raised)
            .id("cloneRow");
    }

    // Lists the voices of the tab's language, which may differ from the target, so a voice can be
    // set for another language without changing the one in use.
    View picker() const {
        auto tabs = languageTabs(tabKey(), targetKey);
        auto t = tab;
        const std::string target = targetKey;
        View tabRow = ui::HStack(VerticalAlignment::center, std::nullopt,
                                 {Text(tabs.headline).font(Font::system(12)).foregroundColor(Palette::tertiary), ui::Spacer(),
                                  PillMenu{tabs.value, tabs.options, [t, target](const std::string& key) {
                                               // Choosing the target stores "no tab" instead of its
                                               // key; a stored key would pin the tab to that
                                               // language after the target changes.
                                               if (key == target)
                                                   t.set(std::nullopt);
                                               else
                                                   t.set(key);
                                           }}});
        const std::string lang = language();
        std::vector<View> entries;
        // Remote voices come before the system's own, the same order roomOption searches in.
        for (auto list : {VoiceCatalog::remote(lang), VoiceCatalog::system(lang)})
            for (const auto& o : list) entries.push_back(ui::VStack(HorizontalAlignment::leading, 0.0, {row(o), ui::Divider()}));
        // Added last and for every tab, since one recording serves all languages while its
        // selection is kept per language.
        entries.push_back(cloneRow());
        View list = ui::VStack(HorizontalAlignment::leading, 0.0, entries)
                        .background(Color::whiteColor())
                        .clipShape(RoundedRectangle(10))
                        .overlay(RoundedRectangle(10).strokeBorder(Palette::line, 1));
        return ui::VStack(HorizontalAlignment::leading, 10.0,
                          {tabRow, list, Text(s.footnote()).font(Font::system(11)).foregroundColor(Palette::tertiary)})
            .padding(ui::Edges::leading, 34)
            .padding(ui::EdgeInsets{0, 16, 14, 16})
            .id("picker");
    }

    // Stacks the header, the nudge and the picker. The last two are independent: a missing key
    // shows the nudge even while the picker is closed.
    View body() const {
        auto rec = recording;
        auto version = cloneVersion;
        AppModel* m = &model;
        AppSettings* st = &settings;
        // Fixed when the view is drawn and handed to the sheet, so a finished recording is
        // assigned to the language of the tab it was started from.
        const std::string lang = language();
        View header = ui::HStack(VerticalAlignment::center, 12.0,
                                 {Text(localized("声音")).font(Font::system(13)).foregroundColor(Palette::ink), ui::Spacer(8), chip()})
                          .padding(ui::EdgeInsets{8, 16, 8, 16})
                          .frame(View::FlexFrame{.minHeight = 46});
        return ui::VStack(HorizontalAlignment::leading, 0.0,
                          {header, s.missingKey() ? keyNudge() : View(), model.voicePickerOpen.get() ? picker() : View()})
            .sheet(rec.binding(), [m, st, lang, rec, version] {
                return View(VoiceCloneSheet(*m, *st, lang, [m, lang, rec, version](bool saved) {
                    // Closes the sheet on either outcome. A cancelled recording changes nothing
                    // more, so the earlier voice choice stays.
                    rec.set(false);
                    if (saved) {
                        // A re-recording leaves hasClone true as before, so without this step the
                        // row could keep the old duration and note.
                        version.set(version.get() + 1);
                        m->setVoice("clone", lang);
                    }
                }));
            });
    }
};

}  // namespace

View VoiceSection::body() const {
    // The values follow the order of Section's fields, so a field added or moved there must be
    // matched here. The snapshot is taken anew on each call, which keeps all parts of one drawing
    // on the same key state.
    Section section{*model,
                    *settings,
                    dora,
                    ui::useState(std::optional<std::string>()),
                    ui::useState(false),
                    ui::useState(0),
                    VoicePickerState::of(*dora),
                    VoiceCatalog::key(model->speak().targetCode())};
    return section.body();
}

}  // namespace ondrel
