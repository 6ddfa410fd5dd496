/*
 * Checks the diagnostics page at two levels: its static helpers are called directly with tables of
 * timings and phases, and whole pages are rendered in a host and searched by id or text. The
 * fixture owns the recorder and the getters the page reads, so a test changes a plain field or
 * holds a sentence, renders, and looks again. Time is the main loop's virtual clock: sentences are
 * stamped from it, and ticks and title resets come due as a test advances it. A lookup describes
 * the render it was made from, so tests look elements up again after rendering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/diagnostics/view/diagnostics_view.h"
#include "app/ai/ai_provider.h"
#include "app/live/marks.h"
#include "app/live/palette.h"
#include "platform/ui/host.h"
#include "platform/ui/window.h"
#include "testing/support/main_loop_fixture.h"
// Last: it brings Xlib's macros.
#include "testing/support/on_screen.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Color;
using ui::Host;
using ui::Query;
using ui::View;
using Segment = DiagnosticsView::Segment;
using Phase = Interpreter::Phase;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call takes a new id, which the chart tests later use to find the sentence's row. The length
// is fixed at 12 characters because a row prints it. `at` stays unset here; hold() stamps it.
SentenceTiming timing(std::string via, std::optional<double> recognize, double translate, std::optional<double> voice,
                      std::optional<double> firstAudio, std::string side = "them") {
    SentenceTiming t;
    t.id = SentenceTiming::newID();
    t.side = std::move(side);
    t.chars = 12;
    t.via = std::move(via);
    t.recognize = recognize;
    t.translate = translate;
    t.voice = voice;
    t.firstAudio = firstAudio;
    return t;
}

// The getters capture `this` and read the fields at each call, so assigning `phase`, `drops`,
// `onDevice` or `version` in a test is enough to change what the page reads. For the same reason a
// host must not outlive the fixture.
class DiagnosticsViewTest : public testing::MainLoopTest {
protected:
    // The headless backend goes in before a test builds its first host, and the one it replaces is
    // kept so that TearDown can put it back for the next test.
    void SetUp() override {
        backend = std::make_shared<ui::HeadlessBackend>();
        previous = ui::Backend::install(backend);
        diag.enabled = [] { return true; };
        // The space in the name is deliberate: opening the log must give a file URL with `%20` in
        // its place.
        inputs.logPath = [] { return std::string("/tmp/ondrel dev.log"); };
        inputs.shortVersion = [this] { return version; };
        inputs.phase = [this] { return phase; };
        inputs.drops = [this] { return drops; };
        inputs.onDeviceEngine = [this] { return onDevice; };
    }
    void TearDown() override { ui::Backend::install(previous); }

    // The view is built anew from `inputs` whenever the host asks for its content, so a test may
    // also replace a getter before calling this. The first render is done here, so the caller can
    // query at once.
    std::unique_ptr<Host> page(ui::Size size = {640, 1100}) {
        auto host = std::make_unique<Host>([this] { return View(DiagnosticsView{&diag, inputs}); }, size);
        host->render();
        return host;
    }
    // Stamps a copy with the loop's present date. The id is copied along, so the caller's own
    // sentence still names the row on the page.
    void hold(const SentenceTiming& t) {
        SentenceTiming copy = t;
        copy.at = loop().date();
        diag.record(copy);
    }

    std::shared_ptr<ui::HeadlessBackend> backend;
    std::shared_ptr<ui::Backend> previous;
    Diagnostics diag;
    DiagnosticsInputs inputs;
    std::optional<std::string> version = "1.2.3";
    Phase phase = Phase::idle();
    int drops = 0;
    bool onDevice = false;
};

// ---- The chart's bars ----

TEST(DiagnosticsChart, SegmentsAndTotals) {
    // Widths are seconds times 50 with a floor of 2 pt: 1.2 s gives 60 and 0.8 s gives 40. A live
    // total is the first audio alone, 1.2 and not 2.0. Other engines add recognition, translation
    // and first audio, 0.2 + 0.1 + 0.4 = 0.7. A voice time without first audio is drawn but not
    // added, so 0.5 + 0.3 stays 0.8. The floor touches only the bar: the negative case still
    // totals -3.5.
    Color ink = Palette::ink, accent = Palette::accent;
    Color rec = DiagnosticsView::recognizeColor(), voice = DiagnosticsView::voiceColor();
    struct Case {
        const char* what;
        SentenceTiming t;
        std::vector<Segment> segments;
        double total;
    } cases[] = {
        {"live, no first audio", timing("live", std::nullopt, 0, std::nullopt, std::nullopt), {{2, ink}}, 0},
        {"live 1.2 / 0.8", timing("live", std::nullopt, 0.8, std::nullopt, 1.2), {{60, accent}, {40, ink}}, 1.2},
        {"apple 0.5 / 0.3 / voice 1.0", timing("apple", 0.5, 0.3, 1.0, std::nullopt), {{25, rec}, {15, ink}, {50, voice}}, 0.8},
        {"first audio over voice", timing("openai", 0.2, 0.1, 3.0, 0.4), {{10, rec}, {5, ink}, {20, voice}}, 0.7},
        {"translate at least 0.02 s", timing("none", std::nullopt, 0, std::nullopt, std::nullopt), {{2, ink}}, 0},
        {"negative draws the minimum", timing("apple", -1.0, -0.5, std::nullopt, -2.0), {{2, rec}, {2, ink}, {2, voice}}, -3.5},
        {"NaN and infinity count as nothing", timing("apple", kNaN, kInf, std::nullopt, -kInf), {{2, rec}, {2, ink}, {2, voice}}, 0},
        {"live NaN first audio", timing("live", std::nullopt, kNaN, std::nullopt, kNaN), {{2, accent}, {2, ink}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DiagnosticsView::segments(c.t), c.segments);
        EXPECT_DOUBLE_EQ(DiagnosticsView::total(c.t), c.total);
    }
}

// Identifiers with no display name come back unchanged, which `google` and `50%` cover; the latter
// also shows that a percent sign is not taken as formatting. Provider names are read from
// AIProvider, so renaming one there does not break the test.
TEST(DiagnosticsChart, EngineNames) {
    struct Case {
        const char* via;
        std::string shown;
    } cases[] = {{"live", "Live"}, {"apple", "本机"}, {"none", "没译出"}, {"zuzi", "Zuzi"},
                 {"openai", AIProvider::openai().name}, {"dora", AIProvider::dora().name},
                 {"50%", "50%"}, {"google", "google"}};
    for (const auto& c : cases) EXPECT_EQ(DiagnosticsView::name(c.via), c.shown) << c.via;
}

// Ten sentences are held and six rows fit, so 0 to 3 must be missing and 4 to 9 present. The kinds
// are spread on purpose: 4 to 7 are live, 8 has no translation and 9 is an on-device sentence of
// your own side with a bar too long for its space.
TEST_F(DiagnosticsViewTest, ChartShowsTheLastSixRowsDrawnAndCut) {
    std::vector<SentenceTiming> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(i == 9 ? timing("apple", 3.0, 1.0, std::nullopt, 2.0, "me")  // 300 pt of segments
                              : timing(i == 8 ? "none" : "live", std::nullopt, 0.8, std::nullopt, 1.2));
        hold(held.back());
    }
    auto host = page();
    auto recent = host->get(Query::id("recent"));
    std::vector<double> ys;
    for (int i = 0; i < 10; ++i) {
        auto row = recent.find(Query::id(held[i].id));
        EXPECT_EQ(row.has_value(), i >= 4) << i;
        if (row) {
            ys.push_back(row->frame().y);
            EXPECT_EQ(row->frame().height, 34);
        }
    }
    // Positions were collected from oldest to newest, so ascending values mean the newest sentence
    // is at the bottom.
    EXPECT_TRUE(std::is_sorted(ys.begin(), ys.end()));

    // Sentence 4 is the oldest one still shown. Its 1.2 s and 0.8 s become 60 and 40 pt with a 1
    // pt gap between them, and the printed figure is the first audio only.
    auto liveRow = host->get(Query::id(held[4].id));
    auto a = liveRow.get(Query::id("seg0")), b = liveRow.get(Query::id("seg1"));
    EXPECT_EQ(a.frame().width, 60);
    EXPECT_EQ(b.frame().width, 40);
    EXPECT_EQ(b.frame().x - a.frame().maxX(), 1);
    EXPECT_EQ(*a.fill(), Palette::accent);
    EXPECT_EQ(*b.fill(), Palette::ink);
    EXPECT_EQ(a.shape()->cornerRadius, 2);
    EXPECT_EQ(a.frame().height, 10);
    EXPECT_TRUE(liveRow.find(Query::text("1.2s")));

    auto noneRow = host->get(Query::id(held[8].id));
    EXPECT_TRUE(noneRow.find(Query::containing("没译出 · 12 字")));

    // The segments keep their full widths and the bar cuts them at 200 pt. With the gaps, the
    // third starts 202 pt in and ends at 302, so its frame passes the bar's edge although its
    // pixels do not. The printed total is not cut: 3 + 1 + 2 = 6.0 s.
    auto longRow = host->get(Query::id(held[9].id));
    auto bar = longRow.get(Query::id("bar"));
    EXPECT_EQ(bar.frame().width, 200);
    EXPECT_TRUE(bar.clipShape().has_value());
    EXPECT_EQ(longRow.get(Query::id("seg0")).frame().x, bar.frame().x);
    EXPECT_GT(longRow.get(Query::id("seg2")).frame().maxX(), bar.frame().maxX());
    EXPECT_TRUE(longRow.find(Query::text("6.0s")));
    EXPECT_TRUE(longRow.find(Query::containing(" 你")));

    // A live page keeps the non-live row's three segments but shows the live legend.
    auto legend = host->get(Query::id("legend"));
    // The newest sentence is an on-device one, so this also shows that the last row alone does not
    // decide which legend is drawn.
    EXPECT_TRUE(legend.find(Query::text("开口到译文")));
    EXPECT_FALSE(legend.find(Query::text("识别")));
}

// Frames tell where a segment is laid out, not what is painted, so the colours and the cut at the
// bar's end are checked again on real pixels.
TEST_F(DiagnosticsViewTest, DrawnChartAtScaleTwoAndOnTheScreen) {
    std::vector<SentenceTiming> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(i == 9 ? timing("apple", 3.0, 1.0, std::nullopt, 2.0, "me")
                              : timing("live", std::nullopt, 0.8, std::nullopt, 1.2));
        hold(held.back());
    }
    auto host = page();
    std::string png = ::testing::TempDir() + "diagnostics-page.png";
    ASSERT_TRUE(host->writePng(png, 2));
    EXPECT_GT(std::filesystem::file_size(png), 0u);
    auto bitmap = host->snapshot(2);
    ASSERT_TRUE(bitmap);
    // Frames are in points and the bitmap has two pixels to a point, so both coordinates are
    // doubled.
    auto at = [&](double x, double y) { return bitmap->pixel(static_cast<int>(x * 2), static_cast<int>(y * 2)); };
    // Allows 0.02 per channel, about 5 steps of 255, to absorb rounding in the drawing.
    auto near = [](ui::Rgba a, const Color& c) {
        auto b = c.resolve();
        return std::abs(a.r - b.r) < 0.02 && std::abs(a.g - b.g) < 0.02 && std::abs(a.b - b.b) < 0.02;
    };
    auto centre = [](ui::Rect r) { return ui::Point{r.x + r.width / 2, r.y + r.height / 2}; };
    auto live = host->get(Query::id(held[4].id));
    auto p = centre(live.get(Query::id("seg0")).frame());
    EXPECT_TRUE(near(at(p.x, p.y), Palette::accent));
    p = centre(live.get(Query::id("seg1")).frame());
    EXPECT_TRUE(near(at(p.x, p.y), Palette::ink));

    auto row = host->get(Query::id(held[9].id));
    auto bar = row.get(Query::id("bar")).frame();
    // Samples are taken at mid-height, away from the rounded corners. Recognition fills the first
    // 150 pt, so 75 is its middle. The samples 3 and 8 pt beyond the bar lie where the voice
    // segment would be if it were not clipped.
    double y = bar.y + bar.height / 2;
    EXPECT_TRUE(near(at(bar.x + 75, y), DiagnosticsView::recognizeColor()));
    EXPECT_TRUE(near(at(bar.maxX() - 1, y), Palette::ink));  // the ink segment runs to 201 pt
    // Past the 200 pt cut the voice segment is not drawn: the card's white shows.
    EXPECT_TRUE(near(at(bar.maxX() + 3, y), Color::whiteColor()));
    EXPECT_TRUE(near(at(bar.maxX() + 8, y), Color::whiteColor()));

    // At 720 pt wide, the 40 pt side margins leave the page the same 640 pt that page() gives it.
    testing::OnScreen screen(loop());
    // With the settings window's margins around the page.
    screen.open([this] { return View(DiagnosticsView{&diag, inputs}).padding(ui::EdgeInsets{28, 40, 28, 40}); }, 720,
                "Diagnostics");
    screen.expectShown("diagnostics-page");
}

// ---- Engine card, tiles and steps ----

TEST(DiagnosticsConnection, TextAndWarning) {
    // The text and the warning are separate rules. Earlier drops warn even when idle, where the
    // text does not mention them; only the connected text carries the count. A failure's message
    // is shown as it is, so `%` and `%@` must survive.
    struct Case {
        Phase phase;
        int drops;
        std::string text;
        bool warn;
    } cases[] = {
        {Phase::idle(), 0, "未连接", false},
        {Phase::idle(), 2, "未连接", true},
        {Phase::connecting(), 0, "连接中…", false},
        {Phase::live(), 0, "已连接", false},
        {Phase::live(), 2, "已连接 · 本场断开过 2 次", true},
        {Phase::reconnecting(), 0, "断开了，重新连接中…", true},
        {Phase::failed("50% %@ broke"), 0, "50% %@ broke", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiagnosticsView::connection(c.phase, c.drops), c.text);
        EXPECT_EQ(DiagnosticsView::connectionWarns(c.phase, c.drops), c.warn) << c.text;
    }
}

// With no sentences the engine setting decides. Once there are some, their engines do: one
// on-device sentence makes the page not live although the setting says live, and a live one among
// them makes it live although the setting says on-device.
TEST_F(DiagnosticsViewTest, LiveFollowsSentencesThenTheEngineSetting) {
    struct Case {
        std::vector<std::string> vias;
        bool onDevice;
        bool live;
    } cases[] = {{{}, false, true}, {{}, true, false}, {{"apple"}, false, false}, {{"apple", "live"}, true, true}};
    for (const auto& c : cases) {
        // Starts a new meeting, so the sentences of the case before do not count in this one.
        diag.begin();
        for (const auto& via : c.vias) hold(timing(via, 0.1, 0.1, std::nullopt, std::nullopt));
        onDevice = c.onDevice;
        EXPECT_EQ((DiagnosticsView{&diag, inputs}.live()), c.live);
    }
}

// No sentence is held, so `onDevice` alone switches between the two sets of rows. The failed phase
// and the missing language are both set throughout, yet each card warns only about the one that
// concerns its engine.
TEST_F(DiagnosticsViewTest, EngineCardRowsByLive) {
    inputs.speakEnabled = [] { return true; };
    inputs.talkKeys = [] { return std::vector<std::string>{"⌃", "F5"}; };
    inputs.freeTranslation = [] { return OnDeviceTranslation::needsDownload; };
    inputs.freeTranslationGap = [] { return std::optional<OnDeviceTranslation>(OnDeviceTranslation::needsDownload); };
    phase = Phase::failed("网关 50%");
    struct Case {
        bool onDevice;
        std::vector<std::pair<std::string, std::string>> rows;  // title, value
        std::string warned;
    } cases[] = {
        {false, {{"翻译方式", "Live · 自然语音"}, {"连接", "网关 50%"}}, "网关 50%"},
        {true, {{"翻译方式", "免费 · 本机"}, {"翻译语言", "需要下载"}, {"你的声音", "按住 ⌃ F5 说话 · 系统语音"}}, "需要下载"},
    };
    for (const auto& c : cases) {
        onDevice = c.onDevice;
        auto host = page();
        auto card = host->get(Query::id("engine"));
        for (const auto& [title, value] : c.rows) {
            EXPECT_TRUE(card.find(Query::text(title))) << title;
            auto v = card.get(Query::text(value));
            EXPECT_EQ(*v.foreground(), value == c.warned ? Palette::accentInk : Palette::secondary) << value;
        }
        // Dividers stand only between rows, so their number also proves that the card has no row
        // beyond the expected ones.
        EXPECT_EQ(card.findAll(Query::id("divider")).size(), c.rows.size() - 1);
    }
}

TEST_F(DiagnosticsViewTest, TilesAndStepsWithAndWithoutStats) {
    // Captures by value, because the host calls the inner lambda after this one has returned and
    // its parameters are gone.
    auto tileHost = [](std::optional<Diagnostics::Stat> stat, bool dark) {
        return std::make_unique<Host>([=] { return DiagnosticsView::tile("标题", stat, dark); });
    };
    auto empty = tileHost(std::nullopt, false);
    EXPECT_TRUE(empty->find(Query::text("—")));
    EXPECT_EQ(*empty->get(Query::text("暂无数据")).foreground(), Palette::tertiary);
    auto one = tileHost(Diagnostics::Stat{1.25, 1.25, 1}, true);
    // 1.25 is exactly representable in binary and lies halfway between the two texts, so either
    // rounding is accepted.
    EXPECT_TRUE(one->find(Query::text("1.2s")) || one->find(Query::text("1.3s")));
    EXPECT_EQ(*one->get(Query::containing("p95")).foreground(), Color::whiteColor().opacity(0.75));
    auto two = tileHost(Diagnostics::Stat{0.5, 2.0, 7}, false);
    EXPECT_TRUE(two->find(Query::text("0.5s")));
    EXPECT_TRUE(two->find(Query::text("p95 2.0s · 7")));

    // Live, sentences of the other side only: one step, no divider.
    diag.begin();
    auto live = timing("live", std::nullopt, 0.6, std::nullopt, 1.0);
    hold(live);
    auto host = page();
    auto steps = host->get(Query::id("steps"));
    EXPECT_TRUE(steps.find(Query::text("对方说完 → 译完")));
    EXPECT_FALSE(steps.find(Query::text("你说完 → 译完")));
    EXPECT_FALSE(steps.find(Query::id("divider")));
    EXPECT_TRUE(host->find(Query::text("对方开口 → 你听到译文")));
    EXPECT_TRUE(host->get(Query::id("tiles")).find(Query::text("暂无数据")));  // nobody on "me" yet
    EXPECT_FALSE(host->find(Query::id("pipeline")));

    // Not live and no series: only "还没有".
    diag.begin();
    // An unknown side belongs to neither series, and an engine other than live makes the page not
    // live despite the setting, so no step has any data.
    hold(timing("none", std::nullopt, 0, std::nullopt, std::nullopt, "unknown"));
    host->render();
    steps = host->get(Query::id("steps"));
    EXPECT_TRUE(steps.find(Query::text("还没有")));
    EXPECT_FALSE(steps.find(Query::id("step0")));
}

// The animation is checked at fixed dates instead of by waiting: the start of a cycle, its middle,
// and one microsecond before it wraps.
TEST_F(DiagnosticsViewTest, PipelineDotFollowsTheTimeline) {
    auto host = page();
    ASSERT_TRUE(host->find(Query::id("pipeline")));
    ASSERT_TRUE(host->nextFrameDate().has_value());  // the timeline runs while the pipeline shows
    // A date at a whole multiple of 2.4 s since 2001-01-01.
    ui::Date epoch2001 = ui::Date(std::chrono::seconds(978307200));
    // 700,000,000 cycles of 2.4 s, counted in whole microseconds. The product is about 1.7e15, too
    // large for 32 bits, hence the LL.
    ui::Date base = epoch2001 + std::chrono::microseconds(2'400'000LL * 700'000'000);
    ASSERT_NEAR(DiagnosticsView::pipelinePhase(base), 0, 1e-6);
    double left = 0, trackWidth = 0;
    for (auto [after, phase] : std::vector<std::pair<std::int64_t, double>>{{0, 0}, {1'200'000, 0.5}, {2'399'999, 2.399999 / 2.4}}) {
        ui::Date at = base + std::chrono::microseconds(after);
        // The clock is frozen at the chosen date; the host has to be told that time changed before
        // the render can show it.
        host->setClock([at] { return at; });
        host->timeChanged();
        host->render();
        auto dot = host->get(Query::id("dot"));
        auto pipeline = host->get(Query::id("pipeline"));
        // The track starts inside the card's 16 pt inset and the bar's 14 pt one.
        left = pipeline.frame().x + 16 + 14;
        trackWidth = pipeline.frame().width - 32 - 28;
        // The dot is 10 pt wide, so its left edge travels the track less 10. At phase 0.5 it is
        // half of that distance in, and just before the wrap its right edge is still inside the
        // track.
        EXPECT_NEAR(dot.frame().x - left, (trackWidth - 10) * phase, 1e-3) << after;
        EXPECT_LT(dot.frame().maxX(), left + trackWidth + 1e-9);
    }
    // The first sentence replaces the pipeline with figures. The timeline must go with it, or the
    // host would keep asking for frames with nothing to animate.
    diag.begin();
    hold(timing("live", std::nullopt, 0.5, std::nullopt, 1.0));
    host->render();
    EXPECT_FALSE(host->find(Query::id("pipeline")));
    EXPECT_FALSE(host->nextFrameDate().has_value());
}

// ---- The page on the virtual clock ----

TEST_F(DiagnosticsViewTest, SubtitleAndButtonsThroughAMeeting) {
    auto host = page();
    // Looks the subtitle up at each call, so it gives the text of the latest render.
    auto subtitle = [&] { return host->get(Query::id("subtitle")).text(); };
    EXPECT_EQ(subtitle(), "开始同传后，这里会显示每句话的耗时");
    auto copy = host->get(Query::text("复制诊断信息"));
    EXPECT_FALSE(copy.isEnabled());
    EXPECT_EQ(*copy.foreground(), Palette::ink);  // not dark
    EXPECT_TRUE(host->find(Query::text("打开日志")));
    host->get(Query::text("打开日志")).tap();
    EXPECT_EQ(backend->openedURLs, std::vector<std::string>{"file:///tmp/ondrel%20dev.log"});

    std::string folder = ::testing::TempDir() + "ondrel-diagnostics-view";
    std::filesystem::create_directories(folder);
    // With a folder for the record, the button changes its title and opens that folder; the
    // closing slash in the URL marks a directory.
    diag.folder = [folder] { return std::optional<std::filesystem::path>(folder); };
    diag.begin();
    host->render();
    EXPECT_EQ(subtitle(), "有人说话后，这里会显示每句话的耗时");
    host->get(Query::text("打开本场数据")).tap();
    EXPECT_EQ(backend->openedURLs.back(), "file://" + folder + "/");

    // The page was opened and the meeting began at the same virtual time, so ticks fall on even
    // seconds. At 59 s the minutes still round down to 0, and the tick at 60 s brings 1.
    advance(58s);
    hold(timing("live", std::nullopt, 0.5, std::nullopt, 1.0));
    hold(timing("live", std::nullopt, 0.5, std::nullopt, 1.0, "me"));
    advance(1s);  // 59 s in
    host->render();
    EXPECT_EQ(subtitle(), "这场会议 · 0 分钟 · 对方 1 句 · 你 1 句");
    // The 2 s tick moves the count while the meeting runs.
    advance(1s);  // 60 s: no tick between 58 s and 60 s but the one at 60 s
    host->render();
    EXPECT_EQ(subtitle(), "这场会议 · 1 分钟 · 对方 1 句 · 你 1 句");
    // The length is frozen at the end of the meeting: two more minutes pass and the subtitle still
    // says 1.
    diag.end();
    advance(120s);
    host->render();
    EXPECT_EQ(subtitle(), "这场会议 · 1 分钟 · 对方 1 句 · 你 1 句");

    // The folder is read again at the click, whatever the title drawn before.
    diag.folder = [] { return std::nullopt; };
    host->get(Query::text("打开本场数据")).tap();
    EXPECT_EQ(backend->openedURLs.back(), "file:///tmp/ondrel%20dev.log");
    std::filesystem::remove_all(folder);
}

TEST_F(DiagnosticsViewTest, TickStopsWithThePage) {
    diag.begin();
    // The copy button is disabled while nothing is recorded, so a sentence must be held before the
    // tap below can work.
    hold(timing("live", std::nullopt, 0.5, std::nullopt, 1.0));
    auto host = page();
    // Taken with the page already open, so it includes the page's own tick.
    std::size_t baseline = loop().pendingTimerCount();
    host->get(Query::text("复制诊断信息")).tap();
    EXPECT_EQ(loop().pendingTimerCount(), baseline + 1);  // the title's reset
    int renders = host->renderCount();
    // Two seconds cover both the title's reset at 1.5 s and one tick.
    advance(2s);
    host->render();
    EXPECT_GT(host->renderCount(), renders);
    host.reset();
    // The 2 s tick and the pending reset end with the page.
    EXPECT_EQ(loop().pendingTimerCount(), baseline - 1);
}

// Each case pairs an engine setting with a sentence of the same engine, so both agree on the
// engine line. A missing version goes into the report as an empty string.
TEST_F(DiagnosticsViewTest, CopyPutsTheReportAndResetsItsTitle) {
    struct Case {
        bool onDevice;
        std::string via;
        std::optional<std::string> version;
        std::string engine;
    } cases[] = {{false, "live", "1.2.3", "live · Ondrel cloud"},
                 {true, "apple", std::nullopt, "free · on this Mac (Apple)"}};
    for (const auto& c : cases) {
        onDevice = c.onDevice;
        version = c.version;
        diag.begin();
        hold(timing(c.via, 0.3, 0.5, std::nullopt, 1.0));
        auto host = page();
        // A known old value shows that the tap itself wrote the report; it is put back before the
        // second tap for the same reason.
        backend->setPasteboardString("old");
        host->get(Query::text("复制诊断信息")).tap();
        EXPECT_EQ(backend->pasteboardString(), diag.report(c.version.value_or(""), c.engine));
        EXPECT_NE(backend->pasteboardString().find(c.engine), std::string::npos);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(backend->pasteboardString().rfind("Ondrel " + c.version.value_or("") + " 诊断", 0), 0u);
        // The second click comes 1 s after the first and copies again, but does not postpone the
        // reset: the title still holds at 1.499 s and is back at 1.5 s.
        advance(1s);
        host->render();
        backend->setPasteboardString("old");
        host->get(Query::text("已复制")).tap();
        EXPECT_EQ(backend->pasteboardString(), diag.report(c.version.value_or(""), c.engine));
        advance(499ms);
        host->render();
        EXPECT_TRUE(host->find(Query::text("已复制")));
        advance(1ms);  // 1.5 s after the first click
        host->render();
        EXPECT_TRUE(host->find(Query::text("复制诊断信息")));
        // Runs past 2.5 s, when a reset counted from the second click would be due, to show that
        // the title stays as it is.
        advance(2s);
        host->render();
        EXPECT_TRUE(host->find(Query::text("复制诊断信息")));
    }
}

}  // namespace
}  // namespace ondrel
