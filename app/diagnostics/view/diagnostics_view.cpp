/*
 * Turns recorded sentence timings and the current engine state into the diagnostics page. body()
 * puts together a subtitle and an engine card, then either an idle pipeline while no sentence is
 * held, or tiles, step rows and recent bars once there is one. live() is the shared switch: it
 * selects the cloud or on-device wording and statistics for these sections. The views read the
 * store through a pointer and the rest through the input closures, while the static helpers turn
 * timings into text, colours and widths. A repeating timer started in body() moves the clock that
 * the subtitle counts minutes with.
 */
#include "app/diagnostics/view/diagnostics_view.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

#include "app/ai/ai_provider.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "platform/net/url.h"
#include "platform/runtime/timer.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/ui/host.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

using platform::text::cFormat;
using platform::text::localized;
using namespace platform::ui::names;

namespace {

// Scale of the sentence bars: 1.2 s becomes 60 points. With a bar 200 points wide, about four
// seconds fit before bar() cuts off the rest.
constexpr double kPointsPerSecond = 50;
constexpr double kBarWidth = 200;

// Timings come from the engines: anything that is not a number counts as nothing.
double finite(double seconds) { return std::isfinite(seconds) ? seconds : 0; }

// The headline number is the median, to one decimal; a missing statistic shows as a dash, so
// callers can pass an empty optional.
std::string value(const std::optional<Diagnostics::Stat>& stat) { return stat ? cFormat("%.1fs", stat->p50) : "—"; }
// Takes the statistic by reference, so callers test the optional first and choose their own text
// for the empty case.
std::string p95(const Diagnostics::Stat& stat) {
    return cFormat("p95 %.1fs · %lld", stat.p95, static_cast<long long>(stat.n));
}

View card(View content) {
    return content.background(RoundedRectangle(12).fill(Color::whiteColor()))
        .overlay(RoundedRectangle(12).strokeBorder(Palette::line, 1));
}

// An unbounded maximum width lets the view take all the width it is offered, with its content kept
// at the leading edge.
View fullWidth(View v) { return v.frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()}); }

// The page's timers: they live while the page is on screen.
struct PageTimers {
    // Assigned each time the page appears and cancelled when it disappears.
    platform::runtime::Timer tick;
    // One-shot timers that turn the copy button's label back; they are kept here so they outlive
    // the click handler that starts them.
    std::vector<platform::runtime::Timer> resets;
};

}  // namespace

// Shared by segments() and the legend in recent(), so a bar and its key cannot drift apart. The
// static is built on the first call, which makes returning a reference valid.
const Color& DiagnosticsView::recognizeColor() {
    static const Color c = Color::srgb(0.42, 0.44, 0.50);
    return c;
}

const Color& DiagnosticsView::voiceColor() {
    static const Color c = Color::srgb(0.60, 0.63, 0.67);
    return c;
}

// Splits one sentence into coloured widths in points, in the order they are drawn. An absent
// optional stage adds nothing, while a stage that is present gets at least 2 points, even at zero
// or when its value is not finite. A live sentence with first audio at 1.2 s and translation at
// 0.5 s gives 60 and 25.
std::vector<DiagnosticsView::Segment> DiagnosticsView::segments(const SentenceTiming& t) {
    std::vector<Segment> out;
    auto add = [&](double seconds, const Color& color) {
        out.push_back({std::max(finite(seconds) * kPointsPerSecond, 2.0), color});
    };
    // Translation is not optional, so it gets a segment in both branches; a zero here becomes 0.02
    // s, or 1 point, which add() then raises to 2.
    double translate = std::max(finite(t.translate), 0.02);
    if (t.via == "live") {
        if (t.firstAudio) add(*t.firstAudio, Palette::accent);
        add(translate, Palette::ink);
    } else {
        if (t.recognize) add(*t.recognize, recognizeColor());
        add(translate, Palette::ink);
        // The first audio time wins when both are present; the voice time is used only in its
        // absence, and with neither there is no third segment.
        if (auto voice = t.firstAudio ? t.firstAudio : t.voice) add(*voice, voiceColor());
    }
    return out;
}

// Seconds printed beside the bar. Live sentences count the first audio alone, while the others add
// their stages: recognition 0.4, translation 0.3 and first audio 0.5 give 1.2, but the same values
// on a live sentence give 0.5. Missing or non-finite parts count as zero.
double DiagnosticsView::total(const SentenceTiming& t) {
    double first = finite(t.firstAudio.value_or(0));
    if (t.via == "live") return first;
    return finite(t.recognize.value_or(0)) + finite(t.translate) + first;
}

