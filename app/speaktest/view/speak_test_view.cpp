/*
 * Draws the sheet on which a user tries one sentence and sees whether the other side would hear
 * it. The view reads state and triggers actions through its inputs, a set of functions that
 * SpeakTestViewInputs::of partly binds to a tester. body() chooses the middle part by phase: the
 * introduction when idle, the talk button and stage list during a run, the result when done. A
 * broken result shows the stage list with a possible remedy; a complete one shows the recording,
 * three checks and the delays. The title, the verdict dot and the checks share the same pass
 * limits.
 */
#include "app/speaktest/view/speak_test_view.h"

#include <algorithm>
#include <cmath>

#include "app/ai/ai_provider.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::HorizontalAlignment;
using ui::RoundedRectangle;
using ui::Text;
using ui::VerticalAlignment;
using ui::View;
using Stage = SpeakTestResult::Stage;
using Phase = SpeakTester::Phase;

namespace {

// Times and levels come from the engines: anything that is not a number counts as nothing.
double finite(double v) { return std::isfinite(v) ? v : 0; }

// Fill and border use the same corner radius, so the line follows the edge of the white shape.
View card(View content) {
    return content.background(RoundedRectangle(12).fill(Color::whiteColor()))
        .overlay(RoundedRectangle(12).strokeBorder(Palette::line, 1));
}

// An unlimited maximum width makes the frame take all the width offered, with the content kept at
// the leading edge.
View fullWidth(View v) { return v.frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()}); }

View plainButton(View label, std::function<void()> action) {
    return ui::buttonStyle(ui::Button(std::move(label), std::move(action)), ui::ButtonStyles::plain());
}

// Label and text cells in two columns: the labels' column as wide as its widest label, the texts wrapping in
// the rest; each row as tall as its taller cell, the cells centred in it.
class TextGrid final : public ui::Layout {
public:
    static constexpr double kColumnSpacing = 12, kRowSpacing = 6;

    // Cells come in pairs, label at the even index and text at the odd one; a last cell without a
    // partner is not counted. Example: rows with label and text heights 16/34 and 16/16 need 34 +
    // 6 + 16 = 56.
    ui::Size sizeThatFits(ui::Proposal p, std::vector<ui::LayoutSubview>& cells) const override {
        const double labels = labelWidth(cells);
        double width = 0, height = 0;
        for (size_t i = 0; i + 1 < cells.size(); i += 2) {
            // The text is measured at the width left beside the labels, so its height includes the
            // wrapped lines.
            const ui::Size text = cells[i + 1].sizeThatFits({textWidth(p, labels), std::nullopt});
            width = std::max(width, labels + kColumnSpacing + text.width);
            // The gap is added before each row except the first, so there is none below the last
            // row.
            height += std::max(cells[i].sizeThatFits({}).height, text.height) + (i > 0 ? kRowSpacing : 0);
        }
        return {width, height};
    }

    // Repeats the measuring with the width actually granted. Both methods must use the same label
    // and text widths, or rows would overlap or leave holes.
    void placeSubviews(ui::Rect b, ui::Proposal, std::vector<ui::LayoutSubview>& cells) const override {
        const double labels = labelWidth(cells);
        double y = b.minY();
        for (size_t i = 0; i + 1 < cells.size(); i += 2) {
            const ui::Size label = cells[i].sizeThatFits({});
            const ui::Size text = cells[i + 1].sizeThatFits({textWidth({b.width, std::nullopt}, labels), std::nullopt});
            const double h = std::max(label.height, text.height);
            // Half the height difference centres the shorter cell: a label 16 high beside a text
            // 34 high starts 9 below the top of the row.
            cells[i].place({b.minX(), y + (h - label.height) / 2}, ui::Proposal::of(label));
            cells[i + 1].place({b.minX() + labels + kColumnSpacing, y + (h - text.height) / 2}, ui::Proposal::of(text));
            y += h + kRowSpacing;
        }
    }

private:
    // Measures the labels with no width limit, so one long label widens the column for all rows.
    static double labelWidth(std::vector<ui::LayoutSubview>& cells) {
        double w = 0;
        for (size_t i = 0; i < cells.size(); i += 2) w = std::max(w, cells[i].sizeThatFits({}).width);
        return w;
    }
    static std::optional<double> textWidth(ui::Proposal p, double labels) {
        // Without a finite width there is nothing to wrap to, so the text is asked for its natural
        // size.
        if (!p.width || !std::isfinite(*p.width)) return std::nullopt;
        // A width of 300 with labels of 60 leaves 228 for the text; when the labels alone need
        // more than the width, the result stops at 0 and does not go negative.
        return std::max(*p.width - labels - kColumnSpacing, 0.0);
    }
};

}  // namespace

