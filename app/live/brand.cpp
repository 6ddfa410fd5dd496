/*
 * Turns built-in path data into the logo outline and draws it as the coloured brand mark and as
 * the small status-item image. The data is split into tokens, then parsed into a path that is
 * scaled on the way, and both drawings share the one cached result. The mark is kept as pixels,
 * while the status image is composed anew on each call. When a badge is in effect, that image gets
 * a coloured dot in its top right corner and gives up being a template.
 */
#include "app/live/brand.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/settings/localization.h"
#include "platform/text/localization.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

namespace {
// A speech bubble with two round holes, in a 180 design square, y down.
constexpr std::string_view kPathData =
    "M90 32 C117.6142 32 136 52.1472 136 79.5 C136 103.1 120.2 121.8 98.4 125.6 L104.5 150 L79.8 126.9 "
    "C59.2 123.1 43 103.6 43 79.5 C43 52.1472 62.3858 32 90 32 Z "
    "M71 66 C64.3726 66 60 71.8 60 79.5 C60 87.2 64.3726 93 71 93 C77.6274 93 82 87.2 82 79.5 C82 71.8 77.6274 66 71 66 Z "
    "M109 66 C102.3726 66 98 71.8 98 79.5 C98 87.2 102.3726 93 109 93 C115.6274 93 120 87.2 120 79.5 C120 71.8 115.6274 66 109 66 Z";

double number(const std::string& token) {
    // The whole token must be a C-locale decimal number; anything else counts as 0.
    double v = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // from_chars stops at the first character it can't use, so the end pointer has to be checked
    // too: "1.2.3" parses as 1.2 with text left over and counts as 0.
    if (ec != std::errc() || ptr != token.data() + token.size()) return 0;
    // Scales the 180 design square to 100: "90" gives 50.
    return v * 100 / 180;
}
}  // namespace

std::string_view OndrelLogo::pathData() { return kPathData; }

// Splits at letters, separators and minus signs, so "C-1 -2  10-5Z" gives C, -1, -2, 10, -5, Z.
// Characters that fit no rule stay in the current token and are judged later by number().
std::vector<std::string> OndrelLogo::tokenize(std::string_view data) {
    std::vector<std::string> tokens;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) tokens.push_back(cur);
        cur.clear();
    };
    for (char ch : data) {
        // Must come before the letter test, or "1e-5" would be torn apart at its exponent.
        if (ch == 'e') {
            cur += ch;
        } else if (std::isalpha(static_cast<unsigned char>(ch))) {
            flush();
            tokens.emplace_back(1, ch);
        } else if (ch == ' ' || ch == ',') {
            // Flushing an empty token adds nothing, so runs of separators leave no empty tokens
            // for parse.
            flush();
        } else if (ch == '-' && !cur.empty() && cur.back() != 'e') {
            // A minus inside a number starts the next one, as in "10-5"; right after an "e" it
            // belongs to the exponent and doesn't get here.
            flush();
            cur.assign(1, '-');  // GCC 12 misreads the literal assignment as an overflow
        } else {
            cur += ch;
        }
    }
    // The last number has no separator behind it, so it is still pending here.
    flush();
    return tokens;
}

// Reads commands with absolute coordinates. A token that starts with a letter sets the command;
// otherwise the current command is applied again to the next operands.
Path OndrelLogo::parse(std::string_view data) {
    auto tokens = tokenize(data);
    Path p;
    size_t i = 0;
    char cmd = 'M';
    // Operands that run out before the end of the data end the path.
    auto num = [&](size_t k) { return i + k < tokens.size() ? number(tokens[i + k]) : 0.0; };
    auto have = [&](size_t n) { return i + n <= tokens.size(); };
    while (i < tokens.size()) {
        if (std::isalpha(static_cast<unsigned char>(tokens[i][0]))) {
            cmd = tokens[i][0];
            ++i;
            if (cmd == 'Z') {
                p.close();
                continue;
            }
            // The data ended in a command letter without operands.
            if (i >= tokens.size()) break;
        }
        switch (cmd) {
            case 'M':
                if (!have(2)) return p;
                p.moveTo({num(0), num(1)});
                // Further pairs after a move are lines: "M180 90 90 180" moves to (100, 50) and
                // draws a line to (50, 100).
                cmd = 'L';
                i += 2;
                break;
            case 'L':
                if (!have(2)) return p;
                p.lineTo({num(0), num(1)});
                i += 2;
                break;
            case 'C':
                if (!have(6)) return p;
                p.curveTo({num(0), num(1)}, {num(2), num(3)}, {num(4), num(5)});
                i += 6;
                break;
            // Skips one operand of an unknown command, or one after Z, so that the loop still
            // advances.
            default: ++i; break;
        }
    }
    return p;
}

const Path& OndrelLogo::glyph() {
    static const Path g = parse(kPathData);
    return g;
}

// Each stop pairs a 0xRRGGBB value with an opacity. A stop without a matching location is put at
// 0.
ui::LinearGradient OndrelLogo::gradient(const std::vector<std::pair<std::uint32_t, double>>& stops,
                                        const std::vector<double>& locations) {
    ui::LinearGradient g;
    for (size_t i = 0; i < stops.size(); ++i)
        g.stops.push_back({Color::rgb255(stops[i].first, stops[i].second), i < locations.size() ? locations[i] : 0});
    return g;
}