// The fixed values are tested before the provider lookup, so they never reach it. Product-style
// names are returned as they stand; the two descriptive ones go through localization.
std::string DiagnosticsView::name(std::string_view via) {
    if (via == "live") return "Live";
    if (via == "apple") return localized("本机");
    if (via == "none") return localized("没译出");
    if (via == "zuzi") return "Zuzi";
    // Any other engine reports the provider that translated; an unknown name is shown as it came.
    if (auto kind = AIProvider::kind(via)) return AIProvider::of(*kind).name;
    return std::string(via);
}

// The drop count appears only in the live phase; the other phases describe just themselves, and a
// failure shows the message carried by the phase.
std::string DiagnosticsView::connection(const Interpreter::Phase& phase, int drops) {
    using Kind = Interpreter::Phase::Kind;
    switch (phase.kind) {
        case Kind::idle: return localized("未连接");
        case Kind::connecting: return localized("连接中…");
        case Kind::live: return drops < 1 ? localized("已连接") : localized("已连接 · 本场断开过 %lld 次", drops);
        case Kind::reconnecting: return localized("断开了，重新连接中…");
        case Kind::failed: return phase.message;
    }
    // Reached only if the kind matches none of the cases above; the row then has an empty value.
    return {};
}

// A past drop keeps the warning colour on even after the connection is live again, for as long as
// the count stays above zero.
bool DiagnosticsView::connectionWarns(const Interpreter::Phase& phase, int drops) {
    using Kind = Interpreter::Phase::Kind;
    return phase.kind == Kind::reconnecting || phase.kind == Kind::failed || drops > 0;
}

// Supplies wording only. Whether the row is coloured as a warning is decided in engineCard() from
// a separate input.
std::string DiagnosticsView::translationState(OnDeviceTranslation state) {
    switch (state.value) {
        case OnDeviceTranslation::ready: return localized("已下载");
        case OnDeviceTranslation::needsDownload: return localized("需要下载");
        case OnDeviceTranslation::unsupported: return localized("这对语言不支持");
        case OnDeviceTranslation::needsNewerMac: return localized("需要 macOS 26，现在只显示原文");
    }
    return {};
}

double DiagnosticsView::pipelinePhase(ui::Date date) {
    double t = MarkTime::seconds(date);
    return std::fmod(std::fmod(t, 2.4) + 2.4, 2.4) / 2.4;
}

