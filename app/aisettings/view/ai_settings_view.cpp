/*
 * Builds the AI settings page as a tree of views, in one form for hosted services and another for
 * custom endpoints. Each call of body() gathers the view state, the model, the settings, the
 * shared service object and a freshly computed AIPageState into a Page, whose methods turn them
 * into views. Callbacks hold a copy of that Page or plain pointers, write to state or settings,
 * and then apply the change or start a key or check task. The custom address and text model are
 * edited in drafts, which have to be loaded from the settings before save() writes them back.
 */
#include "app/aisettings/view/ai_settings_view.h"

#include <set>

#include "app/ai/ai_probes.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/aisettings/ai_page_state.h"
#include "app/aisettings/view/ai_check_steps.h"
#include "app/aisettings/view/model_menu.h"
#include "app/coordinator/app_model.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/settings/app_settings.h"
#include "platform/runtime/task.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;

// Keeps the addresses of the model and the settings without owning them, so both must outlive the
// view and its callbacks. The service object is shared instead.
AISettingsView::AISettingsView(AppModel& m, std::shared_ptr<RivoZuvizo> d, AppSettings& s)
    : model(&m), dora(std::move(d)), settings(&s) {}

// Forwards to AIPageState, and translationCard() goes through here too, so the proxy hint is
// worded in one place.
std::optional<std::string> AISettingsView::proxyLine(const std::optional<AICheck::ProxyHint>& hint) {
    return AIPageState::proxyLine(hint);
}

namespace {

// The frame takes the width on offer while the content stays at its leading edge.
View fullWidth(View v) { return v.frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()}); }
// Fixed in height but not in width, so a long text wraps onto more lines instead of being cut.
View small(const std::string& text, double size, const Color& color) {
    return Text(text).font(Font::system(size)).foregroundColor(color).fixedSize(false, true);
}
View dot(const Color& color) { return View(ui::Circle().fill(color)).frame(8.0, 8.0); }
View plainButton(View label, std::function<void()> action) {
    return ui::buttonStyle(ui::Button(std::move(label), std::move(action)), ui::ButtonStyles::plain());
}
View mono(View v, double size = 13) { return v.font(Font::system(size, FontWeight::regular, FontDesign::monospaced)); }
// Background and border take the same radius, so the one-point line follows the white shape's
// corners.
View boxed(View v, double radius, const Color& border) {
    return v.background(RoundedRectangle(radius).fill(Color::whiteColor()))
        .overlay(RoundedRectangle(radius).strokeBorder(border, 1));
}
void openURL(const std::string& url) { ui::Backend::current().openURL(url); }
const std::string kBasePlaceholder = "http://192.168.1.20:8000/v1";

// One drawing of the page: the view state, the three observed objects and what was read of them.
struct Page {
    // A reference, like settings below, so a Page copied into a callback still reaches the same
    // model and settings.
    AppModel& model;
    std::shared_ptr<RivoZuvizo> dora;
    AppSettings& settings;
    // The key being typed. It stays in view state until save() accepts it.
    State<std::string> draft;
    // True while a stored key is being replaced: the entry field then shows although a key exists.
    State<bool> editing;
    // Custom address as typed. The page's notes and details follow this draft, while the stored
    // address changes only in save().
    State<std::string> baseDraft;
    State<std::string> textDraft;
    State<std::shared_ptr<const KeyHint>> keyHint;  // null: no hint
    // Ids of the unfolded sections. sectionHeader() toggles "text" and "voice"; the recognition
    // section shows its rows by the aiCustomRecognize setting instead.
    State<std::set<std::string>> open;
    // Computed once per drawing. A callback that copied the Page carries the values of that
    // drawing, so code that needs the current state has to compute it again, as customPage() does
    // on appearing.
    AIPageState s;

    // ---- the page frame ----

    void syncDrafts() const {
        // Loads both drafts from the settings, with an empty text model if there is no "custom"
        // entry. This has to come before save() on the custom page: save() writes both drafts
        // back, and blank ones would replace the stored address and model.
        baseDraft.set(settings.aiCustomBase.peek());
        auto models = settings.aiModels.peek();
        auto it = models.find("custom");
        textDraft.set(it == models.end() ? std::string() : it->second);
    }

    // Drops what belonged to the previous service. Without this, a key half typed for one service
    // would still stand in the field of the next and could be saved there.
    void providerChanged() const {
        syncDrafts();
        editing.set(false);
        draft.set("");
        keyHint.set(nullptr);
    }