// Every function holds its own shared pointer, so the tester lives as long as these inputs do.
// Values are read when a function is called, not copied here. Inputs that do not come from the
// tester, such as close or speakEnabled, are not assigned here and have to be supplied by the
// caller before the view uses them.
SpeakTestViewInputs SpeakTestViewInputs::of(const std::shared_ptr<SpeakTester>& tester) {
    SpeakTestViewInputs in;
    in.phase = [tester] { return tester->phase.get(); };
    in.reached = [tester] { return tester->reached.get(); };
    in.playing = [tester] { return tester->playing.get(); };
    in.mode = [tester] { return tester->mode.get(); };
    in.play = [tester](const std::optional<Path>& url) { tester->play(url); };
    in.start = [tester](SpeakTester::Mode mode) { tester->start(mode); };
    in.result = [tester] { return tester->result.get(); };
    in.setMode = [tester](SpeakTester::Mode mode) { tester->mode.set(mode); };
    in.beginTalking = [tester] { tester->beginTalking(); };
    in.endTalking = [tester] { tester->endTalking(); };
    in.cancel = [tester] { tester->cancel(); };
    return in;
}

// Shows one decimal, so 1.26 becomes 1.3; an infinite or undefined value is shown as 0.0.
std::string SpeakTestView::seconds(double value) { return localized("%.1f 秒", finite(value)); }

// Turns the voice text of a result into a label followed by the output's name. The text may be a
// bare id or carry an id in brackets.
std::string SpeakTestView::voiceName(const SpeakTestResult& result) {
    const std::string& voice = result.voice;
    // A run that ended before any voice spoke names none.
    if (voice.empty()) return localized("没有合成声音");
    std::string id = voice;
    // Takes the word after the opening bracket, up to the next blank: "system (zuzi failed)" gives
    // "zuzi". Without a bracket the whole text is used as the id.
    if (auto open = voice.find('('); open != std::string::npos) {
        auto blank = voice.find(' ', open + 1);
        id = voice.substr(open + 1, blank == std::string::npos ? std::string::npos : blank - open - 1);
    }
    std::string name = id == "zuzi" ? "Zuzi" : AIProvider::named(id).name;
    // The test for "failed" comes first because such a text can also begin with "system"; in the
    // other order the user would not learn which voice failed.
    std::string label = voice.find("failed") != std::string::npos ? localized("本机（%@ 失败）", name)
                        : voice.rfind("system", 0) == 0         ? localized("本机声音")
                                                                : name;
    return label + " → " + result.outputName;
}

// Builds the five rows for both a run under way and a finished one. The row index is compared with
// the numeric value of Stage, so the rows must stay in the order of that enum. The state codes are
// 0 waiting, 1 running, 2 done and 3 broken.
std::vector<SpeakTestView::StageRow> SpeakTestView::stages(const std::optional<SpeakTestResult>& result) const {
    Phase phase = inputs.phase();
    // With this route recognition and translation are one step: the second row carries the time of
    // both, and the third shows its text without a time.
    bool oneStep = result && result->via == "zuzi";
    std::vector<StageRow> rows(5);

    rows[0] = {Stage::mic, localized("你的话"), "", std::nullopt, 0, result ? result->micURL : std::nullopt};
    if (result) {
        // A sample run has no microphone level to report. For a spoken one the level is cut
        // towards zero, so -12.7 shows as -12; a missing or infinite level leaves the detail
        // empty.
        if (result->sample) rows[0].detail = localized("示例句子");
        else if (result->micPeakDB && std::isfinite(*result->micPeakDB))
            rows[0].detail = localized("麦克风峰值 %lld dB", static_cast<long long>(std::trunc(*result->micPeakDB)));
    }
    rows[1] = {Stage::recognize, oneStep ? localized("识别 + 翻译") : localized("识别"),
               result ? result->source : localized("云端转写定稿"), result ? result->recognize : std::nullopt, 0,
               std::nullopt};
    // A result without a translation gets a message in its place, while a run still under way
    // leaves the detail empty.
    rows[2] = {Stage::translate, localized("翻译"),
               result ? result->translation.value_or(localized("没有译文")) : std::string(),
               result && !oneStep ? result->translate : std::nullopt, 0, std::nullopt};
    rows[3] = {Stage::voice, localized("合成声音"), result ? voiceName(*result) : std::string(),
               result ? result->synth : std::nullopt, 0, std::nullopt};
    std::string roomDetail;
    if (result) {
        roomDetail = result->broken == Stage::room ? localized("只录到静音")
                                                   : localized("录到 %.1f 秒声音", finite(result->heardSeconds));
    } else {
        roomDetail = phase == Phase::scoring ? localized("正在重新听写对方收到的声音…") : localized("同时录下对方那一侧");
    }
    std::optional<double> arrive;
    // A negative arrival time is raised to 0. A missing one stays missing, so the row shows no
    // time instead of 0.0.
    if (result && result->arrive) arrive = std::max(finite(*result->arrive), 0.0);
    rows[4] = {Stage::room, localized("虚拟麦克风"), roomDetail, arrive, 0, result ? result->heardURL : std::nullopt};

    auto state = [&](int s) {
        if (result) {
            // With no broken stage, the whole list is ticked.
            if (!result->broken) return 2;
            int b = static_cast<int>(*result->broken);
            // Rows before the break are done and rows after it never ran: a break at row 2 gives
            // 2, 2, 3, 0, 0.
            return s == b ? 3 : s < b ? 2 : 0;
        }
        // Outside the working phases the only active row is the first one, and only while the user
        // is talking.
        if (phase != Phase::working && phase != Phase::scoring) return s == 0 && phase == Phase::talking ? 1 : 0;
        auto reached = inputs.reached();
        // Work has begun but no stage is reported yet, so the first row keeps its spinner.
        if (!reached) return s == 0 ? 1 : 0;
        int r = static_cast<int>(*reached);
        // The stage reached is complete and the next one is running: with row 1 reached the states
        // are 2, 2, 1, 0, 0.
        return s <= r ? 2 : s == r + 1 ? 1 : 0;
    };
    for (int s = 0; s < 5; ++s) rows[s].state = state(s);
    // Scoring still works on the recorded sound, so the last row keeps its spinner even if that
    // stage counts as reached.
    if (!result && phase == Phase::scoring) rows[4].state = 1;
    return rows;
}