std::string DiagnosticsView::clock(platform::runtime::Date date) {
    // to_time_t accepts only the system clock's own duration, so the date is cast to it first.
    std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(date));
    std::tm local{};
    // Converts to the local time zone and writes into the caller's struct, unlike localtime, which
    // returns shared static storage.
    localtime_r(&seconds, &local);
    return cFormat("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

// Once sentences are held, the store decides, so switching engines in the settings does not by
// itself relabel timings already on the page. Before the first sentence there is nothing recorded
// to go by, and the selected engine decides.
bool DiagnosticsView::live() const {
    if (!diagnostics->sentences.get().empty()) return diagnostics->isLive();
    return !inputs.onDeviceEngine();
}

// Has three states: not started, started without sentences, and a summary with minutes and a
// sentence count for each side.
std::string DiagnosticsView::subtitle(platform::runtime::Date tick) const {
    auto started = diagnostics->startedAt.get();
    if (!started) return localized("开始同传后，这里会显示每句话的耗时");
    if (diagnostics->sentences.get().empty()) return localized("有人说话后，这里会显示每句话的耗时");
    // A finished meeting uses its end time, so its length stops growing; a running one is measured
    // up to the page's last tick.
    auto end = diagnostics->endedAt.get().value_or(tick);
    // The cast drops the remainder, so 119 seconds read as 1 minute. A tick slightly older than
    // the start gives a small negative span, which also truncates to 0.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(end - *started).count();
    return localized("这场会议 · %lld 分钟 · 对方 %lld 句 · 你 %lld 句", minutes, diagnostics->count("them"),
                     diagnostics->count("me"));
}

// ---- Tiles, pipeline and steps ----

View DiagnosticsView::tile(const std::string& title, const std::optional<Stat>& stat, bool dark) {
    // The dark tile cannot use the grey text colours of the light one, so its title and footnote
    // use translucent white.
    Color faint = Color::whiteColor().opacity(0.75);
    View stack = ui::VStack(
        HorizontalAlignment::leading, 4.0,
        {Text(title).font(Font::system(11)).foregroundColor(dark ? faint : Palette::secondary),
         Text(value(stat)).font(Font::system(20, FontWeight::bold).monospacedDigit())
             .foregroundColor(dark ? Color::whiteColor() : Palette::ink),
         Text(stat ? p95(*stat) : localized("暂无数据")).font(Font::system(11).monospacedDigit())
             .foregroundColor(dark ? faint : Palette::tertiary)});
    // The tile is padded and stretched before the fill and border are applied, so these cover the
    // whole tile and not just the text.
    return fullWidth(stack.padding(12))
        .background(RoundedRectangle(12).fill(dark ? Palette::ink : Color::whiteColor()))
        .overlay(RoundedRectangle(12).strokeBorder(dark ? Color::clear() : Palette::line, 1));
}

// A column of the idle pipeline. Its value is a fixed placeholder, since it is drawn only while
// there are no sentences to measure.
View DiagnosticsView::stage(const std::string& title, const std::string& caption) {
    return fullWidth(ui::VStack(
                         HorizontalAlignment::leading, 4.0,
                         {Text(title).font(Font::system(12, FontWeight::semibold)).foregroundColor(Palette::ink)
                              .lineLimit(2).fixedSize(false, true),
                          Text(caption).font(Font::system(11)).foregroundColor(Palette::tertiary).lineLimit(2)
                              .fixedSize(false, true),
                          Text("– s").font(Font::system(18, FontWeight::bold).monospacedDigit())
                              .foregroundColor(Palette::placeholder)}))
        .padding(ui::Edges::horizontal, 4);
}

// body() shows this only while no sentence is held, so live() answers from the selected engine
// here and the stages follow a change of that setting.
View DiagnosticsView::pipeline() const {
    View dot = ui::TimelineView(ui::TimelineSchedule::animation(1.0 / 30), [](ui::Date date) -> View {
                   // The position comes from the frame's date rather than a counter, so late or
                   // skipped frames do not slow the dot down.
                   double phase = pipelinePhase(date);
                   // The track width is known only at layout. Subtracting the dot's 10 points
                   // keeps it inside the track: at width 310 and phase 0.5 the offset is 150.
                   return ui::GeometryReader([phase](ui::Size size) -> View {
                       return ui::ZStack(ui::Alignment::leading(),
                                         {View(ui::Capsule().fill(Palette::fill)).frame(std::nullopt, 4.0),
                                          View(ui::Circle().fill(Palette::accent)).frame(10.0, 10.0)
                                              .offset((size.width - 10) * phase, 0).id("dot")})
                           .frame(View::FlexFrame{.maxHeight = ui::kInfinity});
                   });
               })
                   .frame(std::nullopt, 10.0)
                   .padding(ui::Edges::horizontal, 14)
                   .accessibilityHidden();
    bool isLive = live();
    View stages = isLive ? ui::HStack(VerticalAlignment::top, 8.0,
                                      {stage(localized("开口到译文"), localized("同传落后多少")),
                                       stage(localized("说完到译完"), localized("最后几个字")),
                                       stage(localized("你开口到对方听到"), localized("对方等你多久"))})
                         : ui::HStack(VerticalAlignment::top, 8.0,
                                      {stage(localized("识别定稿"), localized("听清这句话")),
                                       stage(localized("翻译"), localized("译成你的语言")),
                                       stage(localized("说完到上屏"), localized("你感到的延迟"))});
    View header = ui::HStack(
        {Text(localized("一句话的路")).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink),
         ui::Spacer(),
         Text(localized("还没有句子")).font(Font::system(12)).foregroundColor(Palette::tertiary)});
    return card(ui::VStack(HorizontalAlignment::leading, 16.0, {header, dot, stages}).padding(16)).id("pipeline");
}