    // Reads the service from the settings at the moment of saving, not from s, which dates from
    // the drawing that made the callback.
    void save() const {
        const AIProvider& current = AIProvider::named(settings.aiProvider.peek());
        if (current.id == AIProvider::Kind::custom) {
            // For custom endpoints the address and model are stored and applied before the key is
            // looked at, so they stay saved even when a key hint ends the method early.
            settings.aiCustomBase.set(trimSpaces(baseDraft.get()));
            // Changes one entry in a copy of the map and stores the whole map, which keeps the
            // models chosen for other services.
            auto models = settings.aiModels.peek();
            models["custom"] = trimSpaces(textDraft.get());
            settings.aiModels.set(std::move(models));
            model.applyAIService();
        }
        // Line breaks go as well as spaces, since a pasted key often brings one along: " abc\n"
        // becomes "abc".
        const std::string key = platform::text::trimWhitespaceAndNewlines(draft.get());
        // Clears the hint of the previous attempt first, so a corrected key does not keep an old
        // message beside it.
        keyHint.set(nullptr);
        // A hint stops the save here. The draft and the editing mode are left alone so the typed
        // key can be corrected, and no task starts.
        if (auto hint = keyHintFor(key, current.id)) {
            keyHint.set(std::make_shared<const KeyHint>(std::move(*hint)));
            return;
        }
        // The field is emptied before the task is started; the task works on its own copy of the
        // key.
        draft.set("");
        editing.set(false);
        // Naming dora in the capture list is not possible for a member, and capturing this would
        // tie the task to a Page that may be gone. The local shared_ptr keeps the service object
        // alive instead.
        auto d = dora;
        // A typed key goes to setKey(). With an empty field, a check runs if a relay or a stored
        // key is there to use; with neither, nothing is started.
        if (!key.empty())
            rt::spawn([d, key]() -> rt::Task<void> { co_await d->setKey(key); });
        else if (d->relayAvailable() || d->key())
            rt::spawn([d]() -> rt::Task<void> { co_await d->check(); });
    }

    // Switches to the entry field with an empty draft. The stored key is not touched here, so
    // cancelling brings its row back.
    void changeKey() const {
        draft.set("");
        editing.set(true);
    }

    // Runs the check again with what is already stored, leaving drafts, hint and editing mode as
    // they are.
    void recheck() const {
        auto d = dora;
        // The coroutine reads d from the lambda's closure, so the closure has to live until
        // check() has finished.
        rt::spawn([d]() -> rt::Task<void> { co_await d->check(); });
    }

    // Passes false for recheckInStep: both callers, storedKey() and textSection(), draw their own
    // button that can start a check.
    View steps() const {
        auto self = *this;
        return boxed(View(AICheckSteps(model, dora, false, [self] { self.changeKey(); })).padding(ui::EdgeInsets{2, 12, 2, 12}),
                     10, Palette::line);
    }

    View body() const {
        const bool custom = s.custom();
        auto self = *this;
        // The two pages carry different ids, so they count as separate views and not as one view
        // with changed content.
        View page = custom ? customPage().id("custom") : servicePage().id("service");
        // Attached outside the choice of page, so it also sees a change between two hosted
        // services, where the id stays "service" and the drafts still have to be reset.
        return page.onChange<std::string>(settings.aiProvider.get(),
                                          [self](const std::string&, const std::string&) { self.providerChanged(); });
    }

    // ---- the key card ----

    View statusLine() const {
        // The detail is optional. The braced list needs a child in that place either way, so an
        // empty View stands in, as it does elsewhere on the page.
        auto detail = s.statusDetail();
        return ui::HStack(VerticalAlignment::center, 8.0,
                          {dot(s.statusColor()),
                           Text(s.statusTitle()).font(Font::system(14, FontWeight::semibold)).foregroundColor(Palette::ink),
                           detail ? Text(*detail).font(Font::system(12)).foregroundColor(Palette::tertiary).lineLimit(1) : View(),
                           ui::Spacer()});
    }

    // Returns an empty view without a hint, so entry() can add the row unconditionally. The button
    // appears only if the hint names a service to switch to.
    View hintRow() const {
        const auto hint = keyHint.get();
        if (!hint) return {};
        View button;
        if (hint->service) {
            auto self = *this;
            // Copied by value because the callback clears keyHint first and still needs the
            // service and the key afterwards.
            KeyHint h = *hint;
            // The provider is looked up by its raw name, so the enum value goes through rawValue()
            // to reach the display name for the label.
            button = SoftButton{localized("改用 %@", AIProvider::named(AIProvider::rawValue(*h.service)).name), true, false,
                                [self, h] {
                                    self.keyHint.set(nullptr);
                                    self.editing.set(false);
                                    // Hands the typed key along with the service, so it need not
                                    // be pasted a second time.
                                    self.model.switchService(*h.service, h.key);
                                }};
        }
        return ui::HStack(VerticalAlignment::center, 8.0,
                          {small(hint->text, 12, Palette::error), ui::Spacer(), button})
            .id("keyHint");
    }