// Draws the rows from stages(). Passing no result gives the live view of a run; passing one gives
// the finished list, with times and possibly a broken row.
View SpeakTestView::stageList(const std::optional<SpeakTestResult>& result) const {
    auto rows = stages(result);
    auto playing = inputs.playing();
    auto play = inputs.play;
    std::vector<View> children;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        View content;
        Color circle = Palette::fill;
        // State 0 falls to the default case, which shows the row's number counted from 1.
        switch (row.state) {
            case 1:
                circle = Palette::accentPale;
                content = ui::ProgressView().controlSize(ui::ControlSize::mini);
                break;
            case 2:
                circle = Palette::ink;
                content = ui::SystemImage("checkmark").font(Font::system(9, FontWeight::bold)).foregroundColor(Color::whiteColor());
                break;
            case 3:
                circle = Palette::accent;
                content = ui::SystemImage("xmark").font(Font::system(9, FontWeight::bold)).foregroundColor(Color::whiteColor());
                break;
            default:
                content = Text(std::to_string(i + 1)).font(Font::system(10, FontWeight::bold)).foregroundColor(Palette::tertiary);
        }
        bool broken = row.state == 3;
        View mark = ui::ZStack({View(ui::Circle().fill(circle)), content}).frame(20.0, 20.0).id("mark");
        View name = Text(row.name)
                        .font(Font::system(13, row.state == 0 ? FontWeight::regular : FontWeight::semibold))
                        .foregroundColor(broken ? Palette::accentInk : row.state == 0 ? Palette::tertiary : Palette::ink)
                        .lineLimit(1)
                        .fixedSize(true, false)
                        .frame(View::FlexFrame{.minWidth = 92, .alignment = ui::Alignment::leading()})
                        .id("name");
        View detail = Text(row.detail)
                          .font(Font::system(12))
                          .foregroundColor(broken ? Palette::accentInk : Palette::secondary)
                          .lineLimit(1)
                          .truncationMode(ui::Truncation::tail)
                          .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                          .id("detail");
        View button;
        // The last row can carry a file too, but only the user's own recording gets a button in
        // this list.
        if (row.id == Stage::mic && row.playable) {
            auto file = row.playable;
            // The same action serves both labels, since playing the file that is already playing
            // stops it.
            button = plainButton(Text(playing == file ? localized("停") : localized("听"))
                                     .font(Font::system(12))
                                     .foregroundColor(Palette::secondary),
                                 [play, file] { play(file); });
        }
        View time = row.time ? Text(seconds(*row.time)).font(Font::system(12, FontWeight::semibold).monospacedDigit()).id("time")
                             : View();
        children.push_back(ui::HStack(VerticalAlignment::center, 12.0, {mark, name, detail, button, time})
                               .padding(ui::Edges::vertical, 9)
                               .id("stage" + std::to_string(i)));
        // Dividers go between rows only, so five rows get four.
        if (i + 1 < rows.size()) children.push_back(ui::Divider().id("divider" + std::to_string(i)));
    }
    return card(ui::VStack(HorizontalAlignment::leading, 0.0, std::move(children)).padding(ui::Edges::horizontal, 14))
        .id("stages");
}

// ---- Results ----

View SpeakTestView::resultView(const SpeakTestResult& result) const {
    // After a break there may be nothing to listen to or to measure, so the cards for sound,
    // checks and delays are left out.
    if (result.broken) return ui::VStack(HorizontalAlignment::leading, 12.0, {stageList(result), fix(result)});
    return ui::VStack(HorizontalAlignment::leading, 12.0,
                      {heardCard(result), checks(result), latency(result)});
}