View DiagnosticsView::stepRow(const std::string& title, const std::string& detail, const std::optional<Stat>& stat,
                              bool divider) {
    View left = ui::VStack(HorizontalAlignment::leading, 2.0,
                           {Text(title).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink),
                            Text(detail).font(Font::system(11)).foregroundColor(Palette::secondary).lineLimit(1)});
    View right = ui::VStack(
        HorizontalAlignment::trailing, 1.0,
        {Text(value(stat)).font(Font::system(16, FontWeight::bold).monospacedDigit()).foregroundColor(Palette::ink),
         stat ? Text(p95(*stat)).font(Font::system(10).monospacedDigit()).foregroundColor(Palette::tertiary) : View()});
    View row = ui::HStack(VerticalAlignment::center, 12.0, {left, ui::Spacer(), right}).padding(ui::Edges::vertical, 9);
    // The divider is an overlay on the row's top edge, so rows with and without one have the same
    // height.
    if (!divider) return row;
    return row.overlay(View(ui::Rectangle().fill(Palette::line)).frame(std::nullopt, 1.0).id("divider"),
                       ui::Alignment::top());
}

// Lists the candidate steps for the current mode, then keeps those that have a statistic.
View DiagnosticsView::steps() const {
    struct Step {
        std::string title, detail;
        std::optional<Stat> stat;
    };
    std::vector<Step> all;
    if (live()) {
        all = {{localized("对方说完 → 译完"), localized("对方 → 你"), diagnostics->tail("them")},
               {localized("你说完 → 译完"), localized("你 → 对方"), diagnostics->tail("me")}};
    } else {
        all = {{localized("识别对方"), localized("Apple 语音识别 · 本机"), diagnostics->recognize()},
               {localized("翻译"), localized("Apple 翻译 · 本机"), diagnostics->translate()},
               {localized("识别你说的"), localized("松开说话键后"), diagnostics->recognizeMine()},
               {localized("你的声音出声"), localized("翻译好到对方听到第一个字"), diagnostics->firstSound()}};
    }
    std::vector<View> rows;
    for (const auto& step : all) {
        if (!step.stat) continue;
        // Both the divider and the id depend on the rows already kept, not on the position in the
        // list. If the first step has no data, the second becomes step0 and is drawn without a
        // line above it.
        rows.push_back(stepRow(step.title, step.detail, step.stat, !rows.empty()).id("step" + std::to_string(rows.size())));
    }
    // With every step skipped, a short note keeps the card from being empty.
    if (rows.empty()) {
        rows.push_back(Text(localized("还没有")).font(Font::system(12)).foregroundColor(Palette::tertiary)
                           .padding(ui::Edges::vertical, 9));
    }
    return card(fullWidth(ui::VStack(HorizontalAlignment::leading, 0.0, std::move(rows))
                              .padding(ui::EdgeInsets{5, 14, 5, 14})))
        .id("steps");
}

// ---- Recent sentences ----

View DiagnosticsView::seg(double seconds, const Color& color, double scale) {
    // Scale is in points per second. The 2-point minimum keeps very short stages visible, and
    // non-finite input ends up at that minimum too.
    return View(RoundedRectangle(2).fill(color)).frame(std::max(finite(seconds) * scale, 2.0), 10.0);
}

View DiagnosticsView::legend(const Color& color, const std::string& text) {
    return ui::HStack(VerticalAlignment::center, 5.0,
                      {View(RoundedRectangle(2).fill(color)).frame(8.0, 8.0),
                       Text(text).font(Font::system(11)).foregroundColor(Palette::tertiary)});
}

View DiagnosticsView::bar(const SentenceTiming& timing) {
    std::vector<View> parts;
    for (const auto& s : segments(timing)) {
        // segments() returns points while seg() expects seconds, so the width is divided by the
        // scale here and multiplied back there: 60 points become 1.2 s and then 60 again. The
        // 2-point minimum survives the round trip.
        parts.push_back(seg(s.width / kPointsPerSecond, s.color, kPointsPerSecond).id("seg" + std::to_string(parts.size())));
    }
    // The order matters. fixedSize keeps the segments at their own widths instead of letting the
    // frame squeeze them, the frame then pins them to the leading edge, and clipping cuts what
    // sticks out. Five seconds of segments make 250 points, of which roughly the last 50 are
    // hidden.
    return ui::HStack(VerticalAlignment::center, 1.0, std::move(parts))
        .fixedSize()
        .frame(kBarWidth, std::nullopt, ui::Alignment::leading())
        .clipped()
        .id("bar");
}