    // Needs s.key to be set, because it is dereferenced for the mask. keyCard() comes here only if
    // s.keyShown() is true, so keyShown() must not be true without a key.
    View storedKey() const {
        auto self = *this;
        // Drives both the label and the disabled state of the recheck button, so a second check
        // cannot be started from it while one is running.
        const bool running = s.running();
        std::vector<View> blocks;
        blocks.push_back(ui::HStack(
            VerticalAlignment::center, 8.0,
            {boxed(fullWidth(mono(Text(maskedKey(*s.key))).foregroundColor(Palette::ink).padding(ui::Edges::horizontal, 12))
                       .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 36, .alignment = ui::Alignment::leading()}),
                   10, Palette::line)
                 .id("maskedKey"),
             SoftButton{localized("更换"), false, false, [self] { self.changeKey(); }},
             View(SoftButton{running ? localized("正在检查…") : localized("重新检查"), false, false, [self] { self.recheck(); }})
                 .disabled(running)}));
        if (s.showSteps()) blocks.push_back(steps());
        // The balance row exists only when the check has something to say about the balance;
        // otherwise the optional is empty and no space is taken.
        if (auto balance = s.check.balanceLine(s.provider.name)) {
            // The link is worked out while drawing and stored in the button's closure, so a press
            // does not depend on the Page.
            View topUp = SoftButton{localized("去充值"), false, false, [u = topUpURL(s.provider)] { openURL(u); }};
            blocks.push_back(ui::HStack(VerticalAlignment::center, 8.0,
                                        {small(*balance, 12, Palette::warn), ui::Spacer(), topUp})
                                 .padding(10)
                                 .background(RoundedRectangle(10).fill(Palette::warnPale))
                                 .id("balance"));
        }
        return ui::VStack(HorizontalAlignment::leading, 12.0, blocks);
    }

    // Serves two cases: no key yet, and replacing a stored one. The instruction on creating a key
    // and the link to the service's site appear only in the first.
    View entry() const {
        auto self = *this;
        std::vector<View> blocks;
        if (!s.key)
            blocks.push_back(small(localized("在 %@ 创建 key，复制后粘贴到这里。", s.provider.name), 12, Palette::secondary));
        // Return in the field and the button beside it both end in save(), so they follow the same
        // rules for trimming, hints and checking.
        View field = mono(ui::SecureField(s.keyPlaceholder(baseDraft.get()), draft.binding())
                              .environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain))
                         .onSubmit([self] { self.save(); })
                         .padding(ui::Edges::horizontal, 12)
                         .frame(std::nullopt, 36.0);
        // Cancel is offered only while editing, when there is a stored key's row to go back to.
        blocks.push_back(ui::HStack(VerticalAlignment::center, 8.0,
                                    {boxed(field, 10, Palette::ink.opacity(0.6)),
                                     SoftButton{localized("保存并检查"), true, false, [self] { self.save(); }},
                                     editing.get() ? View(SoftButton{localized("取消"), false, false,
                                                                     [self] {
                                                                         // Leaves the typed text in draft; changeKey()
                                                                         // empties it before the field is shown again.
                                                                         self.editing.set(false);
                                                                         self.keyHint.set(nullptr);
                                                                     }})
                                                   : View()}));
        blocks.push_back(hintRow());
        if (s.provider.site && !s.key) {
            std::string site = s.provider.site->absoluteString();
            blocks.push_back(plainButton(Text(localized("打开 %@ ↗", s.provider.name)).font(Font::system(12)).foregroundColor(Palette::secondary),
                                         [site] { openURL(site); }));
        }
        return ui::VStack(HorizontalAlignment::leading, 12.0, blocks);
    }

    // Shared by both pages, which pass their own wording for the button. Without a removable key
    // the lock text stays and the button gives way to an empty view.
    View lockRow(const std::string& remove, bool removable) const {
        auto d = dora;
        return ui::HStack(VerticalAlignment::center, 6.0,
                          {ui::SystemImage("lock").font(Font::system(11)).foregroundColor(Palette::tertiary),
                           small(s.lockLine(), 11, Palette::tertiary), ui::Spacer(),
                           removable
                               ? plainButton(Text(remove).font(Font::system(11)).foregroundColor(Palette::secondary),
                                             [d] { d->removeKey(); })
                               : View()});
    }

    View keyCard() const {
        // A key that can be shown gives the stored row with its remove button. While it is being
        // replaced, or when there is none, the entry field shows and the remove button is hidden.
        const bool shown = s.keyShown() && !editing.get();
        return fullWidth(ui::VStack(HorizontalAlignment::leading, 12.0,
                                    {statusLine(), shown ? storedKey() : entry(), lockRow(localized("移除"), shown)})
                             .padding(16))
            .background(RoundedRectangle(14).fill(Palette::raised))
            .id("keyCard");
    }

    // ---- the service page ----

    View tagPill(const AIPageState::UsageRow& row) const {
        Color text, fill;
        // There is no default case, so a new TagStyle needs its own pair here; without one, both
        // colours would stay as default-constructed.
        switch (row.style) {
            case AIPageState::TagStyle::ok: text = Palette::ok, fill = Palette::okPale; break;
            case AIPageState::TagStyle::off: text = Palette::secondary, fill = Palette::fill; break;
            case AIPageState::TagStyle::accent: text = Palette::accentInk, fill = Palette::accentPale; break;
            case AIPageState::TagStyle::warn: text = Palette::warn, fill = Palette::warnPale; break;
        }
        return Text(row.tag)
            .font(Font::system(11, FontWeight::semibold))
            .foregroundColor(text)
            .lineLimit(1)
            .padding(ui::EdgeInsets{3, 8, 3, 8})
            .background(RoundedRectangle(6).fill(fill))
            .fixedSize();
    }

    View usage() const {
        auto rows = s.usage();
        std::vector<View> out;
        // The row flag says whether another row follows: three rows get true, true, false. The ids
        // come from the position, so they follow the place in the list and not the content.
        for (size_t i = 0; i < rows.size(); ++i)
            out.push_back(View(SettingsRow{rows[i].title, rows[i].note, i + 1 < rows.size(), std::nullopt, tagPill(rows[i])})
                              .id("usage." + std::to_string(i)));
        return ui::VStack(HorizontalAlignment::leading, 0.0, out);
    }

    View models() const {
        AppSettings* st = &settings;
        AppModel* m = &model;
        // This provider has a fixed list of models and one setting of its own. The others keep
        // their choices in maps keyed by the provider's raw name.
        if (s.provider.id == AIProvider::Kind::dora) {
            std::vector<Option> options;
            for (const auto& id : RivoZuvizo::models()) options.emplace_back(id, id);
            return SettingsRow{localized("模型"), localized("3.1 更准；3.0 更快、更省"), false, std::nullopt,
                               PillMenu{settings.aiModel.get(), options, [st, m](const std::string& id) {
                                            st->aiModel.set(id);
                                            m->applyAIService();
                                        }}};
        }
        const std::string raw(AIProvider::rawValue(s.provider.id));
        // Builds the callback for either map, so text and voice choices are stored by the same
        // code. store(&AppSettings::aiModels) called with "x" sets aiModels[raw] to "x", and
        // &AppSettings::aiVoiceModels does the same in the voice map.
        auto store = [st, m, raw](auto AppSettings::*member) {
            return [st, m, raw, member](const std::string& id) {
                // Takes the map as it is at the time of the choice, changes this provider's entry
                // and stores the whole, so the other providers keep theirs.
                auto map = (st->*member).peek();
                map[raw] = id;
                (st->*member).set(std::move(map));
                // Comes after the setting is stored, so the model applies the new choice and not
                // the old one.
                m->applyAIService();
            };
        };
        // Decides two things together: whether the voice row is added, and whether the text row is
        // told that a row follows it.
        const bool voices = !s.provider.voiceModels.empty();
        std::vector<View> rows{SettingsRow{localized("文字模型"), localized("纪要和整句翻译"), voices, std::nullopt,
                                           ModelMenu{s.config.textModel, s.provider.textModels, dora->catalog.get(),
                                                     store(&AppSettings::aiModels)}}};
        // The voice menu gets an empty catalog, while the text menu also receives the one from the
        // service object. A missing voice model is passed as an empty selection.
        if (voices)
            rows.push_back(SettingsRow{localized("声音模型"), localized("同传念给对方"), false, std::nullopt,
                                       ModelMenu{s.config.voiceModel.value_or(""), s.provider.voiceModels, {},
                                                 store(&AppSettings::aiVoiceModels)}});
        return ui::VStack(HorizontalAlignment::leading, 0.0, rows);
    }

    // The warning while Google translation cannot be reached.
    View translationCard() const {
        const TranslationHealth& health = model.translationHealth.get();
        // With sentencesUntranslated the text says that new captions show only the original for
        // now; otherwise it says that a translation comes only once the sentence is finished.
        std::vector<View> lines{
            ui::HStack(VerticalAlignment::center, 8.0,
                       {dot(Palette::error),
                        Text(localized("翻译连不上")).font(Font::system(14, FontWeight::semibold)).foregroundColor(Palette::ink),
                        ui::Spacer()}),
            small(health.sentencesUntranslated ? localized("新字幕暂时只有原文，连上后自动继续。")
                                               : localized("说话时的字幕要等说完一句才有翻译。"),
                  12, Palette::secondary)};
        // No line comes back if there is no proxy hint to word, and the box is then left out.
        if (auto line = AISettingsView::proxyLine(health.proxy))
            lines.push_back(fullWidth(small(*line, 12, Palette::body).padding(ui::Edges::horizontal, 10).padding(ui::Edges::vertical, 7))
                                .background(RoundedRectangle(8).fill(Palette::fill))
                                .id("proxyLine"));
        lines.push_back(ui::HStack(VerticalAlignment::center, 8.0,
                                   {SoftButton{localized("怎么设置代理"), true, false,
                                               [] { openURL(ProxyProbe::helpURL()); }}})
                            .padding(ui::Edges::top, 2));
        return View(SettingsCard{fullWidth(ui::VStack(HorizontalAlignment::leading, 8.0, lines).padding(16))})
            .id("translationCard");
    }

    View servicePage() const {
        auto self = *this;
        AppModel* m = &model;
        // Kept in AppModel and not in this view's state, unlike the open sections of the custom
        // page.
        const bool modelsOpen = model.aiModelsOpen.get();
        View fold = plainButton(ui::HStack(VerticalAlignment::center, 4.0,
                                           {Text(localized("自己选模型")),
                                            ui::SystemImage("chevron.right")
                                                .font(Font::system(9, FontWeight::semibold))
                                                .rotationEffect(modelsOpen ? 90 : 0)})
                                    .font(Font::system(13))
                                    .foregroundColor(Palette::secondary)
                                    .contentShape(ui::Rectangle()),
                                [m] {
                                    // Flips the value found at the moment of the press. The
                                    // modelsOpen read above is only for drawing and may be out of
                                    // date by then.
                                    ui::withAnimation(ui::Animation::easeOut(0.15),
                                                      [m] { m->aiModelsOpen.set(!m->aiModelsOpen.peek()); });
                                });
        // The drafts are loaded on appearing here as well, because entry() passes baseDraft to
        // keyPlaceholder().
        return ui::VStack(HorizontalAlignment::leading, 14.0,
                          {keyCard(),
                           model.translationHealth.get().googleDown ? translationCard() : View(),
                           Text(localized("现在能用的"))
                               .font(Font::system(13, FontWeight::semibold))
                               .foregroundColor(Palette::secondary)
                               .padding(ui::Edges::top, 4),
                           SettingsCard{usage()}, fold.id("modelsFold"),
                           modelsOpen ? View(SettingsCard{models()}).id("models") : View(),
                           small(s.footnote(), 12, Palette::tertiary)})
            .onAppear([self] { self.syncDrafts(); });
    }

    // ---- the custom endpoints page ----

    View sectionHeader(const std::string& id, const std::string& title, const std::string& detail, const Color& dotColor,
                       const std::optional<std::string>& trailing, const Color& trailingColor) const {
        // A copy of the state handle, so the press callback can write to the section set without
        // holding the Page.
        auto o = open;
        const bool isOpen = open.get().count(id) > 0;
        // Cutting the detail in the middle keeps both ends of a long one readable, and the
        // rectangular content shape lets the empty space of the row take the press too.
        View label = ui::HStack(VerticalAlignment::center, 10.0,
                                {dot(dotColor),
                                 ui::VStack(HorizontalAlignment::leading, 2.0,
                                            {Text(title).font(Font::system(13)).foregroundColor(Palette::ink),
                                             Text(detail)
                                                 .font(Font::system(11))
                                                 .foregroundColor(Palette::tertiary)
                                                 .lineLimit(1)
                                                 .truncationMode(ui::Truncation::middle)}),
                                 ui::Spacer(),
                                 trailing ? Text(*trailing)
                                                .font(Font::system(12).monospacedDigit())
                                                .foregroundColor(trailingColor)
                                                .lineLimit(1)
                                                .fixedSize()
                                          : View(),
                                 ui::SystemImage("chevron.right")
                                     .font(Font::system(9, FontWeight::semibold))
                                     .foregroundColor(Palette::secondary)
                                     .rotationEffect(isOpen ? 90 : 0)})
                         .padding(ui::Edges::horizontal, 16)
                         .frame(View::FlexFrame{.minHeight = 52})
                         .contentShape(ui::Rectangle());
        return plainButton(label, [o, id] {
                   ui::withAnimation(ui::Animation::easeOut(0.15), [o, id] {
                       auto set = o.get();
                       // erase() returns how many entries it removed: 1 means the section was open
                       // and is now closed, 0 means it was closed and gets inserted. From
                       // {"text"}, a press on "voice" gives {"text", "voice"}, and a second press
                       // gives {"text"} again.
                       if (!set.erase(id)) set.insert(id);
                       o.set(std::move(set));
                   });
               })
            .id("header." + id);
    }

    // The minimum width of 34 lines up the input boxes behind short labels. note() counts on this
    // number.
    static View rowLabel(const std::string& label) {
        return Text(label)
            .font(Font::system(12))
            .foregroundColor(Palette::secondary)
            .lineLimit(1)
            .fixedSize()
            .frame(View::FlexFrame{.minWidth = 34, .alignment = ui::Alignment::leading()});
    }

    View inputBox(View field) const {
        return boxed(mono(field.environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain))
                         .padding(ui::Edges::horizontal, 12)
                         .frame(std::nullopt, 32.0),
                     9, Palette::line);
    }

    // Typing changes only the state passed in; the settings follow when Return or a save button
    // calls save().
    View field(const std::string& label, const std::string& placeholder, const State<std::string>& text) const {
        auto self = *this;
        return ui::HStack(VerticalAlignment::center, 8.0,
                          {rowLabel(label), inputBox(ui::TextField(placeholder, text.binding()).onSubmit([self] { self.save(); }))});
    }

    // Indented to start under the input box: 34 for the label and 8 for the gap after it make 42.
    static View note(const std::string& text, const Color& color) {
        return small(text, 11, color).padding(ui::Edges::leading, 42);
    }

    // Used for the text, voice and recognition addresses alike. An address that calls for no note
    // gives an empty view.
    View localNote(const std::string& typed) const {
        auto text = s.localNetworkNote(typed);
        return text ? note(*text, Palette::tertiary).id("localNetworkNote") : View();
    }

    View textSection() const {
        auto self = *this;
        // The header's detail is made from the typed address, so it follows the draft before
        // anything is saved.
        std::vector<View> parts{sectionHeader("text", localized("翻译和纪要"), s.textDetail(baseDraft.get()), s.customTextDot(),
                                              s.textTrailing(), s.textTrailingColor())};
        // A folded section is its header alone; the rows below are not even built.
        if (!open.get().count("text")) return ui::VStack(HorizontalAlignment::leading, 0.0, parts);

        std::vector<View> rows{field(localized("地址"), kBasePlaceholder, baseDraft)};
        // Judged anew from the typed text at each drawing, and either the problem or the local
        // network note shows, not both. It only informs: save() does not consult it.
        if (auto problem = AIPageState::addressProblem(baseDraft.get()))
            rows.push_back(note(*problem, Palette::error).id("addressProblem"));
        else
            rows.push_back(localNote(baseDraft.get()));

        // With a list of models from the service the choice is a menu. While the list is empty,
        // the name can be typed freely and Return saves it.
        const auto& catalog = dora->catalog.get();
        View modelControl;
        if (!catalog.empty()) {
            modelControl = ui::HStack({View(ModelMenu{textDraft.get(), {}, catalog,
                                                      [self](const std::string& id) {
                                                          // The draft has to be set first, because save()
                                                          // takes the model from textDraft and not from the
                                                          // id.
                                                          self.textDraft.set(id);
                                                          self.save();
                                                      }}),
                                       ui::Spacer()});
        } else {
            modelControl = inputBox(ui::TextField(localized("例如 qwen3:14b"), textDraft.binding()).onSubmit([self] { self.save(); }));
        }
        rows.push_back(ui::HStack(VerticalAlignment::center, 8.0, {rowLabel(localized("模型")), modelControl}));

        const bool running = s.running();
        View keyControl;
        // The same rule as in keyCard(): the masked key shows only while it is not being replaced.
        // There is no cancel button here; save() ends the editing.
        if (s.keyShown() && !editing.get()) {
            keyControl = ui::HStack(
                VerticalAlignment::center, 8.0,
                {boxed(fullWidth(mono(Text(maskedKey(*s.key))).foregroundColor(Palette::ink).padding(ui::Edges::horizontal, 12))
                           .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 32, .alignment = ui::Alignment::leading()}),
                       9, Palette::line)
                     .id("maskedKey"),
                 SoftButton{localized("更换"), false, false, [self] { self.changeKey(); }}});
        } else {
            keyControl = inputBox(ui::SecureField(s.keyPlaceholder(baseDraft.get()), draft.binding()).onSubmit([self] { self.save(); }));
        }
        // One button for the whole section: save() stores the address, the model and the key
        // together. It is disabled during a check.
        rows.push_back(ui::HStack(VerticalAlignment::center, 8.0,
                                  {rowLabel("key"), keyControl,
                                   View(SoftButton{running ? localized("正在检查…") : localized("保存并检查"), true, false,
                                                   [self] { self.save(); }})
                                       .disabled(running)}));
        // Shows only the text of the hint, without the switch button that hintRow() adds on the
        // service page.
        if (keyHint.get()) rows.push_back(small(keyHint.get()->text, 12, Palette::error).id("keyHint"));
        if (auto slow = s.check.slowLine(s.customOnly)) rows.push_back(small(*slow, 12, Palette::warn).id("slowLine"));
        // The steps take precedence. Once they need not be shown and the check has passed, the
        // facts stand in their place; in other states neither appears.
        if (s.showSteps())
            rows.push_back(steps());
        else if (s.check.passed())
            rows.push_back(small(s.textFacts(), 11, Palette::tertiary).id("textFacts"));
        // The leading inset of 34 puts the rows under the header's title: 16 of padding, 8 for the
        // dot and 10 of spacing.
        parts.push_back(ui::VStack(HorizontalAlignment::leading, 8.0, rows).padding(ui::EdgeInsets{0, 34, 14, 16}));
        return ui::VStack(HorizontalAlignment::leading, 0.0, parts);
    }

    // Unlike the text section, this one has no drafts and no save button: each field's callback
    // stores its own setting and applies it at once.
    View voiceSection() const {
        auto h = s.voiceHeader(baseDraft.get());
        std::vector<View> parts{sectionHeader("voice", localized("同传声音"), h.detail, h.dot, h.trailing, h.trailingColor)};
        if (open.get().count("voice")) {
            AppSettings* st = &settings;
            AppModel* m = &model;
            auto voiceModels = settings.aiVoiceModels.get();
            // The voice model sits in the map shared with the hosted services, under "custom"; a
            // missing entry shows as an empty field.
            auto it = voiceModels.find("custom");
            parts.push_back(
                ui::VStack(HorizontalAlignment::leading, 8.0,
                           {small(localized("需支持 /audio/speech；不填则用本机声音。"), 11, Palette::tertiary),
                            View(CommitField{localized("模型"), localized("例如 qwen3-tts"),
                                             it == voiceModels.end() ? std::string() : it->second,
                                             [st, m](const std::string& text) {
                                                 // Reads the map again at commit time instead of
                                                 // using the copy from the drawing, so changes made
                                                 // in between are kept.
                                                 auto map = st->aiVoiceModels.peek();
                                                 map["custom"] = text;
                                                 st->aiVoiceModels.set(std::move(map));
                                                 m->applyAIService();
                                             }})
                                .id("voice.model"),
                            View(CommitField{localized("声音"), localized("例如 vivian"), settings.aiCustomVoice.get(),
                                             [st, m](const std::string& text) {
                                                 st->aiCustomVoice.set(text);
                                                 m->applyAIService();
                                             }})
                                .id("voice.voice"),
                            View(CommitField{localized("地址"), localized("跟上面一样"), settings.aiCustomVoiceBase.get(),
                                             [st, m](const std::string& text) {
                                                 st->aiCustomVoiceBase.set(text);
                                                 m->applyAIService();
                                             }})
                                .id("voice.base"),
                            localNote(settings.aiCustomVoiceBase.get())})
                    .padding(ui::EdgeInsets{0, 34, 14, 16}));
        }
        return ui::VStack(HorizontalAlignment::leading, 0.0, parts);
    }

    // This section does not fold. The choice in its header between recognition on this Mac and an
    // own service decides whether the rows show.
    View hearSection() const {
        AppSettings* st = &settings;
        AppModel* m = &model;
        auto o = open;
        const bool own = settings.aiCustomRecognize.get();
        View header =
            ui::HStack(VerticalAlignment::center, 10.0,
                       {dot(s.hearDot()),
                        ui::VStack(HorizontalAlignment::leading, 2.0,
                                   {Text(localized("语音识别")).font(Font::system(13)).foregroundColor(Palette::ink),
                                    Text(s.hearDetail(baseDraft.get()))
                                        .font(Font::system(11))
                                        .foregroundColor(Palette::tertiary)
                                        .lineLimit(2)
                                        .fixedSize(false, true)}),
                        ui::Spacer(8),
                        Segments{{{"mac", localized("本机")}, {"own", localized("自建服务")}}, own ? "own" : "mac", false,
                                 Palette::fill, [st, m, o](const std::string& id) {
                                     st->aiCustomRecognize.set(id == "own");
                                     if (id == "own") {
                                         // The rows below do not read this entry, but it leaves
                                         // the set non-empty, and customPage() opens the text
                                         // section by itself only when the set is empty.
                                         auto set = o.get();
                                         set.insert("hear");
                                         o.set(std::move(set));
                                     }
                                     m->applyAIService();
                                 }}})
                .padding(ui::Edges::horizontal, 16)
                .frame(View::FlexFrame{.minHeight = 52})
                .id("header.hear");
        // With recognition on this Mac there is nothing to configure, so the header is the whole
        // section.
        if (!own) return header;
        auto d = dora;
        std::vector<View> rows{
            small(localized("需支持 /audio/transcriptions，例如 Qwen3-ASR、Whisper。下一场会议起生效。"), 11, Palette::tertiary),
            View(CommitField{localized("模型"), localized("例如 qwen3-asr"), settings.aiCustomHearModel.get(),
                             [st, m](const std::string& text) {
                                 st->aiCustomHearModel.set(text);
                                 m->applyAIService();
                             }})
                .id("hear.model"),
            View(CommitField{localized("地址"), localized("跟上面一样"), settings.aiCustomHearBase.get(),
                             [st, m](const std::string& text) {
                                 st->aiCustomHearBase.set(text);
                                 m->applyAIService();
                             }})
                .id("hear.base"),
            localNote(settings.aiCustomHearBase.get())};
        // The result line brings its own text, size and colour, and says whether the two buttons
        // belong under it. Without a result the rows end at the address note.
        if (auto line = s.hearResult(baseDraft.get())) {
            rows.push_back(small(line->text, line->size, line->color).id("hearResult"));
            // One button opens the system's local network privacy pane; the other runs the check
            // again, so a permission changed there can be tried out.
            if (line->settingsButtons)
                rows.push_back(ui::HStack(VerticalAlignment::center, 8.0,
                                          {SoftButton{localized("打开系统设置"), true, false,
                                                      [m] { m->openSettingsPane("Privacy_LocalNetwork"); }},
                                           SoftButton{localized("重新检查"), false, false, [d] {
                                                          rt::spawn([d]() -> rt::Task<void> { co_await d->check(); });
                                                      }}}));
        }
        return ui::VStack(HorizontalAlignment::leading, 0.0,
                          {header, ui::VStack(HorizontalAlignment::leading, 8.0, rows).padding(ui::EdgeInsets{0, 34, 14, 16})});
    }

    View onlyRow() const {
        AppSettings* st = &settings;
        AppModel* m = &model;
        // Used twice: the toggle has an empty label of its own, so the row's title has to be given
        // to it for accessibility.
        const std::string title = localized("语音和文字只发给你的服务");
        // The toggle holds no state: it reads the setting and writes straight back to it, then
        // applies the change.
        ui::Binding<bool> on{[st] { return st->aiCustomOnly.get(); },
                             [st, m](bool v) {
                                 st->aiCustomOnly.set(v);
                                 m->applyAIService();
                             }};
        return SettingsRow{title, s.onlyDetail(), false, std::nullopt,
                           ui::Toggle(on, View()).accessibilityLabel(title).controlSize(ui::ControlSize::small).tint(Palette::ink)};
    }

    View customPage() const {
        auto self = *this;
        return ui::VStack(HorizontalAlignment::leading, 14.0,
                          {small(localized("每样可以接不同的机器；这台 Mac 和局域网里的服务可以用 http。"), 12, Palette::tertiary),
                           SettingsCard{ui::VStack(HorizontalAlignment::leading, 0.0,
                                                   {textSection(), ui::Divider(), voiceSection(), ui::Divider(), hearSection()})},
                           SettingsCard{onlyRow()}, lockRow(localized("移除 key"), s.keyShown()).id("keyLine"),
                           small(s.footnote(), 12, Palette::tertiary)})
            .onAppear([self] {
                // Runs before the section is opened, so the text fields start from the stored
                // values.
                self.syncDrafts();
                // Chooses a section only when none is open, so it does not override what has been
                // unfolded already.
                if (self.open.get().empty()) {
                    // Computed afresh because the s in the captured copy dates from the drawing
                    // and not from the moment of appearing.
                    AIPageState now = AIPageState::of(*self.dora, self.settings, rt::RunLoop::main().date());
                    if (now.opensTextSection()) self.open.set({"text"});
                }
            });
    }
};

}  // namespace

View AISettingsView::body() const {
    // The values are matched to Page's fields by position and evaluated from left to right. draft,
    // baseDraft and textDraft are all strings, so swapping those fields in Page would still
    // compile and quietly mix up their states.
    Page page{*model,
              dora,
              *settings,
              ui::useState(std::string()),
              ui::useState(false),
              ui::useState(std::string()),
              ui::useState(std::string()),
              ui::useState(std::shared_ptr<const KeyHint>()),
              ui::useState(std::set<std::string>()),
              AIPageState::of(*dora, *settings, rt::RunLoop::main().date())};
    // The Page is a local that ends with this call, which is why the callbacks capture a copy of
    // it or separate handles and never this.
    return page.body();
}

}  // namespace ondrel