// Returns exactly two cells, label then text, which is the pairing TextGrid counts on. Only the
// text can be selected.
std::vector<View> SpeakTestView::textRow(const std::string& label, const std::string& text) {
    return {Text(label).font(Font::system(12)).foregroundColor(Palette::secondary).lineLimit(1),
            Text(text).font(Font::system(13)).textSelection()};
}

View SpeakTestView::heardCard(const SpeakTestResult& result) const {
    auto playing = inputs.playing();
    auto play = inputs.play;
    // The file must exist before it is compared: with no recording and nothing playing, two empty
    // values would be equal and the button would show the stop sign.
    bool heardPlays = result.heardURL && playing == result.heardURL;
    auto heard = result.heardURL;
    View round = plainButton(ui::ZStack({View(ui::Circle().fill(Palette::accent)).frame(40.0, 40.0),
                                         ui::SystemImage(heardPlays ? "stop.fill" : "play.fill")
                                             .font(Font::system(13))
                                             .foregroundColor(Color::whiteColor())}),
                             [play, heard] {
                                 // The round button is drawn even without a recording; pressing it
                                 // then does nothing.
                                 if (heard) play(heard);
                             })
                     .accessibilityLabel(localized("播放对方听到的声音"))
                     .id("playHeard");
    View mine;
    // A result without a microphone file leaves this view empty, so the header has no second
    // button.
    if (result.micURL) {
        auto mic = result.micURL;
        mine = plainButton(Text(playing == mic ? localized("停") : localized("听我的原声")).font(Font::system(12))
                               .foregroundColor(Palette::secondary),
                           [play, mic] { play(mic); });
    }
    View header = ui::HStack(
        VerticalAlignment::center, 12.0,
        {round,
         ui::VStack(HorizontalAlignment::leading, 2.0,
                    {Text(localized("听对方听到的")).font(Font::system(13, FontWeight::semibold)),
                     Text(localized("从虚拟麦克风录下的原样声音 · %.1f 秒", finite(result.heardSeconds)))
                         .font(Font::system(11)).foregroundColor(Palette::tertiary)}),
         ui::Spacer(), mine});
    std::vector<View> bars;
    for (size_t i = 0; i < result.bars.size(); ++i) {
        // A level of 0.5 gives a bar 15 high and a level of 1 fills the 30 of the frame. Silence
        // and values that are not numbers still get a bar of 3, so the row keeps its shape.
        double h = std::max(finite(result.bars[i]) * 30, 3.0);
        bars.push_back(View(ui::Capsule().fill(Palette::accent.opacity(0.75)))
                           .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = h, .maxHeight = h})
                           .id("bar" + std::to_string(i)));
    }
    // The bars only illustrate the sound, so screen readers skip them.
    View wave = ui::HStack(VerticalAlignment::center, 2.0, std::move(bars)).frame(std::nullopt, 30.0).accessibilityHidden().id("wave");
    std::vector<std::pair<std::string, std::string>> rows = {
        {localized("你说"), result.source},
        {localized("送出的译文"), result.translation.value_or("")},
        {localized("对方那边听写"), result.heard.empty() ? localized("（没听写出来）") : result.heard}};
    // This fourth row is what the meaning check points to when it tells the user to look above.
    if (result.meaning.kind == SpeakTestResult::Meaning::Kind::back) rows.emplace_back(localized("再译回来"), result.meaning.text);
    std::vector<View> cells;
    // Flattens the pairs into one list of alternating labels and texts, so three rows become six
    // cells.
    for (const auto& [label, text] : rows)
        for (auto& cell : textRow(label, text)) cells.push_back(std::move(cell));
    View grid = ui::CustomLayout(std::make_shared<TextGrid>(), std::move(cells), "TextGrid").id("textGrid");
    return card(fullWidth(ui::VStack(HorizontalAlignment::leading, 12.0, {header, wave, grid})).padding(14)).id("heard");
}

// The flag chooses both the sign and its colour. A long value first shrinks to 80 percent before
// it is cut, because three tiles share the width of the sheet.
View SpeakTestView::tile(const std::string& title, const std::string& value, bool ok, const std::string& detail) {
    View stack = ui::VStack(
        HorizontalAlignment::leading, 3.0,
        {Text(title).font(Font::system(11)).foregroundColor(Palette::secondary),
         ui::HStack(VerticalAlignment::center, 4.0,
                    {ui::SystemImage(ok ? "checkmark" : "exclamationmark.triangle.fill")
                         .font(Font::system(11, FontWeight::bold))
                         .foregroundColor(ok ? Palette::ok : Palette::accent),
                     Text(value).font(Font::system(14, FontWeight::bold)).lineLimit(1).minimumScaleFactor(0.8).id("value")}),
         Text(detail).font(Font::system(11)).foregroundColor(Palette::tertiary).lineLimit(1)});
    return card(fullWidth(stack.padding(12)));
}