void OndrelLogo::drawTemplate(ui::GraphicsContext& ctx, const Color& color) {
    const Rect target{8, 16, 84, 78};
    Rect box = glyph().bounds();
    // The smaller ratio keeps the proportions and fits both sides. The glyph is about 51.7 × 65.6,
    // giving 1.63 across and 1.19 down, so the height decides.
    double s = std::min(target.height / box.height, target.width / box.width);
    ctx.save();
    // The transforms act on the path in reverse order: its centre goes to the origin, is scaled
    // there, then moves to the centre of the target.
    ctx.translate(target.midX(), target.midY());
    ctx.scale(s, s);
    ctx.translate(-box.midX(), -box.midY());
    // The holes stay open under this rule because they wind the opposite way to the outline.
    ctx.fill(glyph(), color, ui::FillRule::nonZero);
    ctx.restore();
}

const ui::Image& BrandImage::mark() {
    // Kept as pixels: the blurred shadow costs more than the whole rest of a frame it is drawn in.
    static const ui::Image image = ui::Image::drawn({100, 100}, [](ui::GraphicsContext& ctx, Rect r) {
        ctx.translate(r.x, r.y);
        // From here on coordinates are those of the 100 square, whatever size is rendered.
        ctx.scale(r.width / 100, r.height / 100);
        double u = ctx.deviceScale();
        ctx.save();
        ctx.clip(Path::roundedRect({0, 0, 100, 100}, 23, false));
        Path square = Path::rect({0, 0, 100, 100});
        ctx.fillLinearGradient(square, OndrelLogo::gradient({{0x3D62FF, 1}, {0x1B3BD9, 1}}, {0, 1}), {0, 0}, {100, 100});
        // A white sheen over the top half, from 18% opacity at the edge to nothing at the middle.
        ctx.fillLinearGradient(square, OndrelLogo::gradient({{0xFFFFFF, 0.18}, {0xFFFFFF, 0}}, {0, 1}), {0, 0}, {0, 50});
        ctx.save();
        // One device pixel up in device space, with a blur that scales with the drawing.
        ctx.setShadow(Color::srgb(10 / 255.0, 26 / 255.0, 107 / 255.0, 0.35), 3, 0, -1);
        (void)u;
        ctx.fill(OndrelLogo::glyph(), OndrelLogo::white, ui::FillRule::nonZero);
        ctx.restore();
        ctx.restore();
        return true;
    }).keptAsRaster();
    return image;
}

Color BrandImage::dotColor(Badge badge) {
    switch (badge) {
        case Badge::update: return Color::secondary();
        case Badge::live: return Color::srgb(0.16, 0.72, 0.42);
        case Badge::problem: return Color::srgb(232 / 255.0, 85 / 255.0, 43 / 255.0);
        case Badge::none: break;
    }
    return Color::clear();
}

ui::Image BrandImage::menuBar(bool live, Badge badge) {
    ui::Image base = ui::Image::drawn({18, 16}, [](ui::GraphicsContext& ctx, Rect r) {
        ctx.translate(r.x, r.y);
        ctx.scale(r.width / 18, r.height / 16);
        // These steps map the template box to x 1…16.96 and y 0.4…15.22, inside the 18 × 16 image:
        // 84 × 0.19 = 15.96 and 78 × 0.19 = 14.82.
        ctx.translate(1, 0.4);
        ctx.scale(0.19, 0.19);
        ctx.translate(-8, -16);
        OndrelLogo::drawTemplate(ctx, Color::white(0, 1));
        return true;
    });
    base = base.asTemplate(true).described(appDisplayName());
    // A problem outranks a running session, which outranks an update: live with update shows the
    // live dot.
    Badge effective = badge == Badge::problem ? Badge::problem : live ? Badge::live : badge;
    if (effective == Badge::none) return base;
    const char* described = effective == Badge::update ? "%@（有新版本）"
                            : effective == Badge::live ? "%@（正在同传）"
                                                       : "%@（需要处理）";
    Color dot = dotColor(effective);
    ui::Image badged = ui::Image::drawn({18, 16}, [base, dot](ui::GraphicsContext& ctx, Rect r) {
        // The layer confines the compositing below to this image; without it, sourceIn and clear
        // would act on whatever is already on the canvas.
        ctx.beginLayer();
        base.draw(ctx, r);
        ctx.save();
        // Recolours only where the glyph has pixels. A badged image isn't a template, so it has to
        // take the label colour itself.
        ctx.setCompositeOp(ui::CompositeOp::sourceIn);
        ctx.fill(Path::rect(r), Color::label());
        ctx.restore();
        Rect dotSquare{r.maxX() - 7.5, r.y, 7.5, 7.5};
        ctx.save();
        ctx.setCompositeOp(ui::CompositeOp::clear);
        // Clears a ring 1.5 wide around the dot, so dot and glyph don't touch. Clearing ignores
        // the fill colour.
        ctx.fill(Path::ellipse(dotSquare.insetBy(-1.5, -1.5)), Color::black());
        ctx.restore();
        ctx.fill(Path::ellipse(dotSquare), dot);
        ctx.endLayer(1);
        return true;
    });
    // As a template the image would lose the colour of its dot.
    return badged.asTemplate(false).described(
        platform::text::localized(described, appDisplayName()));
}

ui::View BrandMark::body() const {
    return ui::ImageView(BrandImage::mark(), {.resizable = true, .fill = false, .highQuality = true})
        .frame(size, size)
        .clipShape(ui::RoundedRectangle(round ? size / 2 : 0))
        .accessibilityHidden();
}

}  // namespace ondrel
