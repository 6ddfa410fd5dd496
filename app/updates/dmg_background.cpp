/*
 * Draws the installer window's background and writes it as a PNG, on request from the command
 * line. runMode finds the switch, settles the file and scale, and turns the outcome of render into
 * an exit status. render checks the scale, allocates the bitmap and lets draw paint in points, so
 * the layout numbers are the same at each scale. Painting goes from back to front: page, headings,
 * arrow, then the cards, whose miniature pictures come from the functions in the step table.
 */
#include "app/updates/dmg_background.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>

#include "app/live/avatar.h"
#include "app/settings/dev_build.h"
#include "platform/storage/files.h"
#include "platform/ui/graphics.h"
#include "platform/ui/names.h"
#include "platform/ui/text_layout.h"

namespace ondrel::updates {

namespace {

namespace ui = platform::ui;
using namespace platform::ui::names;

const Color ink = Color::srgb(0.082, 0.09, 0.11);
const Color secondary = Color::srgb(0.353, 0.373, 0.42);
const Color orange = Color::srgb(0.137, 0.286, 0.957);  // a blue, whatever its name says
const Color grey = Color::srgb(0.42, 0.44, 0.5);
const Color well = Color::srgb(0.945, 0.949, 0.961);
const Color bar = Color::srgb(0.86, 0.87, 0.89);
const Color accent = Color::srgb(0.04, 0.52, 1.0);  // the system's selection blue
const Color page = Color::srgb(0.965, 0.969, 0.976);
const Color sidebar = Color::srgb(0.97, 0.97, 0.98);
const Color white = Color::whiteColor();

// Sets the font on the caller's style as well as measuring, so that text() draws with the same
// style it measured.
ui::TextMetrics measured(const std::string& s, double size, FontWeight weight, ui::TextStyle& style) {
    style.font = ui::Font::system(size, weight);
    return ui::text::measure({ui::TextRun{s}}, style, std::nullopt);
}

double textWidth(const std::string& s, double size, FontWeight weight) {
    ui::TextStyle style;
    return measured(s, size, weight, style).size.width;
}

// A line of text by the top-left corner of its line box.
void text(ui::GraphicsContext& ctx, const std::string& s, double size, FontWeight weight, const Color& color,
          double x, double y) {
    ui::TextStyle style;
    auto m = measured(s, size, weight, style);
    ui::text::draw(ctx, m, style, {x, y, m.size.width, m.size.height}, color);
}

// `cx` is the middle of the line while `y` is still its top: a string 40 wide at 320 starts at
// 300.
void centred(ui::GraphicsContext& ctx, const std::string& s, double size, FontWeight weight, const Color& color,
             double cx, double y) {
    text(ctx, s, size, weight, color, cx - textWidth(s, size, weight) / 2, y);
}

void rounded(ui::GraphicsContext& ctx, Rect r, double radius, const Color& color) {
    ctx.fill(ui::Path::roundedRect(r, radius, false), color);
}

// The standard shadow on one shape.
void shadowed(ui::GraphicsContext& ctx, Rect r, double radius, const Color& color) {
    // The saved state keeps the shadow from spreading to whatever is drawn after this shape.
    ctx.save();
    ctx.setShadow(Color::srgb(0, 0, 0, 0.08), 6, 0, 1);
    rounded(ctx, r, radius, color);
    ctx.restore();
}

// The negative inset grows the rectangle by 3.5 on each side. A 54 by 16 button gets a 61 by 23
// outline with radius 11.5, half its height, so the ends are fully round.
void ring(ui::GraphicsContext& ctx, Rect around) {
    const Rect r = around.insetBy(-3.5, -3.5);
    ctx.stroke(ui::Path::roundedRect(r, r.height / 2, false), orange, {.width = 2});
}

void drawAlert(ui::GraphicsContext& ctx, Rect r) {
    const Rect box{r.midX() - 66, r.y + 8, 132, 86};
    shadowed(ctx, box, 10, white);
    // The icon is looked up by bundle identifier; the fallback serves a run that has none, such as
    // a bare executable.
    const std::string id = BundleInfo::main().bundleIdentifier.value_or("app.ondrel.desktop");
    AppIcon::icon(id, 64).draw(ctx, {box.midX() - 10, box.y + 7, 18, 18});
    centred(ctx, "未打开 Ondrel", 9, FontWeight::semibold, ink, box.midX(), box.y + 27);
    rounded(ctx, {box.x + 18, box.y + 42, 96, 4}, 2, bar);
    rounded(ctx, {box.x + 30, box.y + 50, 72, 4}, 2, bar);
    const Rect left{box.x + 10, box.y + 60, 54, 16};
    rounded(ctx, left, 8, well);
    centred(ctx, "移到废纸篓", 7.5, FontWeight::regular, grey, left.midX(), left.y + 3);
    const Rect right{box.maxX() - 64, box.y + 60, 54, 16};
    rounded(ctx, right, 8, accent);
    centred(ctx, "完成", 8, FontWeight::semibold, white, right.midX(), right.y + 2.5);
    ring(ctx, right);
}

// The miniature settings window of the last two steps; it runs past the well, whose clip cuts it.
Rect settingsWindow(ui::GraphicsContext& ctx, Rect r) {
    // In a picture 100 high the window spans 12 to 112, so its last 12 points are cut off.
    const Rect window{r.x + 14, r.y + 12, r.width - 28, 100};
    shadowed(ctx, window, 10, white);
    return window;
}

void drawSettings(ui::GraphicsContext& ctx, Rect r) {
    const Rect window = settingsWindow(ctx, r);
    const Rect side{window.x, window.y, 78, 100};
    rounded(ctx, side, 10, sidebar);
    constexpr std::array<double, 3> widths{40, 30, 46};
    for (int i = 0; i < 3; ++i) {
        // The placeholder rows start 12, 25 and 38 below the window's top, which leaves room for
        // the selected row at 52.
        const double y = window.y + 12 + 13 * i;
        ctx.fill(ui::Path::ellipse({side.x + 9, y, 7, 7}), bar);
        rounded(ctx, {side.x + 20, y + 1.5, widths[size_t(i)], 4}, 2, bar);
    }
    // At 86 wide from an offset of 4, the selected row ends 12 points beyond the 78-point sidebar,
    // so it has to be painted after it.
    const Rect selected{side.x + 4, window.y + 52, 86, 17};
    rounded(ctx, selected, 5, accent);
    text(ctx, "隐私与安全性", 8, FontWeight::semibold, white, selected.x + 7, selected.y + 3);
    ring(ctx, selected);
    constexpr std::array<std::pair<double, double>, 4> content{{{14, 52}, {26, 36}, {38, 44}, {50, 30}}};
    for (auto [dy, w] : content) rounded(ctx, {side.maxX() + 16, window.y + dy, w, 4}, 2, bar);
}

void drawOpenAnyway(ui::GraphicsContext& ctx, Rect r) {
    const Rect window = settingsWindow(ctx, r);
    text(ctx, "安全性", 9, FontWeight::semibold, ink, window.x + 12, window.y + 9);
    ctx.fill(ui::Path::rect({window.x + 12, window.y + 27, window.width - 24, 0.8}), bar);
    text(ctx, "已阻止 Ondrel 以保护 Mac", 8, FontWeight::regular, secondary, window.x + 12, window.y + 36);
    const Rect button{window.x + 12, window.y + 55, 58, 17};
    rounded(ctx, button, 8.5, well);
    centred(ctx, "仍要打开", 8, FontWeight::semibold, ink, button.midX(), button.y + 3);
    ring(ctx, button);
}

// One card's texts and the function that paints its picture. The function receives the picture's
// rectangle and runs inside a clip, so it may draw beyond that rectangle.
struct Step {
    const char* title;
    const char* hint;
    void (*art)(ui::GraphicsContext&, Rect);
};
// The order is what the reader sees: cards run left to right and the badge number is the index
// plus one.
constexpr std::array<Step, 3> steps{{
    {"点完成或好", "别点移到废纸篓", drawAlert},
    {"打开系统设置", "左边选隐私与安全性", drawSettings},
    {"点仍要打开", "在安全性一栏，按提示输密码确认", drawOpenAnyway},
}};

void firstOpenSteps(ui::GraphicsContext& ctx) {
    centred(ctx, "第一次打开会被拦一下，别担心", 15, FontWeight::semibold, ink, 320, 274);
    centred(ctx, "开发者证书还在申请中，照下面放行一次，以后就能直接打开", 12, FontWeight::regular, secondary, 320, 298);
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        // The cards start at 24, 226 and 428, with gaps of 14, and the last ends at 616, leaving
        // the same 24-point margin as on the left. A fourth step would not fit this spacing.
        const Rect card{24 + 202.0 * double(n), 330, 188, 168};
        shadowed(ctx, card, 12, white);
        const Rect picture{card.x + 8, card.y + 8, 172, 100};
        rounded(ctx, picture, 8, well);
        // The clip has to be undone before the badge and texts, which lie below the picture and
        // would otherwise be cut away.
        ctx.save();
        ctx.clip(ui::Path::rect(picture));
        step.art(ctx, picture);
        ctx.restore();
        // Badge, gap and title centred on the card as one group.
        const double w = textWidth(step.title, 13, FontWeight::semibold);
        // The 24 is the 18-point badge plus the 6-point gap. With a title 66 wide the group is 90,
        // so the badge starts 45 left of the card's middle and the title 21 left of it.
        const Rect badge{card.midX() - (w + 24) / 2, card.y + 120, 18, 18};
        ctx.fill(ui::Path::ellipse(badge), orange);
        centred(ctx, std::to_string(n + 1), 11, FontWeight::bold, white, badge.midX(), badge.y + 2);
        text(ctx, step.title, 13, FontWeight::semibold, ink, badge.maxX() + 6, badge.y);
        centred(ctx, step.hint, 11, FontWeight::regular, grey, card.midX(), card.y + 143);
    }
}

void draw(ui::GraphicsContext& ctx) {
    ctx.fill(ui::Path::rect({0, 0, 640, 520}), page);
    centred(ctx, "把Ondrel拖进应用程序", 22, FontWeight::semibold, ink, 320, 28);
    centred(ctx, "然后在应用程序或启动台里打开它", 13, FontWeight::regular, secondary, 320, 62);
    // Dots from round caps on near-empty dashes, then the solid head.
    ui::Path shaft;
    shaft.moveTo({254, 175});
    shaft.lineTo({378, 175});
    // The pattern repeats every 9.1 points, which puts dots at 254, 263.1, 272.2 and so on, the
    // last near 372.3, just short of the head.
    ctx.stroke(shaft, orange, {.width = 3, .cap = ui::LineCap::round, .dash = {0.1, 9}});
    ui::Path head;
    head.moveTo({379, 166});
    head.lineTo({390, 175});
    head.lineTo({379, 184});
    ctx.stroke(head, orange, {.width = 3, .cap = ui::LineCap::round, .join = ui::LineJoin::round});
    firstOpenSteps(ctx);
}

// A decimal integer with an optional sign within 64 bits, nothing else.
std::optional<std::int64_t> decimal(const std::string& s) {
    const char* first = s.data();
    // std::from_chars accepts a minus but no plus, so a leading plus is skipped here. In "+-5" it
    // is left in place, which makes the parse fail instead of yielding -5.
    if (!s.empty() && s.front() == '+' && s.size() > 1 && s[1] != '-') ++first;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
    // Requires the number to reach the end of the string, so "2x" is refused, as are an empty
    // string and a value beyond 64 bits.
    if (ec != std::errc{} || end != s.data() + s.size() || first == s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> DMGBackground::render(const std::string& file, int scale) {
    constexpr const char* kNotDrawn = "the picture could not be drawn or encoded";
    // Checked before the bitmap is created, which bounds the memory asked for and keeps the pixel
    // sizes well within int.
    if (scale < minScale || scale > maxScale) return kNotDrawn;
    ui::Bitmap bitmap(width * scale, height * scale);
    if (bitmap.width() != width * scale || bitmap.height() != height * scale) return kNotDrawn;
    // The context takes the scale, so draw() works in 640 by 520 points whatever the pixel size.
    draw(*bitmap.context(scale));
    const std::vector<unsigned char> png = bitmap.png();
    if (png.empty()) return kNotDrawn;
    if (auto error = platform::storage::writeAtomically(
            file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
            platform::storage::Durability::Unsynced))
        return error->message();
    return std::nullopt;
}

std::optional<int> DMGBackground::runMode(const std::vector<std::string>& args) {
    // The first occurrence counts, and the argument after it is taken as the file name whatever it
    // looks like.
    auto at = std::find(args.begin(), args.end(), "--render-dmg-background");
    // The switch as the last argument is no mode: the application starts.
    if (at == args.end() || at + 1 == args.end()) return std::nullopt;
    const std::string file = *(at + 1);
    // An absent or unreadable scale falls back to 1, but a readable one out of range is an error:
    // "two" renders at 1, "15" exits with 1.
    const std::int64_t scale = at + 2 < args.end() ? decimal(*(at + 2)).value_or(1) : 1;
    // The range is tested on the 64-bit value, before the cast: 4294967297 narrowed to int first
    // would typically become 1 and pass.
    if (scale < minScale || scale > maxScale) {
        std::fprintf(stderr, "render failed: the scale must be a whole number from %d to %d\n", minScale, maxScale);
        return 1;
    }
    if (auto error = render(file, int(scale))) {
        std::fprintf(stderr, "render failed: %s\n", error->c_str());
        return 1;
    }
    return 0;
}

}  // namespace ondrel::updates