View SpeakTestView::checks(const SpeakTestResult& r) const {
    // Only clipping decides this check, and exactly 200 still passes. The peak level is shown as a
    // detail and does not change the outcome.
    bool loud = r.clipped <= 200;
    // Rounds to the nearest whole number, so -12.7 shows as -13, unlike the microphone row, which
    // cuts the fraction off.
    std::string db = std::to_string(static_cast<long long>(std::round(finite(r.heardPeakDB)))) + " dB";
    std::string clear = localized("未检查");
    // A check that was not made keeps its tick and says so in its value; only a measured failure
    // brings the warning sign.
    bool clearOK = true;
    if (r.intelligibility) {
        double i = finite(*r.intelligibility);
        clear = localized("%lld%% 词对上", static_cast<long long>(std::round(i * 100)));
        // The limit applies to the exact ratio and not to the rounded percentage, so 0.596 is
        // shown as 60% but does not pass.
        clearOK = i >= 0.6;
    }
    std::string meaning, meaningDetail;
    bool meaningOK = true;
    // Only a score can fail, and 60 itself passes. The other two kinds have no measurement to
    // judge, so they leave the flag set.
    switch (r.meaning.kind) {
        case SpeakTestResult::Meaning::Kind::score:
            meaning = r.meaning.score < 60 ? localized("走样 %lld", r.meaning.score) : localized("一致 %lld", r.meaning.score);
            meaningOK = r.meaning.score >= 60;
            meaningDetail = localized("Dora 比对原话");
            break;
        case SpeakTestResult::Meaning::Kind::back:
            meaning = localized("请看上面");
            meaningDetail = localized("已译回你的语言");
            break;
        case SpeakTestResult::Meaning::Kind::unchecked:
            meaning = localized("未检查");
            meaningDetail = localized("需要 Dora key");
            break;
    }
    return ui::HStack(VerticalAlignment::center, 8.0,
                      {tile(localized("有声"), loud ? localized("音量正常") : localized("有削波"), loud, db).id("tile0"),
                       tile(localized("听得清"), clear, clearOK, localized("重新听写")).id("tile1"),
                       tile(localized("意思对"), meaning, meaningOK, meaningDetail).id("tile2")})
        .id("checks");
}

// Returns the parts of the delay worth drawing, and through the optional pointer their sum.
// Example: 0.8, 0.4, 0.004 and 0.3 s give three parts and a total of 1.5.
std::vector<SpeakTestView::LatencySegment> SpeakTestView::latencySegments(const SpeakTestResult& r, double* total) {
    bool oneStep = r.via == "zuzi";
    auto or0 = [](const std::optional<double>& v) { return v ? finite(*v) : 0.0; };
    std::vector<LatencySegment> all = {
        {oneStep ? localized("识别 + 翻译") : localized("识别"), or0(r.recognize), Palette::ink},
        {localized("翻译"), oneStep ? 0 : or0(r.translate), Palette::secondary},
        {localized("合成声音"), or0(r.synth), Palette::accent},
        {localized("到达虚拟麦克风"), std::max(or0(r.arrive), 0.0), Palette::placeholder},
    };
    std::vector<LatencySegment> shown;
    double sum = 0;
    for (auto& s : all) {
        // Parts of 5 ms or less would be invisible and would read as 0.0, so they are left out of
        // the sum as well.
        if (s.seconds <= 0.005) continue;
        sum += s.seconds;
        shown.push_back(std::move(s));
    }
    // The caller divides by the total, so it must not be 0 even when no part is left.
    if (total) *total = std::max(sum, 0.01);
    return shown;
}