View DiagnosticsView::recent() const {
    const auto& held = diagnostics->sentences.get();
    std::vector<View> children;
    children.push_back(Text(localized("最近的句子")).font(Font::system(13, FontWeight::semibold))
                           .foregroundColor(Palette::ink).padding(ui::Edges::bottom, 8));
    // Shows the last six sentences in stored order: with 9 held the loop runs from 3 to 8. The
    // size is compared before subtracting because it is unsigned, and 4 - 6 would wrap to a huge
    // index.
    for (size_t i = held.size() > 6 ? held.size() - 6 : 0; i < held.size(); ++i) {
        const auto& t = held[i];
        View label = ui::VStack(
            HorizontalAlignment::leading, 1.0,
            {View(Text(localized("%@ %@", clock(t.at), t.side == "me" ? localized("你") : localized("对方")))
                 .font(Font::system(12).monospacedDigit())),
             Text(localized("%@ · %lld 字", name(t.via), t.chars)).font(Font::system(10))
                 .foregroundColor(Palette::tertiary).lineLimit(1)});
        // The row is identified by the sentence's own id rather than its index, so it keeps its
        // identity as newer sentences shift the window.
        children.push_back(
            ui::HStack(VerticalAlignment::center, 10.0,
                       {label.frame(150.0, std::nullopt, ui::Alignment::leading()), bar(t), ui::Spacer(0.0),
                        Text(cFormat("%.1fs", total(t))).font(Font::system(12, FontWeight::semibold).monospacedDigit())})
                .frame(std::nullopt, 34.0)
                .id(t.id));
    }
    // The key follows live(), as the tiles and steps do, and takes its colours from the same
    // sources as segments().
    children.push_back(
        (live() ? ui::HStack(VerticalAlignment::center, 14.0,
                             {legend(Palette::accent, localized("开口到译文")), legend(Palette::ink, localized("说完到译完"))})
                : ui::HStack(VerticalAlignment::center, 14.0,
                             {legend(recognizeColor(), localized("识别")), legend(Palette::ink, localized("翻译")),
                              legend(voiceColor(), localized("你的声音出声"))}))
            .padding(ui::Edges::top, 6)
            .id("legend"));
    return card(ui::VStack(HorizontalAlignment::leading, 0.0, std::move(children)).padding(14)).id("recent");
}

// ---- The page ----

View DiagnosticsView::engineCard() const {
    // Shared style for the right-hand values, so a warning changes only the colour.
    auto valueText = [](const std::string& text, bool warn) {
        return Text(text).font(Font::system(12)).lineLimit(1).foregroundColor(warn ? Palette::accentInk : Palette::secondary);
    };
    std::vector<View> rows;
    if (live()) {
        // Phase and drops are read once and passed to both helpers, so the text and its colour
        // describe the same moment.
        auto phase = inputs.phase();
        int drops = inputs.drops();
        rows.push_back(SettingsRow{localized("翻译方式"), localized("Ondrel 云端翻译"), true, std::nullopt,
                                   valueText(localized("Live · 自然语音"), false)});
        rows.push_back(SettingsRow{localized("连接"), std::nullopt, false, std::nullopt,
                                   valueText(connection(phase, drops), connectionWarns(phase, drops))});
    } else {
        std::string voice = localized("关闭");
        // The talk keys are read only when speaking is enabled; otherwise the row keeps the text
        // for off.
        if (inputs.speakEnabled()) {
            std::string keys;
            // Puts a space between keys but not before the first, so "A" and "B" become "A B".
            for (const auto& k : inputs.talkKeys()) keys += (keys.empty() ? "" : " ") + k;
            voice = localized("按住 ") + keys + localized(" 说话 · 系统语音");
        }
        rows.push_back(SettingsRow{localized("翻译方式"), localized("Apple 语音识别和 Apple 翻译，都在这台 Mac 上"), true,
                                   std::nullopt, valueText(localized("免费 · 本机"), false)});
        // The text comes from the translation state, but the warning colour depends on whether a
        // gap is reported, so the two inputs need to agree.
        rows.push_back(SettingsRow{localized("翻译语言"), std::nullopt, true, std::nullopt,
                                   valueText(translationState(inputs.freeTranslation()),
                                             inputs.freeTranslationGap().has_value())});
        rows.push_back(SettingsRow{localized("你的声音"), std::nullopt, false, std::nullopt, valueText(voice, false)});
    }
    return View(SettingsCard{ui::VStack(HorizontalAlignment::center, 0.0, std::move(rows))}).id("engine");
}