// The large number is the measured time to the first sound, or a dash when there is none. It is
// not computed from the parts in the bar below, so the two need not add up.
View SpeakTestView::latency(const SpeakTestResult& r) const {
    double total = 0;
    auto shown = latencySegments(r, &total);
    View header = ui::HStack(
        VerticalAlignment::firstTextBaseline, 8.0,
        {Text(localized("松开后")).font(Font::system(13, FontWeight::semibold)),
         Text(r.firstHeard ? seconds(*r.firstHeard) : "-").font(Font::system(22, FontWeight::bold).monospacedDigit()),
         Text(localized("对方听到第一个字")).font(Font::system(13)).foregroundColor(Palette::secondary)});
    // The parts and the total are captured by copy, because this function runs once the size is
    // known and cannot rely on the locals here.
    View bar = ui::GeometryReader([shown, total](ui::Size size) -> View {
                   std::vector<View> parts;
                   for (size_t i = 0; i < shown.size(); ++i) {
                       // The 6 is room for the three gaps of 2 between four parts. At a width of
                       // 306 and a total of 1.5, a part of 0.8 s gets 300 * 0.8 / 1.5 = 160. The
                       // minimum of 2 keeps very short parts visible.
                       double w = std::max((size.width - 6) * shown[i].seconds / total, 2.0);
                       parts.push_back(View(ui::Rectangle().fill(shown[i].color)).frame(w, 10.0).id("segment" + std::to_string(i)));
                   }
                   // The minimum widths can make the row wider than the space. It keeps its size
                   // and starts at the leading edge, so any excess is cut at the far end.
                   return ui::HStack(VerticalAlignment::center, 2.0, std::move(parts))
                       .fixedSize()
                       .frame(size.width, 10.0, ui::Alignment::leading());
               })
                   .frame(std::nullopt, 10.0)
                   .clipShape(ui::Capsule())
                   .id("latencyBar");
    std::vector<View> items;
    // Built from the same list as the bar, so colours agree and a dropped part has no entry. The
    // label serves as the id, which works because the labels differ from one another.
    for (const auto& s : shown) {
        items.push_back(ui::HStack(VerticalAlignment::center, 4.0,
                                   {View(RoundedRectangle(2).fill(s.color)).frame(8.0, 8.0),
                                    Text(localized("%@ %@", s.label, seconds(s.seconds)))
                                        .font(Font::system(11).monospacedDigit())
                                        .foregroundColor(Palette::secondary)})
                            .id(s.label));
    }
    View legend = ui::HStack(VerticalAlignment::center, 14.0, std::move(items)).id("latencyLegend");
    return card(fullWidth(ui::VStack(HorizontalAlignment::leading, 10.0, {header, bar, legend})).padding(14)).id("latency");
}

// Offers what the user can do about the stage that broke. An empty view means there is nothing to
// offer here, and the stage list then stands alone.
View SpeakTestView::fix(const SpeakTestResult& r) const {
    if (!r.broken) return {};
    auto in = inputs;
    switch (*r.broken) {
        case Stage::translate:
            // The hint appears when there is neither a relay nor a key, and also when a key is
            // present but invalid, even if the relay is available.
            if ((!in.relayAvailable() && !in.hasKey()) || in.keyInvalid())
                return Text(localized("没有 Dora key 时用 Google 翻译，需要能访问 Google。"))
                    .font(Font::system(12))
                    .foregroundColor(Palette::tertiary);
            return {};
        // Opens the voice picker and then closes this sheet, so the user continues there.
        case Stage::voice:
            return View(SoftButton{localized("换个声音"), true, false, [in] {
                                       in.openVoicePicker();
                                       in.close();
                                   }});
        case Stage::room: {
            std::vector<View> buttons;
            // The sound already went to the virtual microphone, so changing the output would not
            // help. The remaining step is a reload, offered only when the device is present.
            if (r.outputIsVirtualMic) {
                if (in.virtualMicPresent())
                    buttons.push_back(View(SoftButton{localized("让系统认出它"), true, false, [in] { in.reloadVirtualMic(); }}));
            } else {
                // The output choice is cleared and reset before the new run begins; in the other
                // order the run could still start with the old output. The mode is read at the
                // press.
                buttons.push_back(View(SoftButton{localized("改回虚拟麦克风并重试"), true, false, [in] {
                                                      in.clearSpeakOutput();
                                                      in.resetOutput();
                                                      in.start(in.mode());
                                                  }}));
            }
            // Listening on the speakers needs both a translated text and a voice for the target
            // language; if either is missing, the button is left out.
            if (r.translation) {
                if (auto voice = in.voiceID(r.to)) {
                    // A preview of this voice changes the title, but a preview of any voice
                    // disables the button, so a second one cannot be started from here meanwhile.
                    auto previewing = in.previewing();
                    // Copies, because the button's action can run long after the result passed in
                    // by reference is gone.
                    std::string to = r.to, text = *r.translation, id = *voice;
                    buttons.push_back(View(SoftButton{previewing == voice ? localized("正在播放…") : localized("在扬声器上听译文"),
                                                      false, false, [in, id, to, text] { in.previewVoice(id, to, text); }})
                                          .disabled(previewing.has_value()));
                }
            }
            return ui::HStack(VerticalAlignment::center, 10.0, std::move(buttons)).id("fix");
        }
        // These stages have no button; the broken row and the problem text in the subtitle carry
        // the message.
        case Stage::mic:
        case Stage::recognize:
            return {};
    }
    return {};
}

// ---- The sheet ----

bool SpeakTestView::clear(const SpeakTestResult& r) {
    // The verdict behind the title and the dot. It uses the same limits as checks(), so a change
    // to 0.6 or 60 must be made in both places.
    if (r.broken) return false;
    // Written as a negated comparison so that an undefined value fails too, just as checks() turns
    // it into 0. A missing value passes.
    if (r.intelligibility && !(*r.intelligibility >= 0.6)) return false;
    // Only a score can spoil the verdict here; a back translation or an unchecked meaning does
    // not. Clipping is not part of it either, so that tile can warn while the title stays
    // positive.
    return r.meaning.kind != SpeakTestResult::Meaning::Kind::score || r.meaning.score >= 60;
}

std::string SpeakTestView::title() const {
    auto result = inputs.result();
    // Covers every phase before the end, and also a finished phase that has no result.
    if (inputs.phase() != Phase::done || !result) return localized("试一句");
    // A break in the last stage has its own title and must be tested before the general one, which
    // would otherwise catch it.
    if (result->broken == Stage::room) return localized("对方听不到");
    if (result->broken) return localized("这句话没送出去");
    return clear(*result) ? localized("对方听得到，也听得懂") : localized("对方听得到，但可能听不清");
}

std::string SpeakTestView::subtitle() const {
    auto result = inputs.result();
    if (inputs.phase() == Phase::done && result) {
        // The problem arrives written for the user: shown as it is, never looked up.
        return result->problem ? *result->problem : localized("下面是对方那边收到的原样声音");
    }
    return localized("走一遍真实流程，录下对方会听到的声音，再放给你听");
}

View SpeakTestView::header() const {
    auto result = inputs.result();
    View dot;
    // The dot appears only with a finished result; until then the view is empty and the title
    // stands alone.
    if (inputs.phase() == Phase::done && result) {
        dot = View(ui::Circle().fill(clear(*result) ? Palette::ok : Palette::accent)).frame(10.0, 10.0)
                  .padding(ui::Edges::top, 8).id("verdict");
    }
    return ui::HStack(VerticalAlignment::top, 10.0,
                      {dot, ui::VStack(HorizontalAlignment::leading, 4.0,
                                       {Text(title()).font(Font::system(18, FontWeight::bold)).id("title"),
                                        Text(subtitle()).font(Font::system(12)).foregroundColor(Palette::secondary)
                                            .id("subtitle")})});
}

// The shortcut is mentioned only when speaking is switched on and no permission is lacking, so the
// sheet does not point to a key that would do nothing. The button on the sheet does not depend on
// this.
bool SpeakTestView::talkKeyWorks() const { return inputs.speakEnabled() && !inputs.talkNeedsPermission(); }

View SpeakTestView::intro() const {
    auto in = inputs;
    bool sample = in.mode() == SpeakTester::Mode::sample;
    // The raw value of the mode must equal one of the two ids given here, or neither segment would
    // be marked as chosen.
    View picker = View(Segments{{{"voice", localized("我说一句")}, {"sample", localized("用示例句子")}},
                                std::string(SpeakTester::rawValue(in.mode())), false, Palette::fill,
                                [in](const std::string& id) {
                                    // Any id other than "sample" selects the user's own voice.
                                    in.setMode(id == "sample" ? SpeakTester::Mode::sample : SpeakTester::Mode::voice);
                                }});
    std::string instruction;
    if (sample) {
        // The pair holds the language's display name and its code. The code picks the sentence, so
        // a language without its own shows the English one.
        auto [name, code] = in.speakFromLang();
        instruction = localized("用本机声音读一句%@：「%@」", name, SpeakTester::sampleSentence(code));
    } else if (talkKeyWorks()) {
        instruction = in.talkKeyIsRightOption() ? localized("点开始后按住按钮或右侧 ⌥，说一句话再松开")
                                                : localized("点开始后按住按钮或说话快捷键，说一句话再松开");
    } else {
        instruction = localized("点开始后按住按钮，说一句话再松开");
    }
    return ui::VStack(HorizontalAlignment::leading, 12.0,
                      {picker,
                       Text(instruction).font(Font::system(12)).foregroundColor(Palette::tertiary).fixedSize(false, true)
                           .id("instruction"),
                       Text(localized("试音会真的送进虚拟麦克风：开会时对方也会听到。")).font(Font::system(12))
                           .foregroundColor(Palette::tertiary)});
}

View SpeakTestView::talkButton(bool talking) const {
    // Normally body() has supplied this state; the fallback lets the button also be built on its
    // own. It records the physical press, whereas the talking argument comes from the tester's
    // phase and controls the look.
    auto holding = this->holding ? *this->holding : ui::useState(false);
    auto in = inputs;
    View label = ui::HStack(VerticalAlignment::center, 8.0,
                            {talking ? View(LiveDot{}) : ui::SystemImage("mic.fill").font(Font::system(13)),
                             Text(talking ? localized("松开就发送") : localized("按住说话")).font(Font::system(13, FontWeight::semibold))})
                     // The button keeps its title on one line; the hint beside it wraps instead.
                     .fixedSize(true, false)
                     .foregroundColor(talking ? Palette::accentInk : Color::whiteColor())
                     .padding(ui::Edges::horizontal, 18)
                     .frame(std::nullopt, 40.0)
                     .background(RoundedRectangle(10).fill(talking ? Palette::accentPale : Palette::ink))
                     .contentShape(ui::Rectangle())
                     // The press starts the talk without any movement and ends it wherever the pointer is let go.
                     .onPressingChanged([holding, in](bool down) {
                         if (down) {
                             // A press reported again while the button is held must not begin a
                             // second talk.
                             if (*holding) return;
                             // The flag is set before the talk begins, so a repeated report that
                             // arrives during the call is ignored as well.
                             holding.set(true);
                             in.beginTalking();
                         } else {
                             // Release has no such guard: it clears the flag and ends the talk
                             // each time it is reported.
                             holding.set(false);
                             in.endTalking();
                         }
                     })
                     .accessibilityLabel(localized("按住说话"))
                     .accessibilityAddTraits(ui::Trait::isButton)
                     .id("talk");
    View hint;
    // Without a working shortcut the hint stays empty and the button stands alone.
    if (talkKeyWorks()) {
        hint = Text(in.talkKeyIsRightOption() ? localized("或按住右侧 ⌥") : localized("或按住说话快捷键"))
                   .font(Font::system(12)).foregroundColor(Palette::tertiary).fixedSize(false, true).id("hint");
    }
    return ui::HStack(VerticalAlignment::center, 12.0, {label, hint});
}