// The version closure may be unset or return nothing; either way the report gets an empty version.
// The engine label is plain English and is not localized, unlike the page's own text.
void DiagnosticsView::copyReport() const {
    std::string version = inputs.shortVersion ? inputs.shortVersion().value_or("") : "";
    std::string engine = live() ? "live · Ondrel cloud" : "free · on this Mac (Apple)";
    std::string report = diagnostics->report(version, engine);
    ui::Pasteboard::clear();
    ui::Pasteboard::setString(report);
}

// Prefers the meeting's folder and falls back to the log file. The trailing slash marks the URL as
// a directory. The button label in body() tests the same folder, so a change to this choice
// belongs in both places.
std::string DiagnosticsView::openTarget() const {
    if (auto folder = diagnostics->folder()) return platform::net::fileURL(folder->string() + "/");
    return platform::net::fileURL(inputs.logPath ? inputs.logPath() : std::string());
}

View DiagnosticsView::body() const {
    auto copied = ui::useState(false);
    auto tick = ui::useState<platform::runtime::Date>(ui::Host::currentDate());
    // Held through a shared pointer so the click, appear and disappear handlers, which each
    // capture a copy of the state handle, reach the same timers.
    auto timers = ui::useState(std::make_shared<PageTimers>());
    // The button handlers run after body() has returned, so they capture a copy of the view rather
    // than this. The copy still points at the same store, which must outlive it.
    DiagnosticsView page = *this;

    bool held = !diagnostics->sentences.get().empty();
    std::vector<View> children;
    children.push_back(Text(subtitle(*tick)).font(Font::system(12)).foregroundColor(Palette::secondary)
                           .padding(ui::Edges::top, -8).id("subtitle"));
    children.push_back(engineCard());
    if (!held) {
        children.push_back(pipeline());
    } else {
        bool isLive = live();
        // The dark tile covers the other side's speech reaching you, the light one yours reaching
        // them. Live mode takes both from lead(); on-device mode uses endToEnd() and toRoom().
        children.push_back(ui::HStack(
            VerticalAlignment::center, 8.0,
            {tile(isLive ? localized("对方开口 → 你听到译文") : localized("对方说完 → 你看到译文"),
                  isLive ? diagnostics->lead("them") : diagnostics->endToEnd(), true),
             tile(isLive ? localized("你开口 → 对方听到") : localized("你说完 → 对方听到"),
                  isLive ? diagnostics->lead("me") : diagnostics->toRoom(), false)}).id("tiles"));
        children.push_back(steps());
        children.push_back(recent());
    }
    // Copies the report, switches the label to its confirmation text and schedules the switch back
    // after 1.5 seconds. Each click adds a timer to the list, which is emptied when the page
    // disappears.
    auto copy = [page, copied, timers] {
        page.copyReport();
        copied.set(true);
        timers->get()->resets.push_back(platform::runtime::Timer::after(std::chrono::milliseconds(1500), [copied] {
            copied.set(false);
        }));
    };
    // The target is worked out at the click, so it reflects whether a folder exists then and not
    // when the button was drawn.
    auto open = [page] { ui::Backend::current().openURL(page.openTarget()); };
    children.push_back(ui::HStack(
        VerticalAlignment::center, 8.0,
        {View(SoftButton{*copied ? localized("已复制") : localized("复制诊断信息"), held, false, copy})
             .disabled(!held)
             .accessibilityIdentifier("copy"),
         View(SoftButton{diagnostics->folder() ? localized("打开本场数据") : localized("打开日志"), false, false, open})
             .accessibilityIdentifier("open"),
         ui::Spacer(),
         Text(localized("只记时间和次数，不存字幕原文")).font(Font::system(11)).foregroundColor(Palette::tertiary)}));

    return ui::VStack(HorizontalAlignment::leading, 14.0, std::move(children))
        .onAppear([tick, timers] {
            // Sets the time every two seconds while the page is shown; without it the subtitle's
            // minutes would not advance by themselves between sentences.
            timers->get()->tick = platform::runtime::Timer::every(std::chrono::seconds(2), [tick] {
                tick.set(platform::runtime::RunLoop::main().clock().date());
            });
        })
        .onDisappear([timers] {
            // Stops the repeating tick and drops the label timers, so neither is held on to while
            // the page is off screen; onAppear starts a new tick next time.
            timers->get()->tick.cancel();
            timers->get()->resets.clear();
        });
}

}  // namespace ondrel