View SpeakTestView::progress() const {
    Phase phase = inputs.phase();
    // The button has to stay in place through both phases, because the press that starts the talk
    // changes the phase and the release must still arrive. Once talking ends, only the stage list
    // is left.
    View talk = phase == Phase::ready || phase == Phase::talking ? talkButton(phase == Phase::talking) : View();
    return ui::VStack(HorizontalAlignment::leading, 12.0, {talk, stageList(std::nullopt)});
}

// The buttons depend on the phase: cancel and start before a run, retry, copy and finish after it,
// and a single cancel during it.
View SpeakTestView::footer() const {
    auto in = inputs;
    switch (in.phase()) {
        case Phase::idle:
            // Nothing is running yet, so cancel only has to close the sheet. Start reads the mode
            // at the press and thus follows the picker.
            return ui::HStack(VerticalAlignment::center, 10.0,
                              {View(SoftButton{localized("取消"), false, false, [in] { in.close(); }}), ui::Spacer(),
                               View(SoftButton{localized("开始"), true, false, [in] { in.start(in.mode()); }}).defaultAction()});
        case Phase::done: {
            // Uses the state from body() if there is one, so the changed title of the copy button
            // survives a redraw.
            auto copied = this->copied ? *this->copied : ui::useState(false);
            View copy = plainButton(Text(*copied ? localized("已复制") : localized("复制报告")).font(Font::system(12))
                                        .foregroundColor(Palette::secondary),
                                    [in, copied] {
                                        // The result is fetched at the press, not when the button
                                        // was drawn. If there is none by then, the clipboard ends
                                        // up with an empty text.
                                        auto result = in.result();
                                        ui::Pasteboard::clear();
                                        ui::Pasteboard::setString(result ? result->report() : std::string());
                                        copied.set(true);
                                    });
            return ui::HStack(VerticalAlignment::center, 10.0,
                              {View(SoftButton{localized("再试一句"), false, false, [in] { in.start(in.mode()); }}), copy,
                               ui::Spacer(),
                               View(SoftButton{localized("完成"), true, false, [in] { in.close(); }}).defaultAction().id("done")});
        }
        // Takes in the phases from ready to scoring. The run is cancelled before the sheet closes,
        // so that it does not go on without a view.
        default:
            return ui::HStack(VerticalAlignment::center, 10.0,
                              {ui::Spacer(), View(SoftButton{localized("取消"), false, false, [in] {
                                                                 in.cancel();
                                                                 in.close();
                                                             }})});
    }
}

View SpeakTestView::body() const {
    // Creates both states on a copy of the view and draws that copy. The second call finds them
    // set, so it goes no deeper than one level. Doing it here, and not in the button or the
    // footer, means the same two states are asked for in every phase.
    if (!holding || !copied) {
        SpeakTestView sheet = *this;
        sheet.holding = ui::useState(false);
        sheet.copied = ui::useState(false);
        return sheet.body();
    }
    Phase phase = inputs.phase();
    View middle;
    if (phase == Phase::idle) middle = intro();
    else if (phase == Phase::done) {
        // A finished phase without a result leaves the middle empty; header and footer are still
        // drawn, so the user can retry or close.
        if (auto result = inputs.result()) middle = resultView(*result);
    } else {
        middle = progress();
    }
    auto in = inputs;
    return ui::VStack(HorizontalAlignment::leading, 16.0, {header(), middle, footer()})
        .padding(24)
        .frame(560.0, std::nullopt, ui::Alignment::leading())
        .foregroundColor(Palette::ink)
        // Escape leaves the sheet in any phase; a run under way is stopped first.
        .onExitCommand([in, phase] {
            // Uses the phase this body was built with. Idle and done have no run to stop, so there
            // the sheet just closes.
            if (phase != Phase::idle && phase != Phase::done) in.cancel();
            in.close();
        });
}

}  // namespace ondrel
